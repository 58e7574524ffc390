#!/usr/bin/env python3
"""Measures the service's running costs against its budget, by hand (not a test).

In a private network namespace, the real service (build/bin/virtual_device, TCP port 11087) and
the floor services (build/bin/vd_floor: floor on 11088, relay on 11089) run side by side, each
with its own sandbox root (VD_ROOT) and the same harness: a module peer of this script's own sits
directly on the program's hidraw socket node (SOCK_SEQPACKET, one report per packet), answers the
discovery the service does at start (device query, address allocation), timestamps every frame in
microseconds and sends reports; a command client on the program's port sends requests and
receives notifications. Printed side by side, each next to its target: idle wake-ups per second
of the whole process (voluntary + involuntary context switches of all threads over 10 s, link
open, client connected), request latency (request in on TCP to frame out on the node) and
notification latency (report in on the node to notification out on TCP), p50 and p99, on an idle
link, service and floor sampled alternately in every 120 ms period (medians of rounds; with
--relay-latency the relay too, for reference); CPU per
report in floods of 2,000 and 100,000 reports against the required-work relay floor (medians of
floods, service and relay alternating); private anonymous memory (/proc/PID/smaps_rollup) idle
and after the floods; and messages lost.

Usage (as root):  bench/service_budget.py [--build DIR] [--quick] [--callgrind DIR] [--wrap CMD]
                                          [--relay-latency]
--quick runs short phases only, to check that the script works; --callgrind counts instructions
per report of the service and the relay under valgrind instead; --wrap runs the service under a
command of one's choice (strace -f -o FILE, perf trace -o FILE --) to see where its time goes.
"""
import argparse, os, select, shutil, signal, socket, struct, subprocess, sys, tempfile, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE = 0x0060
DESCRIPTION = b"SIM-1048-MASTER\0V1.0.3\x002026-01-15\0"
# The effector board: the service's start-up waits for its output gain ranges (board code 80,
# queries 0x81 to 0x85) before the command service listens.
BOARD = 0x00A0
BOARD_DESCRIPTION = b"Riredi-RE-000-000\0V1.0.0\x002026-01-15\0"
BOARD_CODE = 80
BOARD_RANGES = {0x81: (-60, -20, 6), 0x82: (-50, -15, 10), 0x83: (-60, -20, 6),
                0x84: (-50, -15, 10), 0x85: (-40, -10, 0)}
# The master BP1048's echo block (137) as the module reports it: marker, then its words.
ECHO_REPORT = bytes([0xFF, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x40, 0xFA, 0x00, 0x01, 0x00, 0xF4, 0x01])
REQUEST = '{"module":"BP1048_master","command":"GetParameters","channel":137}'
SYSTEM, SET, DESTINATION, SOURCE, FRAGMENT = 0x80, 0x01, 0x04, 0x08, 0x40


def now_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) / 1000.0


# --------------------------------------------------------------------------------------------
# /proc readings of the process under measurement

def task_files(pid, name):
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/{name}") as f:
                yield f.read()
        except OSError:
            pass


def cpu_ns(pid):
    return sum(int(text.split()[0]) for text in task_files(pid, "schedstat"))


def switches(pid):
    total = 0
    for text in task_files(pid, "status"):
        for line in text.splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def anonymous_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    return -1


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else float("nan")


# --------------------------------------------------------------------------------------------
# The module peer on the hidraw node

def xor(data):
    code = 0
    for b in data:
        code ^= b
    return code


def encode(control, payload, destinations=(), sources=()):
    frame = bytearray([0, 0x55, 0xAA, control, len(payload)]) + payload
    for flag, field in ((DESTINATION, destinations), (SOURCE, sources)):
        if field:
            frame[3] |= flag
            frame.append(2 * len(field))
            for a in field:
                frame += bytes([a >> 8, a & 0xFF])
    frame.append(xor(frame[3:]))
    frame[0] = len(frame) - 1
    return bytes(frame).ljust(64, b"\0")


