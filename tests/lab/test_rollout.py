"""Rollouts: boards updated a few at a time with a failure budget, a cancel that leaves
the boards not yet started alone, the check that a board shows data again, and the
update history that keeps one line per attempt. Through the commands and through
`dovra-cli update` / `dovra-cli history`."""

import calendar
import csv
import io
import json
import os
import signal
import subprocess
import time

import pytest

from cli import Cli, cli_run, has_board

SUBNET = "198.51.100."
OFFER, OLD = "1.3.0", "1.2.0"
# Short update periods (see test_update.py): a board that never comes back is given
# up 16 attempts 250 ms apart; the data check reads every 250 ms for 1.5 s.
TIMING = ("ws_silence_limit_ms=1500,poll_pause_ms=200,poll_attempts=60,"
          "wait_pause_ms=250,wait_attempts=16,data_limit_ms=1500,data_pause_ms=250")
ENV = {"DOVRA_UPDATE_TIMING": TIMING}
ROLLOUT_ERROR = "Argument `{}` of command `start_update_rollout` must be {}"


def board(n, **settings):
    return {"address": f"{SUBNET}{n}", "offer": OFFER, "step_every": 0.2, "restart_after": 0.3, "offline": 0.5,
            **settings}


def ips_of(numbers):
    return [f"{SUBNET}{n}" for n in numbers]


def start_requests(boards, since=0.0):
    return [e for e in boards.requests(kind="http", method="POST", path="/pelrin_ota/start_update") if e["t"] >= since]


def started(boards, since=0.0):
    return [e["board"] for e in start_requests(boards, since)]


def wait_offers_shown(cli, ips, timeout=30):
    """Until the list shows every board's offer now: an announce (the opening probes, a
    board that came back) makes a board pending until it is read, and a rollout started
    then does not know the version on offer. Longer on a busy machine."""
    deadline = time.monotonic() + timeout
    while not all(any(b["ip"] == ip and b.get("available_firmware") == OFFER for b in cli.call("list_boards")["result"])
                  for ip in ips):
        assert time.monotonic() < deadline, "the boards never showed their offer"
        time.sleep(0.2)


def ready_cli(lab, build_dir, data, ips, **kwargs):
    cli = Cli(lab, build_dir, data, env=ENV, **kwargs)
    for ip in ips:
        cli.wait_event("boards-updated", has_board(ip, update_available=True, enrichment_status="ok"), timeout=30)
    time.sleep(1.0)  # the opening burst of probes is over
    wait_offers_shown(cli, ips)
    return cli


def results_since(cli, since):
    return {l["payload"]["ip"]: l["payload"]["outcome"] for _, l in cli.events("board-update-result", since=since)}


def most_at_once(intervals):
    """The largest number of (begin, end) intervals that hold one moment in common."""
    edges = sorted([(b, 1) for b, _ in intervals] + [(e, -1) for _, e in intervals])  # an end sorts before a begin
    running = peak = 0
    for _, step in edges:
        running += step
        peak = max(peak, running)
    return peak


