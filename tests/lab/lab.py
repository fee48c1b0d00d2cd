"""The network lab: hosts made of network namespaces, joined by Linux bridges.

Inside the private network and mount namespaces that scripts/test provides, a Lab
builds two bridges, one per lab subnet, and a `desk` namespace (where the app runs)
on the first one:

    net1  198.51.100.0/24   desk 198.51.100.2 (eth0, also the desk's default route)
    net2  203.0.113.0/24    the desk joins it on request: lab.desk.join(lab.net2)

Each start_boards() call adds one board namespace with one veth per subnet it
needs, every board address on it, and one board_sim.py process serving them all.
Hosts .1 to .9 of each subnet belong to the lab; boards take .10 to .254.

Names carry a random suffix per Lab, so two runs cannot collide. close() kills every
process the lab started and removes every namespace, veth and bridge; leftovers()
reports anything that survived.

A test that needs mDNS starts a D-Bus system bus and avahi-daemon for the desk
(lab.desk.start_avahi()). Every desk process is pointed at the lab's own bus, and the
session hides /run/avahi-daemon behind a private mount, so nothing in the lab ever
talks to the host's bus or daemon (which would query the real network). Note that
`ip netns exec` bind-mounts /etc/netns/<name>/* over /etc: per-namespace files there
must live on a private mount too, as /run/netns does.

The bridges forward LLDP frames (01:80:c2:00:00:0e), which a Linux bridge keeps to
itself by default: the lab's bridges play the switch that relays a board's frames.
"""

import ctypes
import http.client
import ipaddress
import json
import os
import secrets
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SIM = REPO / "tests" / "sim" / "board_sim.py"
PYTHON = "/usr/bin/python3"
NETNS_DIR = "/run/netns"
AVAHI_RUN_DIR = "/run/avahi-daemon"  # fixed in avahi-daemon and nss-mdns
LLDP_FORWARD_MASK = "0x4000"         # group_fwd_mask bit of 01:80:c2:00:00:0e
SUBNETS = ("198.51.100.0/24", "203.0.113.0/24")
FLEET_SUBNET = "198.18.0.0/15"  # for fleets larger than the two /24s hold: Lab.join_fleet()
DESK_HOST = 2
FIRST_BOARD_HOST = 10
CLONE_NEWNET = 0x40000000

sys.path.insert(0, str(REPO / "tests" / "sim"))
from simlog import read_events  # noqa: E402

_libc = ctypes.CDLL(None, use_errno=True)



class LabError(Exception):
    pass


def build_dir():
    """The C++ build directory: $DOVRA_BUILD_DIR (set by scripts/test), else build/debug."""
    path = Path(os.environ.get("DOVRA_BUILD_DIR", "build/debug"))
    return path if path.is_absolute() else REPO / path


def sandbox_problem():
    """Why the lab must not be built here, or None when it is safe to build it."""
    if not os.environ.get("DOVRA_IN_TEST_NETNS"):
        return ("DOVRA_IN_TEST_NETNS is not set: the lab only runs inside a private network "
                "namespace. Use `bash scripts/test`, or run by hand:\n"
                "  /work/shared/bin/netns-sandbox env DOVRA_IN_TEST_NETNS=1 unshare --mount "
                "--propagation private /usr/bin/python3 -m pytest tests/lab")
    others = [name for name in links() if name != "lo"]
    if others:
        return (f"DOVRA_IN_TEST_NETNS is set, but this network namespace has interfaces other "
                f"than lo ({', '.join(others)}): it is not a fresh private one")
    return None


def _run(cmd, *, check=True, timeout=30):
    result = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise LabError(f"{' '.join(map(str, cmd))}: {result.stderr.strip() or result.returncode}")
    return result


def ip(*args, check=True):
    return _run(["ip", *args], check=check).stdout


def links():
    return [line.split(":", 2)[1].strip().split("@")[0]
            for line in ip("-o", "link", "show", check=False).splitlines()]


