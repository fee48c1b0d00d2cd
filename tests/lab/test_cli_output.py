"""What dovra-cli prints: text from the network never reaches a terminal as control
codes, and a reader that stops reading holds nothing up, not even the program's end."""

import json
import os
import signal
import subprocess
import threading
import time

from cli import Cli, has_board
from lab import _cmdline

# Short update periods (see test_update.py).
TIMING = ("ws_silence_limit_ms=1500,poll_pause_ms=200,poll_attempts=60,"
          "wait_pause_ms=250,wait_attempts=24")
# A forged name that retitles the window, a model with the one-character CSI (C1) and a
# right-to-left override, firmware that colours what follows; the announce carries the
# name, model and firmware, the document the model and firmware.
HOSTILE = {"address": "198.51.100.20", "hostname": "\x1b]0;owned\x07", "model": "Quorvane \u009b2J\u202eOne",
           "firmware": "\x1b[31m1.2.0", "offer": "\x1b]52;c;AAAA\x07" "1.3.0",
           "progress": [{"state": "updating\x1b[2J", "progress": 50, "total": 100}]}


def terminal_controls(data):
    """The characters of `data` (bytes) a terminal acts on, but for the line feed."""
    text = data.decode("utf-8", errors="replace")
    return sorted({c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) <= 0x9F
                   or 0x202A <= ord(c) <= 0x202E or 0x2066 <= ord(c) <= 0x2069})


def run_cli(lab, build_dir, data_home, *args, timeout=60):
    env = dict(os.environ, XDG_DATA_HOME=str(data_home), DOVRA_UPDATE_TIMING=TIMING)
    result = lab.desk.run([build_dir / "src/dovra-cli", *args], timeout=timeout, env=env, text=False)
    # The capture helpers end once they see the app gone; the teardown must not find them.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(_cmdline(pid).startswith("dovra-capture") for pid in lab.desk.pids()):
        time.sleep(0.1)
    return result


def test_network_text_reaches_no_terminal_as_control_codes(lab, build_dir, tmp_path):
    boards = lab.start_boards([HOSTILE])
    listed = run_cli(lab, build_dir, tmp_path / "data", "list", "--seconds", "6")
    assert listed.returncode == 0, listed.stderr
    assert terminal_controls(listed.stdout) == [] and terminal_controls(listed.stderr) == []
    row = listed.stdout.decode().splitlines()[1]
    for shown in ["\\x1b]0;owned\\x07", "Quorvane \\u009b2J\\u202eOne", "\\x1b[31m1.2.0"]:
        assert shown in row, row

    # JSON stays exact: a program reading it gets the board's own texts.
    as_json = run_cli(lab, build_dir, tmp_path / "data", "list", "--seconds", "6", "--json")
    [board] = json.loads(as_json.stdout)
    assert (board["hostname"], board["board_type"]) == (HOSTILE["hostname"], HOSTILE["model"])

    # The update's steps and outcome, for a person.
    updated = run_cli(lab, build_dir, tmp_path / "data", "update", HOSTILE["address"])
    assert updated.returncode == 0, (updated.stdout, updated.stderr)
    assert terminal_controls(updated.stdout) == [] and terminal_controls(updated.stderr) == []
    lines = updated.stdout.decode().splitlines()
    assert f"{HOSTILE['address']}: updating\\x1b[2J 50%" in lines, lines
    assert f"{HOSTILE['address']}: updated to \\x1b]52;c;AAAA\\x071.3.0" in lines, lines
    assert boards.requests(kind="http", method="POST", path="/pelrin_ota/start_update")


def test_update_takes_a_host_name_as_add_does(lab, build_dir, tmp_path):
    boards = lab.start_boards([{"address": "198.51.100.21", "offer": "1.3.0"}])
    result = run_cli(lab, build_dir, tmp_path / "data", "update", "--seconds", "4", "http://198.51.100.21/")
    assert result.returncode == 1
    said = result.stderr.decode().splitlines()
    assert "Not an IPv4 address or host name: http://198.51.100.21/" in said, said
    assert "Nothing was updated" in said, said
    assert not [line for line in said if line.startswith("No board found")], said
    assert not boards.requests(kind="http", method="POST")


def test_a_usage_error_says_what_was_wrong_before_the_usage(lab, build_dir, tmp_path):
    result = run_cli(lab, build_dir, tmp_path / "data", "list", "--csv", "--json")
    assert result.returncode == 2
    lines = result.stderr.decode().splitlines()
    assert lines[0] == "dovra-cli: --json and --csv exclude each other"
    assert lines[1].startswith("usage: dovra-cli watch")


def test_sigterm_ends_a_watch_whose_output_nobody_reads(lab, build_dir, tmp_path):
    lab.start_boards([{"address": f"198.51.100.{10 + n}", "announce_every": 1.0} for n in range(30)])
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
    proc = lab.desk.popen([build_dir / "src/dovra-cli", "watch"], env=env,
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stderr = []
    threading.Thread(target=lambda: stderr.extend(proc.stderr), daemon=True).start()
    # Nobody reads standard output: once the pipe is full, every line waits.
    requests = b"".join(b'{"id":%d,"cmd":"list_boards"}\n' % n for n in range(600))
    proc.stdin.write(requests)
    proc.stdin.flush()
    time.sleep(15)  # the boards are listed, the lists and answers pile up
    assert proc.poll() is None, b"".join(stderr)

    asked = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        status = proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        raise AssertionError("SIGTERM did not end dovra-cli within 5 s") from None
    took = time.monotonic() - asked
    print(f"dovra-cli ended {took:.2f} s after SIGTERM with its output unread")
    assert status == 0, b"".join(stderr)
    time.sleep(0.5)  # the stderr reader catches up
    said = b"".join(stderr).decode()
    assert "Standard output is not read" in said, said
