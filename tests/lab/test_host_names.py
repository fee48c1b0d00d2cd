"""Host names from outside (the known-boards file, an LLDP System Name) never steer a
request: a name that is no host name is shown but never contacted, while a real host
name is still looked up and asked."""

import json
import time

import pytest

from cli import Cli, has_board, write_known
from listener import Listener

STEERING_ADDRESS, STEERING_PORT = "198.51.100.30", 8080
STEERING_NAME = f"x@{STEERING_ADDRESS}:{STEERING_PORT}/steered?"


@pytest.fixture
def listener_in():
    made = []

    def make(boards):
        made.append(Listener(boards.namespace, STEERING_ADDRESS, STEERING_PORT))
        return made[-1]
    yield make
    for listener in made:
        listener.close()


def read_known(data_home):
    text = (data_home / "com.quorvane.dovra/known_boards.json").read_text()
    return {b["ip"]: b["hostname"] for b in json.loads(text)["boards"]}


def asked_by_name(boards, address, name, since):
    return [e for e in boards.requests(kind="http", board=address, path="/system_state")
            if e["t"] >= since and e["headers"].get("Host") == name]


def test_a_remembered_name_that_is_no_host_name_is_never_contacted(lab, build_dir, data_home, unswept,
                                                                   listener_in):
    unswept()
    silent, silent_named, named = "198.51.100.20", "198.51.100.21", "198.51.100.31"
    boards = lab.start_boards([
        {"address": silent, "announce": False, "behavior": "silent"},
        {"address": silent_named, "announce": False, "behavior": "silent"},
        {"address": STEERING_ADDRESS, "announce": False, "behavior": "silent"},
        {"address": named, "announce": False},
    ])
    listener = listener_in(boards)

    # From the file: the remembered address is asked, its name is not.
    write_known(data_home, [(silent, STEERING_NAME)])
    cli = Cli(lab, build_dir, data_home)
    boards.wait_for(kind="http", board=silent, path="/system_state", timeout=10)
    time.sleep(3)  # the name would be tried right after the address's time limit
    assert cli.stop() == 0
    assert read_known(data_home)[silent] == STEERING_NAME  # the file keeps what it holds

    # A real host name is still looked up and asked once its address is silent (the lab
    # has no resolver for it, so the pass gets the name's address from the command line).
    started = time.time()
    result = lab.desk.run([build_dir / "tests/lab/tools/dovra-labtool", "http-pass", "--no-sweep",
                           "--known", f"{silent}={STEERING_NAME}", "--known", f"{silent_named}=bench-9.lab",
                           "--resolve", f"bench-9.lab={named}"], timeout=60)
    assert result.returncode == 0, result.stderr
    assert asked_by_name(boards, named, "bench-9.lab", started)
    assert listener.accepted == []


def test_an_lldp_system_name_that_is_no_host_name_is_shown_but_never_contacted(lab, build_dir, data_home, unswept,
                                                                               listener_in):
    unswept()
    board = "198.51.100.22"
    boards = lab.start_boards([
        {"address": board, "announce": False, "lldp": {"every": 1.0, "system_name": STEERING_NAME}},
        {"address": STEERING_ADDRESS, "announce": False, "behavior": "silent"},
    ])
    listener = listener_in(boards)

    # While the board answers, its LLDP name is its display name, and it is remembered.
    cli = Cli(lab, build_dir, data_home)
    cli.wait_event("boards-updated", has_board(board, hostname=STEERING_NAME, enrichment_status="ok"), timeout=20)
    assert cli.stop() == 0
    assert read_known(data_home)[board] == STEERING_NAME

    # Once its address is silent, the remembered name is not tried in its place.
    boards.set(board, behavior="silent")
    started = time.time()
    cli = Cli(lab, build_dir, data_home)
    deadline = time.monotonic() + 15
    while len([e for e in boards.requests(kind="http", board=board, path="/system_state") if e["t"] >= started]) < 2:
        assert time.monotonic() < deadline, "the remembered board was not asked again"
        time.sleep(0.1)
    time.sleep(2)
    assert listener.accepted == []
    assert cli.stop() == 0
