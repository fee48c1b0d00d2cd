"""A crowd of mDNS web servers that are not boards: python-zeroconf advertises 1,000
`_http._tcp` services on addresses nobody holds, while a real board announces every
second. The discovery loop serves nothing else while its mDNS pass runs; the pass must
stay short enough that a rescan asked for during it is served within a bounded wait."""

import ipaddress
import selectors
import socket
import subprocess
import threading
import time
from pathlib import Path

from cli import Cli, has_board

MDNS_FLOOD = Path(__file__).resolve().parents[1] / "sim" / "mdns_flood.py"
REAL = {"address": "198.51.100.10", "hostname": "real-board", "announce_every": 1.0}
SERVICES = 1000
FLOOD_NETWORK = ipaddress.IPv4Network("198.18.0.0/15")  # the advertised addresses lie here
ETH_P_ARP = 0x0806
PROBES_PER_PASS = 32
# A pass: the 4 s browse window, then at most 32 candidates, each given the 750 ms HTTP
# limit: 28 s. The loop may then serve a few short sources first (the refresh of one
# board, presence probes) before it takes the rescan; the sanitizer build on a loaded
# 2-core machine runs those several times slower and starts its timers late. 12 s of
# slack covers that and is still far below a second pass (another 28 s), so a rescan
# that has to wait for two passes fails.
PASS_BOUND = 4 + PROBES_PER_PASS * 0.75
SERVED_WITHIN = 40
# Each announce the loop serves lists the board as pending until its enrichment
# answers: with the board announcing every second, this long without such a list means
# the loop is busy with a pass.
BUSY_AFTER = 3.0


def start_mdns_flood(namespace, interface, count, timeout=60):
    """Runs tests/sim/mdns_flood.py in `namespace`; returns once every service is registered."""
    proc = namespace.popen(["/usr/bin/python3", MDNS_FLOOD, "--interface", interface, "--count", str(count)],
                           stdout=subprocess.PIPE, text=True)
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        line = proc.stdout.readline().strip() if sel.select(timeout) else f"nothing within {timeout} s"
    assert line == f"ready {count}", f"the mDNS flood did not start: {line!r}"
    return proc


def last_announce_served(cli):
    """When the loop last served an announce of the real board (other lists come from
    helper tasks as well, but only a served announce shows it pending)."""
    return [t for t, line in cli.events("boards-updated")
            if has_board(REAL["address"], enrichment_status="pending")(line["payload"])][-1]


def wait_until_loop_busy(cli, after, timeout):
    """Waits until the loop, having served an announce at or after `after`, serves none for
    BUSY_AFTER seconds; returns when it last did."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        last = last_announce_served(cli)
        if last >= after and time.time() - last >= BUSY_AFTER:
            return last
        time.sleep(0.1)
    raise AssertionError(f"the loop never went {BUSY_AFTER} s without serving an announce")


class ArpWatch:
    """Records every ARP request heard in `namespace` (target address, time): an HTTP
    check of an address nobody holds shows up as the desk asking who holds it."""

    def __init__(self, namespace):
        self.asked = []  # (time, target address)
        self._sock = namespace.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ARP))
        self._sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop.is_set():
            try:
                frame = self._sock.recv(64)
            except socket.timeout:
                continue
            if frame[20:22] == b"\x00\x01":  # a request
                self.asked.append((time.time(), socket.inet_ntoa(frame[38:42])))

    def flood_addresses(self, since, until):
        return {a for t, a in list(self.asked) if since <= t <= until and ipaddress.IPv4Address(a) in FLOOD_NETWORK}

    def wait_for_flood(self, timeout):
        """The time the desk first looked for an address of the flood."""
        deadline = time.monotonic() + timeout
        while not (asked := [t for t, a in list(self.asked) if ipaddress.IPv4Address(a) in FLOOD_NETWORK]):
            assert time.monotonic() < deadline, f"the app checked no advertised address within {timeout} s"
            time.sleep(0.1)
        return asked[0]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._sock.close()


def test_a_rescan_during_an_mdns_flood_waits_for_at_most_one_bounded_pass(lab, build_dir, data_home, unswept):
    unswept()  # no sweep: only presence and mDNS run
    lab.desk.start_avahi()
    boards = lab.start_boards([REAL])
    start_mdns_flood(boards.namespace, REAL["address"], SERVICES)
    with ArpWatch(boards.namespace) as arp:
        cli = Cli(lab, build_dir, data_home, history=500)
        cli.wait_event("boards-updated", has_board(REAL["address"], enrichment_status="ok"), timeout=15)

        # Once the browse has heard the flood, the app checks its addresses (the opening
        # scan's own pass does); the loop's next mDNS pass (one every 20 s while a board is
        # listed) then has far more candidates than it may probe.
        heard = arp.wait_for_flood(timeout=60)
        last_served = wait_until_loop_busy(cli, after=heard, timeout=45)
        asked = time.time()
        assert cli.call("rescan_network", {})["result"] is None
        served, _ = cli.wait_event("scan-state", lambda p: p == {"scanning": True, "message": "Refreshing boards…"},
                                   since=asked, timeout=SERVED_WITHIN)
        print(f"loop busy for {served - last_served:.1f} s (bound {PASS_BOUND:.0f} s); "
              f"rescan served {served - asked:.1f} s after it was asked")
        assert served - last_served <= SERVED_WITHIN
        # The wait did come from probing the flood: the desk looked for a full pass's worth
        # of its addresses meanwhile (the opening scan's own pass may have asked some).
        asked_for = arp.flood_addresses(last_served, served)
        assert len(asked_for) >= PROBES_PER_PASS, (sorted(asked_for), cli.stderr_lines)
