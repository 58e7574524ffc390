#!/usr/bin/env bash
# The simulated product on a laptop: builds the service, the module simulator and the client, then
# runs them off the board:
#   - the service's fixed paths ("/sys/bus/hid/devices/", "/dev/hidraw0", "/userdata/vorn/...",
#     "/tmp/...") below a sandbox root (VD_ROOT), with a sample stored configuration;
#   - vdsim playing the BP1048 master (address 96) and slave (97), the effector board (160) and a
#     "Dirod-Erer_E02" module with the M5Pro mixer (48) on the sandbox's hidraw node;
#   - vdusb playing the host computer on the USB gadget's endpoint nodes
#     (dev/usb-ffs/effector/ep0, ep1, ep2 in the sandbox), so the USB relay opens;
#   - everything in a private network namespace "vd-demo" (loopback, and a veth pair whose other
#     end sits in a second namespace "vd-demo-app" where the control app of the network would
#     be, and finds the board with "vdctl find"). Nothing is attached to the machine's own
#     interfaces.
# It builds as the user who runs it and takes root (sudo) only for the namespaces.
# Ctrl-C stops everything and removes what it made: processes, namespaces, sockets, sandbox.
#
#   ./run.sh           start, show start-up and discovery, then follow the traffic live
#   ./run.sh --shell   start, then an interactive shell inside the namespace (vdctl and
#                      vdsim on PATH); leaving the shell stops everything
#   ./run.sh --demo    start, send a few requests, print what comes back, stop
#
#   VD_SANDBOX=./sandbox ./run.sh   keep the sandbox (logs, config) in ./sandbox
#   VD_DEMO_NS=name ./run.sh        other namespace names (name, name-app)
set -euo pipefail
VD_SOURCE=$(cd "$(dirname "$0")" && pwd)
caller_dir=$PWD
cd "$VD_SOURCE"

mode=follow
case "${1:-}" in
    "") ;;
    --shell) mode=shell ;;
    --demo) mode=demo ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--shell|--demo]" >&2; exit 2 ;;
esac

# The build runs as the user who started run.sh (also under sudo: as $SUDO_USER), so build/ stays
# theirs; root is taken afterwards, only for the namespaces and what runs in them.
if [ -z "${VD_RUN_BUILT:-}" ]; then
    . scripts/deps.sh
    vd_install_deps  # asks sudo itself for what is missing
    as_user=()
    if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
        as_user=(sudo -u "$SUDO_USER" env "PATH=$PATH")
    fi
    echo "== build"
    "${as_user[@]}" cmake -S . -B build -G Ninja >/dev/null
    "${as_user[@]}" cmake --build build -j"$(nproc)" --target virtual_device vdsim vdctl vdusb vdcall
fi
# Network namespaces need root.
if [ "$(id -u)" -ne 0 ]; then exec sudo -E env VD_RUN_BUILT=1 "$0" "$@"; fi

bin=$VD_SOURCE/build/bin
ns=${VD_DEMO_NS:-vd-demo}
ns_app=$ns-app
# The veth pair between the service's namespace and the app's; a private range, used only
# between these two namespaces.
addr_service=10.87.0.1
addr_app=10.87.0.2

if [ -n "${VD_SANDBOX:-}" ]; then
    sandbox=$(mkdir -p "$VD_SANDBOX" && cd "$VD_SANDBOX" && pwd)
    keep_sandbox=1
else
    sandbox=$(mktemp -d /tmp/vd-demo.XXXXXX)
    keep_sandbox=0
fi

