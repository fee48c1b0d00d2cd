"""Firmware updates end to end: dovra-cli in the desk, simulated boards that take the
start request, report progress on /ws or in /system_state, restart and come back."""

import time

import pytest

from cli import Cli, has_board

IP = "198.51.100.10"
BOARD = {"address": IP, "hostname": "board-10", "mac": "00:11:22:aa:bb:10", "offer": "1.3.0"}
# Shorter periods than the product's (30 s silence, 1 s pauses, 90 wait attempts), so
# that no test waits minutes; the start request keeps its 5 s limit.
TIMING = ("ws_silence_limit_ms=1500,poll_pause_ms=200,poll_attempts=60,"
          "wait_pause_ms=250,wait_attempts=24")


def reading(state, progress, total=100):
    return {"state": state, "progress": progress, "total": total}


def start_cli(lab, build_dir, tmp_path):
    return Cli(lab, build_dir, tmp_path / "data", env={"DOVRA_UPDATE_TIMING": TIMING})


def wait_for_offer(cli, ip):
    cli.wait_event("boards-updated", has_board(ip, update_available=True, enrichment_status="ok"), timeout=20)


def steps(cli, ip, since):
    """(state, progress, total, time) of every progress event for `ip` since `since`."""
    return [(line["payload"]["state"], line["payload"]["progress"], line["payload"]["total"], t)
            for t, line in cli.events("board-update-progress", since=since) if line["payload"]["ip"] == ip]


def plain(found):
    return [s[:3] for s in found]


def wait_result(cli, ip, since, timeout=40):
    return cli.wait_event("board-update-result", lambda p: p["ip"] == ip, timeout=timeout, since=since)


