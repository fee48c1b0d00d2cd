#!/usr/bin/python3
"""Rollouts at fleet scale, in the network lab, against the release dovra-cli: 200
simulated boards on the fleet network (198.18.0.0/15), each taking about 5 s from its
start request to its outcome, updated by one rollout at a time of 1, 8 and 32 boards
at once. For each: the rollout's wall time next to its lower bound ⌈200/N⌉ × 5 s (goal
≤ 1.1 × the bound), and the largest number of boards updating at once (goal exactly N),
from each board's own log: its start request to its return on the new firmware. That
span lies inside the app's for the board, so the count is never too high; the app's
outcome events reach this script later than the app sends them, and spans ending at
them would count boards that had already ended.

    bench/run-lab bench/rollout_bench.py [AT_ONCE...]     (default: 1 8 32)
"""

import ipaddress
import math
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "lab"))
import lab as labmod  # noqa: E402
from cli import Cli  # noqa: E402

BOARDS = 200
SECONDS_EACH = 5
# Three progress steps a second apart, half a second to restart, a second and a half
# away: with the app asking every 250 ms once the board went down, about 5 s in all.
BOARD = {"offer": "1.3.0", "comes_back": "new", "step_every": 1.0, "restart_after": 0.5, "offline": 1.5}
TIMING = "wait_pause_ms=250,poll_pause_ms=250"


def largest_overlap(spans):
    """The most spans (start, end) open at one moment."""
    marks = sorted([(s, 1) for s, _ in spans] + [(e, -1) for _, e in spans])
    most = now = 0
    for _, step in marks:
        now += step
        most = max(most, now)
    return most


def trial(workdir, at_once):
    lab = labmod.Lab(workdir)
    try:
        lab.join_fleet()
        first = ipaddress.IPv4Address("198.18.0.10")
        ips = [str(first + n) for n in range(BOARDS)]
        boards = lab.start_boards([dict(BOARD, address=ip) for ip in ips], ready_timeout=120)
        cli = Cli(lab, labmod.build_dir(), workdir / "data", env={"DOVRA_UPDATE_TIMING": TIMING})
        cli.wait_event("boards-updated", lambda boards: sum(b["update_available"] for b in boards) == BOARDS,
                       timeout=120)
        started = time.time()
        answer = cli.call("start_update_rollout", {"ips": ips, "at_once": at_once, "max_failures": BOARDS},
                          timeout=30)
        assert answer.get("result") == BOARDS, answer
        bound = math.ceil(BOARDS / at_once) * SECONDS_EACH
        t_end, end = cli.wait_event("update-rollout-finished", timeout=bound * 3 + 120, since=started)
        starts = {e["board"]: e["t"] for e in boards.requests(kind="http", method="POST", path="/pelrin_ota/start_update")}
        backs = {e["board"]: e["t"] for e in boards.requests(kind="update", phase="back")}
        spans = [(starts[ip], backs[ip]) for ip in ips if ip in starts and ip in backs]
        history = cli.call("get_update_history", {"limit": 1000}, timeout=30)["result"]["entries"]
        each = [e["seconds"] for e in history if e["rollout"] is not None]
        return t_end - started, bound, largest_overlap(spans), end, statistics.median(each) if each else float("nan")
    finally:
        lab.close()


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1, 8, 32]
    print(f"rollouts of {BOARDS} boards taking about {SECONDS_EACH} s each ({labmod.build_dir()})")
    print("goals: wall time ≤ 1.1 × ⌈200/N⌉ × 5 s; at most exactly N boards updating at once")
    labmod.start_session()
    try:
        for at_once in sizes:
            with tempfile.TemporaryDirectory(prefix="dovra-rollout-") as tmp:
                wall, bound, most, end, median = trial(Path(tmp), at_once)
            print(f"  N={at_once:2}: {wall:7.1f} s against the bound {bound} s ({wall / bound:.3f} × the bound); "
                  f"most at once {most} (goal {at_once}); {end['updated']} updated, {len(end['failed'])} failed; "
                  f"one board's update took {median:.1f} s (median)", flush=True)
    finally:
        labmod.end_session()


if __name__ == "__main__":
    main()
