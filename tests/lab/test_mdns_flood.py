"""A crowd of mDNS web servers that are not boards: python-zeroconf advertises 1,000
`_http._tcp` services on addresses nobody holds, while a real board announces every
second. The discovery loop serves nothing else while its mDNS pass runs; the pass must
stay short enough that a rescan asked for during it is served within a bounded wait."""

import ipaddress
import subprocess
import time
from pathlib import Path

from cli import Cli, has_board

MDNS_FLOOD = Path(__file__).resolve().parents[1] / "sim" / "mdns_flood.py"
REAL = {"address": "198.51.100.10", "hostname": "real-board", "announce_every": 1.0}
SERVICES = 1000
FLOOD_NETWORK = ipaddress.IPv4Network("198.18.0.0/15")  # the advertised addresses lie here
PROBES_PER_PASS = 32
# A pass: the 4 s browse window, then at most 32 candidates, each given the 750 ms HTTP
# limit: 28 s. The loop may then serve a few short sources first (the refresh of one
# board, presence probes) before it takes the rescan; the sanitizer build on a loaded
# 2-core machine runs those several times slower and starts its timers late. 12 s of
# slack covers that and is still far below a second pass (another 28 s), so a rescan
# that has to wait for two passes fails.
PASS_BOUND = 4 + PROBES_PER_PASS * 0.75
SERVED_WITHIN = 40
# With the board announcing every second, the loop lists it at least every second
# unless it is busy; this long without a list means a pass is running.
BUSY_AFTER = 3.0


def start_mdns_flood(namespace, interface, count):
    """Runs tests/sim/mdns_flood.py in `namespace`; returns once every service is registered."""
    proc = namespace.popen(["/usr/bin/python3", MDNS_FLOOD, "--interface", interface, "--count", str(count)],
                           stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    assert line == f"ready {count}", f"the mDNS flood did not start: {line!r}"
    return proc


def wait_until_loop_busy(cli, timeout):
    """Waits until no list has come for BUSY_AFTER seconds; returns the time of the last list."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        last = cli.events("boards-updated")[-1][0]
        if time.time() - last >= BUSY_AFTER:
            return last
        time.sleep(0.1)
    raise AssertionError(f"the loop never went {BUSY_AFTER} s without listing the announcing board")


def flood_addresses_asked(lab):
    """Addresses of the flood the desk has looked up on its link (each HTTP check does)."""
    out = lab.desk.run(["ip", "-4", "neigh", "show"], check=True).stdout
    return {line.split()[0] for line in out.splitlines()
            if line and ipaddress.IPv4Address(line.split()[0]) in FLOOD_NETWORK}


def test_a_rescan_during_an_mdns_flood_waits_for_at_most_one_bounded_pass(lab, build_dir, data_home, unswept):
    unswept()  # no sweep: only presence and mDNS run
    lab.desk.start_avahi()
    boards = lab.start_boards([REAL])
    start_mdns_flood(boards.namespace, REAL["address"], SERVICES)
    cli = Cli(lab, build_dir, data_home, history=500)
    cli.wait_event("boards-updated", has_board(REAL["address"], enrichment_status="ok"), timeout=15)

    # The loop's first mDNS pass comes 20 s after start (one every 20 s while a board
    # is listed); the browse has heard the flood by then.
    last_served = wait_until_loop_busy(cli, timeout=40)
    asked = time.time()
    assert cli.call("rescan_network", {})["result"] is None
    served, _ = cli.wait_event("scan-state", lambda p: p == {"scanning": True, "message": "Refreshing boards…"},
                               since=asked, timeout=SERVED_WITHIN)
    print(f"loop busy for {served - last_served:.1f} s (bound {PASS_BOUND:.0f} s); "
          f"rescan served {served - asked:.1f} s after it was asked")
    assert served - last_served <= SERVED_WITHIN
    # The passes did probe the flood: a full pass's worth of its addresses was asked.
    assert len(flood_addresses_asked(lab)) >= PROBES_PER_PASS
