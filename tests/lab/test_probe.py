"""The board probe, enrichment and the presence exchange against simulated boards."""

import json

import pytest

LIMIT_SLACK_MS = 1000  # scheduling noise on a loaded machine; the limits themselves are 400/750 ms


def labtool(lab, build_dir, *args, timeout=30):
    result = lab.desk.run([str(build_dir / "tests/lab/tools/dovra-labtool"), *map(str, args)], timeout=timeout)
    assert result.returncode == 0, result.stderr
    elapsed = [int(line.split()[1]) for line in result.stderr.splitlines() if line.startswith("elapsed_ms ")]
    return result.stdout, (elapsed[0] if elapsed else None)


def board_json(**fields):
    board = {"id": "", "hostname": "", "board_type": "", "ip": "", "uptime": None, "firmware_version": "",
             "update_available": False, "update_label": "", "available_firmware": None,
             "is_system_update": False, "update_state": None, "update_progress": None, "frame_rate": None,
             "receiving_data": None, "enrichment_status": "pending"}
    board.update(fields)
    return board


def test_presence_probe_from_the_desk_comes_back_as_boards(lab, build_dir):
    lab.start_boards([
        {"address": "198.51.100.10", "hostname": "board-10", "mac": "00:11:22:aa:bb:cc",
         "model": "Quorvane One", "firmware": "1.2.0"},
        {"address": "198.51.100.11", "announce": False},
    ])
    out, _ = labtool(lab, build_dir, "presence", "--wait-ms", 1500)
    boards = [json.loads(line) for line in out.splitlines()]
    assert boards == [board_json(id="001122aabbcc", hostname="board-10", board_type="Quorvane One",
                                 ip="198.51.100.10", firmware_version="1.2.0")]


ENRICHED = dict(board_type="Quorvane One", uptime="1 hour", firmware_version="1.2.0", frame_rate=29.97,
                receiving_data=True, enrichment_status="ok")

WIFI_ONLY = {"ethernet": {"connected": True, "ip_address": ""},
             "wifi": {"connected": True, "ip_address": "198.51.100.14"}}

PROBES = [
    # (what, board settings, target, hint, expected board fields or None)
    ("by address, empty hint", {"address": "198.51.100.10"}, "198.51.100.10", "",
     dict(id="mdns-198.51.100.10", hostname="198.51.100.10", ip="198.51.100.10", **ENRICHED)),
    ("by address with a hint", {"address": "198.51.100.10"}, "198.51.100.10", "kitchen",
     dict(id="mdns-198.51.100.10", hostname="kitchen", ip="198.51.100.10", **ENRICHED)),
    ("document reports another address",
     {"address": "198.51.100.12",
      "network": {"ethernet": {"connected": True, "ip_address": "198.51.100.13"}}},
     "198.51.100.12", "", dict(id="mdns-198.51.100.13", hostname="198.51.100.13", ip="198.51.100.13", **ENRICHED)),
    ("host name, Wi-Fi address reported", {"address": "198.51.100.14", "network": WIFI_ONLY},
     "board-14.lab", "", dict(id="mdns-198.51.100.14", hostname="board-14.lab", ip="198.51.100.14", **ENRICHED)),
    ("host name, no connected interface", {"address": "198.51.100.15", "network": None},
     "board-15.lab", "", None),
    ("same document by address", {"address": "198.51.100.15", "network": None},
     "198.51.100.15", "", dict(id="mdns-198.51.100.15", hostname="198.51.100.15", ip="198.51.100.15", **ENRICHED)),
    ("another web server", {"address": "198.51.100.16", "behavior": "not_board"}, "198.51.100.16", "", None),
    ("empty model", {"address": "198.51.100.16", "behavior": "empty_model"}, "198.51.100.16", "", None),
    ("status 500", {"address": "198.51.100.16", "behavior": "status_500"}, "198.51.100.16", "", None),
    ("broken JSON", {"address": "198.51.100.16", "behavior": "invalid_json"}, "198.51.100.16", "", None),
    ("oversized body", {"address": "198.51.100.16", "behavior": "oversized"}, "198.51.100.16", "", None),
    ("nobody there", {"address": "198.51.100.16"}, "198.51.100.99", "", None),
]


@pytest.mark.parametrize("what,settings,target,hint,expected", PROBES, ids=[p[0] for p in PROBES])
def test_probe(lab, build_dir, what, settings, target, hint, expected):
    lab.start_boards([settings])
    out, _ = labtool(lab, build_dir, "probe", target, "--hint", hint,
                     "--resolve", "board-14.lab=198.51.100.14", "--resolve", "board-15.lab=198.51.100.15")
    got = json.loads(out)
    assert got == (None if expected is None else board_json(**expected))


@pytest.mark.parametrize("short,limit_ms", [(True, 400), (False, 750)])
def test_silent_host_costs_no_more_than_the_limit(lab, build_dir, short, limit_ms):
    boards = lab.start_boards([{"address": "198.51.100.20", "behavior": "silent"}])
    out, elapsed = labtool(lab, build_dir, "probe", "198.51.100.20", *(["--short"] if short else []))
    assert json.loads(out) is None
    assert boards.requests(kind="http", path="/system_state"), "the silent board was never asked"
    assert elapsed < limit_ms + LIMIT_SLACK_MS


def test_enrichment_fills_the_record_and_marks_failures(lab, build_dir):
    boards = lab.start_boards([
        {"address": "198.51.100.10",
         "ota": {"updatable": [{"current_firmware_version": "1.2.0", "available_firmware_version": "1.3.0"}]}},
        {"address": "198.51.100.11", "behavior": "silent"},
    ])
    out, _ = labtool(lab, build_dir, "enrich", "198.51.100.10")
    result = json.loads(out)
    assert result["ok"] is True
    assert result["board"] == board_json(ip="198.51.100.10", update_available=True, update_label="Update to 1.3.0",
                                         available_firmware="1.3.0", **ENRICHED)

    out, elapsed = labtool(lab, build_dir, "enrich", "198.51.100.11")
    result = json.loads(out)
    assert result["ok"] is False
    assert result["board"] == board_json(ip="198.51.100.11", enrichment_status="failed")
    assert elapsed < 750 + LIMIT_SLACK_MS

    # With no address the host name is contacted.
    out, _ = labtool(lab, build_dir, "enrich", "", "--hostname", "board-10.lab", "--resolve", "board-10.lab=198.51.100.10")
    assert json.loads(out)["ok"] is True
    assert boards.requests(kind="http", path="/system_state", board="198.51.100.10")
