"""The lab and the simulated boards, checked from the desk over real sockets."""

import json
import socket
import struct
import time

import pytest

import lab as labmod

PROBE = b"QUORVANE" + struct.pack("<II", 1, 0x1006)


def text(field):
    return field.split(b"\0", 1)[0].decode()


def parse_announce(data):
    magic, word, kind = struct.unpack_from("<8sII", data)
    return {
        "magic": magic, "word": word, "kind": kind,
        "hostname": text(data[16:48]), "model": text(data[48:80]),
        "firmware": text(data[80:112]), "ip": text(data[112:128]),
        "pad": data[128:131], "mac": data[131:137].hex(":"),
    }


def presence_socket(lab):
    sock = lab.desk.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", 2405))
    return sock


def collect(sock, seconds):
    """Every datagram from another host within `seconds`, as {source address: [data...]}."""
    got = {}
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        sock.settimeout(left)
        try:
            data, (source, _port) = sock.recvfrom(2048)
        except socket.timeout:
            break
        got.setdefault(source, []).append(data)
    return got


def test_system_state_over_http_and_request_log(lab):
    custom_ota = {"updatable": [{"current_firmware_version": "2.0.1",
                                 "available_firmware_version": "2.1.0",
                                 "current_factory_version": "f1"}]}
    boards = lab.start_boards([
        {"address": "198.51.100.10"},
        {"address": "198.51.100.11", "model": "Quorvane Two", "uptime": None,
         "omit": ["frame_rate"], "ota": custom_ota, "network": None},
    ])

    answer = lab.desk.http_request("198.51.100.10", "/system_state")
    assert answer.status == 200
    assert answer.headers["Content-Type"].startswith("application/json")
    assert answer.json() == {
        "board_model": "Quorvane One", "uptime": 3600, "frame_rate": 29.97,
        "network": {"ethernet": {"connected": True, "ip_address": "198.51.100.10"},
                    "wifi": {"connected": False, "ip_address": ""}},
        "ota": {"updatable": [{"current_firmware_version": "1.2.0",
                               "available_firmware_version": ""}]},
    }
    assert lab.desk.http_request("198.51.100.11", "/system_state").json() == {
        "board_model": "Quorvane Two", "uptime": None, "network": None, "ota": custom_ota}
    assert lab.desk.http_request("198.51.100.10", "/nothing_here").status == 404
    lab.desk.http_request("198.51.100.11", "/system_state", method="POST", body=b'{"x":1}',
                          headers={"Content-Type": "application/json"})

    seen = [(e["board"], e["method"], e["path"], e["remote"], e["headers"].get("Host"), e["body"])
            for e in boards.requests(kind="http")]
    assert seen == [
        ("198.51.100.10", "GET", "/system_state", lab.desk.address, "198.51.100.10", ""),
        ("198.51.100.11", "GET", "/system_state", lab.desk.address, "198.51.100.11", ""),
        ("198.51.100.10", "GET", "/nothing_here", lab.desk.address, "198.51.100.10", ""),
        ("198.51.100.11", "POST", "/system_state", lab.desk.address, "198.51.100.11", '{"x":1}'),
    ]


def test_presence_probe_gets_announces_from_boards_on_the_link(lab):
    long_name = "n" * 40
    boards = lab.start_boards([
        {"address": "198.51.100.10", "hostname": "stage-left", "model": "Quorvane One",
         "firmware": "1.2.0", "mac": "00:11:22:aa:bb:cc"},
        {"address": "198.51.100.11", "hostname": long_name, "firmware": "1.3.0-beta",
         "announce_ip": "not-an-address-at-all"},
        {"address": "198.51.100.12", "announce": False},                 # stays quiet
        {"address": "198.51.100.13", "announce_raw_hex": "51554f5256414e4501"},  # crafted
        {"address": "203.0.113.10"},                                     # other link
    ])
    sock = presence_socket(lab)
    try:
        sock.sendto(PROBE, ("255.255.255.255", 2405))
        got = collect(sock, 1.0)
    finally:
        sock.close()

    got.pop(lab.desk.address, None)  # our own broadcast, looped back
    assert sorted(got) == ["198.51.100.10", "198.51.100.11", "198.51.100.13"]
    assert [len(d) for d in got["198.51.100.10"]] == [137]
    assert parse_announce(got["198.51.100.10"][0]) == {
        "magic": b"QUORVANE", "word": 1, "kind": 0x1005, "hostname": "stage-left",
        "model": "Quorvane One", "firmware": "1.2.0", "ip": "198.51.100.10",
        "pad": b"\0\0\0", "mac": "00:11:22:aa:bb:cc"}
    second = parse_announce(got["198.51.100.11"][0])
    assert (second["hostname"], second["firmware"], second["ip"], second["mac"]) == (
        "n" * 32, "1.3.0-beta", "not-an-address-a", "02:00:00:33:64:0b")
    assert got["198.51.100.11"][0][16:48] == b"n" * 32  # a full field has no terminator
    assert got["198.51.100.13"] == [bytes.fromhex("51554f5256414e4501")]

    replies = boards.requests(kind="announce", reason="probe")
    assert [r["board"] for r in replies] == ["198.51.100.10", "198.51.100.11", "198.51.100.13"]
    probes = boards.requests(kind="datagram", probe=True)
    assert [(p["source"], p["destination"]) for p in probes] == [
        ([lab.desk.address, 2405], "255.255.255.255")]


