#!/usr/bin/python3
"""The app at fleet scale, in the network lab, against the release build: every
figure below in one run, each printed next to its goal.

  - announce -> boards-updated on dovra-cli, with 250 boards known
  - cold start of dovra-cli -> first board listed
  - idle with 20 boards for 60 s: CPU, HTTP requests, presence probes and lists per minute
  - the window (Xvfb) with 250 boards: CPU of the app and its WebKit processes, 20 s
  - the window's memory (PSS) with 6 boards, next to a minimal WebKitGTK window
    (bench/minimal_window, the same WebKit settings) measured in the same run
  - the web process's memory with 250 boards against 6
  - the page rendering 250 rows from one list (Chromium, bench/page_render_bench.mjs)
  - dovra-cli with 2,000 boards on the fleet network (198.18.0.0/15): start -> every
    board listed and enriched, and its peak RSS
  - the window with 2,000 boards announcing every 20 s: CPU, and the web process's
    memory against 6 boards; then one board's update, and the longest task that held
    the window's main thread meanwhile (the window's own probe, DOVRA_MAIN_THREAD_PROBE)

    bench/run-lab bench/fleet_bench.py [--only NAME ...]

Runs in a private network namespace (bench/run-lab); needs a release build in
$DOVRA_BUILD_DIR (build/bench). Figures taken on a loaded machine are wrong: run it
when nothing else is busy. Nothing here asserts; the figures are for people.
"""

import argparse
import collections
import importlib.util
import ipaddress
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "lab"))
sys.path.insert(0, str(REPO / "tests" / "sim"))
import lab as labmod  # noqa: E402
from board_sim import announce_bytes, parse_mac  # noqa: E402


def _window_tier():
    """The window tier's way to start Xvfb, the app's environment and a window driven
    through WebDriver (tests/window/conftest.py)."""
    sys.path.append(str(REPO / "tests" / "window"))  # its webdriver module
    loader = importlib.util.spec_from_file_location("window_conftest", REPO / "tests" / "window" / "conftest.py")
    module = importlib.util.module_from_spec(loader)
    loader.loader.exec_module(module)
    return module


window_tier = _window_tier()
app_environment, start_display = window_tier.app_environment, window_tier.start_display
from webdriver import invoke  # noqa: E402  (put on the path by _window_tier)


PYTHON = "/usr/bin/python3"
LIST_PREFIX = '{"event":"boards-updated","payload":'
CLK_TCK = os.sysconf("SC_CLK_TCK")
SETTLE_S = 10
results = []  # (figure, value text, goal text, met or None)


def report(figure, value, goal, met):
    results.append((figure, value, goal, met))
    mark = "" if met is None else ("  met" if met else "  MISSED")
    print(f"  {figure}: {value}   goal: {goal}{mark}", flush=True)


# --- the lab ------------------------------------------------------------------

def fleet(count, net2_from=245):
    """`count` boards: .10 up on 198.51.100.0/24, the rest on 203.0.113.0/24."""
    boards = []
    for i in range(count):
        if i < net2_from:
            address = f"198.51.100.{10 + i}"
        else:
            address = f"203.0.113.{10 + i - net2_from}"
        boards.append({"address": address, "hostname": f"board-{i:03d}"})
    return boards


def large_fleet(count, announce_every=None):
    """`count` boards on the fleet network, 198.18.0.10 up."""
    first = ipaddress.IPv4Address("198.18.0.10")
    return [{"address": str(first + i), "hostname": f"board-{i:04d}", "announce_every": announce_every}
            for i in range(count)]


def start_lab(workdir, boards):
    lab = labmod.Lab(workdir)
    try:
        if any(b["address"].startswith("203.0.113.") for b in boards):
            lab.desk.join(lab.net2)
        if any(ipaddress.IPv4Address(b["address"]) in ipaddress.IPv4Network("198.18.0.0/15") for b in boards):
            lab.join_fleet()
        sim = lab.start_boards(boards, ready_timeout=120)
        if len(boards) > 1000:
            lab.pin_neighbours(sim)  # more neighbours than the kernel learns by default
    except BaseException:
        lab.close()
        raise
    return lab, sim


