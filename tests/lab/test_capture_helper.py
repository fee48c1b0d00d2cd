"""The LLDP capture helper, dovra-capture: on its own (arguments, frames on standard
output, its end when that output closes), and as the app uses it to capture for a
user without any rights of its own."""

import os
import pwd
import secrets
import select
import shutil
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from cli import Cli, expect_capture_refused, has_board, lldp_lines

USAGE = 64


def helper(build_dir):
    return build_dir / "src/dovra-capture"


@pytest.mark.parametrize("args", [
    [],
    ["eth0", "eth1"],
    [""],
    ["nosuch0"],
    ["any"],                  # a pseudo device libpcap offers, not an interface
    ["eth0/../lo"],
    ["e" * 40],
    ["eth0\n"],
    ["-i"],
], ids=["none", "two", "empty", "unknown", "pseudo device", "path", "too long", "newline", "option"])
def test_helper_refuses_what_is_not_one_network_interface(lab, build_dir, args):
    result = lab.desk.run([helper(build_dir), *args], timeout=10, text=False)
    assert result.returncode == USAGE, result
    assert result.stdout == b""
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("dovra-capture: "), lines
    assert all(0x20 <= c < 0x7F for c in lines[0].encode()), lines  # the name is never echoed raw


def read_exactly(stream, count, deadline):
    data = b""
    while len(data) < count:
        left = deadline - time.monotonic()
        assert left > 0, f"only {len(data)} of {count} bytes arrived"
        if select.select([stream], [], [], left)[0]:
            chunk = os.read(stream.fileno(), count - len(data))
            assert chunk, f"output ended after {len(data)} of {count} bytes"
            data += chunk
    return data


def test_helper_writes_each_lldp_frame_with_its_length(lab, build_dir):
    lab.start_boards([{"address": "198.51.100.10", "announce": False, "lldp": {"every": 0.3}}])
    proc = lab.desk.popen([helper(build_dir), "eth0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 15
    for _ in range(3):
        length = int.from_bytes(read_exactly(proc.stdout, 4, deadline), "big")
        assert 14 < length <= 1518
        frame = read_exactly(proc.stdout, length, deadline)
        assert frame[12:14] == b"\x88\xcc"  # nothing but LLDP passes the filter
        assert socket.inet_aton("198.51.100.10") in frame
    proc.stdout.close()
    assert proc.wait(timeout=10) == 0
    assert proc.stderr.read() == b""


@pytest.mark.parametrize("device", ["eth0", "lo"], ids=["frames arriving", "idle"])
def test_helper_ends_soon_after_its_output_closes(lab, build_dir, device):
    if device == "eth0":
        lab.start_boards([{"address": "198.51.100.10", "announce": False, "lldp": {"every": 0.2}}])
    proc = lab.desk.popen([helper(build_dir), device], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if device == "eth0":
        read_exactly(proc.stdout, 4, time.monotonic() + 15)  # it is capturing
    else:
        time.sleep(1.5)  # it is waiting for frames that never come
    assert proc.poll() is None
    proc.stdout.close()
    started = time.monotonic()
    assert proc.wait(timeout=10) == 0
    # Well within the time the app would take to notice anything; generous for a loaded machine.
    assert time.monotonic() - started < 5


# --- capture for a user without rights ------------------------------------------

@dataclass
class User:
    name: str
    uid: int
    gid: int
    home: Path

    def wrapper(self, **env):
        """Runs a program as this user, with no capabilities of its own, in `env`."""
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups", "--inh-caps=-all",
                "env", f"HOME={self.home}", *(f"{k}={v}" for k, v in env.items())]


def folder_for_everyone(prefix):
    """A new folder outside the clone, which may lie in a folder other users cannot enter."""
    directory = Path(tempfile.mkdtemp(prefix=prefix))
    directory.chmod(0o755)
    return directory


@pytest.fixture
def normal_user():
    """An unprivileged account made for the test, with a home it can reach; removed
    afterwards."""
    with open("/proc/self/uid_map") as f:
        if os.getuid() != 0 or f.read().split() != ["0", "0", "4294967295"]:
            pytest.skip("needs real root: another user must exist in this user namespace")
    name = f"dovra-{secrets.token_hex(4)}"
    subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                    "--shell", "/usr/sbin/nologin", name], check=True, capture_output=True)
    top = folder_for_everyone("dovra-lab-user-")
    home = top / "home"
    home.mkdir()
    try:
        entry = pwd.getpwnam(name)
        os.chown(home, entry.pw_uid, entry.pw_gid)
        yield User(name, entry.pw_uid, entry.pw_gid, home)
    finally:
        shutil.rmtree(top, ignore_errors=True)
        # The lab ends the user's processes only after this (it was set up first).
        removed = subprocess.run(["userdel", "--force", name], capture_output=True, text=True)
        assert removed.returncode == 0, f"could not remove the test account {name}: {removed.stderr}"