def test_unprompted_announces_and_run_time_changes(lab):
    boards = lab.start_boards([{"address": "198.51.100.10", "announce_every": 0.2}])
    sock = presence_socket(lab)
    try:
        first = collect(sock, 0.7).get("198.51.100.10", [])
        assert len(first) >= 2
        assert {parse_announce(d)["firmware"] for d in first} == {"1.2.0"}

        boards.set("198.51.100.10", firmware="1.3.0", announce_every=None,
                   behavior="status_500")
        time.sleep(0.1)  # an announce already on its way
        collect(sock, 0.1)
        assert collect(sock, 0.6) == {}
        assert lab.desk.http_request("198.51.100.10", "/system_state").status == 500

        boards.set("198.51.100.10", behavior="normal")
        boards.announce("198.51.100.10")
        (data,) = collect(sock, 0.5)["198.51.100.10"]
        assert parse_announce(data)["firmware"] == "1.3.0"
        ota = lab.desk.http_request("198.51.100.10", "/system_state").json()["ota"]
        assert ota["updatable"][0]["current_firmware_version"] == "1.3.0"
    finally:
        sock.close()

    sent = boards.requests(kind="announce")
    assert {e["destination"][0] for e in sent} == {"255.255.255.255"}
    assert sent[-1]["reason"] == "control"
    with pytest.raises(labmod.LabError, match="behavior"):
        boards.set("198.51.100.10", behavior="asleep")


def _not_json(body):
    try:
        json.loads(body)
    except ValueError:
        return True
    return False


BEHAVIORS = [
    # settings of the board, what the desk must observe
    ({"behavior": "status_500"}, lambda a: a.status == 500),
    ({"behavior": "invalid_json"}, lambda a: a.status == 200 and _not_json(a.body)),
    ({"behavior": "not_board"}, lambda a: a.status == 200 and "board_model" not in a.json()),
    ({"behavior": "empty_model"}, lambda a: a.json()["board_model"] == ""
                                            and a.json()["uptime"] == 3600),
    ({"behavior": "document", "document": {"board_model": "X", "uptime": -5, "more": [1]}},
     lambda a: a.json() == {"board_model": "X", "uptime": -5, "more": [1]}),
    ({"behavior": "oversized"},
     lambda a: a.status == 200 and len(a.body) > 1024 * 1024
     and a.json()["board_model"] == "Quorvane One"),
]


@pytest.fixture(scope="module")
def behavior_lab(tmp_path_factory):
    """One lab whose boards show every behaviour, .10 upwards in table order."""
    shared = labmod.Lab(tmp_path_factory.mktemp("behaviors"))
    try:
        boards = shared.start_boards(
            [{"address": f"198.51.100.{10 + i}", **settings}
             for i, (settings, _) in enumerate(BEHAVIORS)]
            + [{"address": "198.51.100.30", "behavior": "silent"},
               {"address": "198.51.100.31", "behavior": "slow", "delay": 1.0}])
        yield shared, boards
    finally:
        problems = shared.close()
    assert problems == []


@pytest.mark.parametrize("index", range(len(BEHAVIORS)),
                         ids=[s["behavior"] for s, _ in BEHAVIORS])
def test_http_behaviors(behavior_lab, index):
    answer = behavior_lab[0].desk.http_request(f"198.51.100.{10 + index}", "/system_state",
                                            timeout=10)
    assert BEHAVIORS[index][1](answer), (answer.status, answer.body[:200])


def test_silent_and_slow_boards(behavior_lab):
    desk, boards = behavior_lab[0].desk, behavior_lab[1]
    with pytest.raises(socket.timeout):
        desk.http_request("198.51.100.30", "/system_state", timeout=1.0)
    # The connection was accepted and the request read: it is in the log.
    assert boards.wait_for(kind="http", board="198.51.100.30", timeout=1)

    with pytest.raises(socket.timeout):
        desk.http_request("198.51.100.31", "/system_state", timeout=0.5)
    started = time.monotonic()
    answer = desk.http_request("198.51.100.31", "/system_state", timeout=3)
    assert answer.status == 200 and time.monotonic() - started >= 1.0


@pytest.mark.parametrize("boards,error", [
    ([{"address": "198.51.100.10", "behaviour": "silent"}], "unknown setting"),
    ([{"address": "192.0.2.10"}], "outside the lab subnets"),
    ([{"address": "198.51.100.2"}], "use hosts"),
    ([{"address": "198.51.100.10", "mdns": {"hostname": "x.local."}}], "setting mdns"),
    ([{"address": "198.51.100.10", "lldp": {"management_ip": "fe80::1"}}], "setting lldp"),
])
def test_bad_board_settings_are_refused(lab, boards, error):
    with pytest.raises(labmod.LabError, match=error):
        lab.start_boards(boards)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_teardown_leaves_nothing(tmp_path):
    own = labmod.Lab(tmp_path)
    problems = None
    try:
        own.start_boards([{"address": "198.51.100.10"}])
        own.desk.popen(["sleep", "300"])
        # A process that leaves the lab's process group: only its namespace still holds it.
        own.desk.run(["sh", "-c", "setsid -f sleep 301 </dev/null >/dev/null 2>&1"], check=True)
        namespaces = [ns.name for ns in own._namespaces]
        links = own._links + own._bridges
        pids = [pid for ns in own._namespaces for pid in ns.pids()]
        assert len(pids) == 3  # board_sim and the two sleeps

        problems = own.close()
    finally:
        if problems is None:
            own.close()

    assert len(problems) == 1 and "untracked processes" in problems[0]
    assert [pid for pid in pids if alive(pid)] == []
    assert not set(namespaces) & set(labmod.os.listdir(labmod.NETNS_DIR))
    assert not set(links) & set(labmod.links())
