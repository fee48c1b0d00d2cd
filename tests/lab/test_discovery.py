"""The discovery loop and the command table end to end, through dovra-cli in the desk."""

import json
import os
import socket
import subprocess
import time

from cli import Cli, has_board

BOARD = {"address": "198.51.100.10", "hostname": "board-10", "mac": "00:11:22:aa:bb:cc"}


def probes_from_desk(boards, lab, since, until):
    return [e for e in boards.requests(kind="datagram", probe=True)
            if e["source"][0] == lab.desk.address and since <= e["t"] <= until]


def test_board_switched_on_appears_then_gains_its_details(lab, build_dir, data_home):
    cli = Cli(lab, build_dir, data_home)
    start, _ = cli.wait_event("scan-state", lambda p: p == {"scanning": True, "message": "Checking known boards…"})
    lab.start_boards([BOARD])

    found, _ = cli.wait_event("scan-state", lambda p: p == {"scanning": False}, timeout=20, since=start)
    _, boards = cli.wait_event("boards-updated", has_board("198.51.100.10", enrichment_status="pending"), since=found)
    assert [b["id"] for b in boards] == ["001122aabbcc"]
    _, boards = cli.wait_event("boards-updated", has_board("198.51.100.10", enrichment_status="ok"), since=found)
    assert boards[0]["uptime"] == "1 hour" and boards[0]["board_type"] == "Quorvane One"

    assert cli.stop() == 0  # the file is written behind, and complete when the app has ended
    remembered = json.loads((data_home / "com.quorvane.dovra/known_boards.json").read_text())
    assert [(b["ip"], b["hostname"]) for b in remembered["boards"]] == [("198.51.100.10", "board-10")]


def test_rescan_sends_four_probes_and_reports_refreshing(lab, build_dir, data_home):
    boards = lab.start_boards([BOARD])
    cli = Cli(lab, build_dir, data_home)
    cli.wait_event("boards-updated", has_board("198.51.100.10", enrichment_status="ok"), timeout=15)
    time.sleep(1.0)  # let the opening burst finish

    asked = time.time()
    assert cli.call("rescan_network", {}) == {"id": 1, "result": None}
    cli.wait_event("scan-state", lambda p: p == {"scanning": True, "message": "Refreshing boards…"}, since=asked)
    time.sleep(1.5)
    sent = probes_from_desk(boards, lab, asked, asked + 1.2)
    assert len(sent) == 4, sent
    assert sent[-1]["t"] - asked < 1.0


def test_rescan_with_no_boards_checks_known_boards(lab, build_dir, data_home):
    cli = Cli(lab, build_dir, data_home)
    cli.wait_event("scan-state", lambda p: p.get("message") == "Listening for boards…", timeout=10)
    asked = time.time()
    cli.send("rescan_network")
    cli.wait_event("scan-state", lambda p: p == {"scanning": True, "message": "Checking known boards…"}, since=asked)


def test_three_rescans_during_a_long_handler_give_one_rescan(lab, build_dir, data_home):
    addresses = [f"198.51.100.{n}" for n in (10, 11, 12, 13)]
    boards = lab.start_boards([{"address": a} for a in addresses])
    cli = Cli(lab, build_dir, data_home)
    for a in addresses:
        cli.wait_event("boards-updated", has_board(a, enrichment_status="ok"), timeout=15)
    # The opening scan ends by enriching every board once after its sweep; wait for that,
    # so that from now on only the loop asks the boards.
    swept, _ = cli.wait_event("scan-state", lambda p: p.get("message") == "Scanning 198.51.100.0/24…", timeout=15)
    def asked_since_sweep(address):
        return any(e["t"] > swept for e in boards.requests(kind="http", path="/system_state", board=address))

    deadline = time.monotonic() + 15
    while not all(asked_since_sweep(a) for a in addresses):
        assert time.monotonic() < deadline, "the opening scan never enriched the boards"
        time.sleep(0.05)
    time.sleep(0.2)

    # Silent boards make the 10 s refresh pass take about 4 × 750 ms.
    for a in addresses:
        boards.set(a, behavior="silent", announce=False)
    quiet = time.time()
    deadline = time.monotonic() + 15
    while not [e for e in boards.requests(kind="http", path="/system_state") if e["t"] > quiet]:
        assert time.monotonic() < deadline, "the refresh pass never started"
        time.sleep(0.05)

    asked = time.time()
    for _ in range(3):
        cli.send("rescan_network")
    time.sleep(7)
    refreshing = [l for _, l in cli.events("scan-state", since=asked) if l["payload"].get("message") == "Refreshing boards…"]
    assert len(refreshing) == 1
    # Three probes for the commands, three for the one burst (a 20 s tick may add one).
    sent = probes_from_desk(boards, lab, asked, time.time())
    assert 6 <= len(sent) <= 7, sent


