# Cross build for the product's AArch64 control board with Debian's cross compiler
# (g++-aarch64-linux-gnu) and Debian's multiarch arm64 development packages
# (libjsoncpp-dev:arm64, libssl-dev:arm64, libgtest-dev:arm64, ...). scripts/cross.sh installs them.
#
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VD_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VD_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VD_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VD_CROSS_TRIPLE})

# Debian's cross compiler already searches the multiarch directories (/usr/include/aarch64-linux-gnu,
# /usr/lib/aarch64-linux-gnu) where the arm64 development packages install; find_library and
# find_package look there through CMAKE_LIBRARY_ARCHITECTURE, never in the build machine's
# /usr/lib/x86_64-linux-gnu. Programs (pkg-config) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${VD_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see only the arm64 .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VD_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The arm64 libraries' own dependencies (libstdc++, libc) are found when linking executables.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,/usr/lib/${VD_CROSS_TRIPLE}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,/usr/lib/${VD_CROSS_TRIPLE}")

# Test binaries (and gtest_discover_tests, which lists their tests at build time) run under
# user-mode emulation. -L makes the binaries' loader /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1;
# LD_LIBRARY_PATH makes libc, libstdc++ and libgcc_s come from the same tree, since a loader of one
# glibc build with the libc of another (the arm64 libc6 in /lib/aarch64-linux-gnu, which the
# loader would take from ld.so.cache) hangs the first pthread_create. The other arm64 libraries
# (jsoncpp, libcrypto) are found in /usr/lib/aarch64-linux-gnu. scripts/cross.sh reads it from
# the cache to start other binaries the same way.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "qemu-aarch64;-L;/usr/${VD_CROSS_TRIPLE};-E;LD_LIBRARY_PATH=/usr/${VD_CROSS_TRIPLE}/lib"
    CACHE STRING "Runs the target's binaries on the build machine")
