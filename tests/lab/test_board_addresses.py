"""A board's word about where it lives is data. Whatever address a board's document,
an LLDP frame or an mDNS record names, the app contacts only an address that another
host can have: never this computer (loopback, 0.0.0.0) and never a name or a port."""

import time

import pytest

from cli import Cli, has_board
from listener import Listener

# What a board's document may claim as its address, and must not be followed.
CLAIMS = ["127.0.0.1", "0.0.0.0", "localhost", "127.0.0.1:80/x?"]
FOLLOWED_FROM, FOLLOWED_TO = "198.51.100.20", "198.51.100.21"
LLDP_BOARD = "198.51.100.30"


def network_claiming(address):
    return {"ethernet": {"connected": True, "ip_address": address}, "wifi": {"connected": False, "ip_address": ""}}


@pytest.fixture
def desk_loopback(lab):
    """A recorder on this computer's own 127.0.0.1:80, where the app runs."""
    listener = Listener(lab.desk, "127.0.0.1", 80)
    yield listener
    listener.close()


def test_no_address_a_board_claims_points_the_app_at_this_computer(lab, build_dir, data_home, unswept,
                                                                    desk_loopback):
    unswept()
    claimants = {f"198.51.100.{10 + i}": claim for i, claim in enumerate(CLAIMS)}
    boards = lab.start_boards(
        [{"address": ip, "network": network_claiming(claim)} for ip, claim in claimants.items()]
        # The control case: a board whose document names another lab address is followed there.
        + [{"address": FOLLOWED_FROM, "network": network_claiming(FOLLOWED_TO)},
           {"address": FOLLOWED_TO, "announce": False}]
        # A frame may name any management address: this one names loopback.
        + [{"address": LLDP_BOARD, "announce": False, "lldp": {"every": 0.5, "management_ip": "127.0.0.1"}}])
    cli = Cli(lab, build_dir, data_home)

    # The control case: the board is followed to the address its document names.
    cli.wait_event("boards-updated", has_board(FOLLOWED_TO), timeout=20)
    boards.wait_for(kind="http", board=FOLLOWED_TO, path="/system_state", timeout=15)  # the next refresh

    # Several announces, refreshes and LLDP frames later, nothing reached this computer.
    time.sleep(12)
    assert len(boards.requests(kind="lldp", board=LLDP_BOARD)) >= 10
    assert desk_loopback.accepted == [], f"{len(desk_loopback.accepted)} connections to this computer"

    # Each claimant is listed where it announced from, its claim ignored.
    listed = {b["ip"]: b for b in cli.events("boards-updated")[-1][1]["payload"]}
    for ip in claimants:
        assert listed.get(ip, {}).get("enrichment_status") == "ok", (ip, sorted(listed))
    assert not set(listed) & set(CLAIMS), sorted(listed)
    assert cli.stop() == 0
