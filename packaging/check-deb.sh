#!/usr/bin/env bash
# Checks a built Debian package: architecture, binaries of the right machine, a Depends field that
# names the package of every shared library the binaries need, and by package: the board's
# (virtual-device: the service, vdctl, vdcall, the systemd unit and the maintainer scripts) or the
# tools (virtual-device-tools: every other program of tools/, no unit).
#   packaging/check-deb.sh <package.deb> <arm64|amd64>
set -euo pipefail
deb=$1
arch=$2
case "$arch" in
    arm64) machine="ARM aarch64"; multiarch=aarch64-linux-gnu ;;
    amd64) machine="x86-64"; multiarch=x86_64-linux-gnu ;;
    *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
source_dir=$(cd "$(dirname "$0")/.." && pwd)
errors=0
fail() { echo "check-deb: $deb: $*" >&2; errors=$((errors + 1)); }

info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
echo "$info"
echo "$contents"

[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"
depends=$(field Depends)
# Package names in Depends, one a line (alternatives included).
depends_names=$(tr ',|' '\n\n' <<<"$depends" | awk 'NF { print $1 }')
names_dependency() { grep -qxF "$1" <<<"$depends_names"; }

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"

# Every program of tools/ (tools/<name>.cpp, and each add_executable of a tools/<dir>/) is in one
# of the two packages; the board's clients go with the service. Nothing that only tests or
# measures is shipped.
programs=()
for src in "$source_dir"/tools/*.cpp; do
    [ -e "$src" ] && programs+=("$(basename "$src" .cpp)")
done
for list in "$source_dir"/tools/*/CMakeLists.txt; do
    [ -e "$list" ] || continue
    while read -r name; do programs+=("$name"); done < <(sed -nE 's/^[[:space:]]*add_executable\(([A-Za-z0-9_.+-]+)[[:space:]].*/\1/p' "$list")
done
board_programs=" vdctl vdcall "
package=$(field Package)
expected=()
case "$package" in
    virtual-device)
        expected=(virtual_device)
        for name in "${programs[@]}"; do
            [[ "$board_programs" == *" $name "* ]] && expected+=("$name")
        done
        ;;
    virtual-device-tools)
        for name in "${programs[@]}"; do
            [[ "$board_programs" == *" $name "* ]] || expected+=("$name")
        done
        ;;
    *) fail "unknown package $package" ;;
esac
for name in "${expected[@]}"; do
    [ -f "$unpacked/usr/bin/$name" ] || fail "usr/bin/$name missing"