def test_at_most_n_at_once_and_no_start_after_the_last_failure_allowed(lab, build_dir, tmp_path):
    never = {11, 12, 17}
    numbers = range(10, 22)
    boards = lab.start_boards([board(n, comes_back="never" if n in never else "new", offline=2.0) for n in numbers])
    cli = ready_cli(lab, build_dir, tmp_path / "data", ips_of(numbers))

    asked = time.time()
    assert cli.call("start_update_rollout", {"ips": ips_of(numbers), "at_once": 4, "max_failures": 2})["result"] == 12
    _, end = cli.wait_event("update-rollout-finished", timeout=90, since=asked)
    lines = [l for _, l in cli.events(since=asked)]

    requests = start_requests(boards, since=asked)
    started_ips = [e["board"] for e in requests]
    assert len(set(started_ips)) == len(started_ips), "a board was asked to start twice"
    # Each board's time in the rollout, from its own log: from its start request to its
    # return ("back"), or, for a board that never comes back, to its going down. Both
    # ends lie inside the app's own span for that board (the request is sent before it
    # is logged; the app gives its outcome only after the board is back, or after
    # waiting for it once it went down), so more than 4 spans overlapping here means
    # more than 4 boards were between start and outcome in the app.
    phases = {(e["board"], e["phase"]): e["t"] for e in boards.requests(kind="update") if e["t"] >= asked}
    spans = [(e["t"], phases.get((e["board"], "back"), phases.get((e["board"], "gone")))) for e in requests]
    assert all(done is not None for _, done in spans), phases
    assert 2 <= most_at_once(spans) <= 4, spans

    # Every board started was followed to its outcome; the others were not touched.
    results = results_since(cli, asked)
    assert sorted(results) == sorted(started_ips)
    failed = {ip: outcome for ip, outcome in results.items() if outcome != "updated"}
    assert end["failed"] and {f["ip"]: f["outcome"] for f in end["failed"]} == failed
    assert set(failed.values()) == {"not-back"} and set(failed) <= set(ips_of(never))
    assert len(failed) == 2, "the rollout went on past its second failure or stopped early"
    assert end["updated"] == sum(1 for o in results.values() if o == "updated")
    # What the app counted is what the boards did.
    assert sorted(ip for ip, o in results.items() if o == "updated") == \
        sorted(ip for ip, phase in phases if phase == "back")
    assert sorted(failed) == sorted(ip for ip, phase in phases if phase == "gone")
    assert sorted(end["not_started"]) == sorted(set(ips_of(numbers)) - set(started_ips))
    assert end["cancelled"] is False
    assert end["rollout"] == int(end["rollout"]) and abs(end["rollout"] - asked) < 60

    # The counts come from the one task that starts boards, in order. From the first
    # count with the second failure on, nothing waits and no board is added; the boards
    # counted then are all the boards that ever received a start request.
    counts = [l["payload"] for l in lines if l.get("event") == "update-rollout-progress"]
    assert all(c["running"] <= 4 for c in counts), counts
    stop = next(i for i, c in enumerate(counts) if c["failed"] == 2)
    assert all(c["waiting"] == 0 for c in counts[stop:]), counts
    assert all(b["running"] <= a["running"] for a, b in zip(counts[stop:], counts[stop + 1:])), counts
    at_stop = counts[stop]
    assert at_stop["running"] + at_stop["updated"] + at_stop["failed"] == len(started_ips), (at_stop, started_ips)


def test_cancel_starts_no_board_after_the_first_wave(lab, build_dir, tmp_path):
    numbers = range(10, 22)
    # Slow steps: nobody of the first wave can finish before the cancel.
    boards = lab.start_boards([board(n, step_every=1.5) for n in numbers])
    cli = ready_cli(lab, build_dir, tmp_path / "data", ips_of(numbers))

    asked = time.time()
    assert cli.call("start_update_rollout", {"ips": ips_of(numbers), "at_once": 3, "max_failures": 12})["result"] == 12
    boards.wait_for(timeout=10, kind="update", phase="start", board=f"{SUBNET}12")
    # One rollout at a time; the one running is not changed by the refused one.
    for args in ({"ips": ips_of([10]), "at_once": 1, "max_failures": 1},
                 {"ips": ips_of(numbers[3:]), "at_once": 9, "max_failures": 1}):
        assert cli.call("start_update_rollout", args)["error"] == "A rollout is running"
    assert cli.call("cancel_update_rollout", {})["result"] == 9
    _, end = cli.wait_event("update-rollout-finished", timeout=60, since=asked)

    first_wave = ips_of(numbers[:3])
    assert sorted(started(boards, since=asked)) == first_wave
    assert end["cancelled"] is True
    assert end["updated"] == 3 and end["failed"] == []
    assert end["not_started"] == ips_of(numbers[3:])
    assert results_since(cli, asked) == {ip: "updated" for ip in first_wave}
    assert cli.call("cancel_update_rollout", {})["error"] == "No rollout running"
    time.sleep(1)  # nothing is started once the end has been told
    assert sorted(started(boards, since=asked)) == first_wave


