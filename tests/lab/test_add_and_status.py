"""Adding a board that discovery cannot see, and asking why a board is missing.

The routed lab: the desk sits on net1 only; a router namespace has a leg on each lab
bridge and forwards between them; the board sits on net2. Broadcasts, multicast and the
desk's subnet sweep stay on net1, so only an address typed in reaches the board."""

import csv
import io
import json
import os
import time

import pytest

from cli import Cli, cli_run, has_board

NO_RAW_CAPTURE = ["setpriv", "--inh-caps=-all", "--bounding-set=-net_raw,-net_admin"]
ROUTED = "203.0.113.10"
NOBODY = "198.51.100.77"  # a lab address where nothing answers
# Longer runs of the app where the build under test is slower (ThreadSanitizer).
TIME_SCALE = float(os.environ.get("DOVRA_TEST_TIME_SCALE", "1"))


def known_ips(data_home):
    path = data_home / "com.quorvane.dovra/known_boards.json"
    return {b["ip"] for b in json.loads(path.read_text())["boards"]} if path.exists() else set()


def test_a_routed_board_is_found_only_by_its_address_then_remembered(lab, build_dir, data_home):
    # It answers probes and advertises over mDNS: neither crosses the router.
    boards = lab.start_boards([{"address": ROUTED, "mdns": {}}])
    lab.route_through_router(boards)
    lab.desk.start_avahi()
    assert lab.desk.http_request(ROUTED, "/system_state").status == 200  # the route works

    started = time.time()
    cli = Cli(lab, build_dir, data_home)
    # The opening scan (known boards, mDNS, the sweep of net1) passes it by.
    cli.wait_event("scan-state", lambda p: p.get("message") == "Scanning 198.51.100.0/24…", timeout=20)
    cli.wait_event("scan-state", lambda p: p.get("message") == "Listening for boards…", timeout=20)
    time.sleep(5)
    assert not [p for _, p in cli.events("boards-updated") if has_board(ROUTED)(p["payload"])]
    assert [e for e in boards.requests(kind="http") if e["t"] >= started] == []
    assert boards.requests(kind="datagram") == []

    since = time.time()
    answer = cli.call("add_board", {"address": f"  {ROUTED}\t"}, timeout=10)
    added = answer["result"]
    # Known by its address only: the board's state carries no name.
    assert (added["ip"], added["hostname"], added["id"], added["enrichment_status"]) == (
        ROUTED, ROUTED, f"mdns-{ROUTED}", "ok")
    assert added["board_type"] == "Quorvane One"
    cli.wait_event("boards-updated", has_board(ROUTED, board_type="Quorvane One"), since=since, timeout=5)
    assert cli.call("list_boards")["result"][0]["ip"] == ROUTED
    assert cli.stop() == 0  # the known-boards file is written by the time the program ends
    assert ROUTED in known_ips(data_home)

    # A later run looks for it again, like any remembered board; --csv prints it.
    listed = cli_run(lab, build_dir, data_home, "list", "--seconds", "5", "--csv")
    assert listed.returncode == 0, listed.stderr
    rows = list(csv.reader(io.StringIO(listed.stdout)))
    assert rows[0] == ["Board Name", "Board Type", "Firmware", "Board IP", "Board ID", "Up Time", "Update",
                       "Label", "Tags", "Note"]
    assert [(r[0], r[1], r[3]) for r in rows[1:]] == [(ROUTED, "Quorvane One", ROUTED)]


def test_add_answers_in_plain_words(lab, build_dir, data_home):
    boards = lab.start_boards([{"address": ROUTED}])
    lab.route_through_router(boards)
    cli = Cli(lab, build_dir, data_home)
    cases = [
        ("", "No IP address"),
        ("  \t ", "No IP address"),
        (NOBODY, f"No board answered at {NOBODY}"),
        (f" {lab.desk.address} ", f"No board answered at {lab.desk.address}"),  # refuses port 80
        ("http://203.0.113.10/", "Not an IPv4 address or host name: http://203.0.113.10/"),
    ]
    for address, error in cases:
        assert cli.call("add_board", {"address": address}, timeout=10) == {"id": cli._next_id, "error": error}
    assert cli.call("add_board", {}, timeout=10)["error"] == "Missing argument `address` for command `add_board`"
    assert cli.call("list_boards")["result"] == []
    assert known_ips(data_home) == set()
    assert boards.requests(kind="http") == []
    assert cli.stop() == 0

    # dovra-cli add: the same answers, and no discovery traffic at all.
    cli_data = data_home.parent / "cli-data"
    for address, error in cases[:3]:
        result = cli_run(lab, build_dir, cli_data, "add", address)
        assert (result.returncode, result.stderr, result.stdout) == (1, error + "\n", "")
    added = cli_run(lab, build_dir, cli_data, "add", ROUTED)
    assert added.returncode == 0, added.stderr
    assert added.stdout.splitlines()[1].split()[:3] == [ROUTED, "Quorvane", "One"]
    assert known_ips(cli_data) == {ROUTED}
    as_json = cli_run(lab, build_dir, cli_data, "add", ROUTED, "--json")
    assert json.loads(as_json.stdout)["board_type"] == "Quorvane One"
    assert boards.requests(kind="datagram") == []
    assert cli_run(lab, build_dir, cli_data, "add").returncode == 2  # usage