done
shipped=$(ls "$unpacked/usr/bin" 2>/dev/null | sort)
[ "$shipped" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
    fail "ships $(echo $shipped), expected $(echo "${expected[@]}")"
if grep -E '/(test_[^/]*|vd_benchmarks)$' <<<"$contents"; then fail "ships tests or benchmarks"; fi

# Every binary is built for the board's machine and needs only libraries that Depends names.
needed=()
for bin in "$unpacked"/usr/bin/*; do
    desc=$(file -b "$bin")
    echo "$(basename "$bin"): $desc"
    [[ "$desc" == ELF*"$machine"* ]] || fail "$(basename "$bin") is not an ELF for $machine"
    while read -r lib; do needed+=("$lib"); done < <(objdump -p "$bin" 2>/dev/null | awk '$1 == "NEEDED" { print $2 }')
done
for lib in $(printf '%s\n' "${needed[@]}" | sort -u); do
    owner=""
    for dir in /lib/$multiarch /usr/lib/$multiarch; do
        [ -e "$dir/$lib" ] || continue
        owner=$(dpkg -S "$dir/$lib" 2>/dev/null | head -n1 | cut -d: -f1) && [ -n "$owner" ] && break
    done
    if [ -z "$owner" ]; then
        fail "no installed package provides $lib for $arch"
    elif ! names_dependency "$owner"; then
        fail "Depends ($depends) does not name $owner, which provides $lib"
    else
        echo "$lib: $owner"
    fi
done
names_dependency libc6 || fail "Depends does not name libc6"
# libcrypto is opened at run time for SHA-256, so no binary names it as NEEDED.
names_dependency libssl3 || fail "Depends does not name libssl3 (libcrypto, opened for SHA-256)"
# The service opens libsystemd for its notifications to the service manager, likewise.
if [ "$package" = virtual-device ]; then
    names_dependency libsystemd0 || fail "Depends does not name libsystemd0 (opened for sd_notify)"
fi

if [ "$package" = virtual-device ]; then
    # The systemd unit starts the installed binary after the network and the local file systems, and
    # creates the directories of the dated logs.
    unit="$unpacked/usr/lib/systemd/system/virtual_device.service"
    if [ -f "$unit" ]; then
        grep -qx 'ExecStart=/usr/bin/virtual_device' "$unit" || fail "unit does not start /usr/bin/virtual_device"
        grep -qx 'Restart=on-failure' "$unit" || fail "unit lacks Restart=on-failure"
        grep -qx 'Type=notify' "$unit" || fail "unit is not Type=notify (the service tells when it is ready)"
        grep -qx 'TimeoutStartSec=infinity' "$unit" || fail "unit limits the start-up, which may wait without limit"
        grep -qx 'Wants=network-online.target' "$unit" || fail "unit does not want network-online.target"
        grep -Eq '^After=.*network-online\.target' "$unit" || fail "unit does not start after network-online.target"
        grep -Eq '^After=.*local-fs\.target' "$unit" || fail "unit does not start after local-fs.target"
        for dir in /userdata/vorn/logs/virtual_device /userdata/vorn/logs/base_protocol; do
            grep -Eq "^ExecStartPre=/bin/mkdir -p .*$dir( |$)" "$unit" || fail "unit does not create $dir"
        done
        grep -qx 'WantedBy=multi-user.target' "$unit" || fail "unit is not wanted by multi-user.target"
        # systemd parses it without a complaint (the binary of another architecture stands in as
        # /bin/true: verify wants an executable).
        if command -v systemd-analyze >/dev/null; then
            mkdir -p "$unpacked/verify"
            sed 's#^ExecStart=.*#ExecStart=/bin/true#' "$unit" >"$unpacked/verify/virtual_device.service"
            complaints=$(systemd-analyze verify "$unpacked/verify/virtual_device.service" 2>&1) ||
                complaints+=" (exit status $?)"
            [ -z "$complaints" ] || fail "systemd-analyze verify: $complaints"
        fi
    else
        fail "usr/lib/systemd/system/virtual_device.service missing"
    fi
elif [ -d "$unpacked/usr/lib/systemd" ] || [ -d "$unpacked/lib/systemd" ]; then
    fail "the tools package ships a systemd unit"
fi

# apt can satisfy Depends from the release's archive for this architecture (a simulation only).
if ! apt-get install -s -o Debug::NoLocking=true "$(realpath "$deb")" >"$unpacked/apt.log" 2>&1; then
    cat "$unpacked/apt.log" >&2
    fail "apt cannot install it: dependencies not satisfiable for $arch"
fi

if [ "$package" = virtual-device ]; then
    # The maintainer scripts enable and start the unit on install and stop it on removal through
    # Debian's systemd helpers (from init-system-helpers, which Depends must then name); they parse.
    dpkg-deb -e "$deb" "$unpacked/DEBIAN"
    grep -q "deb-systemd-helper enable 'virtual_device.service'" "$unpacked/DEBIAN/postinst" ||
        fail "postinst does not enable the unit"
    grep -q "deb-systemd-invoke \$_dh_action 'virtual_device.service'" "$unpacked/DEBIAN/postinst" ||
        fail "postinst does not start the unit"
    grep -q "deb-systemd-invoke stop 'virtual_device.service'" "$unpacked/DEBIAN/prerm" ||
        fail "prerm does not stop the unit"
    grep -q "deb-systemd-helper purge 'virtual_device.service'" "$unpacked/DEBIAN/postrm" ||
        fail "postrm does not purge the unit's state"
    names_dependency init-system-helpers || fail "Depends does not name init-system-helpers (deb-systemd-helper)"
    for script in postinst prerm postrm; do
        if [ ! -x "$unpacked/DEBIAN/$script" ]; then
            fail "maintainer script $script missing"
        elif ! sh -n "$unpacked/DEBIAN/$script"; then
            fail "maintainer script $script does not parse"
        fi
    done
fi

if ((errors)); then
    echo "check-deb: $deb: $errors problem(s)" >&2
    exit 1
fi
echo "check-deb: $deb: ok ($arch; Depends: $depends)"