def next_boards_after_result(cli, ip, timeout=5):
    """The first boards-updated list printed after the update result for `ip`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        seen_result = False
        for _, line in list(cli.lines):
            if line.get("event") == "board-update-result" and line["payload"]["ip"] == ip:
                seen_result = True
            elif seen_result and line.get("event") == "boards-updated":
                return line["payload"]
        time.sleep(0.05)
    raise AssertionError("no boards-updated after the result")


OUTCOMES = [
    ("new", {"outcome": "updated", "firmware_version": "1.3.0"}),
    ("old", {"outcome": "unchanged", "firmware_version": "1.2.0"}),
    ("never", {"outcome": "not-back", "firmware_version": None}),
]


@pytest.mark.parametrize("comes_back,expected", OUTCOMES, ids=[o[0] for o in OUTCOMES])
def test_update_over_the_websocket_ends_with_its_outcome(lab, build_dir, tmp_path, comes_back, expected):
    boards = lab.start_boards([dict(BOARD, comes_back=comes_back)])
    cli = start_cli(lab, build_dir, tmp_path)
    wait_for_offer(cli, IP)

    asked = time.time()
    assert cli.call("start_update", {"ip": f" {IP}\t"}) == {"id": 1, "result": None}
    _, result = wait_result(cli, IP, since=asked)
    assert result == {"ip": IP, **expected}

    # The start request as the board saw it.
    [start] = boards.requests(kind="http", method="POST")
    assert start["path"] == "/pelrin_ota/start_update"
    assert start["body"] == '{"format_storage":false}'
    assert start["headers"]["Content-Type"] == "application/json"
    # The progress channel: the subprotocol asked for and granted; every message one
    # step, no polling in between, then the wait for the restarted board.
    [upgrade] = boards.requests(kind="http", path="/ws")
    assert upgrade["headers"]["Sec-WebSocket-Protocol"] == "quorvane"
    assert [e["protocol"] for e in boards.requests(kind="ws", event="open")] == ["quorvane"]
    assert plain(steps(cli, IP, asked)) == [("started", 0, 100), ("updating", 50, 100), ("finished", 100, 100),
                                            ("reconnecting", 100, 100)]
    # The board answered the wait before its restart; its outcome came after it.
    [restart] = boards.requests(kind="update", phase="restart")
    assert restart["t"] < cli.events("board-update-result", since=asked)[0][0]

    # The update fields are cleared right after the result.
    [row] = [b for b in next_boards_after_result(cli, IP) if b["ip"] == IP]
    assert row["update_state"] is None and row["update_progress"] is None
    if comes_back == "new":
        # The next enrichment shows the new version, with nothing more to offer.
        cli.wait_event("boards-updated", has_board(IP, firmware_version="1.3.0", update_available=False,
                                                   update_label=""), timeout=15, since=asked)


# The progress channel's cases: (what, board settings, expected steps before the
# wait when the WebSocket alone reports them, or None when the board is then polled).
FINISHED = reading("finished", 100)
CHANNEL = [
    ("pings are answered with their payload",
     {"progress": [{"ping": "are you there"}, reading("updating", 50), {"ping": "été 2"}, FINISHED]},
     [("updating", 50, 100), ("finished", 100, 100)]),
    ("pings keep a quiet channel open",
     {"progress": [reading("started", 0), {"silence": 0.6}, {"ping": "a"}, {"silence": 0.6}, {"ping": "b"},
                   {"silence": 0.6}, FINISHED]},
     [("started", 0, 100), ("finished", 100, 100)]),
    ("messages that are no progress are skipped",
     {"progress": [{"raw": "not json"}, {"raw": "[1,2]"}, {"raw": '{"x":1}'},
                   {"binary": '{"ota":{"state":"bogus"}}'}, reading("updating", 60),
                   {"raw": '{"ota":{"state":"flash error 7"}}'}, FINISHED]},
     [("updating", 60, 100), ("flash error 7", 0, 100), ("finished", 100, 100)]),
    ("a long state is cut to 64 characters",
     {"progress": [reading("é" * 40 + "x" * 960, 10), FINISHED]},
     [("é" * 40 + "x" * 24, 10, 100), ("finished", 100, 100)]),
    ("a reading repeated is one step",
     {"progress": [reading("updating", 50), reading("updating", 50), reading("updating", 50), reading("updating", 60),
                   FINISHED]},
     [("updating", 50, 100), ("updating", 60, 100), ("finished", 100, 100)]),
    ("closed before finishing", {"progress": [reading("started", 0), reading("updating", 40), {"close": True},
                                              reading("updating", 70), FINISHED]}, None),
    ("dropped before finishing", {"progress": [reading("started", 0), reading("updating", 40), {"drop": True},
                                               reading("updating", 70), FINISHED]}, None),
    ("falls silent", {"progress": [reading("started", 0), {"silence": 4}, FINISHED]}, None),
    ("no subprotocol in the answer", {"ws": "no_subprotocol"}, None),
    ("no WebSocket at all", {"ws": "absent"}, None),
]


@pytest.mark.parametrize("what,settings,ws_steps", CHANNEL, ids=[c[0] for c in CHANNEL])
def test_progress_channel(lab, build_dir, tmp_path, what, settings, ws_steps):
    boards = lab.start_boards([dict(BOARD, **settings)])
    cli = start_cli(lab, build_dir, tmp_path)
    wait_for_offer(cli, IP)

    asked = time.time()
    assert cli.call("start_update", {"ip": IP}) == {"id": 1, "result": None}
    _, result = wait_result(cli, IP, since=asked)
    assert result == {"ip": IP, "outcome": "updated", "firmware_version": "1.3.0"}
    found = steps(cli, IP, asked)
    assert plain(found[-2:]) == [("finished", 100, 100), ("reconnecting", 100, 100)]

    if ws_steps is not None:
        # Exactly one step per progress message: polling would repeat readings.
        assert plain(found) == ws_steps + [("reconnecting", 100, 100)]
    else:
        # The channel ended without "finished"; the document was polled from then on.
        finished_at = found[-2][3]
        polled = [e for e in boards.requests(kind="http", path="/system_state") if asked < e["t"] < finished_at]
        assert len(polled) >= 3, polled
        assert all(s[0] in ("started", "updating", "finished") for s in found[:-1]), found
    if "ping" in str(settings):
        sent = [s["ping"] for s in settings["progress"] if "ping" in s]
        assert [e["data"] for e in boards.requests(kind="ws", event="pong")] == sent
    if settings.get("ws") == "no_subprotocol":
        assert [e["protocol"] for e in boards.requests(kind="ws", event="open")] == [None]
    if "silence" in str(settings) and ws_steps is None:
        # The back end gave up on the silent channel before the board finished.
        [ended] = boards.requests(kind="ws", event="ended")
        assert ended["t"] < finished_at


def test_a_burst_of_progress_messages_is_paced_and_ends_with_its_last_reading(lab, build_dir, tmp_path):
    burst = [reading("updating", n) for n in range(1, 201)]
    boards = lab.start_boards([dict(BOARD, step_every=0, progress=[*burst, {"silence": 0.5}, FINISHED])])
    cli = start_cli(lab, build_dir, tmp_path)
    wait_for_offer(cli, IP)

    asked = time.time()
    assert cli.call("start_update", {"ip": IP}) == {"id": 1, "result": None}
    wait_result(cli, IP, since=asked)
    found = plain(steps(cli, IP, asked))
    assert found[-2:] == [("finished", 100, 100), ("reconnecting", 100, 100)]
    paced = found[:-2]
    # The first reading at once, the burst's last once its gap was over, none twice.
    assert paced[0] == ("updating", 1, 100) and paced[-1] == ("updating", 200, 100), paced
    assert [p for _, p, _ in paced] == sorted({p for _, p, _ in paced}), paced
    # At most one event per 50 ms while the burst was arriving, and the last one after it.
    # The app's own reading of the burst can take longer than its sending (a sanitizer
    # build), so a second's worth of slack is allowed: unpaced, it would be 200 events.
    sent = [e["t"] for e in boards.requests(kind="ws", event="sent") if e["step"] in burst]
    assert len(sent) == len(burst)
    assert len(paced) <= 2 + (max(sent) - min(sent) + 1.0) / 0.05, (len(paced), max(sent) - min(sent))


def test_update_all_starts_each_known_board_and_they_run_in_parallel(lab, build_dir, tmp_path):
    second = "198.51.100.11"
    lab.start_boards([dict(BOARD, step_every=0.5),
                      dict(BOARD, address=second, hostname="board-11", mac="00:11:22:aa:bb:11", step_every=0.5)])
    cli = start_cli(lab, build_dir, tmp_path)
    wait_for_offer(cli, IP)
    wait_for_offer(cli, second)

    assert cli.call("start_all_updates", {"ips": ["", "   "]})["error"] == "No updates started"
    asked = time.time()
    answer = cli.call("start_all_updates", {"ips": [IP, " 198.51.100.99 ", second]}, timeout=20)
    assert answer["result"] == 2
    for ip in (IP, second):
        _, result = wait_result(cli, ip, since=asked)
        assert result["outcome"] == "updated"
    # Each board started before either finished: the two updates overlapped.
    started = [next(t for s, _, _, t in steps(cli, ip, asked) if s == "started") for ip in (IP, second)]
    finished = [next(t for s, _, _, t in steps(cli, ip, asked) if s == "finished") for ip in (IP, second)]
    assert max(started) < min(finished)
    assert not [l for _, l in cli.events("board-update-progress", since=asked) if "99" in l["payload"]["ip"]]


def test_start_request_that_times_out_leaves_starting_and_no_monitor(lab, build_dir, tmp_path):
    boards = lab.start_boards([dict(BOARD, start="hang")])
    cli = start_cli(lab, build_dir, tmp_path)
    wait_for_offer(cli, IP)

    asked = time.time()
    answer = cli.call("start_update", {"ip": IP}, timeout=30)
    took = time.time() - asked
    assert answer["error"] == f"request to http://{IP}/pelrin_ota/start_update failed: timed out"
    assert 4.5 <= took < 15, took
    [row] = [b for b in cli.call("list_boards")["result"] if b["ip"] == IP]
    assert (row["update_state"], row["update_progress"], row["update_available"]) == \
        ("starting", {"progress": 0, "total": 100}, False)

    time.sleep(2)
    assert not boards.requests(kind="http", path="/ws")
    assert not cli.events("board-update-progress") and not cli.events("board-update-result")
    # With no monitor to end it, the next enrichment clears "starting" and the
    # offer comes back.
    cli.wait_event("boards-updated", has_board(IP, update_state=None, update_available=True), timeout=15,
                   since=asked + took)


def test_at_the_end_of_watch_each_command_taken_is_answered_or_named(lab, build_dir, tmp_path):
    silent = "198.51.100.11"
    lab.start_boards([dict(BOARD, start="hang"), {"address": silent, "announce": False, "behavior": "silent"}])
    cli = start_cli(lab, build_dir, tmp_path)
    wait_for_offer(cli, IP)

    # Read in order: once the update shows "starting", both commands were taken.
    added = cli.send("add_board", {"address": silent})
    updating = cli.send("start_update", {"ip": IP})
    cli.wait_event("boards-updated", has_board(IP, update_state="starting"), timeout=5)
    assert cli.stop() == 0

    # The probe's limit (750 ms) ends within the time left for answers; the start
    # request's (5 s) does not, and the program says so rather than going quiet.
    _, answer = cli.wait_for(lambda line: line.get("id") == added, timeout=5)
    assert answer["error"] == f"No board answered at {silent}"
    time.sleep(0.5)  # the stderr reader catches up
    assert f"Command {updating} (start_update) not answered: dovra-cli is ending" in cli.stderr_lines
    assert not [line for _, line in cli.lines if line.get("id") == updating]
