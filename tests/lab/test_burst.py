"""A fleet answering one probe at once: a burst of announces larger than a socket's
default receive queue, on the fleet network (198.18.0.0/15)."""

import ipaddress
import time
from pathlib import Path

import pytest

from cli import Cli

FLEET_SIZE = 600
MAX_UNCONFIRMED = 512  # boards heard of that have not answered yet
WANTED_QUEUE = 4096 * 1024  # what the app asks for: 4,096 announces of about 1 KiB each
NO_NET_ADMIN = ["setpriv", "--inh-caps=-all", "--bounding-set=-net_admin"]


def fleet(size):
    # Beyond the desk's own /24 (198.18.0.0/24), which its subnet sweep would reach: here
    # every board is heard of first, by its announce.
    first = ipaddress.IPv4Address("198.18.1.10")
    # Answers take half a second (within the app's limit), so that the whole burst is
    # heard before the first boards are confirmed.
    return [{"address": str(first + n), "hostname": f"fleet-{n}", "behavior": "slow", "delay": 0.5}
            for n in range(size)]


def presence_status(cli):
    answer = cli.call("discovery_status", timeout=30)
    return next(s for s in answer["result"] if s["method"] == "presence")


def test_every_answer_of_a_burst_is_heard(lab, build_dir, data_home):
    lab.join_fleet()
    lab.start_boards(fleet(FLEET_SIZE), ready_timeout=60)
    cli = Cli(lab, build_dir, data_home, history=20)

    # Each probe brings one answer from every board, all at once. Nothing lost means
    # exactly FLEET_SIZE announces per probe, once the answers to the latest are in.
    deadline = time.monotonic() + 30
    while True:
        details = presence_status(cli)["details"]
        if details["probes_sent"] >= 1 and details["announces_heard"] == FLEET_SIZE * details["probes_sent"]:
            break
        assert time.monotonic() < deadline, f"announces lost: {details}"
        time.sleep(0.5)
    assert details["receive_buffer"] >= WANTED_QUEUE

    # The burst fills the bound for boards not yet answering, and the list says so once.
    # Those boards answer their enrichment, which makes room: the rest, which waited,
    # come in then, without another probe (the next is 20 s away).
    cli.wait_event("boards-updated", lambda boards: len(boards) >= MAX_UNCONFIRMED, timeout=20)
    assert [l for l in cli.stderr_lines if l.startswith("Board list full")] == [
        f"Board list full ({MAX_UNCONFIRMED} boards not yet answering): new boards are ignored until others answer"]
    cli.wait_event("boards-updated", lambda boards: len(boards) == FLEET_SIZE, timeout=15)
    assert not [l for l in cli.stderr_lines if l.startswith("Presence:")]


def test_a_queue_the_system_keeps_small_is_reported(lab, build_dir, data_home):
    limit = int(Path("/proc/sys/net/core/rmem_max").read_text())
    if 2 * limit >= WANTED_QUEUE:
        pytest.skip(f"net.core.rmem_max is {limit}: this system grants the whole queue")
    lab.start_boards([{"address": "198.51.100.10"}])
    # Without CAP_NET_ADMIN the app may not go past net.core.rmem_max.
    cli = Cli(lab, build_dir, data_home, wrapper=NO_NET_ADMIN)
    presence = presence_status(cli)
    assert presence["works"]
    assert presence["details"]["receive_buffer"] == 2 * limit
    assert "sudo sysctl -w net.core.rmem_max=2097152" in presence["advice"], presence
    lines = [l for l in cli.stderr_lines if l.startswith("Presence:")]
    assert len(lines) == 1, cli.stderr_lines
    assert lines[0].startswith(f"Presence: The system lets the presence socket queue {2 * limit // 1024} KiB")