pids=()
made_ns=()
cleanup() {
    trap - EXIT INT TERM
    set +e
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    local n
    for n in "${made_ns[@]}"; do ip netns del "$n" 2>/dev/null; done
    rm -f "$sandbox/vdsim.sock" "$sandbox/dev/hidraw0" "$sandbox/vdusb.sock" \
        "$sandbox"/dev/usb-ffs/effector/ep[012]
    if [ "$keep_sandbox" -eq 0 ]; then rm -rf "$sandbox"; fi
    echo "== stopped; nothing left behind"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A namespace left by a run that was killed outright holds no process any more: reuse its name.
for n in "$ns" "$ns_app"; do
    if ip netns list | awk '{print $1}' | grep -qx "$n"; then
        if [ -n "$(ip netns pids "$n")" ]; then
            echo "run.sh: namespace $n is in use by another run (VD_DEMO_NS=other picks new names)" >&2
            exit 1
        fi
        ip netns del "$n"
    fi
done
ip netns add "$ns"
made_ns+=("$ns")
ip netns add "$ns_app"
made_ns+=("$ns_app")
ip -n "$ns" link set lo up
ip -n "$ns_app" link set lo up
# Created inside the service's namespace, the peer moved straight into the app's: the pair never
# exists in the machine's own namespace.
ip -n "$ns" link add vd-service type veth peer name vd-app netns "$ns_app"
ip -n "$ns" addr add "$addr_service/24" dev vd-service
ip -n "$ns_app" addr add "$addr_app/24" dev vd-app
ip -n "$ns" link set vd-service up
ip -n "$ns_app" link set vd-app up

mkdir -p "$sandbox/userdata/vorn/apps/virtual_device" "$sandbox/userdata/vorn/logs/virtual_device" \
    "$sandbox/userdata/vorn/logs/base_protocol" "$sandbox/tmp"
"$bin/vdsim" write-config "$sandbox/userdata/vorn/apps/virtual_device/default.tvcfg"

# Live lines on the terminal (follow mode) or only in files (shell and demo modes).
show() {  # show <prefix> <file>: copies stdin to <file>, and to the terminal when following
    if [ "$mode" = follow ]; then
        tee -a "$2" | sed -u "s/^/$1 | /"
    else
        cat >>"$2"
    fi
}
# The service prints a hex dump of every frame it decodes; vdsim's log shows the same frames
# decoded, so the terminal leaves the dumps out (service.out keeps everything).
service_filter() {
    tee -a "$sandbox/service.out" | grep --line-buffered -vE '^Decode success:$|^([0-9A-F]{2} )+$' |
        show service /dev/null
}

echo "== starting the modules (vdsim) and the service in namespace $ns, VD_ROOT=$sandbox"
modules=(--module 96:SIM-1048-MASTER --module 97:SIM-1048-SLAVE --module 160:Riredi-RE-000-000
         --module 48:Dirod-Erer_E02)
ip netns exec "$ns" "$bin/vdsim" --root "$sandbox" "${modules[@]}" \
    > >(show "module " "$sandbox/vdsim.out") 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$sandbox/vdsim.sock" ] && break; sleep 0.1; done
# The host on the other end of the USB cable: its endpoint nodes exist before the service opens
# the gadget.
"$bin/vdusb" --root "$sandbox" serve > >(show "usbhost" "$sandbox/vdusb.out") 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$sandbox/vdusb.sock" ] && break; sleep 0.1; done

ip netns exec "$ns" env VD_ROOT="$sandbox" "$bin/virtual_device" > >(service_filter) 2>&1 &
service_pid=$!
pids+=("$service_pid")

# Ready once the command service listens: the service's start-up comes first (USB gadget, one
# second, configuration upload, the effector's gain ranges, the multicast DNS responder).
ready=0
for _ in $(seq 300); do
    if ip netns exec "$ns" ss -Hltn 'sport = :11087' | grep -q .; then ready=1; break; fi
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
done
if [ "$ready" -ne 1 ]; then
    echo "run.sh: the service did not start; see $sandbox/service.out" >&2
    keep_sandbox=1
    exit 1
fi

# Commands as the user types them: relative to the source tree when started from there.
shown=$bin
[ "$caller_dir" = "$VD_SOURCE" ] && shown=build/bin
vdctl="ip netns exec $ns $shown/vdctl"
vdsim_ctl="$shown/vdsim --root $sandbox ctl"
vdusb="$shown/vdusb --root $sandbox"
vdcall="$shown/vdcall --root $sandbox"
guide() {
    cat <<EOF

== the simulated product is running: service pid $service_pid, namespace $ns, VD_ROOT=$sandbox
   Talk to it (from another terminal):
     $vdctl '{"module":"basic","command":"state"}'
     $vdctl '{"module":"BP1048_master","command":"GetParameters","channel":137}'
     $vdctl '{"module":"BP1048_master","command":"SetEchoDelay","channel":137,"delay":250}'
     $vdctl '{"module":"M5Pro","command":"SysMgrGetModuleDatas","module_id":3}'
     $vdctl '{"module":"M5Pro","command":"SysMgrSetMusicVolume","volume":50}'
     $vdctl '{"module":"M5Pro","command":"SysMgrGetMusicVolume"}'
     $vdctl '{"module":"OmapL138","command":"GetSoftVersion"}'
     $vdctl '{"module":"OmapL138","command":"GetOutputGainRange","gain_type":133}'
   As the control app on the network ($addr_app, namespace $ns_app): find the board by multicast
   DNS, then talk to it by its address or to the first board found
     ip netns exec $ns_app $shown/vdctl find
     ip netns exec $ns_app $shown/vdctl -H $addr_service '{"module":"basic","command":"QueryDevice"}'
     ip netns exec $ns_app $shown/vdctl find '{"module":"basic","command":"state"}'
   Steer the modules:
     $vdsim_ctl report 96 137      a spontaneous Echo report from the master
     $vdsim_ctl m5pro 48 module 6  the mixer's main output block, unasked
     $vdsim_ctl omap levels        one input and one output level report of the effector board
     $vdsim_ctl replug 2000        unplug the module for 2 s
     $vdsim_ctl help               every command (faults, reports, block words)
   As the host computer on the USB cable (the relay to the effector):
     $vdusb open                   open the relay; the answer is its state frame
     $vdusb send 09 55 AA 04 01 89 02 00 60 EE     a frame for the master; its report comes back
     $vdusb event enable           a control event on ep0
     $vdusb close
   As a process on the board, through the call service (datagrams in $sandbox/tmp/):
     $vdcall --peer query          register and discover: one record per module, then the
                                   effector board's versions ($vdcall --help: every request)
     $vdcall poweroff 1            effector board power-off
     $vdcall light 0xFF8000 1 200  the control board's light
     $vdcall panel-light 2 1       the effector board's panel light
     $vdcall volume 3 50           box music at 50 % on the effector board's mixing matrix
     $vdcall --peer mic-channel 1  ask the microphone receiver; the answer comes to the peer path
     $vdcall --peer --listen -t 60000   remote-control keys and microphone answers as they come
   Logs: $sandbox/userdata/vorn/logs/, $sandbox/service.out, $sandbox/vdsim.out, $sandbox/vdusb.out
EOF
}

case "$mode" in
follow)
    guide
    echo "   Ctrl-C stops everything."
    echo
    status=0
    wait -n "${pids[@]}" || status=$?
    echo "== a process ended (status $status)"
    exit "$status"
    ;;