def test_known_board_is_found_again_after_a_restart(lab, build_dir, data_home):
    boards = lab.start_boards([BOARD])
    first = Cli(lab, build_dir, data_home)
    first.wait_event("boards-updated", has_board("198.51.100.10", enrichment_status="ok"), timeout=15)
    assert first.stop() == 0

    boards.set("198.51.100.10", announce=False)  # only the remembered address can find it now
    second = Cli(lab, build_dir, data_home)
    _, found = second.wait_event("boards-updated", has_board("198.51.100.10"), timeout=20)
    row = next(b for b in found if b["ip"] == "198.51.100.10")
    assert row["id"] == "mdns-198.51.100.10" and row["hostname"] == "board-10"
    assert not [e for e in boards.requests(kind="announce") if e["t"] > first.lines[-1][0]]


def test_port_held_without_reuse_is_fatal_before_any_event(lab, build_dir, data_home):
    holder = lab.desk.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", 2405))
    try:
        result = lab.desk.run([build_dir / "src/dovra-cli", "watch", "--seconds", "3"], timeout=20,
                              env=dict(os.environ, XDG_DATA_HOME=str(data_home)))
    finally:
        holder.close()
    assert result.returncode != 0
    assert result.stderr.startswith("Failed to bind UDP port 2405: Address already in use"), result.stderr
    assert result.stdout == ""


def test_list_prints_the_boards(lab, build_dir, data_home):
    lab.start_boards([{"address": f"198.51.100.{n}", "hostname": f"board-{n}"} for n in (10, 11, 12)])
    env = dict(os.environ, XDG_DATA_HOME=str(data_home))
    table = lab.desk.run([build_dir / "src/dovra-cli", "list", "--seconds", "4"], timeout=30, env=env)
    assert table.returncode == 0, table.stderr
    lines = table.stdout.splitlines()
    assert lines[0].split() == ["Board", "Name", "Board", "Type", "Firmware", "Board", "IP", "Data", "Up", "Time"]
    assert [line.split()[0] for line in lines[1:]] == ["board-10", "board-11", "board-12"]
    assert "30 fps" in lines[1] and "1 hour" in lines[1]

    listed = lab.desk.run([build_dir / "src/dovra-cli", "list", "--seconds", "4", "--json"], timeout=30, env=env)
    assert [b["hostname"] for b in json.loads(listed.stdout)] == ["board-10", "board-11", "board-12"]


def test_bad_input_lines_get_an_error_and_the_shell_keeps_going(lab, build_dir, data_home):
    cli = Cli(lab, build_dir, data_home)
    for text in ["not json", "[1]", '{"cmd":"list_boards"}', '{"id":true,"cmd":"list_boards"}']:
        asked = time.time()
        cli.proc.stdin.write(text + "\n")
        cli.proc.stdin.flush()
        _, answer = cli.wait_for(lambda l: "error" in l, since=asked)
        assert answer["id"] is None and answer["error"]
    assert cli.call("list_boards") == {"id": 1, "result": []}
    assert cli.call("nope", {})["error"] == "Unknown command: nope"
    assert cli.call("start_all_updates", {"ips": "x"})["error"].startswith("Argument `ips`")
    assert cli.call("notify_desktop", {"text": "1 updated"})["error"] == \
        "no desktop notifications in the headless shell"
    cli.proc.stdin.close()  # the end of input does not end the run
    time.sleep(0.5)
    assert cli.proc.poll() is None
    assert cli.stop() == 0
