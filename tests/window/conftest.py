"""Fixtures of the window tier: the lab (tests/lab), an Xvfb display and WebKit's
WebDriver in the lab's desk namespace, and the app started through WebDriver."""

import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lab"))
import lab as labmod  # noqa: E402
from webdriver import WebDriver, wait_until  # noqa: E402

WEBDRIVER = "/usr/bin/WebKitWebDriver"
XVFB = "/usr/bin/Xvfb"
BROWSER_NAME = "Quorvane Dovra"  # what the app reports to WebDriver


@pytest.fixture(scope="session", autouse=True)
def lab_session():
    yield from labmod.tier_session("window")


@pytest.fixture
def lab(tmp_path):
    yield from labmod.lab_for_test(tmp_path / "lab")


@pytest.fixture
def app_binary():
    path = labmod.build_dir() / "src" / "quorvane-dovra"
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project first (DOVRA_BUILD_DIR)", pytrace=False)
    return path


@dataclass
class Display:
    name: str          # e.g. ":3"
    audit_log: Path    # Xvfb's stderr: with -audit 2 it records every client connection

    def clients(self):
        """Process ids of every X client that has connected so far."""
        text = self.audit_log.read_text(errors="replace")
        return [int(pid) for pid in re.findall(r"client \d+ connected from .*?pid=(\d+)", text)]


def start_display(lab, tmp_path):
    """An Xvfb server in the desk namespace, on a free display number (-displayfd)."""
    audit_log = tmp_path / "xvfb.log"
    read_end, write_end = os.pipe()
    with open(audit_log, "w") as log:
        lab.desk.popen([XVFB, "-displayfd", str(write_end), "-nolisten", "tcp", "-audit", "2",
                        "-screen", "0", "1024x700x24"],
                       pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=log)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        # Xvfb writes the number it took once it accepts clients; EOF means it died.
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip().isdigit():
        pytest.fail(f"Xvfb did not start: {audit_log.read_text().strip()}", pytrace=False)
    return Display(f":{number.strip().decode()}", audit_log)


@pytest.fixture
def display(lab, tmp_path):
    return start_display(lab, tmp_path)


def app_environment(tmp_path, display):
    """The environment the app runs with: the test's display, home and data
    directories under the test's own temporary directory, no session bus."""
    home = tmp_path / "home"
    for sub in ("data", "config", "cache", "runtime"):
        (home / sub).mkdir(parents=True, exist_ok=True)
    (home / "runtime").chmod(0o700)
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("XDG_", "DBUS_", "WAYLAND_"))}
    env.update({
        "DISPLAY": display.name,
        "HOME": str(home),
        "XDG_DATA_HOME": str(home / "data"),
        "XDG_CONFIG_HOME": str(home / "config"),
        "XDG_CACHE_HOME": str(home / "cache"),
        "XDG_RUNTIME_DIR": str(home / "runtime"),
        # No desktop session here: an address that does not answer, so nothing tries
        # to start a bus of its own.
        "DBUS_SESSION_BUS_ADDRESS": f"unix:path={home / 'runtime' / 'no-session-bus'}",
        "NO_AT_BRIDGE": "1",
        "GDK_BACKEND": "x11",
        # GTK and WebKit keep some allocations for the life of the process by design.
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1",
    })
    return env


def running_apps(lab, app_binary):
    """Process ids of quorvane-dovra processes alive in the desk namespace."""
    found = []
    for pid in lab.desk.pids():
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if exe == str(app_binary) and state != "Z":
            found.append(pid)
    return found


@dataclass
class AppWindow:
    session: object
    env: dict
    driver_log: Path


def _free_loopback_port(namespace):
    sock = namespace.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]
    finally:
        sock.close()