def _descendants():
    """Living (non-zombie) processes below this one."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [os.getpid()]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def _is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return True  # gone already
    return stat[stat.rindex(")") + 2:].split()[0] == "Z"


_session = {}


def _private_mount_namespace():
    """Move this process (and its future children) into a mount namespace of its own."""
    CLONE_NEWNS, MS_REC, MS_PRIVATE = 0x00020000, 0x4000, 1 << 18
    _libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                            ctypes.c_ulong, ctypes.c_void_p]
    if _libc.unshare(CLONE_NEWNS) != 0:
        err = ctypes.get_errno()
        raise LabError(f"cannot make a private mount namespace: {os.strerror(err)}")
    if _libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        err = ctypes.get_errno()
        raise LabError(f"cannot make mounts private: {os.strerror(err)}")


def start_session():
    """Prepare the lab's private state; call once before the first Lab.

    Refuses outside a fresh private network namespace. Moves this process into a
    private mount namespace (also when the caller already did) and puts a tmpfs on
    /run/netns there, so `ip netns add` never writes to the host's. Makes this process
    the reaper of its orphaned descendants, so a daemon that leaves its parent is still
    found (and ended) at the end of the session.
    """
    problem = sandbox_problem()
    if problem:
        raise LabError(problem)
    _private_mount_namespace()
    for directory in (NETNS_DIR, AVAHI_RUN_DIR):
        os.makedirs(directory, exist_ok=True)
        _run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "dovra-lab", directory])
    PR_SET_CHILD_SUBREAPER = 36
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    _session["links"] = set(links())


def leftovers():
    """Anything any Lab left behind: namespaces, links, processes."""
    found = [f"namespace {name}" for name in sorted(os.listdir(NETNS_DIR))]
    found += [f"link {name}" for name in links() if name not in _session["links"]]
    found += [f"process {pid} ({_cmdline(pid)})" for pid in _descendants()]
    return found


def end_session():
    """Remove whatever is left (see leftovers()) and release /run/netns."""
    for pid in _descendants():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for name in os.listdir(NETNS_DIR):
        ip("netns", "del", name, check=False)
    for name in links():
        if name not in _session["links"]:
            ip("link", "del", name, check=False)
    for directory in (AVAHI_RUN_DIR, NETNS_DIR):
        if _run(["umount", directory], check=False).returncode != 0:
            _run(["umount", "-l", directory], check=False)


def tier_session(tier):
    """Body of a test tier's session fixture: start the session, and at its end fail
    loudly if any lab left something behind."""
    import pytest
    try:
        start_session()
    except LabError as exc:
        pytest.exit(f"refusing to run the {tier} tests: {exc}", returncode=3)
    yield
    left = leftovers()
    end_session()
    if left:
        pytest.fail(f"the {tier} tests left these behind (now removed):\n  " + "\n  ".join(left),
                    pytrace=False)


def lab_for_test(workdir):
    """Body of a per-test fixture: a fresh Lab, torn down after the test whatever its outcome."""
    import pytest
    the_lab = Lab(workdir)
    yield the_lab
    problems = the_lab.close()
    if problems:
        pytest.fail("lab teardown:\n" + "\n".join(problems), pytrace=False)


# The project's own programs: the lab reads their exit status when it ends them.
OWN_PROGRAMS = {"dovra-cli", "dovra-labtool", "dovra-capture", "quorvane-dovra"}
SANITIZER_OPTION_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
# Of each sanitizer report, a failure shows this many lines, each cut to a width that
# keeps a frame's function and file (template arguments make some lines very long).
REPORT_LINES = 150
REPORT_LINE_WIDTH = 300


def _is_own_program(proc):
    return any(Path(str(arg)).name in OWN_PROGRAMS for arg in proc.args)


def _kill_group(proc, grace=3.0):
    if proc.poll() is not None:
        return
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue


def _end_group_stragglers(proc):
    """Ends what is left of a finished program's process group: helpers it started,
    which may still be on their way out when the program itself has ended."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