def wait_all_enriched(sim, addresses, timeout):
    """Until every board has answered the app's /system_state at least once."""
    deadline = time.monotonic() + timeout
    wanted = set(addresses)
    while time.monotonic() < deadline:
        seen = {e["board"] for e in sim.requests(kind="http", path="/system_state")}
        if wanted <= seen:
            return True
        time.sleep(1)
    return False


# --- processes ------------------------------------------------------------------

def descendants(pid):
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            children[int(stat.rsplit(")", 1)[1].split()[1])].append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def cpu_seconds(pid):
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def pss_mb(pid):
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def process_tree(pid):
    return [pid, *descendants(pid)]


def cpu_share(pids, seconds):
    """Share of one core the processes used over `seconds` (those alive throughout)."""
    before = {p: cpu_seconds(p) for p in pids}
    time.sleep(seconds)
    after = {p: cpu_seconds(p) for p in pids}
    per = {p: (after[p] - before[p]) / seconds for p in pids
           if before[p] is not None and after[p] is not None}
    return sum(per.values()), per


def web_process(pids):
    return next((p for p in pids if comm(p).startswith("WebKitWebProces")), None)


class Watch:
    """dovra-cli watch in the desk: every output line with the time it arrived."""

    def __init__(self, lab, data_home, stamp=False):
        env = dict(os.environ, XDG_DATA_HOME=str(data_home))
        cli = str(labmod.build_dir() / "src" / "dovra-cli")
        if stamp:
            # The time of the exec itself, on the same clock as the readers below.
            cmd = [PYTHON, "-c", "import os, sys, time; sys.stderr.write(f'exec {time.monotonic()}\\n');"
                   "sys.stderr.flush(); os.execv(sys.argv[1], sys.argv[1:])", cli, "watch"]
        else:
            cmd = [cli, "watch"]
        self.proc = lab.desk.popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.exec_time = None
        self.lists = 0
        self.first_board_list = None
        # A check of the lists: the latest list is parsed and checked every 20 ms (parsing
        # every list of a large fleet would take this process a core); the first that
        # passes is timed at its arrival.
        self.list_check = None
        self.list_check_time = None
        self.latest_list = None
        self._marker = None
        self._marker_time = None
        self._changed = threading.Condition()
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        threading.Thread(target=self._check_lists, daemon=True).start()

    def _check_lists(self):
        checked = None
        while self.proc.poll() is None and self.list_check_time is None:
            time.sleep(0.02)
            latest, check = self.latest_list, self.list_check
            if check is None or latest is None or latest is checked:
                continue
            checked = latest
            if check(json.loads(latest[1])["payload"]):
                with self._changed:
                    self.list_check_time = latest[0]
                    self._changed.notify_all()

    def _read_out(self):
        for raw in self.proc.stdout:
            now = time.monotonic()
            line = raw.decode(errors="replace")
            with self._changed:
                if line.startswith(LIST_PREFIX):
                    self.lists += 1
                    if self.first_board_list is None and line.startswith(LIST_PREFIX + "[{"):
                        self.first_board_list = now
                    self.latest_list = (now, line)
                    if self._marker is not None and self._marker_time is None and self._marker in line:
                        self._marker_time = now
                self._changed.notify_all()

    def _read_err(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace")
            if line.startswith("exec ") and self.exec_time is None:
                with self._changed:
                    self.exec_time = float(line.split()[1])
                    self._changed.notify_all()

    def expect(self, marker):
        with self._changed:
            self._marker, self._marker_time = marker, None

    def wait(self, check, timeout):
        deadline = time.monotonic() + timeout
        with self._changed:
            while not check():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
            return True

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()


# --- dovra-cli ----------------------------------------------------------------------

def board_announce(board, firmware):
    return announce_bytes(board["hostname"], "Quorvane One", firmware, board["address"], parse_mac(board["mac"]))


def bench_announce(workdir):
    print("announce -> boards-updated on dovra-cli, 250 boards known", flush=True)
    boards = fleet(250)
    lab, sim = start_lab(workdir, boards)
    try:
        watch = Watch(lab, workdir / "data")
        if not wait_all_enriched(sim, [b["address"] for b in boards], 180):
            print("  not every board was enriched within 180 s")
        time.sleep(SETTLE_S)
        macs = {b["address"]: b["mac"] for b in sim.settings()}
        sender = sim.namespace.socket(socket.AF_INET, socket.SOCK_DGRAM)
        desk = lab.desk.address
        latencies, lost = [], 0
        lists_before, began = watch.lists, time.monotonic()
        for trial in range(100):
            board = dict(boards[trial * 7 % len(boards)])
            board["mac"] = macs[board["address"]]
            marker = f"bench-{trial}"
            watch.expect(f'"firmware_version":"{marker}"')
            sent = time.monotonic()
            sender.sendto(board_announce(board, marker), (desk, 2405))
            if watch.wait(lambda: watch._marker_time is not None, 5):
                latencies.append((watch._marker_time - sent) * 1000)
            else:
                lost += 1
            time.sleep(random.uniform(0.05, 0.15))
        elapsed = time.monotonic() - began
        sender.close()
        watch.stop()
        q = statistics.quantiles(latencies, n=100)
        report("p50", f"{q[49]:.2f} ms", "< 2 ms", q[49] < 2)
        report("p99", f"{q[98]:.2f} ms", "< 5 ms", q[98] < 5)
        print(f"  ({len(latencies)} announces, {lost} without a list within 5 s; max {max(latencies):.1f} ms; "
              f"{(watch.lists - lists_before) / elapsed:.1f} lists/s printed meanwhile)")
    finally:
        lab.close()


def bench_cold_start(workdir):
    print("cold start of dovra-cli -> first board listed (6 boards, empty data directory)", flush=True)
    lab, sim = start_lab(workdir, fleet(6))
    try:
        times = []
        for run in range(7):
            watch = Watch(lab, workdir / f"data{run}", stamp=True)
            ok = watch.wait(lambda: watch.exec_time is not None and watch.first_board_list is not None, 15)
            if ok:
                times.append((watch.first_board_list - watch.exec_time) * 1000)
            watch.stop()
            time.sleep(0.5)
        median = statistics.median(times)
        report("median", f"{median:.1f} ms (runs {', '.join(f'{t:.0f}' for t in times)})", "< 50 ms", median < 50)
    finally:
        lab.close()


def bench_idle(workdir):
    print("idle: dovra-cli with 20 boards, 60 s", flush=True)
    boards = fleet(20)
    lab, sim = start_lab(workdir, boards)
    try:
        watch = Watch(lab, workdir / "data")
        wait_all_enriched(sim, [b["address"] for b in boards], 60)
        time.sleep(20)
        requests0 = len(sim.requests(kind="http"))
        probes0 = len(sim.requests(kind="datagram", probe=True))
        lists0 = watch.lists
        share, _ = cpu_share([watch.proc.pid], 60)
        requests = len(sim.requests(kind="http")) - requests0
        probes = len(sim.requests(kind="datagram", probe=True)) - probes0
        lists = watch.lists - lists0
        watch.stop()
        report("CPU", f"{share:.2%} of one core", "< 0.5 %", share < 0.005)
        print(f"  per minute: {requests} HTTP requests, {probes} presence probes, {lists} lists")
    finally:
        lab.close()


def peak_rss_mb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


def new_board_latency(lab, sim, watch, count=20):
    """With the fleet listed (fleet mode): first announce of a board nobody knew -> listed."""
    sender = sim.namespace.socket(socket.AF_INET, socket.SOCK_DGRAM)
    latencies = []
    try:
        for n in range(count):
            board = {"hostname": f"newcomer-{n}", "address": f"198.18.30.{n + 1}", "mac": f"02:00:00:00:30:{n + 1:02x}"}
            watch.expect(f'"ip":"{board["address"]}"')
            sent = time.monotonic()
            sender.sendto(board_announce(board, "1.0.0"), ("198.18.0.2", 2405))  # the desk on the fleet network
            if watch.wait(lambda: watch._marker_time is not None, 5):
                latencies.append(watch._marker_time - sent)
            time.sleep(random.uniform(0.2, 0.5))
    finally:
        sender.close()
    if not latencies:
        report("a new board listed after its first announce, 2,000 listed", "never within 5 s", "< 2 s", False)
        return
    worst = max(latencies)
    report("a new board listed after its first announce, 2,000 listed",
           f"{statistics.median(latencies) * 1000:.0f} ms median, {worst * 1000:.0f} ms at worst "
           f"({len(latencies)} of {count} within 5 s)", "< 2 s", worst < 2 and len(latencies) == count)


def bench_cli_2000(workdir):
    print("dovra-cli with 2,000 boards on the fleet network: start -> every board listed and enriched", flush=True)
    boards = large_fleet(2000)
    lab, sim = start_lab(workdir, boards)
    try:
        times, rss = [], []
        for run in range(3):
            watch = Watch(lab, workdir / f"data{run}", stamp=True)
            watch.list_check = lambda listed: (len(listed) == len(boards)
                                               and all(b["enrichment_status"] == "ok" for b in listed))
            if watch.wait(lambda: watch.exec_time is not None and watch.list_check_time is not None, 60):
                times.append(watch.list_check_time - watch.exec_time)
            time.sleep(SETTLE_S)
            if run == 0:
                new_board_latency(lab, sim, watch)
            rss.append(peak_rss_mb(watch.proc.pid))
            watch.stop()
            time.sleep(1)
        if len(times) < 3:
            print(f"  {3 - len(times)} of 3 runs did not list every board enriched within 60 s")
        if times:
            median = statistics.median(times)
            report("all listed and enriched", f"{median:.2f} s median (runs {', '.join(f'{t:.2f}' for t in times)})",
                   "< 3 s", median < 3)
        worst = max(rss)
        report("peak RSS", f"{worst:.0f} MB (runs {', '.join(f'{r:.0f}' for r in rss)})", "< 64 MB", worst < 64)
    finally:
        lab.close()


# --- the window ------------------------------------------------------------------

def start_window(lab, workdir, program):
    display = start_display(lab, workdir)
    env = app_environment(workdir, display)
    log = open(workdir / f"{Path(program[0]).name}.log", "w")
    proc = lab.desk.popen(program, env=env, stdout=log, stderr=subprocess.STDOUT)
    return proc


PROBE_VARIABLE = "DOVRA_MAIN_THREAD_PROBE"
UPDATE_WATCH_S = 20


def updating_board(board, seconds=30):
    """`board` offering an update whose progress steps come 4 times a second for `seconds`."""
    steps = int(seconds * 4)
    progress = [{"state": "started", "progress": 0, "total": steps}]
    progress += [{"state": "updating", "progress": i, "total": steps} for i in range(1, steps)]
    progress += [{"state": "finished", "progress": steps, "total": steps}]
    return dict(board, firmware="1.2.0", offer="1.3.0", progress=progress, step_every=0.25)


def longest_main_thread_task(session, sim, ip, probe, seconds=UPDATE_WATCH_S):
    """Starts the update of the board at `ip` through the page and returns the longest
    the window's main thread was held up while it runs (ms, from the probe's figure of
    each whole second after the start), with how many seconds were seen; None when the
    update did not start."""
    started = invoke(session, "start_update", {"ip": ip})
    if not started.get("ok"):
        print(f"  the update of {ip} did not start: {started}")
        return None
    def read():
        try:
            return json.loads(probe.read_text())
        except (OSError, ValueError):
            return None
    first = (read() or {"second": 0})["second"] + 1
    longest = {}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.25)
        figures = read()
        if figures and figures["second"] > first:
            longest[figures["second"]] = figures["second_longest_ms"]
    if not sim.requests(kind="update", phase="start", board=ip):
        print(f"  the board at {ip} never began its update")
    if not longest:
        return None
    return max(longest.values()), len(longest)


