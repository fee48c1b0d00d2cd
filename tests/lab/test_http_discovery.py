"""The HTTP discovery pass against boards that only speak HTTP (presence off)."""

import json
import time

import pytest

from cli import Cli, has_board

CHECKING_KNOWN = "Checking known boards…"
CHECKING_DEFAULT = "Checking quorvane.local…"
CHECKING_NEARBY = "Checking nearby devices…"


def http_only(address, **settings):
    return {"address": address, "announce": False, **settings}


def http_pass(lab, build_dir, *args, timeout=60):
    """Runs one pass in the desk; returns its events as (name, payload) pairs."""
    result = lab.desk.run([build_dir / "tests/lab/tools/dovra-labtool", "http-pass", *args], timeout=timeout)
    assert result.returncode == 0, result.stderr
    return [(line["event"], line["payload"]) for line in map(json.loads, result.stdout.splitlines())]


def stage_of_each_board(events):
    """The status message in force when each address first appeared in a list."""
    stage, found = None, {}
    for name, payload in events:
        if name == "scan-state":
            stage = payload.get("message", stage)
        else:
            for board in payload:
                found.setdefault(board["ip"], stage)
    return found


def system_state_requests(boards, address, since):
    return [e for e in boards.requests(kind="http", path="/system_state", board=address) if e["t"] >= since]


@pytest.fixture
def data_home(tmp_path):
    return tmp_path / "data"


def test_each_stage_finds_its_board_and_probes_it_once(lab, build_dir):
    remembered, default, neighbour, swept = (f"198.51.100.{n}" for n in (30, 40, 20, 21))
    boards = lab.start_boards([http_only(a) for a in (remembered, default, neighbour, swept)])
    # Talking to the neighbour puts it in the desk's ARP table; the swept board is not there.
    assert lab.desk.http_request(neighbour, "/system_state").status == 200
    start = time.time()

    events = http_pass(lab, build_dir, "--known", f"{remembered}=bench-7",
                       "--resolve", f"quorvane.local={default}")

    assert [p["message"] for n, p in events if n == "scan-state" and "message" in p] == [
        CHECKING_KNOWN, CHECKING_DEFAULT, CHECKING_NEARBY, "Scanning 198.51.100.0/24…"]
    assert stage_of_each_board(events) == {
        remembered: CHECKING_KNOWN, default: CHECKING_DEFAULT,
        neighbour: CHECKING_NEARBY, swept: "Scanning 198.51.100.0/24…"}
    final = {b["ip"]: b for b in events[-1][1]}
    assert final[remembered]["hostname"] == "bench-7"
    assert final[default]["hostname"] == "quorvane.local"
    assert final[neighbour]["id"] == f"mdns-{neighbour}" and final[neighbour]["hostname"] == neighbour
    # Once found, no later stage asks again.
    for address in (remembered, neighbour, swept):
        assert len(system_state_requests(boards, address, start)) == 1, address
    assert len(system_state_requests(boards, default, start)) == 1


def test_without_the_sweep_and_with_nothing_to_find_only_three_states(lab, build_dir):
    events = http_pass(lab, build_dir, "--no-sweep")
    assert events == [("scan-state", {"scanning": True, "message": m})
                      for m in (CHECKING_KNOWN, CHECKING_DEFAULT, CHECKING_NEARBY)]


def test_sweep_finds_an_http_only_board(lab, build_dir, data_home):
    lab.start_boards([http_only("198.51.100.25")])
    cli = Cli(lab, build_dir, data_home)
    scanning, _ = cli.wait_event("scan-state", lambda p: p.get("message") == "Scanning 198.51.100.0/24…", timeout=15)
    _, listed = cli.wait_event("boards-updated", has_board("198.51.100.25"), since=scanning, timeout=15)
    row = next(b for b in listed if b["ip"] == "198.51.100.25")
    assert row["id"] == "mdns-198.51.100.25" and row["hostname"] == "198.51.100.25"
    assert row["board_type"] == "Quorvane One"
    assert cli.stop() == 0  # the file is written behind, and complete when the app has ended
    remembered = json.loads((data_home / "com.quorvane.dovra/known_boards.json").read_text())
    assert [(b["ip"], b["hostname"]) for b in remembered["boards"]] == [("198.51.100.25", "198.51.100.25")]


def test_two_desk_subnets_are_swept_in_interface_order(lab, build_dir, data_home):
    lab.desk.join(lab.net2)
    lab.start_boards([http_only("198.51.100.26"), http_only("203.0.113.26")])
    cli = Cli(lab, build_dir, data_home)
    first, _ = cli.wait_event("scan-state", lambda p: p.get("message") == "Scanning 198.51.100.0/24…", timeout=15)
    second, _ = cli.wait_event("scan-state", lambda p: p.get("message") == "Scanning 203.0.113.0/24…",
                               since=first, timeout=15)
    cli.wait_event("boards-updated", has_board("198.51.100.26"), since=first, timeout=15)
    cli.wait_event("boards-updated", has_board("203.0.113.26"), since=second, timeout=15)


def test_a_remembered_board_is_found_first_thing(lab, build_dir, data_home):
    lab.start_boards([http_only("198.51.100.27")])
    store = data_home / "com.quorvane.dovra"
    store.mkdir(parents=True)
    (store / "known_boards.json").write_text(json.dumps(
        {"boards": [{"ip": "198.51.100.27", "hostname": "bench-7", "last_seen_unix": int(time.time())}]}))
    started = time.time()
    cli = Cli(lab, build_dir, data_home)
    found, listed = cli.wait_event("boards-updated", has_board("198.51.100.27", hostname="bench-7"), timeout=10)
    assert found - started < 5
    # Found by the remembered address, before the pass moved on to the default name.
    default_checked = [t for t, line in cli.events("scan-state") if line["payload"].get("message") == CHECKING_DEFAULT]
    assert not default_checked or default_checked[0] >= found
