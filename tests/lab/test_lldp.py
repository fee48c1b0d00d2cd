"""The passive LLDP listener end to end: boards send LLDP frames (built with scapy)
from their namespaces, the lab's bridges relay them, libpcap captures them in the desk."""

import json
import time

import pytest

from cli import Cli, expect_capture_refused, has_board, lldp_lines

NO_RAW_CAPTURE = ["setpriv", "--inh-caps=-all", "--bounding-set=-net_raw,-net_admin"]


def rows(cli, ip, since=0.0):
    return [b for _, line in cli.events("boards-updated", since=since) for b in line["payload"] if b["ip"] == ip]


@pytest.mark.parametrize("devices", [1, 2], ids=["one capture device", "a thread per device"])
def test_announced_boards_are_found_and_frames_without_ipv4_are_dropped(lab, build_dir, data_home, unswept, devices):
    if devices == 2:
        lab.desk.join(lab.net2)
    unswept()
    net = "198.51.100" if devices == 1 else "203.0.113"
    described, own_firmware, ipv6_only = f"{net}.10", f"{net}.11", f"{net}.12"
    # Presence is off: only LLDP can lead the app to these boards.
    boards = lab.start_boards([
        # Its state reports no firmware: the description's version stands in.
        {"address": described, "announce": False, "ota": None,
         "lldp": {"system_name": "stage-left", "description": "Model X, 1.4.2", "chassis_mac": "02:00:00:ab:cd:ef"}},
        # Its state reports one: that one wins.
        {"address": own_firmware, "announce": False, "firmware": "1.2.0",
         "lldp": {"description": "Model X, 9.9.9"}},
        {"address": ipv6_only, "announce": False, "lldp": {"management_ip": None, "management_ipv6": "fe80::12"}},
    ])
    cli = Cli(lab, build_dir, data_home)

    _, found = cli.wait_event("boards-updated", has_board(described, enrichment_status="ok"), timeout=20)
    row = next(b for b in found if b["ip"] == described)
    assert (row["id"], row["hostname"], row["firmware_version"]) == ("020000abcdef", "stage-left", "1.4.2")
    _, found = cli.wait_event("boards-updated", has_board(own_firmware), timeout=10)
    row = next(b for b in found if b["ip"] == own_firmware)
    assert (row["hostname"], row["firmware_version"]) == (f"board-{own_firmware.rsplit('.', 1)[1]}", "1.2.0")

    # The IPv6-only board kept sending, and was never listed nor asked.
    assert len(boards.requests(kind="lldp", board=ipv6_only, error=None)) >= 5
    assert rows(cli, ipv6_only) == []
    assert boards.requests(kind="http", board=ipv6_only) == []

    assert cli.stop() == 0  # the file is written behind, and complete when the app has ended
    remembered = json.loads((data_home / "com.quorvane.dovra/known_boards.json").read_text())
    assert {b["ip"]: b["hostname"] for b in remembered["boards"]}[described] == "stage-left"
    assert lldp_lines(cli) == []


def test_board_seen_recently_is_not_probed_again(lab, build_dir, data_home, unswept):
    unswept()
    boards = lab.start_boards([{"address": "198.51.100.10", "announce": False, "lldp": {"every": 0.5}}])
    cli = Cli(lab, build_dir, data_home)
    cli.wait_event("boards-updated", has_board("198.51.100.10", enrichment_status="ok"), timeout=20)
    # The probe, then the enrichment a board new to the map gets.
    deadline = time.monotonic() + 10
    while len(boards.requests(kind="http", path="/system_state")) < 2:
        assert time.monotonic() < deadline, "the new board was not enriched"
        time.sleep(0.05)

    # Each refresh keeps the board fresh, so its frames (two a second) lead to no
    # probe; at most the 10 s refresh pass asks it in this window.
    start = time.time()
    time.sleep(8)
    frames = [e for e in boards.requests(kind="lldp") if e["t"] >= start]
    asked = [e for e in boards.requests(kind="http", path="/system_state") if e["t"] >= start]
    assert len(frames) >= 12
    assert len(asked) <= 1, asked


def test_without_the_right_to_capture_the_listener_says_so_and_presence_works(lab, build_dir, data_home):
    cli = Cli(lab, build_dir, data_home, wrapper=NO_RAW_CAPTURE)
    lab.start_boards([{"address": "198.51.100.10"}])
    cli.wait_event("boards-updated", has_board("198.51.100.10", enrichment_status="ok"), timeout=15)
    # The desk has one device worth capturing on (eth0): one line, libpcap's reason.
    expect_capture_refused(cli)