def window_run(workdir, count, cpu_seconds_wanted, boards=None, update_ip=None):
    """The window with `count` boards (or `boards`), settled; returns (PSS total, web PSS,
    CPU share, per process, main thread). With `update_ip`, the window is driven through
    WebDriver and runs its main-thread probe; after the other figures the board at
    `update_ip` is updated and `main thread` is longest_main_thread_task's answer."""
    boards = boards or fleet(count)
    count = len(boards)
    lab, sim = start_lab(workdir, boards)
    try:
        binary = labmod.build_dir() / "src" / "quorvane-dovra"
        probe = workdir / "main-thread-probe.json"
        window = None
        if update_ip:
            display = start_display(lab, workdir)
            window = window_tier.start_window(lab, display, binary, workdir, extra_env={PROBE_VARIABLE: str(probe)})
            window.session.set_script_timeout(60)
            [app_pid] = window_tier.running_apps(lab, binary)
        else:
            app_pid = start_window(lab, workdir, [str(binary)]).pid
        if not wait_all_enriched(sim, [b["address"] for b in boards], 180):
            print(f"  not every one of {count} boards was enriched within 180 s")
        time.sleep(SETTLE_S)
        pids = process_tree(app_pid)
        share, per = (None, {})
        requests_before = len(sim.requests(kind="http"))
        if cpu_seconds_wanted:
            share, per = cpu_share(pids, cpu_seconds_wanted)
            request_rate = (len(sim.requests(kind="http")) - requests_before) / cpu_seconds_wanted
            per = {**{f"{comm(p)}[{p}]": s for p, s in per.items()}, "HTTP requests/s": request_rate}
        total = sum(pss_mb(p) for p in pids)
        web = web_process(pids)
        main_thread = longest_main_thread_task(window.session, sim, update_ip, probe) if update_ip else None
        return total, pss_mb(web) if web else 0.0, share, per, main_thread
    finally:
        lab.close()