def parse(packet):
    """(control, code, data, destinations) of the frame in a HID packet (report identifier
    first), or None."""
    b = packet[1:]
    if len(b) < 6 or b[1] != 0x55 or b[2] != 0xAA or b[0] + 1 > len(b):
        return None
    b = b[:b[0] + 1]
    if xor(b[3:]) != 0:
        return None
    control, n = b[3], b[4]
    payload = b[5:5 + n]
    destinations = []
    if control & DESTINATION and 5 + n < len(b):
        count = b[5 + n] // 2
        field = b[6 + n:6 + n + 2 * count]
        destinations = [(field[i] << 8) | field[i + 1] for i in range(0, len(field) - 1, 2)]
    if control & FRAGMENT:
        return control, payload[0], payload[2:], destinations
    return control, payload[0], payload[1:], destinations


class Peer:
    """Plays module 0x0060 (a BP1048) on the node: answers device queries, asks for its address on
    every connection, acknowledges whole-block sets, answers a get of the echo block with its
    report, and stamps every frame it receives. Beside it the effector board (0x00A0) answers the
    device query and every packet, its gain-range queries with ranges; its frames are not
    stamped."""

    def __init__(self, root):
        sysfs = f"{root}/sys/bus/hid/devices/0003:0483:5762.0001/hidraw/hidraw0"
        os.makedirs(sysfs, exist_ok=True)
        os.makedirs(f"{root}/dev", exist_ok=True)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.listener.bind(f"{root}/dev/hidraw0")
        self.listener.listen(4)
        self.conn = None
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.stamps = []  # (microseconds, code) of every frame received after discovery
        self.connected = False
        self.granted = False
        threading.Thread(target=self.run, daemon=True).start()

    def report_frame(self):
        return encode(0, bytes([137]) + ECHO_REPORT, sources=[MODULE])

    def send(self, frame):
        conn = self.conn
        if conn is None:
            return False
        try:
            conn.send(frame)
            return True
        except OSError:
            return False

    def run(self):
        while True:
            watched = [self.listener] + ([self.conn] if self.conn else [])
            readable, _, _ = select.select(watched, [], [])
            if self.listener in readable:
                conn, _ = self.listener.accept()
                with self.cond:
                    if self.conn:
                        self.conn.close()
                    self.conn, self.connected, self.granted = conn, True, False
                    self.cond.notify_all()
                self.send(encode(SYSTEM, bytes([0xA5, MODULE >> 8, MODULE & 0xFF]), sources=[MODULE]))
                continue
            try:
                packet = self.conn.recv(512)
            except OSError:
                packet = b""
            stamp = now_us()
            if not packet:
                with self.cond:
                    self.conn.close()
                    self.conn, self.connected = None, False
                    self.cond.notify_all()
                continue
            frame = parse(packet)
            if frame is None:
                continue
            control, code, data, destinations = frame
            if destinations == [BOARD]:
                answer = b""
                if code == BOARD_CODE and data and data[0] in BOARD_RANGES:
                    answer = bytes([data[0]]) + bytes(v & 0xFF for v in BOARD_RANGES[data[0]])
                self.send(encode(control & (SET | SYSTEM), bytes([code]) + answer, sources=[BOARD]))
                continue
            if control & SYSTEM:
                if code == 0xA1:
                    self.send(encode(SYSTEM, bytes([0xA1]) + DESCRIPTION, sources=[MODULE]))
                    self.send(encode(SYSTEM, bytes([0xA1]) + BOARD_DESCRIPTION, sources=[BOARD]))
                elif code == 0xA5:
                    with self.cond:
                        self.granted = True
                        self.cond.notify_all()
                continue
            with self.cond:
                self.stamps.append((stamp, code))
                self.cond.notify_all()
            if control & SET:
                self.send(encode(SET, bytes([code, 0]), sources=[MODULE]))
            elif code == 137:
                self.send(self.report_frame())

    def wait(self, predicate, timeout):
        with self.cond:
            return self.cond.wait_for(predicate, timeout)

    def take_stamps(self):
        with self.cond:
            stamps, self.stamps = self.stamps, []
        return stamps


# --------------------------------------------------------------------------------------------
# The command client

