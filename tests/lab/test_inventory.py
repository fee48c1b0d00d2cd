"""The fleet inventory: every board that has answered over HTTP, kept in inventory.json
across runs with the user's label, note and tags; boards that leave the list are
missing, and come back.

The app runs with DOVRA_TEST_FAST_CLOCKS=10: a board leaves the list after 18 s without
contact instead of 180 s, and the alerts' flapping window is 6 s instead of 60 s."""

import hashlib
import json
import re
import time

import pytest

from cli import Cli, cli_run

FAST = 10
FAST_CLOCKS = {"DOVRA_TEST_FAST_CLOCKS": str(FAST)}
REMOVAL_S = 180 / FAST
FLAPPING_S = 60 / FAST
# From a board's last contact to its board-missing: the removal period plus whatever
# the discovery loop takes to notice; other discovery periods keep their real length.
MISSING_WITHIN_S = REMOVAL_S + 60
STORE = "com.quorvane.dovra"
ENTRY_KEYS = ["id", "ip", "hostname", "board_type", "firmware_version", "first_seen_unix", "last_seen_unix",
              "label", "note", "tags", "listed"]


def mac_id(mac):
    return mac.replace(":", "").lower()


def board_at(address, mac, **settings):
    return {"address": address, "mac": mac, **settings}


def watch(lab, build_dir, data_home):
    return Cli(lab, build_dir, data_home, env=FAST_CLOCKS)


def wait_listed(cli, board_id, ip, since=0.0, timeout=20):
    """Waits for the board's row under its stable id at `ip`, answering over HTTP."""
    cli.wait_event("boards-updated", lambda rows: any(r["id"] == board_id and r["ip"] == ip and
                                                      r["enrichment_status"] == "ok" for r in rows),
                   since=since, timeout=timeout)


def inventory(cli):
    answer = cli.call("get_inventory", {})
    assert "result" in answer, answer
    for entry in answer["result"]:
        assert list(entry) == ENTRY_KEYS, entry
    return {e["id"]: e for e in answer["result"]}


def wait_entry(cli, board_id, check, timeout=10):
    """Polls get_inventory until the board's entry satisfies `check`; returns it."""
    deadline = time.monotonic() + timeout
    while True:
        entry = inventory(cli).get(board_id)
        if entry is not None and check(entry):
            return entry
        if time.monotonic() > deadline:
            raise AssertionError(f"entry of {board_id} never passed the check: {entry}")
        time.sleep(0.3)


def set_notes(cli, **args):
    return cli.call("set_board_notes", args)


# --- user fields survive a restart of the app and a move of the board -------------