@dataclass
class Subnet:
    index: int                       # 1 or 2
    network: ipaddress.IPv4Network
    bridge: str

    def host(self, n):
        return str(self.network.network_address + n)

    @property
    def prefix(self):
        return self.network.prefixlen


@dataclass
class HttpAnswer:
    status: int
    headers: dict
    body: bytes

    def json(self):
        return json.loads(self.body)


class Namespace:
    """One network namespace of the lab: a host with its own interfaces."""

    def __init__(self, lab, name):
        self.lab = lab
        self.name = name
        self.interfaces = []   # (name inside, Subnet, address)
        ip("netns", "add", name)
        lab._namespaces.append(self)
        ip("-n", name, "link", "set", "lo", "up")

    def join(self, subnet, addresses, host_link):
        """Connect to a subnet's bridge with one veth holding every given address."""
        inside = f"eth{len(self.interfaces)}"
        ip("link", "add", host_link, "type", "veth", "peer", "name", inside, "netns", self.name)
        self.lab._links.append(host_link)
        ip("link", "set", host_link, "master", subnet.bridge, "up")
        # One run of ip for every address: a fleet has hundreds.
        commands = "".join(f"addr add {address}/{subnet.prefix} dev {inside}\n" for address in addresses)
        batch = subprocess.run(["ip", "-n", self.name, "-batch", "-"], input=commands, capture_output=True, text=True)
        if batch.returncode != 0:
            raise LabError(f"adding addresses in {self.name}: {batch.stderr.strip()}")
        ip("-n", self.name, "link", "set", inside, "up")
        if not self.interfaces:
            # Limited broadcasts (255.255.255.255) need a route; they leave by the first link.
            ip("-n", self.name, "route", "add", "default", "dev", inside)
        self.interfaces.append((inside, subnet, list(addresses)))
        return inside

    def _command(self, cmd):
        return ["ip", "netns", "exec", self.name, *map(str, cmd)]

    def popen(self, cmd, **kwargs):
        """Start a program in this namespace; the lab kills it (and its group) at the end."""
        kwargs.setdefault("start_new_session", True)
        kwargs["env"] = self.lab.sanitizer_environment(kwargs.get("env") or os.environ)
        proc = subprocess.Popen(self._command(cmd), **kwargs)
        self.lab._processes.append(proc)
        return proc

    def run(self, cmd, *, timeout=30, check=False, input=None, env=None, text=True):
        """Run a program here to its end; its output is captured. Killed on timeout."""
        proc = self.popen(cmd, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=text)
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(proc, grace=0.5)
            out, err = proc.communicate()
            raise subprocess.TimeoutExpired(proc.args, timeout, out, err) from None
        result = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
        if check:
            result.check_returncode()
        return result

    def socket(self, family=socket.AF_INET, type=socket.SOCK_DGRAM, proto=0):
        """A socket that belongs to this namespace, usable from the test process."""
        result = {}

        def create():
            # setns() moves only this short-lived thread; the socket keeps the namespace.
            try:
                fd = os.open(f"{NETNS_DIR}/{self.name}", os.O_RDONLY)
                try:
                    if _libc.setns(fd, CLONE_NEWNET) != 0:
                        err = ctypes.get_errno()
                        raise OSError(err, f"setns {self.name}: {os.strerror(err)}")
                finally:
                    os.close(fd)
                result["socket"] = socket.socket(family, type, proto)
            except BaseException as exc:  # handed to the caller's thread
                result["error"] = exc

        worker = threading.Thread(target=create)
        worker.start()
        worker.join()
        if "error" in result:
            raise result["error"]
        return result["socket"]

    def http_request(self, address, path, *, method="GET", body=None, headers=None,
                     timeout=5.0, port=80):
        """One HTTP request from this namespace, read to the end of the body."""
        sock = self.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.settimeout(timeout)
            sock.connect((address, port))
            conn = http.client.HTTPConnection(address, port, timeout=timeout)
            conn.sock = sock
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return HttpAnswer(response.status, dict(response.getheaders()), response.read())
        finally:
            sock.close()

    def pids(self):
        return [int(p) for p in ip("netns", "pids", self.name, check=False).split()]


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
host-name=dovra-desk
use-ipv4=yes
use-ipv6=yes
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no

