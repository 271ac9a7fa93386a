#!/usr/bin/env python3
"""Measures every performance target on this machine in one go.

measure.py [--smoke] [--build DIR]: the benchmark programs' ratios, then the real program's
console under wrk (1,000 and 1,000,000 stored jobs, 200 idle clients beside wrk) against the home
route called in-process on the same store, then a table of the targets. The full mode exits 1 when a target misses; the smoke mode (a second per wrk
run, one benchmark repetition) judges nothing. Anything that did not run exits 2.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NETNS = ROOT / "tests" / "system" / "netns"
WRK_SCRIPT = ROOT / "bench" / "wrk_summary.lua"

KEEP_ALIVE_S = 5.0  # the console's default; wrk's time-out sits above it
WRK_CONNECTIONS = 64
WRK_THREADS = 4
IDLE_CLIENTS = 200
MB = 1024 * 1024


class Failure(Exception):
    """Something that had to run did not."""


class Report:
    """Prints each line and keeps it, so the whole run can be saved and pasted as it stood."""

    def __init__(self):
        self.lines = []

    def __call__(self, line=""):
        print(line, flush=True)
        self.lines.append(line)

    def save(self, path):
        path.write_text("\n".join(self.lines) + "\n")


say = Report()


class Target:
    def __init__(self, name, figure, holds):
        self.name, self.figure, self.holds = name, figure, holds


# ---- the benchmark programs ------------------------------------------------------------------

# (program, case, what it compares, target text, whether a ratio meets it)
BENCH_TARGETS = [
    ("records_bench", "BM_ReadNlohmannAgainstJobFromJson",
     "job_from_json speed-up on nlohmann parse + 14 fields", ">= 2", lambda r: r >= 2.0),
    ("records_bench", "BM_DumpNlohmannAgainstJobToJson",
     "job_to_json speed-up on nlohmann::json::dump", ">= 1", lambda r: r >= 1.0),
    ("store_bench", "BM_InsertJobAgainstBare",
     "insert_job cost / bare SQLite", "<= 1.3", lambda r: r <= 1.3),
    ("store_bench", "BM_CurrentSettingsAgainstBare",
     "current_settings cost / bare SQLite", "<= 1.3", lambda r: r <= 1.3),
    ("pages_bench", "BM_HomeAtMillionAgainstTen",
     "home route at 1,000,000 jobs / at 10", "<= 1.2", lambda r: r <= 1.2),
]


def bench_entry(entries, case, smoke):
    """The median aggregate of the case (full mode) or its one run (smoke mode)."""
    for entry in entries:
        # A case with fixed iterations is named "case/iterations:N".
        if entry.get("run_name", "").split("/")[0] != case:
            continue
        if smoke and entry.get("run_type") == "iteration":
            return entry
        if not smoke and entry.get("aggregate_name") == "median":
            return entry
    raise Failure(f"no {'run' if smoke else 'median'} of {case} in the benchmark output")


def run_benchmarks(build, work, smoke):
    say("## Benchmarks (median of 5 interleaved repetitions)" if not smoke else
        "## Benchmarks (smoke: one repetition)")
    targets = []
    for program in dict.fromkeys(p for p, *_ in BENCH_TARGETS):
        binary = build / "bench" / program
        if not binary.is_file():
            raise Failure(f"{binary} is missing; the release build did not make it")
        out = work / f"{program}.json"
        args = [str(binary), f"--benchmark_out={out}", "--benchmark_out_format=json"]
        if not smoke:
            args += ["--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"]
        started = time.monotonic()
        child = subprocess.Popen(args, cwd=work, env=dict(os.environ, TMPDIR=str(work)),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        _, errors = child.communicate()
        # A program that failed leaves its profile folders, named after its process id.
        for leftover in Path("/dev/shm").glob(f"qor-bench-*-{child.pid}"):
            shutil.rmtree(leftover, ignore_errors=True)
        if child.returncode != 0:
            raise Failure(f"{program} failed with status {child.returncode}:\n{errors}")
        try:
            entries = json.loads(out.read_text())["benchmarks"]
        except (OSError, ValueError, KeyError) as error:
            raise Failure(f"{program} wrote no readable results: {error}") from error
        say(f"{program} ({time.monotonic() - started:.0f} s):")
        for owner, case, what, target, meets in BENCH_TARGETS:
            if owner != program:
                continue
            entry = bench_entry(entries, case, smoke)
            ratio = entry["ratio"]
            say(f"  {what}: {ratio:.2f} (target {target}; "
                f"{entry['measured_ns']:.0f} ns against {entry['against_ns']:.0f} ns)")
            targets.append(Target(f"{what} {target}", f"{ratio:.2f}", meets(ratio)))
    return targets


# ---- the real program ------------------------------------------------------------------------

def proc_status(pid, field):
    """A memory figure of /proc/PID/status in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise Failure(f"no {field} in /proc/{pid}/status")