def test_retry_of_the_failed_boards_and_the_history_that_outlives_the_app(lab, build_dir, tmp_path):
    # Two boards come back on their old firmware: "unchanged", a failure each time.
    stubborn = {12, 14}
    numbers = range(10, 16)
    boards = lab.start_boards([board(n, comes_back="old" if n in stubborn else "new") for n in numbers])
    data = tmp_path / "data"
    cli = ready_cli(lab, build_dir, data, ips_of(numbers))

    asked = time.time()
    assert cli.call("start_update_rollout", {"ips": ips_of(numbers), "at_once": 3, "max_failures": 6})["result"] == 6
    _, first = cli.wait_event("update-rollout-finished", timeout=60, since=asked)
    assert first["updated"] == 4 and first["not_started"] == []
    failed = sorted(f["ip"] for f in first["failed"])
    assert failed == ips_of(sorted(stubborn))

    wait_offers_shown(cli, failed)  # as one retries from the window

    retried = time.time()
    assert cli.call("start_update_rollout", {"ips": failed, "at_once": 2, "max_failures": 2})["result"] == 2
    _, second = cli.wait_event("update-rollout-finished", timeout=60, since=retried)
    assert sorted(started(boards, since=retried)) == failed
    assert sorted((f["ip"], f["outcome"]) for f in second["failed"]) == [(ip, "unchanged") for ip in failed]
    assert second["rollout"] > first["rollout"]

    history = cli.call("get_update_history", {})["result"]
    expected = sorted([(ip, "unchanged" if ip in failed else "updated", first["rollout"]) for ip in ips_of(numbers)]
                      + [(ip, "unchanged", second["rollout"]) for ip in failed])
    assert sorted((e["ip"], e["outcome"], e["rollout"]) for e in history["entries"]) == expected
    assert history["damaged"] == 0
    assert all((e["from_version"], e["to_version"]) == (OLD, OFFER) for e in history["entries"])
    assert [e["time_unix"] for e in history["entries"]] == sorted((e["time_unix"] for e in history["entries"]),
                                                                  reverse=True)
    # One board's attempts, by its id.
    one = next(e for e in history["entries"] if e["ip"] == failed[0])
    assert [e["ip"] for e in cli.call("get_update_history", {"id": one["id"], "limit": 1})["result"]["entries"]] \
        == [failed[0]]
    assert cli.call("get_update_history", {"limit": 0})["error"] == \
        "Argument `limit` of command `get_update_history` must be a whole number from 1 to 1000"
    assert cli.stop() == 0

    # The history is a file: a new run of the app reads the same attempts.
    again = Cli(lab, build_dir, data, env=ENV)
    assert again.call("get_update_history", {}, timeout=20)["result"] == history
    assert again.stop() == 0

    # And `dovra-cli history` prints it without discovery, also for one board.
    table = cli_run(lab, build_dir, data, "history", failed[0])
    assert table.returncode == 0, table.stderr
    rows = table.stdout.splitlines()
    assert rows[0].split() == ["Time", "Board", "Name", "Board", "IP", "Firmware", "Outcome", "Seconds"]
    assert len(rows) == 3 and all(f"  {failed[0]}  {OLD} \u2192 {OFFER}  not updated  " in r for r in rows[1:]), rows
    exported = cli_run(lab, build_dir, data, "history", "--csv")
    assert exported.returncode == 0, exported.stderr
    records = list(csv.DictReader(io.StringIO(exported.stdout, newline="")))
    # The window's export format: times in UTC.
    rollout_time = lambda text: calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))
    assert sorted((r["Board IP"], r["Outcome"], rollout_time(r["Rollout"])) for r in records) == expected
    assert json.loads(cli_run(lab, build_dir, data, "history", "--json").stdout) == history


