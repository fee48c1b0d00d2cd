#!/usr/bin/python3
"""Time from a board's mDNS advertisement to its row in the app.

Builds the network lab (tests/lab) with avahi-daemon in the desk, starts dovra-cli,
then, at a random moment, a board that only advertises over mDNS (presence off); the
figure is the time from the end of the board's zeroconf registration to the first
"boards-updated" that lists it. Each trial uses a fresh app. "empty" trials start with
no board listed (the app browses every 5 s, each browse 4 s long); "listed" trials
start with another board already listed (every 20 s).

Run it inside a private network namespace, as the lab requires:

    bench/run-lab bench/mdns_bench.py [--build-dir build/bench]
"""

import argparse
import os
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "lab"))

import lab as labmod  # noqa: E402
from cli import Cli, has_board  # noqa: E402


def trial(workdir, build_dir, listed_first):
    lab = labmod.Lab(workdir)
    try:
        # A /23 keeps the subnet sweep away: only the browse can find the board.
        labmod.ip("-n", lab.desk.name, "addr", "add", "198.51.100.2/23", "dev", "eth0")
        labmod.ip("-n", lab.desk.name, "addr", "del", "198.51.100.2/24", "dev", "eth0")
        lab.desk.start_avahi()
        if listed_first:
            lab.start_boards([{"address": "198.51.100.20"}])
        cli = Cli(lab, build_dir, Path(workdir) / "data")
        if listed_first:
            cli.wait_event("boards-updated", has_board("198.51.100.20"), timeout=15)
        # Past the opening browse, at a random phase of the browse cycle.
        time.sleep(6 + random.uniform(0, 20 if listed_first else 5))
        boards = lab.start_boards([{"address": "198.51.100.10", "announce": False, "mdns": {}}])
        advertised = boards.requests(kind="mdns", event="registered")[0]["t"]
        seen, _ = cli.wait_event("boards-updated", has_board("198.51.100.10"), timeout=60)
        return seen - advertised
    finally:
        problems = lab.close()
        if problems:
            print("lab teardown:", problems, file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("DOVRA_BUILD_DIR", str(REPO / "build/bench")))
    parser.add_argument("--empty", type=int, default=5, help="trials with no board listed")
    parser.add_argument("--listed", type=int, default=2, help="trials with another board listed")
    args = parser.parse_args()
    build_dir = Path(args.build_dir).resolve()
    labmod.start_session()
    try:
        with tempfile.TemporaryDirectory(prefix="dovra-mdns-bench-") as tmp:
            for name, count, listed in (("empty", args.empty, False), ("listed", args.listed, True)):
                if count == 0:
                    continue
                times = [trial(Path(tmp) / f"{name}{i}", build_dir, listed) for i in range(count)]
                print(f"advertisement to row, {name} map: " + ", ".join(f"{t:.2f}" for t in times)
                      + f" s; median {statistics.median(times):.2f} s, max {max(times):.2f} s")
    finally:
        left = labmod.leftovers()
        labmod.end_session()
        if left:
            print("left behind:", left, file=sys.stderr)
    print("goal: about one browse window (4 s) while no board is listed; "
          "up to the 20 s cycle plus a window while boards are listed")


if __name__ == "__main__":
    main()