class Program:
    """The program on a profile folder of its own, its output drained and kept."""

    def __init__(self, build, home, own_network):
        self.lines = []
        env = {k: v for k, v in os.environ.items() if not k.startswith("QOR_")}
        env.update(HOME=str(home), TMPDIR=str(home))
        if not own_network:
            env["QOR_CONSOLE_PORT"] = "0"
        self.process = subprocess.Popen([str(build / "qor")], cwd=home, env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        self.ready = threading.Event()
        self.port = None
        self.workers = None
        threading.Thread(target=self._drain, daemon=True).start()
        if not self.ready.wait(60) or self.port is None:
            self.stop()
            raise Failure("the program did not start its console within 60 s:\n" + self.tail())
        if self.workers is None:
            self.stop()
            raise Failure("the program did not print its console's workers:\n" + self.tail())

    def _drain(self):
        for raw in self.process.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self.lines.append(line)
            workers = re.search(r"console:\s+workers: (\d+)", line)
            if workers and self.workers is None:
                self.workers = int(workers.group(1))
            found = re.search(r"console: serving on http://\S*:(\d+)", line)
            if found and self.port is None:
                self.port = int(found.group(1))
                self.ready.set()
        self.ready.set()

    def tail(self, count=20):
        return "\n".join(self.lines[-count:])

    def check_running(self, when):
        if self.process.poll() is not None:
            raise Failure(f"the program ended {when} (status {self.process.returncode}):\n"
                          + self.tail())

    def rss(self):
        return proc_status(self.pid, "VmRSS")

    def hwm(self):
        return proc_status(self.pid, "VmHWM")

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write(b"Quit\n")
                self.process.stdin.flush()
            except OSError:
                pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        try:
            self.process.stdin.close()
        except OSError:
            pass


class RssSampler:
    """The highest VmRSS seen during one run, sampled every 50 ms."""

    def __init__(self, pid):
        self.pid, self.peak = pid, 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while not self.stopping.wait(0.05):
            try:
                self.peak = max(self.peak, proc_status(self.pid, "VmRSS"))
            except (OSError, Failure):
                return

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return self.peak


class IdleClients:
    """Connections that open and send nothing; one the server closes is opened again."""

    def __init__(self, port, count):
        self.port, self.count = port, count
        self.selector = selectors.DefaultSelector()
        self.closed_after = []  # seconds each closed connection had been open
        self.open_failures = 0
        self.stopping = threading.Event()
        for _ in range(count):
            self._open()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _open(self):
        try:
            client = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        except OSError:
            self.open_failures += 1
            return
        client.setblocking(False)
        self.selector.register(client, selectors.EVENT_READ, time.monotonic())

    def _watch(self):
        while not self.stopping.is_set():
            for key, _ in self.selector.select(0.1):
                client, opened = key.fileobj, key.data
                try:
                    data = client.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    continue  # an answer to nothing; the close follows
                self.closed_after.append(time.monotonic() - opened)
                self.selector.unregister(client)
                client.close()
                if not self.stopping.is_set():
                    self._open()

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def wrk(port, path, seconds):
    args = ["wrk", f"--threads={WRK_THREADS}", f"--connections={WRK_CONNECTIONS}",
            f"--duration={seconds}s", f"--timeout={int(KEEP_ALIVE_S * 2)}s",
            f"--script={WRK_SCRIPT}", f"http://127.0.0.1:{port}{path}"]
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"wrk failed with status {done.returncode}:\n{done.stdout}{done.stderr}")
    for line in reversed(done.stdout.splitlines()):
        if line.startswith("{"):
            figures = json.loads(line)
            break
    else:
        raise Failure("wrk printed no summary:\n" + done.stdout)
    figures["errors"] = sum(figures[k] for k in ("connect", "read", "write", "status", "timeout"))
    figures["rps"] = figures["requests"] / (figures["duration_us"] / 1e6)
    return figures


