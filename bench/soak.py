#!/usr/bin/python3
"""Soak: the release dovra-cli for an hour in the network lab with 20 boards that go off
line and come back. Prints the app's resident memory growth after warm-up (goal: under
1 MB), and its descriptor and thread counts over time (goal: flat).

    bench/run-lab bench/soak.py [--minutes 60] [--warm-up 10]
"""

import argparse
import os
import random
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "lab"))
import lab as labmod  # noqa: E402
from cli import Cli  # noqa: E402

ADDRESSES = [f"198.51.100.{n}" for n in range(10, 30)]
OFF = {"behavior": "silent", "announce": False}
ON = {"behavior": "normal", "announce": True}


def sample(pid):
    status = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    return (int(status["VmRSS"].split()[0]), len(os.listdir(f"/proc/{pid}/fd")), int(status["Threads"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--warm-up", type=float, default=10)
    args = parser.parse_args()
    rng = random.Random(2405)
    labmod.start_session()
    samples = []
    try:
        with tempfile.TemporaryDirectory(prefix="dovra-soak-") as tmp:
            lab = labmod.Lab(Path(tmp))
            try:
                boards = lab.start_boards([{"address": a, "announce_every": 15.0} for a in ADDRESSES])
                cli = Cli(lab, labmod.build_dir(), Path(tmp) / "data", history=10)
                start = time.monotonic()
                off = set()
                next_flip = start
                while (elapsed := time.monotonic() - start) < args.minutes * 60:
                    if time.monotonic() >= next_flip:
                        # A few boards change state every 30 s: some leave, some come back.
                        for address in rng.sample(ADDRESSES, 4):
                            going_off = address not in off
                            boards.set(address, **(OFF if going_off else ON))
                            (off.add if going_off else off.discard)(address)
                        next_flip += 30
                    samples.append((elapsed, *sample(cli.proc.pid)))
                    time.sleep(10)
                alive = cli.proc.poll() is None
            finally:
                lab.close()
    finally:
        labmod.end_session()

    warm = [s for s in samples if s[0] >= args.warm_up * 60] or samples
    rss = [s[1] for s in warm]
    growth_kb = rss[-1] - rss[0]
    print(f"soak: {args.minutes:g} min, 20 boards going off line and back, release dovra-cli"
          f" ({'still running' if alive else 'EXITED'})")
    print(f"  RSS after {args.warm_up:g} min warm-up: {rss[0] / 1024:.1f} MB -> end {rss[-1] / 1024:.1f} MB,"
          f" growth {growth_kb / 1024:+.2f} MB (max {max(rss) / 1024:.1f} MB)   goal: growth < 1 MB")
    print(f"  descriptors: {warm[0][2]} -> {warm[-1][2]} (max {max(s[2] for s in samples)});"
          f" threads: {warm[0][3]} -> {warm[-1][3]} (max {max(s[3] for s in samples)})   goal: flat")


if __name__ == "__main__":
    main()
