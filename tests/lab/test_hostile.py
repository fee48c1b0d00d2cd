"""A hostile network: floods of forged and garbage datagrams, boards that trickle their
answer or send far too much. The app must stay responsive and bounded."""

import os
import subprocess
import time
from pathlib import Path

import pytest

import gone_boards
from cli import Cli, has_board

FLOOD = Path(__file__).resolve().parents[1] / "sim" / "flood.py"
REAL = {"address": "198.51.100.10", "hostname": "real-board", "announce_every": 1.0}
MAX_UNCONFIRMED = 512  # boards heard of that never answered
UNCONFIRMED_FULL = (f"Board list full ({MAX_UNCONFIRMED} boards not yet answering): "
                    "new boards are ignored until others answer")
LIMIT_SLACK_MS = 1000
# The lab runs the sanitizer build, several times the release build's memory and CPU
# (bench/hostile_bench.py prints the release figures).
RSS_BOUND_MB = 400
IDLE_CPU_SHARE = 0.15


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


def cpu_share(pid, seconds):
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / seconds


def latest_list(cli):
    lists = cli.events("boards-updated")
    return lists[-1][1]["payload"] if lists else []


def flood(boards, kind, rate, seconds):
    return boards.namespace.popen(["/usr/bin/python3", FLOOD, "--kind", kind, "--rate", str(rate),
                                   "--seconds", str(seconds)], stdout=subprocess.PIPE, text=True)


@pytest.mark.parametrize("kind", ["spoofed", "garbage"])
def test_a_flood_leaves_the_real_board_listed_and_the_app_calm(lab, build_dir, data_home, unswept, kind):
    unswept()  # only presence matters here
    lab.desk.refuse_forged_addresses()
    boards = lab.start_boards([REAL])
    # A small quarantine, so that the peak reflects what the app holds rather than
    # what the sanitizer keeps back after it was freed.
    cli = Cli(lab, build_dir, data_home, history=50,
              env={"ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1:quarantine_size_mb=16"})
    cli.wait_event("boards-updated", has_board(REAL["address"], enrichment_status="ok"), timeout=15)

    sender = flood(boards, kind, rate=1000, seconds=10)
    during = []
    while sender.poll() is None:
        time.sleep(1)
        during.append(any(b["ip"] == REAL["address"] for b in latest_list(cli)))
    assert sender.stdout.read().startswith("sent "), "the flood did not run"
    ended = time.time()
    assert all(during), during

    time.sleep(10)
    share = cpu_share(cli.proc.pid, 5)
    listed = latest_list(cli)
    assert any(b["ip"] == REAL["address"] for b in listed)
    forged = [b for b in listed if b["ip"] != REAL["address"]]
    assert len(forged) <= MAX_UNCONFIRMED
    if kind == "spoofed":
        assert forged, "the forged announces never reached the app"
        assert [l for l in cli.stderr_lines if l.startswith("Board list full")] == [UNCONFIRMED_FULL]
    else:
        assert len(listed) == 1
        assert not [l for l in cli.stderr_lines if l.startswith("Board list full")]
    rss = peak_rss_mb(cli.proc.pid)
    print(f"{kind} flood: peak RSS {rss:.0f} MB, CPU {share:.1%} of a core 10 s after the flood ended")
    assert rss < RSS_BOUND_MB
    assert share < IDLE_CPU_SHARE
    # Real announces kept coming through: the board was refreshed after the flood.
    cli.wait_event("boards-updated", has_board(REAL["address"]), since=ended, timeout=10)


def labtool_probe(lab, build_dir, target):
    """Runs one probe; returns (printed board or "null", elapsed ms, peak RSS of the tool in MB)."""
    proc = lab.desk.popen([build_dir / "tests/lab/tools/dovra-labtool", "probe", target],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(proc.pid, 0)  # the tool's own peak, not any earlier child's
    assert os.waitstatus_to_exitcode(status) == 0, proc.stderr.read()
    err = proc.stderr.read()
    elapsed = [int(l.split()[1]) for l in err.splitlines() if l.startswith("elapsed_ms ")][0]
    return proc.stdout.read().strip(), elapsed, usage.ru_maxrss / 1024


@pytest.mark.parametrize("settings", [
    {"address": "198.51.100.30", "behavior": "trickle"},
    {"address": "198.51.100.31", "behavior": "oversized", "oversized_bytes": 50 * 1024 * 1024},
], ids=["one byte a second", "50 MB body"])
def test_a_board_that_never_finishes_its_answer_costs_one_limit(lab, build_dir, settings):
    boards = lab.start_boards([settings])
    out, elapsed, rss = labtool_probe(lab, build_dir, settings["address"])
    assert out == "null"
    assert boards.requests(kind="http", path="/system_state")
    assert elapsed < 750 + LIMIT_SLACK_MS
    assert rss < RSS_BOUND_MB


def test_a_new_board_is_listed_at_once_while_50_remembered_boards_are_gone(lab, build_dir, data_home):
    boards = gone_boards.start_scene(lab, data_home)
    cli = Cli(lab, build_dir, data_home)
    started, _ = cli.wait_event("scan-state", lambda p: p.get("message") == "Checking known boards…")
    # The opening scan checks the remembered boards several at a time before it moves on
    # to the default name: a few request limits (750 ms each), not one per board.
    moved_on, _ = cli.wait_event("scan-state", lambda p: p.get("message") == "Checking quorvane.local…",
                                 since=started, timeout=60)
    first_stage = round(moved_on - started, 1)

    waits = {address: None if wait is None else round(wait, 1)
             for address, wait in gone_boards.time_appearances(cli, boards, started, timeout=30).items()}
    print(f"announce -> listed with {len(gone_boards.GONE)} remembered boards gone: {waits}; "
          f"checking them took {first_stage} s")
    assert all(w is not None and w <= gone_boards.LISTED_WITHIN_S for w in waits.values()), waits
    assert first_stage < len(gone_boards.GONE) * 0.75 / 4, first_stage
