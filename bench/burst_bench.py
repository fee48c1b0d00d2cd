#!/usr/bin/python3
"""Fleets answering probes at once, in the network lab, against the release dovra-cli:
500, 1,000, 2,000 and 4,096 boards on the fleet network (198.18.0.0/15). For each,
after the start-up probes: the announces the app received out of those the boards sent,
the boards listed, and the receive queue the system granted the presence socket; once
as root (the queue the app asks for) and once without CAP_NET_ADMIN (the queue capped by
net.core.rmem_max, as for an ordinary user).

    bench/run-lab bench/burst_bench.py [SIZES...]
"""

import ipaddress
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "lab"))
import lab as labmod  # noqa: E402
from cli import Cli  # noqa: E402

SIZES = (500, 1000, 2000, 4096)
NO_NET_ADMIN = ["setpriv", "--inh-caps=-all", "--bounding-set=-net_admin"]
SETTLE_SECONDS = 6  # the start-up probes (three, 250 ms apart) and their answers, at least


def presence(cli):
    answer = cli.call("discovery_status", timeout=60)
    return next(s for s in answer["result"] if s["method"] == "presence")["details"]


def trial(workdir, size, wrapper):
    lab = labmod.Lab(workdir)
    try:
        lab.join_fleet()
        first = ipaddress.IPv4Address("198.18.0.10")
        lab.start_boards([{"address": str(first + n)} for n in range(size)], ready_timeout=300)
        cli = Cli(lab, labmod.build_dir(), workdir / "data", history=5, wrapper=wrapper)
        time.sleep(SETTLE_SECONDS)
        # Counted once the counts hold still: what the app has not read by then is lost.
        details, previous = presence(cli), None
        deadline = time.monotonic() + 60
        while details != previous and time.monotonic() < deadline:
            time.sleep(2)
            previous, details = details, presence(cli)
        lists = cli.events("boards-updated")
        listed = len(lists[-1][1]["payload"]) if lists else 0
        # A build from before the queue was sized does not report it.
        return details["probes_sent"] * size, details["announces_heard"], listed, details.get("receive_buffer")
    finally:
        lab.close()


def main():
    sizes = [int(a) for a in sys.argv[1:]] or SIZES
    print(f"fleets answering the start-up probes at once ({labmod.build_dir()}), counted once the counts held still")
    print("goal: every announce received, up to 4,096 boards, where the system grants the queue")
    labmod.start_session()
    try:
        for size in sizes:
            for how, wrapper in (("root", ()), ("capped", NO_NET_ADMIN)):
                with tempfile.TemporaryDirectory(prefix="dovra-burst-") as tmp:
                    sent, heard, listed, granted = trial(Path(tmp), size, wrapper)
                queue = "not reported" if granted is None else f"{granted // 1024} KiB"
                print(f"  {size:5} boards, {how:6}: announces {heard}/{sent} received ({heard / max(sent, 1):.1%}); "
                      f"boards listed {listed} (bound 512); receive queue {queue}", flush=True)
    finally:
        labmod.end_session()


if __name__ == "__main__":
    main()