def test_refused_arguments_start_nothing(lab, build_dir, tmp_path):
    boards = lab.start_boards([board(10), board(11)])
    cli = ready_cli(lab, build_dir, tmp_path / "data", ips_of([10, 11]))
    ips = ips_of([10, 11])
    at_once = ROLLOUT_ERROR.format("at_once", "a whole number from 1 to 32")
    max_failures = ROLLOUT_ERROR.format("max_failures", "a whole number from 1 to the number of boards")
    cases = [
        ({"ips": ips, "at_once": 0, "max_failures": 1}, at_once),
        ({"ips": ips, "at_once": 33, "max_failures": 1}, at_once),
        ({"ips": ips, "at_once": "4", "max_failures": 1}, at_once),
        ({"ips": ips, "at_once": 1.5, "max_failures": 1}, at_once),
        ({"ips": ips, "at_once": 1, "max_failures": 0}, max_failures),
        # Counted over the distinct addresses given: two, not three.
        ({"ips": [*ips, ips[0]], "at_once": 1, "max_failures": 3}, max_failures),
        ({"ips": ips, "at_once": 1, "max_failures": 13}, max_failures),
        ({"ips": ips, "at_once": 1, "max_failures": 1, "require_data": "yes"},
         ROLLOUT_ERROR.format("require_data", "true or false")),
        ({"ips": ips[0], "at_once": 1, "max_failures": 1},
         ROLLOUT_ERROR.format("ips", "an array of strings")),
        ({"ips": [f"{SUBNET}77"], "at_once": 1, "max_failures": 1}, "No updates started"),
    ]
    for args, error in cases:
        assert cli.call("start_update_rollout", args).get("error") == error, args
    assert "ips" in cli.call("start_update_rollout", {"at_once": 1, "max_failures": 1})["error"]
    time.sleep(1)
    assert started(boards) == []
    assert cli.events("update-rollout-progress") == []


def test_a_board_without_data_after_its_update_uses_the_failure_budget(lab, build_dir, tmp_path):
    # 10 had no data before its update: nothing to check. 11 had data and comes back on
    # the new firmware without it. 12 waits behind them.
    fleet = [board(10, frame_rate=0, frame_rate_after=0), board(11, frame_rate_after=0), board(12)]
    boards = lab.start_boards(fleet)
    cli = ready_cli(lab, build_dir, tmp_path / "data", ips_of([10, 11, 12]))
    asked = time.time()
    args = {"ips": ips_of([10, 11, 12]), "at_once": 1, "max_failures": 1, "require_data": True}
    assert cli.call("start_update_rollout", args)["result"] == 3
    cli.wait_event("board-update-progress", lambda p: p["ip"] == f"{SUBNET}11" and p["state"] == "checking-data",
                   timeout=30, since=asked)
    _, end = cli.wait_event("update-rollout-finished", timeout=60, since=asked)
    assert end["updated"] == 1
    assert end["failed"] == [{"ip": f"{SUBNET}11", "outcome": "no-data"}]
    assert end["not_started"] == [f"{SUBNET}12"]
    assert started(boards, since=asked) == ips_of([10, 11])
    _, result = cli.wait_event("board-update-result", lambda p: p["ip"] == f"{SUBNET}11", since=asked)
    assert result["outcome"] == "no-data" and result["firmware_version"] == OFFER
    entries = cli.call("get_update_history", {})["result"]["entries"]
    assert [(e["ip"], e["outcome"]) for e in entries] == [(f"{SUBNET}11", "no-data"), (f"{SUBNET}10", "updated")]


def cli_update(lab, build_dir, data, *args):
    return cli_run(lab, build_dir, data, "update", *args, timeout=90, env=ENV)