def minimal_window_run(workdir, *args, cpu_seconds_wanted=0):
    """The minimal window, settled: (PSS total, web PSS, CPU share of one core)."""
    lab = labmod.Lab(workdir)
    try:
        program = labmod.build_dir() / "bench" / "minimal_window"
        proc = start_window(lab, workdir, [str(program), *args])
        time.sleep(SETTLE_S + 5)
        pids = process_tree(proc.pid)
        share = cpu_share(pids, cpu_seconds_wanted)[0] if cpu_seconds_wanted else None
        return sum(pss_mb(p) for p in pids), pss_mb(web_process(pids) or 0), share
    finally:
        lab.close()


def bench_window(workdir):
    print("the window under Xvfb (app + WebKit processes)", flush=True)
    (workdir / "w6").mkdir()
    (workdir / "w250").mkdir()
    (workdir / "min").mkdir()
    (workdir / "min-defaults").mkdir()
    total6, web6, _, _, _ = window_run(workdir / "w6", 6, 0)
    minimal, minimal_web, minimal_cpu = minimal_window_run(workdir / "min", cpu_seconds_wanted=10)
    plain, plain_web, plain_cpu = minimal_window_run(workdir / "min-defaults", "--webkit-defaults",
                                                     cpu_seconds_wanted=10)
    report("minimal window, the window's WebKit settings vs WebKit's defaults",
           f"{minimal:.0f} MB vs {plain:.0f} MB PSS (web process {minimal_web:.0f} vs {plain_web:.0f} MB); "
           f"idle CPU {minimal_cpu:.2%} vs {plain_cpu:.2%}", "context", None)
    total250, web250, share, per, _ = window_run(workdir / "w250", 250, 20)
    per.pop("HTTP requests/s")
    report("CPU with 250 boards, 20 s at steady state", f"{share:.1%} of one core "
           f"({', '.join(f'{name} {s:.1%}' for name, s in sorted(per.items()) if s >= 0.0005)})",
           "< 3 %", share < 0.03)
    ratio = total6 / minimal if minimal else float("inf")
    report("PSS with 6 boards vs a minimal WebKitGTK window",
           f"{total6:.0f} MB vs {minimal:.0f} MB = {ratio:.2f} x (web process {web6:.0f} MB vs {minimal_web:.0f} MB)",
           "<= 1.1 x", ratio <= 1.1)
    ratio = web250 / web6 if web6 else float("inf")
    report("web process PSS, 250 vs 6 boards", f"{web250:.0f} MB vs {web6:.0f} MB = {ratio:.2f} x "
           f"(whole window with 250: {total250:.0f} MB)", "<= 1.3 x", ratio <= 1.3)


