#!/usr/bin/python3
"""Subnet sweep in the network lab: a /24 with 10 HTTP-only boards and 243 silent
addresses. Prints the time from "Scanning 198.51.100.0/24…" to the board list that
holds all 10, next to the design bound ceil(253/48) x 400 ms, and, for context, the
time nmap takes for a TCP-80 ping sweep of the same subnet.

Run through bench/run-lab (a private network namespace); needs a release build in
$DOVRA_BUILD_DIR (default build/bench).
"""

import math
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "lab"))
import lab as labmod  # noqa: E402
from cli import Cli  # noqa: E402

BOARDS = [f"198.51.100.{n}" for n in (10, 37, 64, 91, 118, 145, 172, 199, 226, 253)]
SCANNING = "Scanning 198.51.100.0/24…"
BOUND_S = math.ceil(253 / 48) * 0.400
RUNS = 3


def one_sweep(workdir):
    lab = labmod.Lab(workdir)
    try:
        lab.start_boards([{"address": a, "announce": False} for a in BOARDS])
        cli = Cli(lab, labmod.build_dir(), workdir / "data")
        start, _ = cli.wait_event("scan-state", lambda p: p.get("message") == SCANNING, timeout=30)
        done, listed = cli.wait_event("boards-updated", lambda b: set(BOARDS) <= {x["ip"] for x in b},
                                      since=start, timeout=30)
        sweep_s = done - start
        nmap_s = None
        if shutil.which("nmap"):
            began = time.monotonic()
            lab.desk.run(["nmap", "-sn", "-n", "-PS80", "198.51.100.0/24"], timeout=120, check=True)
            nmap_s = time.monotonic() - began
        return sweep_s, len(listed), nmap_s
    finally:
        lab.close()


def main():
    labmod.start_session()
    sweeps, nmaps, found = [], [], []
    try:
        for run in range(RUNS):
            with tempfile.TemporaryDirectory(prefix="dovra-sweep-") as tmp:
                sweep_s, count, nmap_s = one_sweep(Path(tmp))
            sweeps.append(sweep_s)
            found.append(count)
            if nmap_s is not None:
                nmaps.append(nmap_s)
    finally:
        labmod.end_session()
    median = statistics.median(sweeps)
    print(f"subnet sweep, /24 with {len(BOARDS)} boards and {253 - len(BOARDS)} silent addresses ({RUNS} runs)")
    print(f"  boards found:            {min(found)} of {len(BOARDS)}   goal: all")
    print(f"  Scanning -> full list:   median {median:.2f} s (runs {', '.join(f'{s:.2f}' for s in sweeps)})"
          f"   goal: <= {1.05 * BOUND_S:.2f} s (1.05 x bound {BOUND_S:.1f} s)")
    if nmaps:
        print(f"  nmap -sn -n -PS80 /24:   median {statistics.median(nmaps):.2f} s   (context only)")
    else:
        print("  nmap not installed: no comparison")


if __name__ == "__main__":
    main()
