"""Updating boards one at a time: through the command `start_updates_in_turn` and
through `dovra-cli update`. Each board's update ends before the next one starts, and
the first board that is not updated stops the boards after it."""

import os
import time

import pytest

from cli import Cli, has_board
from lab import _cmdline

A, B, C = "198.51.100.10", "198.51.100.11", "198.51.100.12"
NOBODY = "198.51.100.77"
# Short update periods (see test_update.py); the wait for a board that never comes
# back is 24 attempts 250 ms apart.
TIMING = ("ws_silence_limit_ms=1500,poll_pause_ms=200,poll_attempts=60,"
          "wait_pause_ms=250,wait_attempts=24")


def fleet(second_comes_back="new"):
    return [{"address": ip, "offer": "1.3.0", "comes_back": second_comes_back if ip == B else "new"}
            for ip in (A, B, C)]


def started_boards(boards):
    """The boards that received a start request, in the order they received it."""
    return [e["board"] for e in boards.requests(kind="http", method="POST", path="/pelrin_ota/start_update")]


def test_sequence_stops_at_the_board_that_did_not_come_back(lab, build_dir, tmp_path):
    boards = lab.start_boards(fleet(second_comes_back="never"))
    cli = Cli(lab, build_dir, tmp_path / "data", env={"DOVRA_UPDATE_TIMING": TIMING})
    for ip in (A, B, C):
        cli.wait_event("boards-updated", has_board(ip, update_available=True, enrichment_status="ok"), timeout=20)

    assert cli.call("start_updates_in_turn", {"ips": [NOBODY]})["error"] == "No updates started"
    asked = time.time()
    # Unknown addresses and repeats are left out; the order is kept.
    assert cli.call("start_updates_in_turn", {"ips": [f" {A} ", NOBODY, B, A, C, ""]}) == {"id": 2, "result": 3}
    _, end = cli.wait_event("update-sequence-finished", timeout=60, since=asked)
    assert end == {"updated": 1, "stopped_at": B, "outcome": "not-back", "not_started": [C]}

    results = {line["payload"]["ip"]: (t, line["payload"]["outcome"])
               for t, line in cli.events("board-update-result", since=asked)}
    assert {ip: outcome for ip, (_, outcome) in results.items()} == {A: "updated", B: "not-back"}
    # B was asked to start only once A was back (both times by the boards' own clock: the
    # test reads the app's report of A later than it came on a busy machine); C never was.
    assert started_boards(boards) == [A, B]
    [b_start] = boards.requests(kind="http", method="POST", board=B)
    [a_back] = boards.requests(kind="update", board=A, phase="back")
    assert a_back["t"] < b_start["t"]
    time.sleep(1)  # nothing more comes for C after the end
    assert started_boards(boards) == [A, B]
    assert not [l for _, l in cli.events("board-update-progress") if l["payload"]["ip"] == C]


def cli_update(lab, build_dir, data_home, *args, timeout=90):
    env = dict(os.environ, XDG_DATA_HOME=str(data_home), DOVRA_UPDATE_TIMING=TIMING)
    result = lab.desk.run([build_dir / "src/dovra-cli", "update", *args], timeout=timeout, env=env)
    # The capture helpers end once they see the app gone; the teardown must not find them.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(_cmdline(pid).startswith("dovra-capture") for pid in lab.desk.pids()):
        time.sleep(0.1)
    return result


# (what, flags, how B comes back, status, last line, boards started)
CLI_CASES = [
    ("in turn, all updated", ["--one-at-a-time"], "new", 0, "3 updated", [A, B, C]),
    ("in turn, B never back", ["--one-at-a-time"], "never", 1,
     f"1 updated \u00b7 stopped at {B}: did not come back \u00b7 1 not started", [A, B]),
    ("all at once, B never back", [], "never", 1, "2 updated \u00b7 1 did not come back", [A, B, C]),
]


@pytest.mark.parametrize("what,flags,second,status,last_line,started", CLI_CASES, ids=[c[0] for c in CLI_CASES])
def test_cli_update_exits_zero_only_when_every_board_was_updated(lab, build_dir, tmp_path, what, flags, second,
                                                                   status, last_line, started):
    boards = lab.start_boards(fleet(second_comes_back=second))
    result = cli_update(lab, build_dir, tmp_path / "data", *flags, A, B, C, A)
    lines = result.stdout.splitlines()
    assert result.returncode == status, (result.stdout, result.stderr)
    assert lines[-1] == last_line, result.stdout
    assert sorted(started_boards(boards)) == sorted(started)
    if flags:
        assert started_boards(boards) == started
    for ip in started:
        expected = "did not come back" if ip == B and second == "never" else "updated to 1.3.0"
        assert f"{ip}: {expected}" in lines, result.stdout
    if "--one-at-a-time" in flags:
        # In turn: each board's outcome is printed before the next board's first step.
        firsts = [next(i for i, l in enumerate(lines) if l.startswith(f"{ip}: ")) for ip in started]
        outcomes = [next(i for i, l in enumerate(lines) if l.startswith(f"{ip}: ") and
                         ("updated to" in l or "did not come back" in l)) for ip in started]
        assert all(outcomes[i] < firsts[i + 1] for i in range(len(started) - 1)), result.stdout


def test_cli_update_starts_nothing_unless_every_board_is_found(lab, build_dir, tmp_path):
    boards = lab.start_boards(fleet()[:1])
    result = cli_update(lab, build_dir, tmp_path / "data", "--seconds", "4", "--one-at-a-time", A, NOBODY)
    assert result.returncode == 1
    assert f"No board found at {NOBODY} within 4 s" in result.stderr
    assert not started_boards(boards)
    assert cli_update(lab, build_dir, tmp_path / "data", "--one-at-a-time").returncode == 2  # no address
