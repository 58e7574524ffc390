#!/usr/bin/env bash
# The one-command product: ./run.sh --demo starts vdsim and the service in their own namespaces,
# sends a few requests with vdctl and checks the module's answer; afterwards nothing of it may
# be left (namespaces, processes, sandbox).
set -euo pipefail
cd "$(dirname "$0")/../.."
ns=vd-test-demo
sandboxes() { find /tmp -maxdepth 1 -name "vd-demo.*" | wc -l; }
before=$(sandboxes)
VD_DEMO_NS=$ns ./run.sh --demo
if ip netns list | awk '{print $1}' | grep -qE "^$ns(-app)?$"; then
    echo "run.sh left a network namespace behind" >&2
    exit 1
fi
if [ "$(sandboxes)" -ne "$before" ]; then
    echo "run.sh left its sandbox behind" >&2
    exit 1
fi
echo "== run.sh --demo: 1 passed, 0 failed"