[reflector]
enable-reflector=no
"""


def _wait_until(check, timeout, what, log=None):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            detail = f": {Path(log).read_text().strip()}" if log and Path(log).exists() else ""
            raise LabError(f"{what} did not start within {timeout} s{detail}")
        time.sleep(0.05)


class Desk(Namespace):
    """The host where the app runs."""

    def __init__(self, lab, name):
        super().__init__(lab, name)
        self.system_bus_socket = Path(lab._sockdir) / "system_bus_socket"
        self._bus = None
        self._avahi = None

    @property
    def address(self):
        return self.interfaces[0][2][0]

    def popen(self, cmd, **kwargs):
        # Desk programs use the lab's system bus, which exists once start_system_bus()
        # ran; until then the address leads nowhere, never to the host's bus.
        env = dict(kwargs.get("env") or os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={self.system_bus_socket}"
        kwargs["env"] = env
        return super().popen(cmd, **kwargs)

    def refuse_forged_addresses(self):
        """Makes 10.0.0.0/8 unreachable from the desk: the app probes the addresses forged
        announces name (tests/sim/flood.py uses that range), and no packet may go to them."""
        self.run(["ip", "route", "add", "unreachable", "10.0.0.0/8"], check=True)

    def start_system_bus(self):
        """A D-Bus system bus for the desk, with a policy that lets root own any name."""
        if self._bus is not None:
            return
        config = Path(self.lab._sockdir) / "system-bus.conf"
        config.write_text(BUS_CONFIG.format(socket=self.system_bus_socket))
        log = self.lab.workdir / "dbus.log"
        with open(log, "w") as out:
            self._bus = self.popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile",
                                    "--nosyslog"], stdout=out, stderr=out)
        _wait_until(self.system_bus_socket.exists, 10, "dbus-daemon", log)

    def start_avahi(self):
        """The system bus and avahi-daemon for the desk; returns once the daemon runs."""
        if self._avahi is not None:
            return
        self.start_system_bus()
        for leftover in Path(AVAHI_RUN_DIR).iterdir():  # from an earlier lab's daemon
            leftover.unlink()
        config = Path(self.lab._sockdir) / "avahi-daemon.conf"
        config.write_text(AVAHI_CONFIG)
        log = self.lab.workdir / "avahi-daemon.log"
        with open(log, "w") as out:
            self._avahi = self.popen(["avahi-daemon", "-f", config, "--no-drop-root", "--no-chroot",
                                      "--no-rlimits", "--no-proc-title"], stdout=out, stderr=out)

        def running():
            if self._avahi.poll() is not None:
                raise LabError(f"avahi-daemon ended: {log.read_text().strip()}")
            return "Server startup complete" in log.read_text()
        _wait_until(running, 15, "avahi-daemon", log)

    def join(self, subnet, addresses=None, host_link=None):
        if any(s is subnet for _, s, _ in self.interfaces):
            raise LabError(f"the desk is already on {subnet.network}")
        return super().join(subnet, addresses or [subnet.host(DESK_HOST)],
                            host_link or f"dv{self.lab.id}d{subnet.index}")


class SimBoards:
    """A running board_sim.py process and its boards, in their own namespace."""

    def __init__(self, lab, namespace, boards, workdir, tag):
        self.lab = lab
        self.namespace = namespace
        self.boards = boards
        self.addresses = [b["address"] for b in boards]
        self.config_path = workdir / f"{tag}.json"
        self.log_path = workdir / f"{tag}.jsonl"
        self.stderr_path = workdir / f"{tag}.stderr"
        self.control_path = Path(lab._sockdir) / f"{tag}.sock"
        self.config_path.write_text(json.dumps({"boards": boards}, indent=2))
        self._launch()

    def _launch(self):
        with open(self.stderr_path, "a") as stderr:
            self.process = self.namespace.popen(
                [PYTHON, SIM, "--config", self.config_path, "--log", self.log_path,
                 "--control", self.control_path],
                stdout=subprocess.PIPE, stderr=stderr)

    def wait_ready(self, timeout):
        with selectors.DefaultSelector() as sel:
            sel.register(self.process.stdout, selectors.EVENT_READ)
            deadline = time.monotonic() + timeout
            while (left := deadline - time.monotonic()) > 0:
                if sel.select(left):
                    line = self.process.stdout.readline()
                    if line.strip() == b"ready":
                        return
                    if not line:
                        break
        _kill_group(self.process, grace=0.5)
        raise LabError(f"board_sim did not get ready (exit {self.process.poll()}): "
                       f"{self.stderr_path.read_text().strip()}")

    def requests(self, **match):
        """The boards' event log (see tests/sim/simlog.py), filtered by field values."""
        return read_events(self.log_path, **match)

    def wait_for(self, timeout=5.0, **match):
        """Wait until the log holds an entry matching `match`; returns all such entries."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.requests(**match)
            if found or time.monotonic() > deadline:
                if not found:
                    raise TimeoutError(f"no log entry matching {match} within {timeout} s")
                return found
            time.sleep(0.05)

    def _control(self, method, path, payload=None):
        conn = http.client.HTTPConnection("sim", timeout=5)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(5)
        sock.connect(str(self.control_path))
        conn.sock = sock
        try:
            body = None if payload is None else json.dumps(payload)
            conn.request(method, path, body=body, headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            answer = json.loads(response.read())
        finally:
            conn.close()
        if response.status != 200:
            raise LabError(f"board_sim control {method} {path}: {answer}")
        return answer

    def set(self, address, **changes):
        """Change a running board's settings; returns all its settings."""
        return self._control("PATCH", f"/boards/{address}", changes)

    def settings(self):
        return self._control("GET", "/boards")["boards"]

    def announce(self, address):
        """Make a board broadcast one unprompted announce now."""
        self._control("POST", f"/boards/{address}/announce")

    def stop(self):
        _kill_group(self.process)
        if self.process.stdout:
            self.process.stdout.close()

    def start_again(self, ready_timeout=15.0):
        """After stop(): the same boards come back at their addresses with the settings
        they started with (a board switched off and on). The log goes on in the same file."""
        if self.process.poll() is None:
            raise LabError("start_again() needs the boards stopped first")
        self._launch()
        self.wait_ready(ready_timeout)


