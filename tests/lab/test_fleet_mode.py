"""How often the app reads its boards: above 512 listed boards (fleet mode) each board
about once per refresh period, whatever it announces, with its update offer kept
between reads; at a small site, once after every announce."""

import ipaddress
import time

from cli import Cli

FLEET_SIZE = 600
OFFER = "9.9.9"
ANNOUNCE_EVERY = 5  # seconds; unprompted, besides the answers to every probe
MAX_READS_PER_BOARD_PER_S = 0.12


def fleet(size):
    # Beyond the desk's own /24 of the fleet network, which its subnet sweep would reach.
    first = ipaddress.IPv4Address("198.18.1.10")
    return [{"address": str(first + n), "hostname": f"fleet-{n:03d}", "offer": OFFER,
             "announce_every": ANNOUNCE_EVERY} for n in range(size)]


def offers_shown(boards):
    return sum(1 for b in boards if b.get("update_available"))


def reads(sim, since):
    return [e for e in sim.requests(kind="http", path="/system_state") if e["t"] >= since]


def test_a_fleet_is_read_about_once_per_period_and_keeps_its_offers(lab, build_dir, data_home):
    lab.join_fleet()
    sim = lab.start_boards(fleet(FLEET_SIZE), ready_timeout=60)
    cli = Cli(lab, build_dir, data_home, history=5)

    cli.wait_event("boards-updated", lambda boards: len(boards) == FLEET_SIZE and offers_shown(boards) == FLEET_SIZE,
                   timeout=90)

    # Three rounds of announces from every board, and every list the app sends meanwhile.
    # An announce that made a board pending or cleared its offer would change the list,
    # and the app would send it; a list that does not change is not sent again.
    began = time.time()
    since = time.monotonic()
    rounds = 3
    time.sleep(rounds * ANNOUNCE_EVERY + 1)
    announces = [e for e in sim.requests(kind="announce") if e["t"] >= began]
    assert len({e["board"] for e in announces}) == FLEET_SIZE
    assert len(announces) >= rounds * FLEET_SIZE
    lists = [line["payload"] for _, line in cli.events("boards-updated", since=since)]
    for boards in lists:
        assert len(boards) == FLEET_SIZE
        assert offers_shown(boards) == FLEET_SIZE, f"{FLEET_SIZE - offers_shown(boards)} offers not shown"

    # Requests per board per second, from the boards' own logs, over the next 30 s: the
    # fleet has been above 512 for a while by now (the reads of boards that came in below
    # that, one per announce, are over).
    window = 30
    began = time.time()
    time.sleep(window + 1)
    requests = [e for e in sim.requests(kind="http") if e["t"] >= began and e["t"] < began + window]
    rate = len(requests) / FLEET_SIZE / window
    assert rate < MAX_READS_PER_BOARD_PER_S, f"{rate:.3f} requests per board per second"
    # Every board is still read (its offer stays current), none more than twice here.
    per_board = {}
    for e in requests:
        per_board[e["board"]] = per_board.get(e["board"], 0) + 1
    assert len(per_board) == FLEET_SIZE, f"{FLEET_SIZE - len(per_board)} boards not read in {window} s"
    assert max(per_board.values()) <= window // 10 + 1


def test_a_small_site_reads_a_board_after_each_announce(lab, build_dir, data_home):
    boards = [{"address": f"198.51.100.{10 + n}", "hostname": f"small-{n:02d}"} for n in range(20)]
    addresses = {b["address"] for b in boards}
    sim = lab.start_boards(boards)
    cli = Cli(lab, build_dir, data_home)
    cli.wait_event("boards-updated", lambda listed: len(listed) == len(boards)
                   and all(b["enrichment_status"] == "ok" for b in listed), timeout=30)

    # Rounds 4 s apart: the refresh pass (every 10 s) can read every board within
    # one round's 3 s, never within all three.
    for _ in range(3):
        announced = time.time()
        for address in addresses:
            sim.announce(address)
        deadline = time.monotonic() + 3
        while (unread := addresses - {e["board"] for e in reads(sim, announced)}):
            assert time.monotonic() < deadline, f"not read after their announce: {sorted(unread)}"
            time.sleep(0.05)
        time.sleep(max(0.0, announced + 4 - time.time()))
