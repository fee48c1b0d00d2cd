#!/usr/bin/python3
"""Floods in the network lab, against the release dovra-cli: 1,000 forged announces a
second for 10 s (and the same rate of garbage datagrams) while one real board announces
every second. Prints the app's peak memory, its CPU share 10 s after the flood, the
boards listed and whether the real board stayed listed throughout.

    bench/run-lab bench/hostile_bench.py
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "lab"))
import lab as labmod  # noqa: E402
from cli import Cli, has_board  # noqa: E402

FLOOD = REPO / "tests" / "sim" / "flood.py"
REAL = {"address": "198.51.100.10", "hostname": "real-board", "announce_every": 1.0}


def proc_stat(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    status = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    return cpu, int(status["VmHWM"].split()[0]) / 1024, int(status["Threads"])


def trial(workdir, kind):
    lab = labmod.Lab(workdir)
    try:
        for inside, _s, addresses in lab.desk.interfaces:  # presence only: no sweep
            lab.desk.run(["ip", "addr", "add", f"{addresses[0]}/23", "dev", inside], check=True)
            lab.desk.run(["ip", "addr", "del", f"{addresses[0]}/24", "dev", inside], check=True)
        lab.desk.refuse_forged_addresses()
        boards = lab.start_boards([REAL])
        cli = Cli(lab, labmod.build_dir(), workdir / "data", history=20)
        cli.wait_event("boards-updated", has_board(REAL["address"], enrichment_status="ok"), timeout=15)
        sender = boards.namespace.popen(["/usr/bin/python3", FLOOD, "--kind", kind, "--rate", "1000",
                                         "--seconds", "10"], stdout=subprocess.PIPE, text=True)
        stayed = True
        while sender.poll() is None:
            time.sleep(0.5)
            lists = cli.events("boards-updated")
            stayed &= any(b["ip"] == REAL["address"] for b in lists[-1][1]["payload"])
        sent = sender.stdout.read().strip()
        time.sleep(10)
        cpu0, _, _ = proc_stat(cli.proc.pid)
        time.sleep(5)
        cpu1, peak, threads = proc_stat(cli.proc.pid)
        listed = len(cli.events("boards-updated")[-1][1]["payload"])
        fds = len(os.listdir(f"/proc/{cli.proc.pid}/fd"))
        return sent, stayed, (cpu1 - cpu0) / 5, peak, listed, threads, fds
    finally:
        lab.close()


def main():
    labmod.start_session()
    results = {}
    try:
        for kind in ("spoofed", "garbage"):
            with tempfile.TemporaryDirectory(prefix="dovra-hostile-") as tmp:
                results[kind] = trial(Path(tmp), kind)
    finally:
        labmod.end_session()
    print("floods of 1,000 datagrams a second for 10 s, release dovra-cli")
    for kind, (sent, stayed, share, peak, listed, threads, fds) in results.items():
        print(f"  {kind:8} {sent}: real board listed throughout: {'yes' if stayed else 'NO'} (goal: yes); "
              f"CPU 10-15 s after: {share:.1%} of a core (goal: idle); peak RSS {peak:.0f} MB; "
              f"boards listed {listed} (bound 512); threads {threads}; descriptors {fds}")


if __name__ == "__main__":
    main()