class Lab:
    def __init__(self, workdir):
        if not _session:
            raise LabError("call lab.start_session() first (the lab tier's conftest does)")
        self.id = secrets.token_hex(3)[:5]
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self._sockdir = tempfile.mkdtemp(prefix=f"dovra-lab-{self.id}-")  # short Unix socket paths
        # Sanitizer reports of every program the lab starts, one file per process; the
        # folder is open to every user, since some tests run the app as another one.
        self.sanitizer_dir = Path(tempfile.mkdtemp(prefix=f"dovra-san-{self.id}-"))
        self.sanitizer_dir.chmod(0o1777)
        self._namespaces = []
        self._links = []
        self._bridges = []
        self._processes = []
        self._sims = []
        self._addresses = set()
        self.build_dir = build_dir()
        try:
            self.subnets = []
            for index, cidr in enumerate(SUBNETS, start=1):
                bridge = f"dv{self.id}b{index}"
                ip("link", "add", bridge, "type", "bridge", "group_fwd_mask", LLDP_FORWARD_MASK)
                self._bridges.append(bridge)
                ip("link", "set", bridge, "up")
                self.subnets.append(Subnet(index, ipaddress.IPv4Network(cidr), bridge))
            self.desk = Desk(self, f"dovra-{self.id}-desk")
            self.desk.join(self.net1)
        except BaseException:
            self.close()
            raise

    @property
    def net1(self):
        return self.subnets[0]

    @property
    def net2(self):
        return self.subnets[1]

    def join_fleet(self):
        """The fleet network (198.18.0.0/15) on a bridge of its own, for more boards than
        the two /24s hold. The desk joins it as 198.18.0.2 and sends its broadcasts there
        (limited broadcasts leave by the default route). Returns the subnet."""
        bridge = f"dv{self.id}b3"
        ip("link", "add", bridge, "type", "bridge", "group_fwd_mask", LLDP_FORWARD_MASK)
        self._bridges.append(bridge)
        ip("link", "set", bridge, "up")
        fleet = Subnet(len(self.subnets) + 1, ipaddress.IPv4Network(FLEET_SUBNET), bridge)
        self.subnets.append(fleet)
        inside = self.desk.join(fleet)
        self.desk.run(["ip", "route", "replace", "default", "dev", inside], check=True)
        return fleet

    def _subnet_of(self, address):
        try:
            addr = ipaddress.IPv4Address(address)
        except ValueError:
            raise LabError(f"board address {address!r} is not an IPv4 address") from None
        for subnet in self.subnets:
            if addr in subnet.network:
                host = int(addr) - int(subnet.network.network_address)
                last = subnet.network.num_addresses - 2
                if not FIRST_BOARD_HOST <= host <= last:
                    raise LabError(f"board address {address}: use hosts {FIRST_BOARD_HOST} to {last} of {subnet.network}")
                return subnet
        raise LabError(f"board address {address} is outside the lab subnets {', '.join(SUBNETS)} "
                       f"(and {FLEET_SUBNET} once joined)")

    def start_boards(self, boards, *, ready_timeout=15.0):
        """Start simulated boards (board_sim.py settings) in a new board namespace."""
        boards = [dict(b) for b in boards]
        if not boards:
            raise LabError("start_boards needs at least one board")
        by_subnet = {}
        for board in boards:
            address = board.get("address")
            subnet = self._subnet_of(address)
            if address in self._addresses:
                raise LabError(f"board address {address} is already in use")
            self._addresses.add(address)
            by_subnet.setdefault(subnet.index, []).append(address)
        tag = f"sim{len(self._sims) + 1}"
        namespace = Namespace(self, f"dovra-{self.id}-{tag}")
        for index in sorted(by_subnet):
            namespace.join(self.subnets[index - 1], by_subnet[index], f"dv{self.id}s{tag[3:]}n{index}")
        sim = SimBoards(self, namespace, boards, self.workdir, tag)
        self._sims.append(sim)
        sim.wait_ready(ready_timeout)
        return sim

    def pin_neighbours(self, boards):
        """Permanent neighbour entries on the desk for every address of `boards` (a
        start_boards result). The kernel keeps at most net.ipv4.neigh.default.gc_thresh3
        (1,024 by default, for all namespaces together) learned entries, so a desk that
        talks to a larger fleet loses boards to failed address resolution; pinned entries
        do not count against that bound."""
        commands = []
        for inside, subnet, addresses in boards.namespace.interfaces:
            mac = json.loads(ip("-n", boards.namespace.name, "-j", "link", "show", inside))[0]["address"]
            desk_link = next((i for i, s, _ in self.desk.interfaces if s is subnet), None)
            if desk_link is None:
                continue
            commands += [f"neigh replace {a} lladdr {mac} dev {desk_link} nud permanent\n" for a in addresses]
        batch = subprocess.run(["ip", "-n", self.desk.name, "-batch", "-"], input="".join(commands),
                               capture_output=True, text=True)
        if batch.returncode != 0:
            raise LabError(f"pinning neighbours in {self.desk.name}: {batch.stderr.strip()}")

    def route_through_router(self, boards):
        """A router namespace with host .1 on both subnets, forwarding between them; the
        desk and the namespace of `boards` (a start_boards result) reach the other subnet
        through it. Broadcasts and multicast stay on their own subnet, as behind any router."""
        router = Namespace(self, f"dovra-{self.id}-rtr")
        router.join(self.net1, [self.net1.host(1)], f"dv{self.id}r1")
        router.join(self.net2, [self.net2.host(1)], f"dv{self.id}r2")
        router.run(["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"], check=True)
        self.desk.run(["ip", "route", "add", str(self.net2.network), "via", self.net1.host(1)], check=True)
        boards.namespace.run(["ip", "route", "add", str(self.net1.network), "via", self.net2.host(1)], check=True)
        return router

    def sanitizer_environment(self, env):
        """`env` with every sanitizer writing its reports to a file per process in
        sanitizer_dir (log_path), where close() reads them."""
        env = dict(env)
        for variable in SANITIZER_OPTION_VARIABLES:
            options = env.get(variable, "")
            env[variable] = f"{options}:log_path={self.sanitizer_dir}/report" if options else \
                f"log_path={self.sanitizer_dir}/report"
        return env

    def sanitizer_reports(self):
        """Every sanitizer report written so far, as one text per file. The files are
        kept in the test's folder (the lab's own folder goes at close())."""
        reports = []
        kept = self.workdir / "sanitizer-reports"
        for found in sorted(self.sanitizer_dir.glob("report*")):
            kept.mkdir(exist_ok=True)
            path = Path(shutil.copy2(found, kept))
            lines = path.read_text(errors="replace").strip().splitlines()
            if lines:
                pid = path.suffix.lstrip(".")
                excerpt = [line if len(line) <= REPORT_LINE_WIDTH else line[:REPORT_LINE_WIDTH] + " [...]"
                           for line in lines[:REPORT_LINES]]
                if len(lines) > REPORT_LINES:
                    excerpt.append(f"[... {len(lines) - REPORT_LINES} more lines in {path}]")
                reports.append(f"sanitizer report of process {pid}:\n" + "\n".join(excerpt))
        return reports

    def close(self):
        """Tear everything down. Returns what had to be forced or could not be removed,
        every sanitizer report, and every program of the project that did not end
        cleanly when it was told to."""
        problems = []
        for proc in self._processes:
            running = proc.poll() is None
            own = _is_own_program(proc)
            # The project's programs end on SIGTERM; sanitizers may need a while at exit.
            _kill_group(proc, grace=15.0 if own else 3.0)
            _end_group_stragglers(proc)
            if running and own and proc.returncode not in (0, -signal.SIGTERM):
                how = "had to be killed" if proc.returncode == -signal.SIGKILL else f"ended with status {proc.returncode}"
                program = " ".join(map(str, proc.args[4:]))[:200]  # past "ip netns exec NAME"
                problems.append(f"{program} {how} when told to end (SIGTERM)")
        for sim in self._sims:
            if sim.process.stdout:
                sim.process.stdout.close()
        for ns in self._namespaces:
            # A zombie has ended already: a process its killed parent left to this
            # session's reaper, which has not yet collected it. A process just killed
            # takes a moment to become one.
            deadline = time.monotonic() + 2
            while (stray := [pid for pid in ns.pids() if not _is_zombie(pid)]) and time.monotonic() < deadline:
                time.sleep(0.05)
            if stray:
                problems.append(f"untracked processes {[f'{pid} ({_cmdline(pid)})' for pid in stray]} in {ns.name} (killed)")
                for pid in stray:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        for link in self._links:
            ip("link", "del", link, check=False)
        for ns in self._namespaces:
            ip("netns", "del", ns.name, check=False)
        for bridge in self._bridges:
            ip("link", "del", bridge, check=False)
        shutil.rmtree(self._sockdir, ignore_errors=True)
        problems += self.sanitizer_reports()
        shutil.rmtree(self.sanitizer_dir, ignore_errors=True)
        names = [ns.name for ns in self._namespaces] + self._links + self._bridges
        present = set(os.listdir(NETNS_DIR)) | set(links())
        problems += [f"{name} still present" for name in names if name in present]
        problems += [f"process {p.pid} still running" for p in self._processes if p.poll() is None]
        self._processes.clear()
        self._namespaces.clear()
        return problems