class Client:
    """The command protocol: 4-byte big-endian total length, 4 zero bytes, 4-byte little-endian
    text length (all ones: the body is text), text."""

    def __init__(self, port=11087):
        # The service listens once its start-up is through (a second's pause, the effector
        # board's gain ranges, multicast DNS); under valgrind that takes longer.
        self.sock = None
        for _ in range(300):
            try:
                self.sock = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                time.sleep(0.1)
        if self.sock is None:
            sys.exit(f"nothing listens on port {port}")
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()

    def send(self, text):
        body = struct.pack("<HHI", 0, 0, 0xFFFFFFFF) + text.encode()
        self.sock.sendall(struct.pack(">I", len(body) + 4) + body)

    def _cut(self):
        """Complete messages in the buffer: their count and the first one's text."""
        at, count, first = 0, 0, None
        while len(self.buf) - at >= 4:
            size = struct.unpack_from(">I", self.buf, at)[0]
            if size < 12 or len(self.buf) - at < size:
                break
            if first is None:
                first = bytes(self.buf[at + 12:at + size])
            at += size
            count += 1
        del self.buf[:at]
        return count, first

    def receive(self, timeout):
        """Waits up to `timeout` s for messages; (count, arrival time in us of the first)."""
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(1 << 20)
        except socket.timeout:
            return 0, None
        stamp = now_us()
        self.buf += chunk
        count, _ = self._cut()
        return count, stamp

    def drain(self, quiet):
        while self.receive(quiet)[0]:
            pass

    def count(self, want, quiet):
        n = 0
        while n < want:
            got, _ = self.receive(quiet)
            if not got:
                break
            n += got
        return n


# --------------------------------------------------------------------------------------------
# The targets under measurement, side by side