# (what, flags, the boards that never come back, status, the last lines)
CLI_CASES = [
    ("three at once, all updated", ["--at-once", "3"], set(), 0, ["3 updated"]),
    ("one at a time, a failure stops it", ["--max-failures", "1"], {11}, 1,
     [f"{SUBNET}11: did not come back", "1 updated \u00b7 1 failed \u00b7 1 not started"]),
]


@pytest.mark.parametrize("what,flags,never,status,last_lines", CLI_CASES, ids=[c[0] for c in CLI_CASES])
def test_cli_update_as_a_rollout(lab, build_dir, tmp_path, what, flags, never, status, last_lines):
    numbers = [10, 11, 12]
    boards = lab.start_boards([board(n, comes_back="never" if n in never else "new") for n in numbers])
    data = tmp_path / "data"
    result = cli_update(lab, build_dir, data, *flags, *ips_of(numbers))
    lines = result.stdout.splitlines()
    assert result.returncode == status, (result.stdout, result.stderr)
    assert lines[-len(last_lines):] == last_lines, result.stdout
    for ip in started(boards):
        assert f"{ip}: did not come back" in lines if ip in ips_of(never) else f"{ip}: updated to {OFFER}" in lines
    history = cli_run(lab, build_dir, data, "history", "--json")
    entries = json.loads(history.stdout)["entries"]
    assert sorted((e["ip"], e["outcome"]) for e in entries) == \
        sorted((ip, "not-back" if ip in ips_of(never) else "updated") for ip in started(boards))
    assert all(isinstance(e["rollout"], int) for e in entries)


def test_cli_update_interrupted_follows_the_boards_under_way(lab, build_dir, tmp_path):
    numbers = [10, 11, 12]
    boards = lab.start_boards([board(n, step_every=1.0) for n in numbers])
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"), **ENV)
    proc = lab.desk.popen([build_dir / "src/dovra-cli", "update", "--at-once", "1", *ips_of(numbers)], env=env,
                          text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    boards.wait_for(timeout=40, kind="update", phase="start", board=f"{SUBNET}10")
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1, (out, err)
    assert "Interrupted: no further board is started" in err
    assert out.splitlines()[-1] == "1 updated \u00b7 2 not started", out
    assert f"{SUBNET}10: updated to {OFFER}" in out.splitlines()
    assert started(boards) == [f"{SUBNET}10"]


def test_cli_history_of_nothing_and_of_damaged_lines(lab, build_dir, tmp_path):
    data = tmp_path / "data"
    empty = cli_run(lab, build_dir, data, "history")
    assert (empty.returncode, empty.stdout) == (0, "No updates recorded yet\n")
    store = data / "com.quorvane.dovra"
    store.mkdir(parents=True)
    good = ('{"time_unix":1800000000,"id":"b-1","ip":"198.51.100.10","name":"board-\\u001b[2J",'
            '"from_version":"1.2.0","to_version":null,"outcome":"not-back","seconds":4.5,"rollout":null}\n')
    (store / "update_history.jsonl").write_text(good + "{not a line\n" + '{"time_unix":"x"}\n')
    shown = cli_run(lab, build_dir, data, "history")
    assert shown.returncode == 0
    assert "2 damaged lines skipped" in shown.stderr
    [row] = shown.stdout.splitlines()[1:]
    assert "board-\\x1b[2J" in row and "\x1b" not in row and "1.2.0 \u2192 \u2014" in row and "did not come back" in row
    assert cli_run(lab, build_dir, data, "history", "198.51.100.11").stdout == "No updates recorded for 198.51.100.11\n"
    assert cli_run(lab, build_dir, data, "history", "--json", "b-1").stdout.count('"ip":"198.51.100.10"') == 1
    usage = cli_run(lab, build_dir, data, "update", "--at-once", "0", "198.51.100.10")
    assert usage.returncode == 2 and usage.stderr.splitlines()[0] == \
        "dovra-cli: --at-once needs a whole number from 1 to 32, not 0"