@pytest.fixture
def user_cli(build_dir):
    """A copy of dovra-cli, with the helper beside it as in the build tree, in a folder
    another user can enter."""
    directory = folder_for_everyone("dovra-lab-bin-")
    for program in ("dovra-cli", "dovra-capture"):
        shutil.copy2(build_dir / "src" / program, directory / program)
    try:
        yield directory / "dovra-cli"
    finally:
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def capable_helper(build_dir):
    """A copy of the helper with the capabilities the package gives it."""
    directory = folder_for_everyone("dovra-lab-helper-")
    copy = directory / "dovra-capture"
    shutil.copy2(helper(build_dir), copy)
    subprocess.run(["setcap", "cap_net_raw=ep", copy], check=True)
    try:
        yield copy
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def running_helpers(pid):
    children = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        children += (task / "children").read_text().split()
    return [int(c) for c in children if Path(f"/proc/{c}/comm").read_text().strip() == "dovra-capture"]


def capabilities(pid):
    fields = dict(line.split(":\t", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines()
                  if line.startswith("Cap"))
    return {k: int(v, 16) for k, v in fields.items()}


def test_a_user_without_rights_captures_through_the_capable_helper(lab, build_dir, unswept, normal_user,
                                                                    user_cli, capable_helper):
    unswept()
    # Presence is off and the subnet is not swept: only LLDP leads the app to this board.
    lab.start_boards([{"address": "198.51.100.10", "announce": False,
                       "lldp": {"system_name": "stage-left", "chassis_mac": "02:00:00:ab:cd:ef"}}])
    cli = Cli(lab, build_dir, normal_user.home / "data", program=user_cli,
              wrapper=normal_user.wrapper(DOVRA_CAPTURE_HELPER=capable_helper))

    _, found = cli.wait_event("boards-updated", has_board("198.51.100.10", id="020000abcdef"), timeout=25)
    assert next(b for b in found if b["ip"] == "198.51.100.10")["hostname"] == "stage-left"
    assert lldp_lines(cli) == []

    # The app holds no capability; its helper gave up the ones it was given.
    assert capabilities(cli.proc.pid)["CapEff"] == 0
    helpers = running_helpers(cli.proc.pid)
    assert len(helpers) == 1
    caps = capabilities(helpers[0])
    assert (caps["CapEff"], caps["CapPrm"], caps["CapInh"], caps["CapAmb"]) == (0, 0, 0, 0)
    assert Path(f"/proc/{helpers[0]}").stat().st_uid == normal_user.uid


def test_without_a_capable_helper_the_user_gets_one_lldp_line_and_the_other_methods(lab, build_dir,
                                                                                       normal_user, user_cli):
    # One board answers presence probes, one only the subnet sweep; both send LLDP too.
    lab.start_boards([{"address": "198.51.100.10", "lldp": {}},
                      {"address": "198.51.100.11", "announce": False, "lldp": {}}])
    # The helper beside the program has no capabilities.
    cli = Cli(lab, build_dir, normal_user.home / "data", program=user_cli, wrapper=normal_user.wrapper())

    for ip in ("198.51.100.10", "198.51.100.11"):
        cli.wait_event("boards-updated", has_board(ip, enrichment_status="ok"), timeout=30)
    # The helper could not capture, nor could the app itself: one line, libpcap's reason.
    expect_capture_refused(cli)
    assert running_helpers(cli.proc.pid) == []
