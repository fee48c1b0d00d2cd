"""Driving `dovra-cli watch` inside the lab's desk: JSON lines in, JSON lines out."""

import json
from collections import deque
import os
import signal
import subprocess
import threading
import time

from lab import _cmdline


def cli_run(lab, build_dir, data_home, *args, wrapper=(), timeout=30, env=None):
    """Runs `dovra-cli ARGS...` in the desk to its end; returns the CompletedProcess."""
    env = dict(os.environ, XDG_DATA_HOME=str(data_home), **(env or {}))
    result = lab.desk.run([*wrapper, build_dir / "src/dovra-cli", *args], timeout=timeout, env=env)
    # The capture helpers end once they see the app gone; under the sanitizers their
    # exit takes a moment, and the lab's teardown must not find them still running.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(_cmdline(pid).startswith("dovra-capture") for pid in lab.desk.pids()):
        time.sleep(0.1)
    return result


class Cli:
    def __init__(self, lab, build_dir, data_home, args=(), wrapper=(), history=None, env=None, program=None):
        """`wrapper` runs before the program, e.g. setpriv to drop capabilities.
        `history`: keep only the latest so many output lines (for floods of lists).
        `env`: variables to set besides XDG_DATA_HOME.
        `program`: another dovra-cli than the build tree's (a copy another user can run)."""
        env = dict(os.environ, XDG_DATA_HOME=str(data_home), **(env or {}))
        program = program or build_dir / "src/dovra-cli"
        self.proc = lab.desk.popen([*wrapper, program, "watch", *args], env=env, text=True,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = deque(maxlen=history)  # (arrival time, parsed JSON line)
        self.stderr_lines = []
        self._changed = threading.Condition()
        self._next_id = 0
        threading.Thread(target=self._read, args=(self.proc.stdout, False), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, True), daemon=True).start()

    def _read(self, stream, is_err):
        for line in stream:
            with self._changed:
                if is_err:
                    self.stderr_lines.append(line.rstrip("\n"))
                else:
                    self.lines.append((time.time(), json.loads(line)))
                self._changed.notify_all()

    def send(self, cmd, args=None):
        self._next_id += 1
        request = {"id": self._next_id, "cmd": cmd}
        if args is not None:
            request["args"] = args
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return self._next_id

    def call(self, cmd, args=None, timeout=10):
        request_id = self.send(cmd, args)
        _, answer = self.wait_for(lambda line: line.get("id") == request_id, timeout=timeout)
        return answer

    def events(self, name=None, since=0.0):
        with self._changed:
            return [(t, line) for t, line in self.lines
                    if "event" in line and (name is None or line["event"] == name) and t >= since]

    def wait_for(self, predicate, timeout=10.0, since=0.0):
        """The first output line at or after `since` that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for t, line in self.lines:
                    if t >= since and predicate(line):
                        return t, line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._changed.wait(0.2):
                    raise TimeoutError(f"no matching line within {timeout} s; stderr: {self.stderr_lines}")
                self._changed.wait(left)

    def wait_event(self, name, predicate=lambda payload: True, timeout=10.0, since=0.0):
        t, line = self.wait_for(lambda l: l.get("event") == name and predicate(l["payload"]), timeout, since)
        return t, line["payload"]

    def stop(self, timeout=10):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout)


def has_board(ip, **fields):
    """Predicate on a boards-updated payload: a row at `ip` with the given field values."""
    def check(boards):
        return any(b["ip"] == ip and all(b.get(k) == v for k, v in fields.items()) for b in boards)
    return check


def lldp_lines(cli):
    """The LLDP listener's lines on standard error so far."""
    return [line for line in cli.stderr_lines if line.startswith("LLDP")]


def expect_capture_refused(cli, device="eth0", timeout=10.0):
    """Asserts that the LLDP listener writes one line, and only one, with libpcap's
    reason for refusing to capture on `device`."""
    deadline = time.monotonic() + timeout
    while not lldp_lines(cli) and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(1)  # room for a second line, which must not come
    lines = lldp_lines(cli)
    assert len(lines) == 1, cli.stderr_lines
    assert lines[0].startswith(f"LLDP: capture stopped: {device}: "), cli.stderr_lines
    assert "permission" in lines[0], lines


def write_known(data_home, entries):
    """Writes the app's known_boards.json under `data_home`: (address, name) pairs, seen now."""
    store = data_home / "com.quorvane.dovra"
    store.mkdir(parents=True, exist_ok=True)
    now = int(time.time())
    (store / "known_boards.json").write_text(json.dumps(
        {"boards": [{"ip": ip, "hostname": name, "last_seen_unix": now} for ip, name in entries]}))