def bench_window_2000(workdir):
    print("the window under Xvfb with 2,000 boards announcing every 20 s (fleet network)", flush=True)
    (workdir / "w6").mkdir()
    (workdir / "w2000").mkdir()
    _, web6, _, _, _ = window_run(workdir / "w6", 6, 0)
    boards = large_fleet(2000, announce_every=20)
    boards[0] = updating_board(boards[0])
    total, web, share, per, main_thread = window_run(workdir / "w2000", 0, 20, boards=boards,
                                                     update_ip=boards[0]["address"])
    requests = per.pop("HTTP requests/s")
    report("CPU with 2,000 boards, 20 s at steady state", f"{share:.1%} of one core "
           f"({', '.join(f'{name} {s:.1%}' for name, s in sorted(per.items()) if s >= 0.0005)})",
           "< 5 %", share < 0.05)
    per_board = requests / 2000
    report("HTTP requests per board per second, same 20 s (the boards' own logs)",
           f"{per_board:.3f} ({requests:.0f} requests/s in all)", "<= 0.12", per_board <= 0.12)
    ratio = web / web6 if web6 else float("inf")
    report("web process PSS, 2,000 vs 6 boards", f"{web:.0f} MB vs {web6:.0f} MB = {ratio:.2f} x "
           f"(whole window with 2,000: {total:.0f} MB)", "<= 1.3 x", ratio <= 1.3)
    if main_thread is None:
        report("the longest main-thread task, 2,000 boards, one board updating", "not measured", "< 8 ms", False)
    else:
        longest, seconds = main_thread
        report("the longest main-thread task, 2,000 boards, one board updating",
               f"{longest:.1f} ms (the window's probe, over {seconds} s of the update)", "< 8 ms", longest < 8)