def load_run(program, path, seconds, label, idle=None):
    sampler = RssSampler(program.pid)
    clients = IdleClients(program.port, idle) if idle else None
    try:
        figures = wrk(program.port, path, seconds)
    finally:
        if clients:
            clients.stop()
        peak = sampler.stop()
    program.check_running(f"during the wrk run {label}")
    figures["rss_peak"] = peak
    errors = ", ".join(f"{k} {figures[k]}" for k in ("connect", "read", "write", "status",
                                                     "timeout"))
    say(f"  {label}: {figures['rps']:.0f} requests/s, p99 {figures['p99_us'] / 1000:.1f} ms, "
        f"max {figures['max_us'] / 1000:.1f} ms, {figures['errors']} errors ({errors}), "
        f"{figures['requests']} requests, RSS up to {peak / MB:.1f} MB")
    if clients:
        closed = clients.closed_after
        when = (f", after {min(closed):.1f}-{max(closed):.1f} s (median "
                f"{statistics.median(closed):.1f} s)" if closed else "")
        say(f"  idle clients: {idle} kept open, {len(closed)} closed by the server{when}, "
            f"{clients.open_failures} could not connect")
        figures["idle_open_failures"] = clients.open_failures
    return figures


def home_route(build, home, threads, seconds):
    """The home route called in-process on `threads` threads for `seconds` on the store under
    `home`: its calls and the seconds they took."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QOR_")}
    env.update(HOME=str(home), TMPDIR=str(home))
    done = subprocess.run([str(build / "bench" / "home_route"), str(threads),
                           str(max(1, round(seconds * 1000)))],
                          cwd=home, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"home_route failed with status {done.returncode}:\n{done.stderr}")
    try:
        figures = json.loads(done.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError) as error:
        raise Failure(f"home_route printed no figures: {error}\n{done.stdout}") from error
    return figures


def seed(build, home, count):
    started = time.monotonic()
    done = subprocess.run([str(build / "bench" / "seed_jobs"), str(count)],
                          env=dict(os.environ, HOME=str(home)), capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"seed_jobs {count} failed with status {done.returncode}:\n{done.stderr}")
    return time.monotonic() - started


def start(build, home, own_network, settle):
    program = Program(build, home, own_network)
    time.sleep(settle)
    program.check_running("while settling")
    return program


def run_console(build, work, smoke, own_network):
    seconds = 1 if smoke else 10
    settle = 0.5 if smoke else 2.0
    say()
    say(f"## Console under wrk ({WRK_CONNECTIONS} connections, {WRK_THREADS} threads, "
        f"{seconds} s a run, keep-alive {KEEP_ALIVE_S:.0f} s)")
    say("network: a namespace of its own, port 8000" if own_network else
        "network: no namespaces here, so on the host at a free port (QOR_CONSOLE_PORT=0)")
    thousand, million = work / "thousand", work / "million"
    thousand.mkdir()
    million.mkdir()
    took = seed(build, thousand, 1000)
    say(f"1,000 jobs seeded in {took:.2f} s")
    (million / "qor").mkdir()
    for file in (thousand / "qor").glob("jobs.db*"):
        shutil.copy2(file, million / "qor" / file.name)
    took = seed(build, million, 999_000)
    say(f"copied and 999,000 more seeded in {took:.2f} s")

    runs = {}
    program = start(build, thousand, own_network, settle)
    try:
        idle_thousand = program.rss()
        say(f"1,000 jobs: idle RSS {idle_thousand / MB:.1f} MB (port {program.port})")
        # The route alone, on as many threads as the console has workers, for as long as wrk
        # runs: half right before wrk and half right after, while the console sits idle, so
        # that neither takes cores from the other and a load that drifts falls on both alike.
        before = home_route(build, thousand, program.workers, seconds / 2)
        runs["home"] = load_run(program, "/", seconds, '"/"')
        after = home_route(build, thousand, program.workers, seconds / 2)
        program.check_running("beside the home route's in-process run")
        route_calls = before["calls"] + after["calls"]
        route_rps = route_calls / (before["seconds"] + after["seconds"])
        say(f"  home route in-process on {program.workers} threads (the console's workers), "
            f"{before['seconds']:.1f} s before and {after['seconds']:.1f} s after: "
            f"{route_rps:.0f} calls/s ({before['calls'] / before['seconds']:.0f} before, "
            f"{after['calls'] / after['seconds']:.0f} after), {route_calls} calls")
        runs["script"] = load_run(program, "/home.js", seconds, '"/home.js"')
        # VmHWM trails VmRSS a little (the kernel counts per thread); take the higher.
        peak_thousand = max(program.hwm(), runs["home"]["rss_peak"], runs["script"]["rss_peak"])
        say(f"  peak RSS under load: {peak_thousand / MB:.1f} MB")
        runs["idle"] = load_run(program, "/", seconds, f'"/" with {IDLE_CLIENTS} idle clients',
                                idle=IDLE_CLIENTS)
        peak_idle = max(program.hwm(), runs["idle"]["rss_peak"])
        say(f"  peak RSS with the idle clients: {peak_idle / MB:.1f} MB")
    finally:
        program.stop()

    program = start(build, million, own_network, settle)
    try:
        idle_million = program.rss()
        say(f"1,000,000 jobs: idle RSS {idle_million / MB:.1f} MB (port {program.port})")
        runs["million"] = load_run(program, "/", seconds, '"/"')
        peak_million = max(program.hwm(), runs["million"]["rss_peak"])
        say(f"  peak RSS under load: {peak_million / MB:.1f} MB")
    finally:
        program.stop()

    share = runs["home"]["rps"] / route_rps
    say(f'"/" under wrk against the home route in-process: {runs["home"]["rps"]:.0f} / '
        f'{route_rps:.0f} = {share:.3f}; "/home.js" (no target): {runs["script"]["rps"]:.0f} '
        f'requests/s; "/" at 1,000,000 against 1,000 jobs: '
        f'{runs["million"]["rps"] / runs["home"]["rps"]:.2f}')

    failed = {name: run["errors"] for name, run in runs.items() if name != "idle"}
    idle_run = runs["idle"]
    peak = max(peak_thousand, peak_million)
    idle = max(idle_thousand, idle_million)
    return [
        Target('console "/" throughput / home route in-process >= 0.5', f"{share:.3f}",
               share >= 0.5),
        Target("console failed requests under wrk == 0",
               f"{sum(failed.values())}", sum(failed.values()) == 0),
        Target("console peak RSS under wrk < 20 MB", f"{peak / MB:.1f} MB", peak < 20 * MB),
        Target("console idle RSS < 8 MB", f"{idle / MB:.1f} MB", idle < 8 * MB),
        Target(f"with {IDLE_CLIENTS} idle clients: wrk errors == 0",
               f"{idle_run['errors']} ({idle_run['idle_open_failures']} idle clients refused)",
               idle_run["errors"] == 0 and idle_run["idle_open_failures"] == 0),
        Target(f"with {IDLE_CLIENTS} idle clients: wrk max latency < {KEEP_ALIVE_S:.0f} s",
               f"{idle_run['max_us'] / 1e6:.2f} s", idle_run["max_us"] < KEEP_ALIVE_S * 1e6),
    ]


# ---- the event link under a ping flood -------------------------------------------------------

CONTROL_PORT = 8081  # fixed in the program, as the control software's port
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PING = b"\x89\x7d" + b"p" * 125  # the longest ping, unmasked as a server sends it


class PingFlood:
    """The control software's event stream as a peer that sends pings and never reads: each
    connection the program opens gets pings until the program ends it. `per_ms` paces them
    (0: as fast as they go out)."""

    def __init__(self, per_ms):
        self.per_ms = per_ms
        self.connections = 0
        self.pings = 0
        self.stopping = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", CONTROL_PORT))
        self.listener.settimeout(0.2)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                peer, _ = self.listener.accept()
            except socket.timeout:
                continue
            with peer:
                if self._upgrade(peer):
                    self.connections += 1
                    self._flood(peer)

    def _upgrade(self, peer):
        peer.settimeout(5)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = peer.recv(4096)
            if not chunk:
                return False
            request += chunk
        fields = {}
        for line in request.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip()
        accept = base64.b64encode(hashlib.sha1(fields.get(b"sec-websocket-key", b"") +
                                               WS_GUID).digest())
        answer = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                  b"\r\nSec-WebSocket-Protocol: " + fields.get(b"sec-websocket-protocol", b"") +
                  b"\r\n\r\n")
        peer.sendall(answer)
        return True

    def _flood(self, peer):
        batch = PING * (self.per_ms or 64)
        # No time-out: a cut-off batch would garble the frames. The program ends every
        # connection it stops reading, at the latest when it quits.
        peer.settimeout(None)
        while not self.stopping.is_set():
            try:
                peer.sendall(batch)
            except OSError:
                return  # the program ended the connection
            self.pings += self.per_ms or 64
            if self.per_ms:
                time.sleep(0.001)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.listener.close()


def run_ping_flood(build, work, smoke, own_network):
    """Figures only: the program's memory while the event link's peer floods pings."""
    say()
    say("## Event link under a ping flood that is never read")
    if not own_network:
        say("not measured: the control software's port 8081 is fixed, and no namespaces here")
        return
    seconds = 1 if smoke else 15
    for per_ms, label in ((0, "as fast as they go"), (16, "16 a millisecond")):
        home = work / f"flood-{per_ms}"
        home.mkdir()
        flood = PingFlood(per_ms)
        program = start(build, home, own_network, 0.5)
        try:
            idle = program.rss()
            sampler = RssSampler(program.pid)
            time.sleep(seconds)
            peak = max(sampler.stop(), program.hwm())
            program.check_running(f"during the ping flood ({label})")
        finally:
            program.stop()
            flood.stop()
        say(f"  pings {label}, {seconds} s: {flood.pings} pings on {flood.connections} "
            f"connections, RSS {idle / MB:.1f} MB before, up to {peak / MB:.1f} MB")


# ---- the whole run ---------------------------------------------------------------------------

def machine():
    model = "unknown processor"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    return f"{os.cpu_count()} x {model}, commit {commit}"


def table(targets, smoke):
    say()
    say("## Targets")
    say()
    say("| target | measured | holds |")
    say("|---|---|---|")
    for target in targets:
        holds = "not judged" if smoke else ("yes" if target.holds else "NO")
        say(f"| {target.name} | {target.figure} | {holds} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true",
                        help="a second per wrk run, one benchmark repetition; judges nothing")
    parser.add_argument("--build", default=str(ROOT / "build-release"),
                        help="the release build folder")
    parser.add_argument("--in-netns", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()

    # The console's port is fixed; a namespace of its own keeps it free whatever else runs.
    own_network = options.in_netns
    if not own_network:
        check = subprocess.run([str(NETNS), "true"], capture_output=True)
        if check.returncode == 0:
            os.execv(str(NETNS), [str(NETNS), sys.executable, __file__, *sys.argv[1:],
                                  "--in-netns"])

    build = Path(options.build).resolve()
    if shutil.which("wrk") is None:
        raise Failure("wrk is not installed (scripts/deps installs it)")
    if not (build / "qor").is_file():
        raise Failure(f"{build / 'qor'} is missing; run the release build first")
    mode = "smoke (judges nothing)" if options.smoke else "full"
    say(f"# qor benchmarks, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {mode}")
    say(f"machine: {machine()}")
    say()
    with tempfile.TemporaryDirectory(prefix="qor-bench-") as folder:
        work = Path(folder)
        targets = run_benchmarks(build, work, options.smoke)
        targets += run_console(build, work, options.smoke, own_network)
        run_ping_flood(build, work, options.smoke, own_network)
    table(targets, options.smoke)
    report = build / "bench-report.md"
    say()
    say(f"(this report is also in {report})")
    say.save(report)
    missed = [t.name for t in targets if not t.holds]
    if options.smoke or not missed:
        return 0
    print(f"bench: {len(missed)} target(s) missed: " + "; ".join(missed), file=sys.stderr)
    return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print(f"bench: FAILED, nothing judged: {failure}", file=sys.stderr)
        sys.exit(2)
