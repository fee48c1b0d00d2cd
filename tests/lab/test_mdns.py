"""mDNS browsing end to end: avahi-daemon with its own system bus in the desk, boards
advertising their web server with python-zeroconf from their namespaces."""

import json
import time

import pytest

from cli import Cli, has_board

MDNS_STATUS = {"scanning": True, "message": "Looking for boards via mDNS…"}


def known_boards(data_home):
    path = data_home / "com.quorvane.dovra/known_boards.json"
    return [(b["ip"], b["hostname"]) for b in json.loads(path.read_text())["boards"]]


def rows(cli, ip):
    """Every row the app ever listed for `ip`, oldest first."""
    return [b for _, line in cli.events("boards-updated") for b in line["payload"] if b["ip"] == ip]


def mdns_lines(cli):
    return [line for line in cli.stderr_lines if line.startswith("mDNS")]


def test_advertised_board_is_found_and_another_web_server_is_not(lab, build_dir, data_home, unswept):
    unswept()
    lab.desk.start_avahi()
    # Presence is off: only the advertisement can lead the app to these two.
    boards = lab.start_boards([
        {"address": "198.51.100.10", "announce": False, "mdns": {"host": "stage-left.local."}},
        {"address": "198.51.100.11", "announce": False, "behavior": "not_board", "mdns": {"instance": "printer"}},
    ])
    cli = Cli(lab, build_dir, data_home)

    _, found = cli.wait_event("boards-updated", has_board("198.51.100.10"), timeout=20)
    row = next(b for b in found if b["ip"] == "198.51.100.10")
    assert (row["id"], row["hostname"], row["board_type"]) == ("mdns-198.51.100.10", "stage-left.local",
                                                               "Quorvane One")
    # The browse lists its boards before it writes the file once for all of them.
    deadline = time.monotonic() + 5
    while not (data_home / "com.quorvane.dovra/known_boards.json").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert known_boards(data_home) == [("198.51.100.10", "stage-left.local")]

    # The other web server was asked and did not answer as a board.
    boards.wait_for(kind="http", board="198.51.100.11", path="/system_state", timeout=10)
    cli.wait_event("boards-updated", since=time.time(), timeout=30)
    assert rows(cli, "198.51.100.11") == []
    assert mdns_lines(cli) == []


def test_board_already_listed_is_not_probed_by_the_browse(lab, build_dir, data_home, unswept):
    unswept()
    lab.desk.start_avahi()
    # The listed board answers presence; the witnesses are known to nobody, so the probe
    # of a witness shows that a browse ran and what it heard.
    listed = lab.start_boards([{"address": "198.51.100.10", "hostname": "board-10"}])
    first_witness = lab.start_boards([{"address": "198.51.100.11", "announce": False, "mdns": {}}])
    cli = Cli(lab, build_dir, data_home)
    cli.wait_event("boards-updated", has_board("198.51.100.10", enrichment_status="ok"), timeout=15)
    # The opening browse began before any board was listed; it is over once it has
    # probed its witness.
    cli.wait_event("boards-updated", has_board("198.51.100.11"), timeout=20)

    # Now the listed board advertises too, under a host name that a probe by the browse
    # would write into its row. The next browse (the 20 s pass) hears it and the second witness.
    changed = time.time()
    listed.set("198.51.100.10", mdns={"host": "advertised-10.local."})
    second_witness = lab.start_boards([{"address": "198.51.100.12", "announce": False, "mdns": {}}])
    cli.wait_event("boards-updated", has_board("198.51.100.12"), timeout=40)

    # The loop runs nothing else while a browse and its probes run, so a request to the
    # listed board just before the witness's probe could only come from that browse.
    witness_asked = second_witness.requests(kind="http", path="/system_state")[0]["t"]
    just_before = [e for e in listed.requests(kind="http", path="/system_state")
                   if witness_asked - 2.0 <= e["t"] < witness_asked]
    assert just_before == []
    later_rows = [b for t, line in cli.events("boards-updated", since=changed) for b in line["payload"]
                  if b["ip"] == "198.51.100.10"]
    assert {(b["id"], b["hostname"]) for b in later_rows} == {("02000033640a", "board-10")}
    assert ("198.51.100.10", "advertised-10.local") not in known_boards(data_home)
    assert first_witness.requests(kind="http", path="/system_state")[0]["t"] < changed


@pytest.mark.parametrize("bus", [False, True], ids=["no system bus", "bus without avahi-daemon"])
def test_without_avahi_other_methods_work_and_one_line_says_why(lab, build_dir, data_home, bus):
    if bus:
        lab.desk.start_system_bus()
    cli = Cli(lab, build_dir, data_home)
    # The opening scan browses, then the 5 s timer twice more while nothing is found.
    first, _ = cli.wait_event("scan-state", lambda p: p == MDNS_STATUS, timeout=10)
    cli.wait_event("scan-state", lambda p: p == MDNS_STATUS, timeout=10, since=first + 1)
    lab.start_boards([{"address": "198.51.100.10"}])
    cli.wait_event("boards-updated", has_board("198.51.100.10", enrichment_status="ok"), timeout=15)

    assert len(mdns_lines(cli)) == 1, cli.stderr_lines
    assert mdns_lines(cli)[0].startswith(
        "mDNS: browsing unavailable: cannot reach avahi-daemon on the system bus ("), cli.stderr_lines