def start_window(lab, display, app_binary, tmp_path, automation=True, extra_env=None):
    """quorvane-dovra in the desk namespace, started by WebKitWebDriver. Only with
    DOVRA_AUTOMATION=1 in its environment does the app let WebDriver drive it.
    `extra_env`: variables to set for the app besides its usual ones."""
    env = app_environment(tmp_path, display)
    env.update(extra_env or {})
    if automation:
        env["DOVRA_AUTOMATION"] = "1"
    port = _free_loopback_port(lab.desk)
    driver_log = tmp_path / "webdriver.log"
    with open(driver_log, "w") as log:
        lab.desk.popen([WEBDRIVER, f"--port={port}", "--host=local"], env=env,
                       stdout=log, stderr=subprocess.STDOUT)

    def connect(timeout):
        sock = lab.desk.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.connect(("127.0.0.1", port))
        return sock

    driver = WebDriver(connect)
    wait_until(lambda: driver.status(), timeout=30, what="WebKitWebDriver to listen")
    try:
        session = driver.new_session({"alwaysMatch": {
            "browserName": BROWSER_NAME,
            "webkitgtk:browserOptions": {"binary": str(app_binary), "args": ["--automation"]},
        }})
    except Exception as exc:
        raise AssertionError(f"no WebDriver session: {exc}\n--- driver and app output:\n"
                             f"{driver_log.read_text(errors='replace')[-4000:]}") from None
    return AppWindow(session, env, driver_log)


@pytest.fixture
def window(lab, display, app_binary, tmp_path):
    app = start_window(lab, display, app_binary, tmp_path)
    yield app
    session = app.session
    try:
        session.delete()
    except Exception:
        pass  # lab.close() ends the driver and the app whatever happened


SESSION_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


@pytest.fixture
def session_bus(lab, tmp_path):
    """A private session bus in the desk namespace, with no services to start on
    demand (nothing of the host's desktop answers on it); its address."""
    socket_path = tmp_path / "session-bus"
    config = tmp_path / "session-bus.conf"
    config.write_text(SESSION_BUS_CONFIG.format(socket=socket_path))
    log = tmp_path / "session-bus.log"
    with open(log, "w") as out:
        lab.desk.popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile", "--nosyslog"],
                       stdout=out, stderr=out)
    wait_until(socket_path.exists, timeout=10, what=f"the session bus ({log})")
    return f"unix:path={socket_path}"


class LineProcess:
    """A helper program in the desk namespace whose output lines are collected."""

    def __init__(self, lab, cmd, env):
        self.proc = lab.desk.popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def seen(self):
        with self._lock:
            return list(self.lines)

    def wait_line(self, wanted, *, timeout=20, since=0):
        """Waits for the line `wanted` after the first `since` lines; returns the count."""
        def found():
            lines = self.seen()
            if self.proc.poll() is not None and wanted not in lines[since:]:
                raise AssertionError(f"{self.proc.args} ended: {lines}")
            return wanted in lines[since:] and len(lines)
        return wait_until(found, timeout=timeout, what=f"{wanted!r} from {self.proc.args[-1]}")

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()


def helper_environment(tmp_path, display, bus_address):
    env = app_environment(tmp_path, display)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address
    return env


@pytest.fixture
def desktop_services(lab, tmp_path, display, session_bus):
    """Starts the stand-in desktop services on the session bus (desktop_service.py),
    with the portal's color-scheme given; `.records()` gives the JSON lines so far."""
    def start(color_scheme=0):
        service = LineProcess(lab, ["/usr/bin/python3", Path(__file__).with_name("desktop_service.py"),
                                    str(color_scheme)],
                              helper_environment(tmp_path, display, session_bus))
        service.wait_line('"ready"')
        service.records = lambda: [json.loads(line) for line in service.seen() if line.startswith("{")]
        return service
    return start


@pytest.fixture
def other_window(lab, tmp_path, display):
    """Starts another application's window that takes the focus (returns it once it
    has the focus); `.send("present")` makes it take the focus again."""
    def start():
        window = LineProcess(lab, ["/usr/bin/python3", Path(__file__).with_name("other_window.py")],
                             app_environment(tmp_path, display))
        window.wait_line("active")
        return window
    return start