def test_notes_survive_a_restart_of_the_app_and_a_move_of_the_board(lab, build_dir, data_home):
    mac = "02:00:00:aa:00:01"
    board_id = mac_id(mac)
    boards = lab.start_boards([board_at("198.51.100.20", mac, hostname="bench-1")])
    cli = watch(lab, build_dir, data_home)
    wait_listed(cli, board_id, "198.51.100.20")
    entry = wait_entry(cli, board_id, lambda e: e["listed"])
    assert (entry["ip"], entry["hostname"], entry["board_type"], entry["firmware_version"]) == (
        "198.51.100.20", "bench-1", "Quorvane One", "1.2.0")
    assert entry["first_seen_unix"] <= entry["last_seen_unix"] <= time.time() + 1

    since = time.time()
    answer = set_notes(cli, id=board_id, label="  Rack 3, left  ", note="Spare PSU\nin drawer 2 ",
                       tags=["lab", "rack-3", "lab"])
    assert "result" in answer, answer
    noted = answer["result"]
    assert (noted["label"], noted["note"], noted["tags"]) == ("Rack 3, left", "Spare PSU\nin drawer 2", ["lab", "rack-3"])
    _, changed = cli.wait_event("inventory-changed", lambda p: any(e["id"] == board_id for e in p["entries"]),
                                since=since, timeout=5)
    assert [e for e in changed["entries"] if e["id"] == board_id] == [noted]
    # A key left out keeps its value.
    assert set_notes(cli, id=board_id, note="")["result"]["label"] == "Rack 3, left"
    assert set_notes(cli, id=board_id, note="Spare PSU\nin drawer 2")["result"]["tags"] == ["lab", "rack-3"]
    assert cli.stop() == 0

    # A new session on the same data directory knows the board before it is found again.
    cli = watch(lab, build_dir, data_home)
    remembered = inventory(cli)[board_id]
    assert (remembered["label"], remembered["note"], remembered["tags"]) == (
        "Rack 3, left", "Spare PSU\nin drawer 2", ["lab", "rack-3"])
    assert remembered["first_seen_unix"] == entry["first_seen_unix"]
    wait_listed(cli, board_id, "198.51.100.20")
    wait_entry(cli, board_id, lambda e: e["listed"])

    # The same board (same MAC) turns up at another address, where it is first added by
    # hand (known by its address only) and names its MAC later: one entry, notes kept.
    boards.stop()
    moved_at = time.time()
    moved_board = lab.start_boards([board_at("198.51.100.21", mac, hostname="bench-1", announce=False)])
    added = cli.call("add_board", {"address": "198.51.100.21"}, timeout=15)
    assert added["result"]["id"] == "mdns-198.51.100.21", added
    moved_board.set("198.51.100.21", announce=True)
    moved_board.announce("198.51.100.21")
    wait_listed(cli, board_id, "198.51.100.21", since=moved_at, timeout=30)
    moved = wait_entry(cli, board_id, lambda e: e["ip"] == "198.51.100.21")
    assert (moved["label"], moved["note"], moved["tags"], moved["listed"]) == (
        "Rack 3, left", "Spare PSU\nin drawer 2", ["lab", "rack-3"], True)
    cli.wait_event("inventory-changed", lambda p: any(
        e["id"] == board_id and e["ip"] == "198.51.100.21" for e in p["entries"]), since=moved_at, timeout=5)
    time.sleep(3)  # room for a stray entry or event of the address-only id
    assert list(inventory(cli)) == [board_id]
    assert cli.events("board-missing") == []
    assert cli.stop() == 0

    # What the file holds is what the next session reads.
    cli = watch(lab, build_dir, data_home)
    first = inventory(cli)
    assert list(first) == [board_id], first
    again = first[board_id]
    assert (again["ip"], again["label"], again["tags"]) == ("198.51.100.21", "Rack 3, left", ["lab", "rack-3"])
    assert cli.stop() == 0


# --- a board that leaves the list, and comes back ----------------------------------

@pytest.mark.parametrize("case", [
    {"label": "Rack 3, left", "away_s": 8, "name": "Rack 3, left"},
    # Back within the flapping window: the desktop stays quiet, the events do not.
    {"label": "", "away_s": 0, "name": "board-22"},
], ids=["labelled, away a while", "unlabelled, flaps"])
def test_a_board_unplugged_goes_missing_once_and_comes_back(lab, build_dir, data_home, case):
    mac = "02:00:00:aa:00:02"
    board_id = mac_id(mac)
    ip = "198.51.100.22"
    boards = lab.start_boards([board_at(ip, mac, hostname="board-22")])
    started = int(time.time())
    cli = watch(lab, build_dir, data_home)
    wait_listed(cli, board_id, ip)
    wait_entry(cli, board_id, lambda e: e["listed"])
    if case["label"]:
        assert "result" in set_notes(cli, id=board_id, label=case["label"])

    boards.stop()
    unplugged = time.time()
    t_missing, missing = cli.wait_event("board-missing", lambda p: p["id"] == board_id, timeout=MISSING_WITHIN_S)
    assert missing == {"id": board_id, "ip": ip, "name": case["name"], "last_seen_unix": missing["last_seen_unix"]}
    assert started <= missing["last_seen_unix"] <= unplugged + 1
    assert t_missing - missing["last_seen_unix"] >= REMOVAL_S - 1, "missing before the removal period had passed"
    assert wait_entry(cli, board_id, lambda e: not e["listed"])["last_seen_unix"] == missing["last_seen_unix"]

    time.sleep(case["away_s"])
    boards.start_again()
    cli.call("rescan_network", {})
    t_back, back = cli.wait_event("board-back", lambda p: p["id"] == board_id, since=t_missing, timeout=30)
    away = t_back - t_missing
    assert back == {"id": board_id, "ip": ip, "name": case["name"], "missing_seconds": back["missing_seconds"]}
    # Seconds, counted from when it went missing or from its last contact before.
    assert away - 2 <= back["missing_seconds"] <= t_back - missing["last_seen_unix"] + 2, (away, missing, back)
    if case["away_s"] == 0:
        assert away < FLAPPING_S, "the board came back too late to count as flapping"
    wait_entry(cli, board_id, lambda e: e["listed"])

    time.sleep(3)  # room for a repeat, which must not come
    assert len(cli.events("board-missing")) == 1, cli.events("board-missing")
    assert len(cli.events("board-back")) == 1, cli.events("board-back")
    assert cli.stop() == 0


