#!/usr/bin/env bash
# Builds the virtual device service and runs it off the board:
#   - its fixed paths ("/userdata/vorn/...", "/dev/...", "/tmp/...") below a sandbox root (VD_ROOT),
#   - its ports (11087, 5353) in a private network namespace with only loopback up,
# and prints how to talk to it with vdctl. Ctrl-C stops it and removes what it made.
#
#   ./run.sh                       sandbox in a fresh temporary directory, removed at the end
#   VD_SANDBOX=./sandbox ./run.sh  sandbox kept in ./sandbox (logs stay for reading)
set -euo pipefail
VD_SOURCE=$(cd "$(dirname "$0")" && pwd)
cd "$VD_SOURCE"

# A network namespace needs root.
if [ "$(id -u)" -ne 0 ]; then exec sudo -E "$0" "$@"; fi

. scripts/deps.sh
vd_install_deps

echo "== build"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target virtual_device vdctl

if [ -n "${VD_SANDBOX:-}" ]; then
    sandbox=$(mkdir -p "$VD_SANDBOX" && cd "$VD_SANDBOX" && pwd)
    keep_sandbox=1
else
    sandbox=$(mktemp -d /tmp/vd-sandbox.XXXXXX)
    keep_sandbox=0
fi
mkdir -p "$sandbox/userdata/vorn/logs/virtual_device" "$sandbox/userdata/vorn/logs/base_protocol"

service_pid=""
cleanup() {
    trap - EXIT INT TERM
    if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
        kill -TERM "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    if [ "$keep_sandbox" -eq 0 ]; then rm -rf "$sandbox"; fi
    echo "== stopped"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# unshare execs the shell, which execs the service: $! is the service's pid, and its network
# namespace lives exactly as long as the service does.
unshare --net sh -c 'ip link set lo up && exec "$@"' virtual_device \
    env VD_ROOT="$sandbox" "$VD_SOURCE/build/bin/virtual_device" &
service_pid=$!

vdctl="nsenter --net=/proc/$service_pid/ns/net $VD_SOURCE/build/bin/vdctl"
cat <<EOF
== virtual_device running: pid $service_pid, VD_ROOT=$sandbox, private network namespace
   Ask for its state (from another terminal):
     $vdctl '{"module":"basic","command":"state"}'
   As a second host:   $vdctl --bind 127.0.0.2 '{"module":"basic","command":"state"}'
   More options:       $VD_SOURCE/build/bin/vdctl --help
   Logs:               $sandbox/userdata/vorn/logs/
   Ctrl-C stops it.
EOF

status=0
wait "$service_pid" || status=$?
service_pid=""
echo "== virtual_device exited with status $status"
exit "$status"
