# Install rules and the Debian packages (CPack, DEB generator) for the board (arm64, cross build)
# and for a development machine (amd64): the board's package holds the service, the clients that
# are used on the board (vdctl, vdcall) and the systemd unit; the tools package holds what plays
# the other ends off the board (the module simulator vdsim, the USB host vdusb).
#
#   cmake --install build-aarch64 --prefix /usr        both, or --component board|tools
#   cpack --config build-aarch64/CPackConfig.cmake      virtual-device_<version>_arm64.deb and
#                                                       virtual-device-tools_<version>_arm64.deb
#
# Included at the end of the top-level CMakeLists.txt, after every target exists.
include(GNUInstallDirs)

# Every executable target defined in tools/ (tools/<name>.cpp and tools/<name>/ directories);
# tests and benchmarks live elsewhere and are never installed.
function(vd_collect_executables dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    vd_collect_executables(${subdir} sub)
    list(APPEND found ${sub})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

vd_collect_executables(${PROJECT_SOURCE_DIR}/tools VD_TOOL_TARGETS)
set(VD_BOARD_TARGETS virtual_device)
set(VD_OFFBOARD_TARGETS)
foreach(target ${VD_TOOL_TARGETS})
  if(target STREQUAL "vdctl" OR target STREQUAL "vdcall")
    list(APPEND VD_BOARD_TARGETS ${target})
  else()
    list(APPEND VD_OFFBOARD_TARGETS ${target})
  endif()
endforeach()
install(TARGETS ${VD_BOARD_TARGETS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT board)
install(TARGETS ${VD_OFFBOARD_TARGETS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# The unit names the binary by the prefix of the actual installation (cmake --install --prefix,
# or /usr inside the package), so it is written at install time.
set(VD_UNIT_FILE ${PROJECT_BINARY_DIR}/packaging/virtual_device.service)
install(CODE "
  set(VD_INSTALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/virtual_device.service.in\" \"${VD_UNIT_FILE}\" @ONLY)
" COMPONENT board)
install(FILES ${VD_UNIT_FILE} DESTINATION lib/systemd/system COMPONENT board)

# Debian packages, one per component.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL board tools)
set(CPACK_PACKAGE_NAME virtual-device)
set(CPACK_DEBIAN_BOARD_PACKAGE_NAME virtual-device)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME virtual-device-tools)
set(CPACK_COMPONENT_BOARD_DESCRIPTION
    "Virtual device service of the audio product: JSON control, USB relay, device link")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Virtual device service tools off the board: module simulator (vdsim), USB host (vdusb)")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Virtual device service of the audio product: JSON control, USB relay, device link")
set(VD_PACKAGE_CONTACT "vorn firmware team <firmware@vorn.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${VD_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_BOARD_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The package's architecture is the one the binaries are built for, not the build machine's.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

# Depends is computed from the binaries' shared libraries (libc6, libstdc++6, libgcc-s1,
# libjsoncpp25, libssl3); dpkg-shlibdeps finds the arm64 libraries of a cross build in
# /usr/lib/aarch64-linux-gnu. Without it, the same list is given by hand.
find_program(VD_DPKG_SHLIBDEPS dpkg-shlibdeps)
# The maintainer scripts run deb-systemd-helper and deb-systemd-invoke (init-system-helpers).
if(VD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # libcrypto (the first SHA-256) and libsystemd (each notification of the service manager) are
  # opened at run time, so dpkg-shlibdeps does not see them.
  set(CPACK_DEBIAN_BOARD_PACKAGE_DEPENDS
      "libssl3 (>= 3.0.0), libsystemd0, init-system-helpers (>= 1.54~)")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libssl3 (>= 3.0.0)")
else()
  set(VD_LIBRARY_DEPENDS
      "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libjsoncpp25 (>= 1.9.5), libssl3 (>= 3.0.0), zlib1g (>= 1:1.2.0), libsystemd0")
  set(CPACK_DEBIAN_BOARD_PACKAGE_DEPENDS "${VD_LIBRARY_DEPENDS}, init-system-helpers (>= 1.54~)")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${VD_LIBRARY_DEPENDS}")
endif()

include(CPack)