# --- a damaged file is kept aside ------------------------------------------------

def damaged_cases():
    big = b'{"entries":[' + b'{"id":"020000aa0003","label":"x"},' * (5 * 1024 * 1024 // 33)
    return [
        pytest.param(b'{"entries":[{"id":"020000aa0003","ip":"198.51.100.2', id="cut short"),
        pytest.param(b"\x00\xffQUORVANE\x01\x00\x00\x00\xfe", id="binary"),
        pytest.param(big[:5 * 1024 * 1024], id="5 MiB"),
    ]


@pytest.mark.parametrize("content", damaged_cases())
def test_a_damaged_inventory_is_kept_aside_and_reported(lab, build_dir, data_home, content):
    store = data_home / STORE
    store.mkdir(parents=True)
    (store / "inventory.json").write_bytes(content)
    mac = "02:00:00:aa:00:04"
    lab.start_boards([board_at("198.51.100.23", mac)])

    cli = watch(lab, build_dir, data_home)
    assert "020000aa0003" not in inventory(cli)  # the app answers, with nothing from the damaged file
    deadline = time.monotonic() + 5
    while not (aside := list(store.glob("inventory.json.damaged-*"))) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert len(aside) == 1, sorted(p.name for p in store.iterdir())
    assert hashlib.sha256(aside[0].read_bytes()).digest() == hashlib.sha256(content).digest()
    deadline = time.monotonic() + 5
    while not (told := [line for line in cli.stderr_lines if aside[0].name in line]) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert len(told) == 1, cli.stderr_lines
    status = cli.call("discovery_status", {}, timeout=30)
    assert "inventory" in json.dumps(status["result"]).lower(), status

    # The board found now makes a fresh file; the damaged one stays as it was.
    wait_listed(cli, mac_id(mac), "198.51.100.23")
    wait_entry(cli, mac_id(mac), lambda e: e["listed"])
    assert cli.stop() == 0
    assert mac_id(mac) in (store / "inventory.json").read_text()
    assert hashlib.sha256(aside[0].read_bytes()).digest() == hashlib.sha256(content).digest()
    assert list(store.glob("inventory.json.damaged-*")) == aside


# --- what set_board_notes refuses --------------------------------------------------

TOO_LONG_LABEL = "Label too long (64 characters at most)"
TOO_LONG_NOTE = "Note too long (1000 characters at most)"
BAD_TAGS = "Tags: at most 8, each up to 24 letters, digits, - or _"
LABEL_CONTROL = "Label must not hold control characters"
NOTE_CONTROL = "Note must not hold control characters"
TAGS = [f"t{n}" for n in range(8)]

# (what, arguments besides the id, the error or None when accepted)
NOTES_CASES = [
    ("64-character label", {"label": "x" * 64}, None),
    ("64 two-byte characters", {"label": "\u00e9" * 64}, None),
    ("65-character label", {"label": "x" * 65}, TOO_LONG_LABEL),
    ("65 two-byte characters", {"label": "\u00e9" * 65}, TOO_LONG_LABEL),
    ("1000-character note", {"note": "n" * 1000}, None),
    ("1001-character note", {"note": "n" * 1001}, TOO_LONG_NOTE),
    ("eight tags", {"tags": TAGS}, None),
    ("nine tags", {"tags": TAGS + ["t8"]}, BAD_TAGS),
    ("24-character tag", {"tags": ["a" * 24]}, None),
    ("25-character tag", {"tags": ["a" * 25]}, BAD_TAGS),
    ("empty tag", {"tags": [""]}, BAD_TAGS),
    ("tag with a space", {"tags": ["rack 3"]}, BAD_TAGS),
    ("tag with a dot", {"tags": ["v1.2"]}, BAD_TAGS),
    ("tag with a letter beyond ASCII", {"tags": ["b\u00e4nk"]}, BAD_TAGS),
    ("tag with a line break", {"tags": ["a\n"]}, BAD_TAGS),
    ("bell in a label", {"label": "ring\x07"}, LABEL_CONTROL),
    ("line break in a label", {"label": "two\nlines"}, LABEL_CONTROL),
    ("escape in a label", {"label": "\x1b[31mred"}, LABEL_CONTROL),
    ("DEL in a label", {"label": "del\x7f"}, LABEL_CONTROL),
    ("C1 control in a label", {"label": "next\u0085line"}, LABEL_CONTROL),
    ("line break in a note", {"note": "two\nlines"}, None),
    ("tab in a note", {"note": "a\tb"}, NOTE_CONTROL),
    ("carriage return in a note", {"note": "a\r\nb"}, NOTE_CONTROL),
    ("escape in a note", {"note": "\x1b]0;title\x07"}, NOTE_CONTROL),
    ("C1 control in a note", {"note": "csi\u009b2J"}, NOTE_CONTROL),
]


def test_set_board_notes_refuses_bad_input_in_plain_words(lab, build_dir, data_home):
    mac = "02:00:00:aa:00:05"
    board_id = mac_id(mac)
    lab.start_boards([board_at("198.51.100.24", mac)])
    cli = watch(lab, build_dir, data_home)
    wait_listed(cli, board_id, "198.51.100.24")
    wait_entry(cli, board_id, lambda e: e["listed"])
    kept = {"label": "Kept", "note": "Kept note", "tags": ["kept"]}
    assert "result" in set_notes(cli, id=board_id, **kept)

    for what, args, error in NOTES_CASES:
        # A refused value leaves every field as it was, also those sent with it.
        answer = set_notes(cli, id=board_id, **{**kept, **args})
        if error is None:
            assert "result" in answer, (what, answer)
            for key, value in args.items():
                assert answer["result"][key] == value, what
            assert "result" in set_notes(cli, id=board_id, **kept)
        else:
            assert answer.get("error") == error, (what, answer)
            entry = inventory(cli)[board_id]
            assert {k: entry[k] for k in kept} == kept, what

    for unknown in ("nosuchboard", "", "mdns-198.51.100.24"):
        answer = set_notes(cli, id=unknown, label="x")
        assert answer.get("error") == f"No board with id {unknown}", answer
    assert list(inventory(cli)) == [board_id]
    assert cli.stop() == 0


# --- a forged announce is no inventory entry ----------------------------------------

def test_a_board_that_never_answers_http_never_enters_the_inventory(lab, build_dir, data_home):
    real = board_at("198.51.100.25", "02:00:00:aa:00:06")
    forged = [
        # Announces, and holds the connection without ever answering.
        board_at("198.51.100.26", "02:00:00:aa:00:07", behavior="silent", announce_every=1.0),
        # Announces an address where nobody listens (and does not answer at its own).
        board_at("198.51.100.27", "02:00:00:aa:00:08", announce_ip="198.51.100.77", announce_every=1.0,
                 behavior="silent"),
    ]
    lab.start_boards([real, *forged])
    cli = watch(lab, build_dir, data_home)
    for board in forged:  # the announces did reach the app
        cli.wait_event("boards-updated", lambda rows: any(r["id"] == mac_id(board["mac"]) for r in rows), timeout=20)
    wait_listed(cli, mac_id(real["mac"]), real["address"])
    wait_entry(cli, mac_id(real["mac"]), lambda e: e["listed"])
    time.sleep(10)  # several rounds of announces and failed requests

    forged_ids = {mac_id(b["mac"]) for b in forged}
    forged_ips = {"198.51.100.26", "198.51.100.27", "198.51.100.77"}
    entries = inventory(cli)
    assert list(entries) == [mac_id(real["mac"])]
    changed = [e for _, line in cli.events("inventory-changed") for e in line["payload"]["entries"]]
    assert not [e for e in changed if e["id"] in forged_ids or e["ip"] in forged_ips], changed
    assert cli.stop() == 0
    stored = (data_home / STORE / "inventory.json").read_text()
    assert not [i for i in forged_ids | forged_ips if i in stored], stored


# --- dovra-cli label and list --missing ----------------------------------------------

def test_cli_label_edits_the_file_and_list_names_missing_boards(lab, build_dir, data_home):
    mac = "02:00:00:aa:00:09"
    board_id = mac_id(mac)
    ip = "198.51.100.28"
    boards = lab.start_boards([board_at(ip, mac, hostname="bench-9")])
    cli = watch(lab, build_dir, data_home)
    wait_listed(cli, board_id, ip)
    wait_entry(cli, board_id, lambda e: e["listed"])
    assert cli.stop() == 0

    def label(*args):
        return cli_run(lab, build_dir, data_home, "label", *args, timeout=20)

    def label_json(*args):
        result = label(*args, "--json")
        assert result.returncode == 0, (args, result.stderr)
        entry = json.loads(result.stdout)
        assert list(entry) == ENTRY_KEYS and entry["id"] == board_id, entry
        return entry["label"], entry["note"], entry["tags"]

    # (arguments, label, note, tags afterwards); each step starts from the one before.
    steps = [
        ((board_id, "--label", "Bench 9", "--tag", "lab", "--tag", "bench"), "Bench 9", "", ["lab", "bench"]),
        ((ip, "--note", "By the window"), "Bench 9", "By the window", ["lab", "bench"]),
        ((ip, "--tag", "moved"), "Bench 9", "By the window", ["moved"]),
        ((board_id, "--clear"), "", "", []),
        ((board_id, "--clear", "--label", "Fresh", "--tag", "a"), "Fresh", "", ["a"]),
    ]
    for args, *after in steps:
        assert label_json(*args) == tuple(after), args

    human = label(board_id, "--label", "Bench 9")
    assert human.returncode == 0, human.stderr
    assert board_id in human.stdout and "Bench 9" in human.stdout, human.stdout

    refused = [
        (("198.51.100.99", "--label", "x"), 1, "198.51.100.99"),
        (("020000aa00ff", "--label", "x"), 1, "020000aa00ff"),
        ((board_id, "--label", "x" * 65), 1, TOO_LONG_LABEL),
        ((board_id, "--tag", "no spaces"), 1, BAD_TAGS),
        ((), 2, ""),
        ((board_id, "--tag"), 2, ""),
        ((board_id, "--colour", "red"), 2, ""),
    ]
    for args, status, said in refused:
        result = label(*args)
        assert (result.returncode, result.stdout) == (status, ""), (args, result.returncode, result.stdout)
        assert said in result.stderr and result.stderr.strip(), (args, result.stderr)
    # Nothing refused was written.
    [stored] = [e for e in json.loads((data_home / STORE / "inventory.json").read_text())["boards"]
                if e["id"] == board_id]
    assert (stored["label"], stored["note"], stored["tags"]) == ("Bench 9", "", ["a"])

    def missing(*args):
        result = cli_run(lab, build_dir, data_home, "list", "--missing", "--seconds", "5", *args, timeout=40)
        assert result.returncode == 0, result.stderr
        return result.stdout

    assert json.loads(missing("--json")) == []  # the board answers during the wait
    boards.stop()
    [entry] = json.loads(missing("--json"))
    assert list(entry) == ENTRY_KEYS, entry
    assert (entry["id"], entry["ip"], entry["label"], entry["listed"]) == (board_id, ip, "Bench 9", False)
    human = missing().splitlines()
    columns = [c.lower().replace(" / ", "/") for c in re.split(r"\s{2,}", human[0].strip())]
    assert columns[:4] == ["label/name", "last ip", "firmware", "last seen"], human
    assert human[1].startswith("Bench 9") and ip in human[1] and "1.2.0" in human[1], human


def test_cli_label_by_address_takes_the_entry_seen_last(lab, build_dir, data_home):
    # Boards replaced one after the other at the same address; the newest in the middle,
    # so neither the first nor the last match is the right one by chance.
    now = int(time.time())
    ip = "198.51.100.29"
    entries = [{"id": board_id, "ip": ip, "hostname": f"board-{n}", "board_type": "Quorvane One",
                "firmware_version": "1.2.0", "first_seen_unix": seen - 50, "last_seen_unix": seen,
                "label": f"Old {n}", "note": "", "tags": []}
               for n, (board_id, seen) in enumerate([("020000cc0001", now - 600), ("020000cc0002", now - 60),
                                                     ("020000cc0003", now - 3000)])]
    store = data_home / STORE
    store.mkdir(parents=True)
    (store / "inventory.json").write_text(json.dumps({"version": 1, "boards": entries}, indent=2))

    result = cli_run(lab, build_dir, data_home, "label", ip, "--label", "Newest", "--json", timeout=20)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["id"] == "020000cc0002"
    stored = {e["id"]: e["label"] for e in json.loads((store / "inventory.json").read_text())["boards"]}
    assert stored == {"020000cc0001": "Old 0", "020000cc0002": "Newest", "020000cc0003": "Old 2"}