shell)
    guide
    echo "   Leave the shell to stop everything."
    status=0
    ip netns exec "$ns" env PATH="$bin:$PATH" VD_ROOT="$sandbox" PS1="($ns) \\w\\$ " \
        bash --norc -i || status=$?
    exit 0
    ;;
demo)
    run() {  # prints the command as a user would type it, then what came back
        echo
        echo "\$ $vdctl '$1'"
        ip netns exec "$ns" "$bin/vdctl" -t 1000 "$1"
    }
    echo
    echo "== demo: the control app on the network finds the board by multicast DNS"
    echo "\$ ip netns exec $ns_app $shown/vdctl find '{\"module\":\"basic\",\"command\":\"state\"}'"
    ip netns exec "$ns_app" "$bin/vdctl" -t 1000 find '{"module":"basic","command":"state"}' |
        tee "$sandbox/find.out"
    echo
    echo "== demo: requests and answers"
    run '{"module":"basic","command":"QueryDevice"}'
    run '{"module":"BP1048_master","command":"GetParameters","channel":137}'
    run '{"module":"BP1048_master","command":"SetEchoDelay","channel":137,"delay":250}'
    run '{"module":"BP1048_master","command":"GetParameters","channel":137}'
    # The mixer's block comes back as the report's binary attachment.
    run '{"module":"M5Pro","command":"SysMgrGetModuleDatas","module_id":3}' | tee "$sandbox/m5pro.out"
    run '{"module":"M5Pro","command":"SysMgrSetMusicVolume","volume":50}'
    run '{"module":"M5Pro","command":"SysMgrGetMusicVolume"}' | tee -a "$sandbox/m5pro.out"
    # The effector board answers its software version and an output's gain range.
    run '{"module":"OmapL138","command":"GetSoftVersion"}' | tee "$sandbox/omap.out"
    run '{"module":"OmapL138","command":"GetOutputGainRange","gain_type":133}' | tee -a "$sandbox/omap.out"
    # The IO DSP inside the Dirod-Erer_E02 module answers a channel volume.
    run '{"module":"DSP1467","command":"QueryChannelVolume","channel":3}' | tee "$sandbox/iodsp.out"
    echo
    echo "== demo: a process on the board through the call service (vdcall): the microphone"
    echo "   receiver's signal strength, answered on the default peer path"
    echo
    echo "\$ $vdcall --peer -n 1 -t 2000 mic-strength 2"
    "$bin/vdcall" --root "$sandbox" --peer -n 1 -t 2000 mic-strength 2 | tee "$sandbox/vdcall.out"
    echo
    echo "== demo: the host computer on the USB cable (vdusb), through the relay to the master"
    usb() {  # the command as a user would type it, then what came back on ep2
        echo
        echo "\$ $vdusb $*"
        "$bin/vdusb" --root "$sandbox" "$@"
    }
    usb state
    usb open | tee -a "$sandbox/vdusb.demo"
    usb send 09 55 AA 04 01 89 02 00 60 EE
    usb close
    echo
    echo "== what the modules saw (vdsim)"
    grep -E 'Echo\(137\)|M5Pro' "$sandbox/vdsim.out" | tail -n 12
    grep -q 'state: relay open' "$sandbox/vdusb.demo"
    grep -q '"command":"QueryChannelVolume"' "$sandbox/iodsp.out"
    grep -q 'MicSignalStrength module 2' "$sandbox/vdcall.out"
    # The demo succeeded when the modules answered with the new delay, the mixer's 122-byte
    # block and its new music volume, the effector board with its version and a range, the IO DSP
    # with a channel volume, the microphone receiver through the call service, and the relay
    # opened for the host.
    grep -q '"delay":250' "$sandbox/service.out"
    grep -q '"module_id":3' "$sandbox/m5pro.out"
    grep -q 'attachment 122 bytes' "$sandbox/m5pro.out"
    grep -q '"type":7,"value":50' "$sandbox/m5pro.out"
    grep -q '"command":"GetSoftVersion"' "$sandbox/omap.out"
    grep -q '"command":"GetOutputGainRange","gain_type":133' "$sandbox/omap.out"
    grep -qx "$addr_service -.-" "$sandbox/find.out"
    grep -q '"state":1' "$sandbox/find.out"
    ;;
esac
