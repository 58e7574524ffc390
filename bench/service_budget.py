#!/usr/bin/env python3
"""Measures the service's running costs against its budget, by hand (not a test).

In a private network namespace and a sandbox root (VD_ROOT), one harness drives in turn the real
service (build/bin/virtual_device) and the floor services (build/bin/vd_floor): a module peer of
this script's own sits directly on the hidraw socket node (SOCK_SEQPACKET, one report per packet),
answers the discovery the service does at start (device query, address allocation), timestamps
every frame in microseconds and sends reports; one command client on TCP port 11087 sends
requests and receives notifications. Printed side by side, each next to its target:
idle wake-ups per second of the whole process (voluntary + involuntary context switches of all
threads over 10 s, link open, client connected), request latency (request in on TCP to frame out
on the node) and notification latency (report in on the node to notification out on TCP), p50
and p99, requests 120 ms apart on an idle link, against the floor service (one poll loop); CPU
per report in floods of 2,000 and 100,000 reports against the required-work relay floor; private
anonymous memory (/proc/PID/smaps_rollup) idle and after the floods; and messages lost.

Usage (as root):  bench/service_budget.py [--build DIR] [--quick]
--quick runs short phases only, to check that the script works.
"""
import argparse, os, select, shutil, socket, struct, subprocess, sys, tempfile, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE = 0x0060
DESCRIPTION = b"SIM-1048-MASTER\0V1.0.3\x002026-01-15\0"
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
    """(control, code, data) of the frame in a HID packet (report identifier first), or None."""
    b = packet[1:]
    if len(b) < 6 or b[1] != 0x55 or b[2] != 0xAA or b[0] + 1 > len(b):
        return None
    b = b[:b[0] + 1]
    if xor(b[3:]) != 0:
        return None
    control, n = b[3], b[4]
    payload = b[5:5 + n]
    if control & FRAGMENT:
        return control, payload[0], payload[2:]
    return control, payload[0], payload[1:]


class Peer:
    """Plays module 0x0060 (a BP1048) on the node: answers device queries, asks for its address on
    every connection, acknowledges whole-block sets, answers a get of the echo block with its
    report, and stamps every frame it receives."""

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
            control, code, data = frame
            if control & SYSTEM:
                if code == 0xA1:
                    self.send(encode(SYSTEM, bytes([0xA1]) + DESCRIPTION, sources=[MODULE]))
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

    def __init__(self):
        for _ in range(100):
            try:
                self.sock = socket.create_connection(("127.0.0.1", 11087))
                break
            except OSError:
                time.sleep(0.1)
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
# One target under measurement

def start(args, peer, command, name):
    out = open(os.path.join(args.sandbox, f"{name}.out"), "w")
    env = dict(os.environ, VD_ROOT=args.sandbox)
    proc = subprocess.Popen(command, stdout=out, stderr=out, env=env)
    if not peer.wait(lambda: peer.connected, 10):
        sys.exit(f"{name}: never opened the node")
    return proc


def stop(proc):
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def measure_idle(pid, seconds):
    time.sleep(1)
    before = switches(pid)
    time.sleep(seconds)
    return (switches(pid) - before) / seconds


def pause(client, sent):
    """Reads what comes until 120 ms after `sent`: the link is idle again for the next one."""
    while True:
        left = 0.12 - (now_us() - sent) / 1e6
        if left <= 0:
            return
        client.receive(left)


def measure_requests(peer, client, count):
    samples, lost = [], 0
    client.drain(0.3)
    peer.take_stamps()
    for _ in range(count):
        sent = now_us()
        client.send(REQUEST)
        if peer.wait(lambda: peer.stamps, 1.0):
            samples.append(peer.stamps[0][0] - sent)
        else:
            lost += 1
        peer.take_stamps()
        pause(client, sent)
    return samples, lost


def measure_notifications(peer, client, count):
    samples, lost = [], 0
    client.drain(0.3)
    for _ in range(count):
        sent = now_us()
        peer.send(peer.report_frame())
        got, stamp = client.receive(1.0)
        if got:
            samples.append(stamp - sent)
            lost += max(0, 1 - got)
        else:
            lost += 1
        pause(client, sent)
    return samples, lost


def measure_flood(pid, peer, client, n):
    client.drain(0.3)
    frame = peer.report_frame()
    cpu = cpu_ns(pid)
    sender = threading.Thread(target=lambda: [peer.send(frame) for _ in range(n)])
    sender.start()
    received = client.count(n, 3.0)
    sender.join()
    return (cpu_ns(pid) - cpu) / 1000.0 / n, n - received