# --- the page ------------------------------------------------------------------------

def bench_page(_workdir):
    print("the page in Chromium (page tier harness)", flush=True)
    out = subprocess.run(["node", str(REPO / "bench" / "page_render_bench.mjs")], capture_output=True,
                         text=True, timeout=300)
    if out.returncode != 0:
        print(f"  failed: {out.stderr.strip()[-2000:]}")
        return
    for line in out.stdout.splitlines():
        name, value, goal = line.split("\t")
        met = None
        if goal.startswith("< "):
            met = float(value.split()[0]) < float(goal[2:].split()[0])
        report(name, value, goal, met)


BENCHES = {
    "page": bench_page,
    "cold-start": bench_cold_start,
    "announce": bench_announce,
    "idle": bench_idle,
    "window": bench_window,
    "cli-2000": bench_cli_2000,
    "window-2000": bench_window_2000,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", nargs="+", choices=list(BENCHES), help="run only these parts")
    args = parser.parse_args()
    load = os.getloadavg()[0]
    print(f"fleet benchmark, release build {labmod.build_dir()}; load average at start {load:.2f} "
          f"on {os.cpu_count()} cores{' (busy: figures may be off)' if load > 1 else ''}", flush=True)
    labmod.start_session()
    try:
        for name, bench in BENCHES.items():
            if args.only and name not in args.only:
                continue
            with tempfile.TemporaryDirectory(prefix=f"dovra-fleet-{name}-") as tmp:
                bench(Path(tmp))
    finally:
        labmod.end_session()
    missed = [r for r in results if r[3] is False]
    print(f"{len([r for r in results if r[3]])} goals met, {len(missed)} missed"
          + (": " + "; ".join(r[0] for r in missed) if missed else ""))


if __name__ == "__main__":
    main()