def status_of(lab, build_dir, data_home, wrapper=(), seconds=5):
    seconds = round(seconds * TIME_SCALE)
    result = cli_run(lab, build_dir, data_home, "status", "--seconds", str(seconds), "--json", wrapper=wrapper,
                     timeout=30 + seconds)
    assert result.returncode == 0, result.stderr
    statuses = json.loads(result.stdout)
    assert [s["method"] for s in statuses] == ["presence", "mdns", "lldp", "arp", "subnets", "default_host"]
    for s in statuses:  # a method that cannot work always says what to do
        assert s["summary"] and (s["works"] or s["advice"]), s
    return {s["method"]: s for s in statuses}


@pytest.mark.parametrize("avahi", ["running", "stopped"])
def test_status_tells_whether_mdns_can_work(lab, build_dir, data_home, avahi):
    if avahi == "running":
        lab.desk.start_avahi()
    else:
        lab.desk.start_system_bus()  # the bus answers; no daemon holds avahi's name on it
    status = status_of(lab, build_dir, data_home)

    mdns = status["mdns"]
    assert mdns["works"] is (avahi == "running"), mdns
    assert mdns["details"]["reachable"] is (avahi == "running")
    if avahi == "stopped":
        assert mdns["summary"].startswith("avahi-daemon cannot be reached: "), mdns
        assert "systemctl enable --now avahi-daemon" in mdns["advice"]
    else:
        assert mdns["summary"].startswith("avahi-daemon is running ("), mdns

    presence = status["presence"]
    assert presence["works"] and presence["details"]["listening"], presence
    assert presence["details"]["probes_sent"] >= 1
    assert "No board has answered" in presence["advice"]  # the lab holds no board
    assert status["subnets"]["details"] == {"swept": ["198.51.100.0/24"], "skipped": []}
    lldp = status["lldp"]
    assert lldp["works"] and lldp["summary"] == "Listening on eth0.", lldp


def test_status_says_when_capture_is_not_permitted(lab, build_dir, data_home):
    # Capture starts 3 s after start-up; a loaded machine needs longer to find it refused.
    lldp = status_of(lab, build_dir, data_home, wrapper=NO_RAW_CAPTURE, seconds=10)["lldp"]
    assert not lldp["works"]
    assert lldp["summary"].startswith("Not permitted to capture on eth0 ("), lldp
    helper = str(build_dir / "src/dovra-capture")
    assert lldp["details"]["helper"] == helper
    assert lldp["advice"].endswith(f"sudo setcap cap_net_raw=ep {helper}."), lldp


def test_status_names_a_network_too_wide_to_sweep(lab, build_dir, data_home):
    # A veth pair with both ends in the desk: whatever is routed to the /16 goes nowhere.
    lab.desk.run(["ip", "link", "add", "wide0", "type", "veth", "peer", "name", "wide1"], check=True)
    lab.desk.run(["ip", "addr", "add", "203.0.113.2/16", "dev", "wide0"], check=True)
    for link in ("wide0", "wide1"):
        lab.desk.run(["ip", "link", "set", link, "up"], check=True)
    subnets = status_of(lab, build_dir, data_home)["subnets"]
    assert subnets["works"]
    assert subnets["details"] == {"swept": ["198.51.100.0/24"], "skipped": ["203.0.0.0/16"]}
    assert subnets["summary"] == "Sweeps 198.51.100.0/24. Skips 203.0.0.0/16: wider than /24."
    assert "by its address" in subnets["advice"]


def test_status_prints_plain_paragraphs(lab, build_dir, data_home):
    result = cli_run(lab, build_dir, data_home, "status", "--seconds", "4", wrapper=NO_RAW_CAPTURE)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    headings = [line for line in lines if not line.startswith("  ")]
    assert headings[0] == "Presence on UDP port 2405: works"
    assert "LLDP listener: does not work" in headings
    lldp_at = lines.index("LLDP listener: does not work")
    assert lines[lldp_at + 1].startswith("  Not permitted to capture on eth0")
    assert lines[lldp_at + 2].startswith("  What to do: ")
    assert len(headings) == 6