def run_target(args, peer, name, command, floods, latency=True):
    proc = start(args, peer, command, name)
    result = {}
    try:
        if name == "service":
            # Discovery (query, address grant) and the service's own start-up messages.
            peer.wait(lambda: peer.granted, 10)
        time.sleep(1.0)
        client = Client()
        client.drain(1.0)
        peer.take_stamps()
        lost = 0
        if latency:
            result["idle"] = measure_idle(proc.pid, args.idle)
            result["mem_idle"] = anonymous_kb(proc.pid)
            result["request"], n = measure_requests(peer, client, args.samples)
            lost += n
            result["notification"], n = measure_notifications(peer, client, args.samples)
            lost += n
        for size in floods:
            result[size], n = measure_flood(proc.pid, peer, client, size)
            lost += n
        result["mem_floods"] = anonymous_kb(proc.pid)
        result["lost"] = lost
    finally:
        stop(proc)
        peer.wait(lambda: not peer.connected, 5)
    return result


# --------------------------------------------------------------------------------------------
# The table

def inner(args):
    peer = Peer(args.sandbox)
    floods = (2000, 20000) if args.quick else (2000, 100000)
    bin_dir = f"{args.build}/bin"
    service = run_target(args, peer, "service", [f"{bin_dir}/virtual_device"], floods)
    floor = run_target(args, peer, "floor", [f"{bin_dir}/vd_floor", "floor"], floods)
    relay = run_target(args, peer, "relay", [f"{bin_dir}/vd_floor", "relay"], floods,
                       latency=False)

    rows = []

    def row(name, s, f, diff, target, met):
        rows.append((name, s, f, diff, target, "met" if met else "NOT MET"))

    row("idle wake-ups/s (link open, client connected)", f"{service['idle']:.1f}",
        f"{floor['idle']:.1f}", "", "<= 2", service["idle"] <= 2)
    for key, label in (("request", "request latency (TCP in -> frame on node)"),
                       ("notification", "notification latency (report -> TCP out)")):
        for p, limit in ((50, 100), (99, 200)):
            s, f = pct(service[key], p), pct(floor[key], p)
            row(f"{label} p{p} (us)", f"{s:.0f}", f"{f:.0f}", f"{s - f:+.0f}",
                f"added <= {limit}", s - f <= limit)
    for size in floods:
        s, f = service[size], relay[size]
        row(f"CPU per report, flood of {size} (us; floor: required-work relay)", f"{s:.1f}",
            f"{f:.1f}", f"{s - f:+.1f}", "<= relay", s <= f)
    small, large = floods
    growth = (service[large] / service[small] - 1) * 100
    row(f"CPU per report growth, {large} vs {small}", f"{growth:+.0f}%",
        f"{(relay[large] / relay[small] - 1) * 100:+.0f}%", "", "within 20%", growth <= 20)
    row("private anonymous memory idle (kB)", str(service["mem_idle"]), str(floor["mem_idle"]),
        "", "<= 512", service["mem_idle"] <= 512)
    row("private anonymous memory after floods (kB)", str(service["mem_floods"]),
        str(floor["mem_floods"]), "", "<= 1024", service["mem_floods"] <= 1024)
    row("messages lost", str(service["lost"]), f"{floor['lost']}/{relay['lost']}", "", "0",
        service["lost"] == 0)

    head = ("measure", "service", "floor", "difference", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(6)]
    for r in [head] + rows:
        print(f"{r[0]:<{widths[0]}}  " + "  ".join(f"{r[i]:>{widths[i]}}" for i in (1, 2, 3)) +
              f"  {r[4]:<{widths[4]}}  {r[5]}")
    return 0 if all(r[5] == "met" for r in rows) else 1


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
        for d in ("userdata/vorn/apps/virtual_device", "userdata/vorn/logs/virtual_device",
                  "userdata/vorn/logs/base_protocol", "tmp"):
            os.makedirs(os.path.join(sandbox, d), exist_ok=True)
        cmd = [sys.executable, os.path.abspath(__file__), "--inner", "--sandbox", sandbox,
               "--build", args.build] + (["--quick"] if args.quick else [])
        return subprocess.run(["ip", "netns", "exec", ns] + cmd).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns])
        shutil.rmtree(sandbox, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--sandbox", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.idle = 2 if args.quick else 10
    args.samples = 20 if args.quick else 200
    sys.exit(inner(args) if args.inner else outer(args))


if __name__ == "__main__":
    main()