class Target:
    """One program under measurement with its own sandbox root, module peer and command client."""

    def __init__(self, args, name, command, port, wrap=()):
        self.name = name
        self.root = os.path.join(args.sandbox, name)
        for d in ("userdata/vorn/apps/virtual_device", "userdata/vorn/logs/virtual_device",
                  "userdata/vorn/logs/base_protocol", "tmp"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.peer = Peer(self.root)
        out = open(os.path.join(args.sandbox, f"{name}.out"), "w")
        env = dict(os.environ, VD_ROOT=self.root)
        # A group of its own: stopping a wrapped program (--wrap, valgrind) stops the program too.
        self.proc = subprocess.Popen(list(wrap) + command, stdout=out, stderr=out, env=env,
                                     start_new_session=True)
        self.pid = self.proc.pid
        self.port = port
        self.client = None
        self.samples = {}
        self.lost = 0

    def ready(self, service, timeout):
        if not self.peer.wait(lambda: self.peer.connected, timeout):
            sys.exit(f"{self.name}: never opened the node")
        if service:
            # Discovery (query, address grant) and the service's own start-up messages.
            self.peer.wait(lambda: self.peer.granted, timeout)

    def connect(self):
        self.client = Client(self.port)
        self.client.drain(1.0)
        self.peer.take_stamps()

    def stop(self):
        def signal_group(number):
            try:
                os.killpg(self.proc.pid, number)
            except ProcessLookupError:
                pass
        signal_group(signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            signal_group(signal.SIGKILL)
            self.proc.wait()


def drain_until(targets, deadline):
    """Reads whatever the clients receive until `deadline` (us): every target idle again."""
    while True:
        left = (deadline - now_us()) / 1e6
        if left <= 0:
            return
        readable, _, _ = select.select([t.client.sock for t in targets], [], [], left)
        for t in targets:
            if t.client.sock in readable:
                t.client.receive(0)


def measure_idle(targets, seconds):
    time.sleep(1)
    before = [switches(t.pid) for t in targets]
    time.sleep(seconds)
    return [(switches(t.pid) - b) / seconds for t, b in zip(targets, before)]


def request_once(t):
    sent = now_us()
    t.client.send(REQUEST)
    got = t.peer.wait(lambda: t.peer.stamps, 1.0)
    stamps = t.peer.take_stamps()
    return stamps[0][0] - sent if got else None


def notification_once(t):
    sent = now_us()
    t.peer.send(t.peer.report_frame())
    got, stamp = t.client.receive(1.0)
    return stamp - sent if got else None


def measure_latency(targets, once, rounds, per_round, warmup):
    """Interleaved samples: in every 120 ms period each target gets one, the order alternating,
    so that the load of the machine falls on all alike. Returns per target a list of rounds."""
    for t in targets:
        t.client.drain(0.3)
        t.peer.take_stamps()
    result = {t.name: [[] for _ in range(rounds)] for t in targets}
    lost = {t.name: 0 for t in targets}
    slot = 0.12e6 / len(targets)
    for i in range(warmup + rounds * per_round):
        start = now_us()
        order = targets if i % 2 == 0 else targets[::-1]
        for k, t in enumerate(order):
            drain_until(targets, start + k * slot)
            sample = once(t)
            if i < warmup:
                continue
            if sample is None:
                lost[t.name] += 1
            else:
                result[t.name][(i - warmup) // per_round].append(sample)
        drain_until(targets, start + 0.12e6)
    return result, lost


def measure_flood(t, n):
    t.client.drain(0.3)
    frame = t.peer.report_frame()
    cpu = cpu_ns(t.pid)
    sender = threading.Thread(target=lambda: [t.peer.send(frame) for _ in range(n)])
    sender.start()
    received = t.client.count(n, 3.0)
    sender.join()
    return (cpu_ns(t.pid) - cpu) / 1000.0 / n, n - received


def median(values):
    values = sorted(values)
    n = len(values)
    return (values[n // 2] + values[(n - 1) // 2]) / 2 if n else float("nan")


# --------------------------------------------------------------------------------------------
# The table

def start_targets(args, wrap=(), floor=True, timeout=10):
    bin_dir = f"{args.build}/bin"
    service = Target(args, "service", [f"{bin_dir}/virtual_device"], 11087,
                     list(wrap) + (args.wrap.split() if args.wrap else []))
    service.ready(True, timeout)
    targets = [service]
    if floor:
        targets.append(Target(args, "floor", [f"{bin_dir}/vd_floor", "floor", "11088"], 11088))
        targets[-1].ready(False, timeout)
    targets.append(Target(args, "relay", [f"{bin_dir}/vd_floor", "relay", "11089"], 11089, wrap))
    targets[-1].ready(False, timeout)
    time.sleep(1.0)
    for t in targets:
        t.connect()
    return targets


def inner(args):
    floods = (2000, 20000) if args.quick else (2000, 100000)
    service, floor, relay = targets = start_targets(args)
    try:
        idle = measure_idle([service, floor], args.idle)
        mem_idle = anonymous_kb(service.pid), anonymous_kb(floor.pid)
        latency, lost = {}, {t.name: 0 for t in targets}
        for key, once in (("request", request_once), ("notification", notification_once)):
            # With --relay-latency the relay is sampled too, for reference: what the required
            # work alone adds. Three programs in turn change every sample's spacing, so it is not
            # the default.
            sampled = [service, floor] + ([relay] if args.relay_latency else [])
            latency[key], missing = measure_latency(sampled, once, args.rounds, args.per_round,
                                                    args.warmup)
            for name, n in missing.items():
                lost[name] += n
        cpu = {(t.name, size): [] for t in (service, relay) for size in floods}
        for size in floods:
            for r in range(args.flood_rounds):
                for t in ((service, relay) if r % 2 == 0 else (relay, service)):
                    per_report, n = measure_flood(t, size)
                    cpu[(t.name, size)].append(per_report)
                    lost[t.name] += n
        mem_floods = anonymous_kb(service.pid), anonymous_kb(floor.pid)
    finally:
        for t in targets:
            t.stop()

    rows = []

    def row(name, s, f, diff, target, met):
        rows.append((name, s, f, diff, target, "met" if met else "NOT MET"))

    row("idle wake-ups/s (link open, client connected)", f"{idle[0]:.1f}", f"{idle[1]:.1f}", "",
        "<= 2", idle[0] <= 2)
    for key, label in (("request", "request latency (TCP in -> frame on node)"),
                       ("notification", "notification latency (report -> TCP out)")):
        for p, limit in ((50, 100), (99, 200)):
            s_rounds = [pct(r, p) for r in latency[key]["service"]]
            f_rounds = [pct(r, p) for r in latency[key]["floor"]]
            s, f = median(s_rounds), median(f_rounds)
            diff = median([a - b for a, b in zip(s_rounds, f_rounds)])
            row(f"{label} p{p} (us)", f"{s:.0f}", f"{f:.0f}", f"{diff:+.0f}",
                f"added <= {limit}", diff <= limit)
    per = {k: median(v) for k, v in cpu.items()}
    for size in floods:
        s, f = per[("service", size)], per[("relay", size)]
        row(f"CPU per report, flood of {size} (us; floor: required-work relay)", f"{s:.1f}",
            f"{f:.1f}", f"{s - f:+.1f}", "<= relay", s <= f)
    small, large = floods
    growth = (per[("service", large)] / per[("service", small)] - 1) * 100
    row(f"CPU per report growth, {large} vs {small}", f"{growth:+.0f}%",
        f"{(per[('relay', large)] / per[('relay', small)] - 1) * 100:+.0f}%", "", "within 20%",
        growth <= 20)
    row("private anonymous memory idle (kB)", str(mem_idle[0]), str(mem_idle[1]), "", "<= 512",
        mem_idle[0] <= 512)
    row("private anonymous memory after floods (kB)", str(mem_floods[0]), str(mem_floods[1]), "",
        "<= 1024", mem_floods[0] <= 1024)
    row("messages lost", str(lost["service"]), f"{lost['floor']}/{lost['relay']}", "", "0",
        lost["service"] == 0)

    head = ("measure", "service", "floor", "difference", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(6)]
    for r in [head] + rows:
        print(f"{r[0]:<{widths[0]}}  " + "  ".join(f"{r[i]:>{widths[i]}}" for i in (1, 2, 3)) +
              f"  {r[4]:<{widths[4]}}  {r[5]}")
    print(f"\nlatency: {args.rounds} rounds of {args.per_round} samples per target after "
          f"{args.warmup} warm-up, service and floor interleaved; each figure is the median of "
          f"the rounds' percentiles, the difference the median of the rounds' differences.")
    for key in ("request", "notification"):
        for p in (50, 99):
            print(f"  {key} p{p} per round (service/floor): " + ", ".join(
                f"{pct(a, p):.0f}/{pct(b, p):.0f}"
                for a, b in zip(latency[key]["service"], latency[key]["floor"])))
    for key in ("request", "notification") if args.relay_latency else ():
        for p in (50, 99):
            r_rounds = [pct(r, p) for r in latency[key]["relay"]]
            f_rounds = [pct(r, p) for r in latency[key]["floor"]]
            print(f"  reference: the required-work relay adds {key} p{p} "
                  f"{median([a - b for a, b in zip(r_rounds, f_rounds)]):+.0f} us over the floor")
    print(f"CPU per report: median of {args.flood_rounds} floods each, service and relay "
          f"alternating; per flood (service/relay):")
    for size in floods:
        print(f"  {size}: " + ", ".join(f"{a:.1f}/{b:.1f}" for a, b in
                                         zip(cpu[("service", size)], cpu[("relay", size)])))
    print(f"load average at the end: {os.getloadavg()[0]:.2f} "
          f"({os.cpu_count()} CPUs)")
    return 0 if all(r[5] == "met" for r in rows) else 1


def callgrind_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    return 0


def inner_callgrind(args):
    """Instructions per report (user space, valgrind's count): repeatable on a loaded machine.
    The counters are zeroed once the targets are up and dumped after one flood."""
    out = os.path.abspath(args.callgrind)
    os.makedirs(out, exist_ok=True)
    wrap = ["valgrind", "--tool=callgrind", "--quiet",
            f"--callgrind-out-file={out}/%q{{VD_BENCH_NAME}}.callgrind"]
    os.environ["VD_BENCH_NAME"] = "service"
    n = args.callgrind_reports
    service = relay = None
    try:
        bin_dir = f"{args.build}/bin"
        service = Target(args, "service", [f"{bin_dir}/virtual_device"], 11087, wrap)
        service.ready(True, 120)
        os.environ["VD_BENCH_NAME"] = "relay"
        relay = Target(args, "relay", [f"{bin_dir}/vd_floor", "relay", "11089"], 11089, wrap)
        relay.ready(False, 120)
        time.sleep(5)
        result = {}
        for t in (service, relay):
            t.connect()
            t.client.drain(3.0)
            subprocess.run(["callgrind_control", "-z", str(t.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            frame = t.peer.report_frame()
            # Bursts of 50, each taken whole before the next: the steady per-report work.
            received = 0
            for _ in range(n // 50):
                for _ in range(50):
                    t.peer.send(frame)
                received += t.client.count(50, 30.0)
            subprocess.run(["callgrind_control", "-d", f"flood{n}", str(t.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
            dumps = sorted((f for f in os.listdir(out) if f.startswith(f"{t.name}.callgrind.")),
                           key=lambda f: os.path.getmtime(os.path.join(out, f)))
            result[t.name] = (callgrind_total(os.path.join(out, dumps[-1])) / n, n - received,
                              dumps[-1])
    finally:
        for t in (service, relay):
            if t:
                t.stop()
    for name, (ir, lost, dump) in result.items():
        print(f"{name:8} {ir:10.0f} instructions per report  (lost {lost}; {out}/{dump})")
    s, r = result["service"][0], result["relay"][0]
    print(f"service - relay: {s - r:+.0f} instructions per report ({(s / r - 1) * 100:+.0f}%)")
    return 0


def outer(args):
    if os.geteuid() != 0:
        sys.exit("run as root (private network namespace)")
    for program in ("virtual_device", "vd_floor"):
        if not os.access(f"{args.build}/bin/{program}", os.X_OK):
            sys.exit(f"{args.build}/bin/{program} missing: build first")
    ns = f"vdbench-{os.getpid()}"
    sandbox = tempfile.mkdtemp(prefix="vdbench.")
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        # The service's start-up opens multicast DNS, which needs an IPv4 interface besides
        # loopback: a veth pair whose two ends stay in the namespace.
        for cmd in (["link", "add", "vdb0", "type", "veth", "peer", "name", "vdb1"],
                    ["addr", "add", "10.88.0.1/24", "dev", "vdb0"],
                    ["link", "set", "vdb0", "up"], ["link", "set", "vdb1", "up"]):
            subprocess.run(["ip", "-n", ns] + cmd, check=True)
        cmd = [sys.executable, os.path.abspath(__file__), "--inner", "--sandbox", sandbox,
               "--build", args.build] + (["--quick"] if args.quick else []) + \
              (["--relay-latency"] if args.relay_latency else []) + \
              ([f"--wrap={args.wrap}"] if args.wrap else [])
        if args.callgrind:
            cmd += ["--callgrind", os.path.abspath(args.callgrind),
                    "--callgrind-reports", str(args.callgrind_reports)]
        return subprocess.run(["ip", "netns", "exec", ns] + cmd).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns])
        shutil.rmtree(sandbox, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--callgrind", metavar="DIR",
                        help="count instructions per report under valgrind instead (dumps in DIR)")
    parser.add_argument("--callgrind-reports", type=int, default=2000)
    parser.add_argument("--wrap", metavar="COMMAND",
                        help="run the service under COMMAND (strace, perf record ...) to see where "
                             "its time goes; the figures then include COMMAND's cost")
    parser.add_argument("--relay-latency", action="store_true",
                        help="sample the relay's latency too, for reference (what the required "
                             "work alone adds over the floor)")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--sandbox", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.idle = 2 if args.quick else 10
    # Latency: rounds x samples per target (p99 of 200 is the second largest), after a warm-up.
    args.rounds, args.per_round, args.warmup = (2, 20, 5) if args.quick else (3, 200, 20)
    args.flood_rounds = 1 if args.quick else 3
    if not args.inner:
        sys.exit(outer(args))
    sys.exit(inner_callgrind(args) if args.callgrind else inner(args))


if __name__ == "__main__":
    main()
