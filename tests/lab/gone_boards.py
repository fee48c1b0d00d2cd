"""Remembered boards that are gone (a laptop moved to another site with the same
addresses, a rack switched off) while new boards appear: the lab test and the bench
share the scene and the timing."""

import time

from cli import has_board, write_known

# 50 addresses on the desk's subnet that nobody holds. Each remembered name is its
# address, so no name is looked up.
GONE = [f"198.51.100.{n}" for n in range(100, 150)]
# New boards appear at these times after the app started: each of them falls due with
# a refresh or an HTTP pass (every 10 s and 15 s with no board listed, 60 s with one).
APPEARING = [(30, "198.51.100.20"), (45, "198.51.100.21"), (60, "198.51.100.22")]
LISTED_WITHIN_S = 5


def start_scene(lab, data_home):
    """The new boards, holding their addresses but answering nothing until they appear,
    and the gone boards remembered in the app's data directory."""
    boards = lab.start_boards([{"address": a, "announce": False, "behavior": "silent"} for _, a in APPEARING])
    write_known(data_home, [(ip, ip) for ip in GONE])
    return boards


def time_appearances(cli, boards, started, timeout):
    """Makes each new board answer and announce once at its time after `started`;
    returns {address: seconds from its announce to its row, or None when not listed
    within `timeout`}."""
    waits = {}
    for after, address in APPEARING:
        time.sleep(max(0.0, started + after - time.time()))
        boards.set(address, behavior="normal", announce=True)
        announced = time.time()
        boards.announce(address)
        try:
            listed, _ = cli.wait_event("boards-updated", has_board(address), since=announced, timeout=timeout)
            waits[address] = listed - announced
        except TimeoutError:
            waits[address] = None
    return waits
