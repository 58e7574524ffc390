#!/usr/bin/env python3
"""Measures the service's running costs against its budget, by hand (not a test).

Starts the real service (build/bin/virtual_device) with the simulated modules (build/bin/vdsim) in
a private network namespace and a sandbox root, connects one command client, and prints:
idle wake-ups per second of the whole process (voluntary + involuntary context switches of all
threads), request and notification latency p50/p99, CPU per report in floods of 2,000 and
100,000 reports, private anonymous memory idle and after the floods, and messages lost.

Usage (as root):  bench/service_budget.py [--build DIR] [--quick]
--quick runs short phases only, to check that the script works.
"""
import argparse, os, shutil, socket, struct, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE, CHANNEL = "0x0060", "137"  # the master BP1048's echo block in the sample configuration


def cpu_ns(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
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


class Client:
    """The command protocol: 4-byte big-endian total length, two zero words, text length."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", 11087))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, text):
        body = struct.pack("<HHI", 0, 0, 0xFFFFFFFF) + text.encode()
        self.sock.sendall(struct.pack(">I", len(body) + 4) + body)

    def receive(self, timeout):
        """Every complete message within `timeout` seconds of quiet, with arrival times."""
        got = []
        self.sock.settimeout(timeout)
        while True:
            while len(self.buf) >= 4:
                size = struct.unpack(">I", self.buf[:4])[0]
                if len(self.buf) < size:
                    break
                got.append((time.perf_counter(), self.buf[12:size]))
                self.buf = self.buf[size:]
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                return got
            if not chunk:
                return got
            self.buf += chunk

    def count(self, want, quiet):
        n = 0
        while n < want:
            got = self.receive(quiet)
            if not got:
                break
            n += len(got)
        return n


def ctl(args, command):
    return subprocess.run([f"{args.build}/bin/vdsim", "--root", args.sandbox, "ctl", command],
                          capture_output=True, text=True).stdout.strip()


def inner(args):
    pid = args.pid
    client = Client()
    client.receive(1.0)  # what the service says on connection
    rows = []
    idle_s = 2 if args.quick else 10
    time.sleep(1)
    before = switches(pid)
    time.sleep(idle_s)
    wakeups = (switches(pid) - before) / idle_s
    mem_idle = anonymous_kb(pid)
    rows.append(("idle wake-ups/s (link open, client connected)", f"{wakeups:.1f}", "<= 2"))
    rows.append(("private anonymous memory idle (kB)", str(mem_idle), "<= 512"))

    # Notification latency: one report at a time, from the control command to the client.
    samples = []
    for _ in range(20 if args.quick else 200):
        start = time.perf_counter()
        ctl(args, f"report {MODULE} {CHANNEL} 1")
        got = client.receive(0.5)
        if got:
            samples.append((got[0][0] - start) * 1e6)
        time.sleep(0.02)
    rows.append(("notification latency p50/p99 (us, incl. the simulator's control path)",
                 f"{pct(samples, 50):.0f} / {pct(samples, 99):.0f}", "floor not measured"))

    # Request latency: request sent until the module's log shows the frame (watch feed).
    watch = subprocess.Popen([f"{args.build}/bin/vdsim", "--root", args.sandbox, "ctl", "watch"],
                             stdout=subprocess.PIPE, text=True, bufsize=1)
    time.sleep(0.3)
    samples = []
    for _ in range(20 if args.quick else 200):
        start = time.perf_counter()
        client.send('{"module":"BP1048_master","command":"GetParameters","channel":137}')
        while True:
            line = watch.stdout.readline()
            if not line or " RX " in line:
                break
        samples.append((time.perf_counter() - start) * 1e6)
        client.receive(0.12)  # the answer, and requests 120 ms apart
    watch.kill()
    rows.append(("request latency p50/p99 (us, incl. the simulator's watch feed)",
                 f"{pct(samples, 50):.0f} / {pct(samples, 99):.0f}", "floor not measured"))

    lost = 0
    per = {}
    for n in ((2000, 20000) if args.quick else (2000, 100000)):
        client.receive(0.3)
        cpu = cpu_ns(pid)
        answer = ctl(args, f"report {MODULE} {CHANNEL} {n}")
        received = client.count(n, 3.0)
        per[n] = (cpu_ns(pid) - cpu) / 1000 / n
        lost += n - received
        rows.append((f"CPU per report, flood of {n} (us)", f"{per[n]:.1f}",
                     f"received {received}/{n} ({answer})"))
    small, large = sorted(per)
    rows.append(("flood growth per report (large vs small)",
                 f"{(per[large] / per[small] - 1) * 100:+.0f}%", "within 20%"))
    rows.append(("private anonymous memory after floods (kB)", str(anonymous_kb(pid)), "<= 1024"))
    rows.append(("messages lost", str(lost), "0"))
    width = max(len(r[0]) for r in rows)
    print(f"\n{'measure':<{width}}  {'service':>14}  target / note")
    for name, value, note in rows:
        print(f"{name:<{width}}  {value:>14}  {note}")


def outer(args):
    if os.geteuid() != 0:
        sys.exit("run as root (private network namespace)")
    ns = f"vdbench-{os.getpid()}"
    sandbox = tempfile.mkdtemp(prefix="vdbench.")
    procs = []
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        for d in ("userdata/vorn/apps/virtual_device", "userdata/vorn/logs/virtual_device",
                  "userdata/vorn/logs/base_protocol", "tmp"):
            os.makedirs(os.path.join(sandbox, d), exist_ok=True)
        subprocess.run([f"{args.build}/bin/vdsim", "write-config",
                        f"{sandbox}/userdata/vorn/apps/virtual_device/default.tvcfg"], check=True,
                       stdout=subprocess.DEVNULL)
        sim_out = open(os.path.join(sandbox, "vdsim.out"), "w")
        procs.append(subprocess.Popen(["ip", "netns", "exec", ns, f"{args.build}/bin/vdsim",
                                       "--root", sandbox], stdout=sim_out, stderr=sim_out))
        for _ in range(100):
            if os.path.exists(f"{sandbox}/vdsim.sock"):
                break
            time.sleep(0.1)
        out = open(os.path.join(sandbox, "service.out"), "w")
        service = subprocess.Popen(["ip", "netns", "exec", ns, "env", f"VD_ROOT={sandbox}",
                                    f"{args.build}/bin/virtual_device"], stdout=out, stderr=out)
        procs.append(service)
        for _ in range(200):
            r = subprocess.run(["ip", "netns", "exec", ns, "ss", "-Hltn", "sport = :11087"],
                               capture_output=True, text=True)
            if r.stdout.strip():
                break
            time.sleep(0.1)
        time.sleep(2)  # discovery and the configuration upload
        # `ip netns exec` execs the program: the Popen pid is the service's.
        cmd = [sys.executable, os.path.abspath(__file__), "--inner", "--pid", str(service.pid),
               "--sandbox", sandbox, "--build", args.build] + (["--quick"] if args.quick else [])
        return subprocess.run(["ip", "netns", "exec", ns] + cmd).returncode
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        subprocess.run(["ip", "netns", "del", ns])
        shutil.rmtree(sandbox, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--pid", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--sandbox", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    sys.exit(inner(args) if args.inner else outer(args))


if __name__ == "__main__":
    main()
