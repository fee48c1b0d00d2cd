#!/usr/bin/python3
"""Floods in the network lab, against the release dovra-cli: 1,000 forged announces a
second for 10 s (and the same rate of garbage datagrams) while one real board announces
every second. Prints the app's peak memory, its CPU share 10 s after the flood, the
boards listed and whether the real board stayed listed throughout.

The mDNS flood: 1,000 `_http._tcp` services on addresses nobody holds (each HTTP check
of them waits for the 750 ms limit) while the real board announces every second. The
loop serves no datagram while an mDNS pass runs; prints the longest time it went without
serving one of the board's announces and how long a rescan asked for during a pass
waited, next to the bound of one pass.

Gone boards: 50 remembered boards on the desk's subnet that nobody answers (each check
of them waits for the 750 ms limit), and new boards that appear and announce once at
30, 45 and 60 s, when refresh and HTTP passes fall due. Prints the longest wait from a
new board's announce to its row, next to the goal of 5 s.

    bench/run-lab bench/hostile_bench.py
    bench/run-lab bench/hostile_bench.py --only mdns
    bench/run-lab bench/hostile_bench.py --only gone
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "lab"))
import lab as labmod  # noqa: E402
from cli import Cli, has_board  # noqa: E402
import gone_boards  # noqa: E402

sys.path.insert(0, str(REPO / "tests" / "sim"))
from board_sim import announce_bytes, parse_mac  # noqa: E402

FLOOD = REPO / "tests" / "sim" / "flood.py"
MDNS_FLOOD = REPO / "tests" / "sim" / "mdns_flood.py"
REAL = {"address": "198.51.100.10", "hostname": "real-board", "announce_every": 1.0}
MDNS_SERVICES = 1000
# Long enough for three of the loop's mDNS passes (one every 20 s while a board is listed).
MDNS_SECONDS = 120
# One pass: the 4 s browse window, then at most 32 candidates with the 750 ms limit each.
PASS_BOUND = 4 + 32 * 0.75


def proc_stat(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    status = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    return cpu, int(status["VmHWM"].split()[0]) / 1024, int(status["Threads"])


def unswept(lab):
    for inside, _s, addresses in lab.desk.interfaces:  # no sweep
        lab.desk.run(["ip", "addr", "add", f"{addresses[0]}/23", "dev", inside], check=True)
        lab.desk.run(["ip", "addr", "del", f"{addresses[0]}/24", "dev", inside], check=True)


def trial(workdir, kind):
    lab = labmod.Lab(workdir)
    try:
        unswept(lab)
        lab.desk.refuse_forged_addresses()
        boards = lab.start_boards([REAL])
        cli = Cli(lab, labmod.build_dir(), workdir / "data", history=20)
        cli.wait_event("boards-updated", has_board(REAL["address"], enrichment_status="ok"), timeout=15)
        sender = boards.namespace.popen(["/usr/bin/python3", FLOOD, "--kind", kind, "--rate", "1000",
                                         "--seconds", "10"], stdout=subprocess.PIPE, text=True)
        # Meanwhile the real board announces ten times a second, each announce marked with
        # a firmware version of its own: the time to the first list that shows the mark.
        mac = parse_mac(next(b["mac"] for b in boards.settings() if b["address"] == REAL["address"]))
        real = boards.namespace.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stayed, latencies, unanswered, n = True, [], 0, 0
        while sender.poll() is None:
            n += 1
            marker = f"mark-{n}"
            sent_at = time.time()
            real.sendto(announce_bytes(REAL["hostname"], "Quorvane One", marker, REAL["address"], mac),
                        (lab.desk.address, 2405))
            try:
                shown, _ = cli.wait_event("boards-updated", has_board(REAL["address"], firmware_version=marker),
                                          since=sent_at, timeout=2)
                latencies.append((shown - sent_at) * 1000)
            except TimeoutError:
                unanswered += 1
            lists = cli.events("boards-updated")
            stayed &= any(b["ip"] == REAL["address"] for b in lists[-1][1]["payload"])
            time.sleep(max(0.0, sent_at + 0.1 - time.time()))
        real.close()
        sent = sender.stdout.read().strip()
        time.sleep(10)
        cpu0, _, _ = proc_stat(cli.proc.pid)
        time.sleep(5)
        cpu1, peak, threads = proc_stat(cli.proc.pid)
        listed = len(cli.events("boards-updated")[-1][1]["payload"])
        fds = len(os.listdir(f"/proc/{cli.proc.pid}/fd"))
        return sent, stayed, (cpu1 - cpu0) / 5, peak, listed, threads, fds, latencies, unanswered
    finally:
        lab.close()


def announces_served(cli, since):
    """When the loop served an announce of the real board: each lists it as pending until
    its enrichment answers (helper tasks list it too, but not as pending)."""
    return [t for t, line in cli.events("boards-updated", since=since)
            if has_board(REAL["address"], enrichment_status="pending")(line["payload"])]


def mdns_trial(workdir):
    """Returns (every gap of over 3 s between announces served, in s, oldest first;
    the rescan's wait in s, or None when it was not served before the end)."""
    lab = labmod.Lab(workdir)
    try:
        unswept(lab)
        lab.desk.start_avahi()
        boards = lab.start_boards([REAL])
        flood = boards.namespace.popen([labmod.PYTHON, MDNS_FLOOD, "--interface", REAL["address"],
                                        "--count", str(MDNS_SERVICES)], stdout=subprocess.PIPE, text=True)
        ready = flood.stdout.readline().strip()
        if ready != f"ready {MDNS_SERVICES}":
            raise RuntimeError(f"the mDNS flood did not start: {ready!r}")
        cli = Cli(lab, labmod.build_dir(), workdir / "data")
        start, _ = cli.wait_event("boards-updated", has_board(REAL["address"], enrichment_status="ok"), timeout=15)
        asked = None
        while time.time() - start < MDNS_SECONDS:
            time.sleep(0.1)
            # The first time the loop has served no announce for 3 s, a pass runs: ask for a rescan.
            if asked is None and time.time() - announces_served(cli, 0)[-1] >= 3:
                asked = time.time()
                cli.send("rescan_network")
        times = announces_served(cli, start) + [time.time()]
        gaps = [b - a for a, b in zip(times, times[1:]) if b - a > 3]
        served = [t for t, line in cli.events("scan-state", since=asked or time.time())
                  if line["payload"].get("message") == "Refreshing boards…"]
        return gaps, (served[0] - asked if served else None)
    finally:
        lab.close()




def gone_trial(workdir):
    """Returns {address: seconds from its announce to its row, or None when not listed
    within 60 s} for each new board."""
    lab = labmod.Lab(workdir)
    try:
        boards = gone_boards.start_scene(lab, workdir / "data")
        cli = Cli(lab, labmod.build_dir(), workdir / "data")
        started, _ = cli.wait_event("scan-state", lambda p: p.get("message") == "Checking known boards…")
        return gone_boards.time_appearances(cli, boards, started, timeout=60)
    finally:
        lab.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="+", choices=("spoofed", "garbage", "mdns", "gone"),
                        default=("spoofed", "garbage", "mdns", "gone"))
    args = parser.parse_args()
    labmod.start_session()
    results = {}
    try:
        for kind in args.only:
            with tempfile.TemporaryDirectory(prefix="dovra-hostile-") as tmp:
                trials = {"mdns": mdns_trial, "gone": gone_trial}
                results[kind] = trials[kind](Path(tmp)) if kind in trials else trial(Path(tmp), kind)
    finally:
        labmod.end_session()
    datagram_floods = {k: v for k, v in results.items() if k not in ("mdns", "gone")}
    if datagram_floods:
        print("floods of 1,000 datagrams a second for 10 s, release dovra-cli")
    for kind, (sent, stayed, share, peak, listed, threads, fds, latencies, unanswered) in datagram_floods.items():
        p99 = statistics.quantiles(latencies, n=100)[98] if len(latencies) >= 2 else float("nan")
        print(f"  {kind:8} {sent}: real board listed throughout: {'yes' if stayed else 'NO'} (goal: yes); "
              f"its announce -> list p99 {p99:.1f} ms over {len(latencies)} announces, {unanswered} not shown "
              f"within 2 s (goal: p99 < 50 ms); CPU 10-15 s after: {share:.1%} of a core (goal: idle); "
              f"peak RSS {peak:.0f} MB (goal: < 100 MB); boards not yet answering listed {listed - 1} "
              f"(goal: <= 512); threads {threads}; descriptors {fds}")
    if "mdns" in results:
        gaps, rescan = results["mdns"]
        print(f"mDNS flood: {MDNS_SERVICES:,} web servers on silent addresses for {MDNS_SECONDS} s, "
              f"real board announcing every second, release dovra-cli")
        print(f"  longest time without serving an announce: {max(gaps, default=0):.1f} s "
              f"(goal: <= 32 x 750 ms + 4 s = {PASS_BOUND:.0f} s); gaps over 3 s: "
              f"{', '.join(f'{g:.1f}' for g in gaps) or 'none'}")
        waited = f"{rescan:.1f} s" if rescan is not None else f"not served within the {MDNS_SECONDS} s"
        print(f"  rescan asked for 3 s into a pass: served after {waited} (goal: within the pass, < {PASS_BOUND:.0f} s)")
    if "gone" in results:
        waits = results["gone"]
        shown = ", ".join(f"{w:.2f} s" if w is not None else "not within 60 s" for w in waits.values())
        longest = "not listed within 60 s" if None in waits.values() else f"{max(waits.values()):.2f} s"
        print(f"gone boards: {len(gone_boards.GONE)} remembered boards answering nothing, new boards "
              f"announcing once at {', '.join(str(t) for t, _ in gone_boards.APPEARING)} s, release dovra-cli")
        print(f"  longest wait from a new board's announce to its row: {longest} "
              f"(goal: < {gone_boards.LISTED_WITHIN_S} s); each: {shown}")


if __name__ == "__main__":
    main()
