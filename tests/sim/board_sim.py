#!/usr/bin/python3
"""Simulated Quorvane boards: one process plays many boards.

Each board serves its HTTP API on port 80 of its own IPv4 address; all boards of
the process share one presence socket on UDP 2405 (bound to 0.0.0.0, so it also
sees broadcasts) and answer probes from it, each announce leaving from the
board's own address. Everything a board receives is written as JSON lines to the
event log (see simlog.py for reading it back).

    /usr/bin/python3 tests/sim/board_sim.py --config boards.json [--log events.jsonl]
                                             [--control /path/to/control.sock]

Boards can also advertise their web server over mDNS (python-zeroconf, one responder
for the process) and send LLDP frames (built with scapy) from the link that holds
their address.

Prints "ready" on stdout once every listener is bound. SIGTERM or SIGINT stop it.
Run it only inside a lab network namespace: it binds lab addresses and sends
broadcasts and multicasts. See README.md for the configuration and the control endpoint.
"""

import argparse
import asyncio
import ipaddress
import json
import resource
import signal
import socket
import struct
import subprocess
import sys
import time

from aiohttp import web

PRESENCE_PORT = 2405
HTTP_PORT = 80
MAGIC = b"QUORVANE"
HEADER_WORD = 1
KIND_ANNOUNCE = 0x1005
KIND_PROBE = 0x1006
PROBE = MAGIC + struct.pack("<II", HEADER_WORD, KIND_PROBE)
BROADCAST = "255.255.255.255"
# Linux value; the socket module of Python 3.11 does not export it.
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
HTTP_SERVICE = "_http._tcp.local."
LLDP_MULTICAST = bytes.fromhex("0180c200000e")  # nearest bridge
ETH_P_LLDP = 0x88CC

BEHAVIORS = (
    "normal",        # serve the system-state document
    "silent",        # accept the connection and the request, never answer
    "slow",          # answer normally after `delay` seconds
    "status_500",    # /system_state answers 500
    "invalid_json",  # /system_state answers 200 with a truncated JSON text
    "oversized",     # /system_state streams a valid JSON document of `oversized_bytes`
    "trickle",       # /system_state sends its headers, then the document one byte a second
    "not_board",     # /system_state answers 200 with a JSON object that is not a board's
    "empty_model",   # the document with board_model ""
    "document",      # /system_state serves the `document` setting verbatim
)

START_BEHAVIORS = ("accept", "hang")
WS_MODES = (
    "quorvane",        # /ws selects the "quorvane" subprotocol when asked for it
    "no_subprotocol",  # /ws accepts the handshake without selecting any subprotocol
    "absent",          # no /ws endpoint (404)
)
COMES_BACK = ("new", "old", "never")
DEFAULT_PROGRESS = [
    {"state": "started", "progress": 0, "total": 100},
    {"state": "updating", "progress": 50, "total": 100},
    {"state": "finished", "progress": 100, "total": 100},
]
# Steps of an update script that only concern the WebSocket; any other step is an
# `ota` reading (state, progress, total), pushed and shown in /system_state.
WS_ONLY_STEPS = ("raw", "binary", "ping", "silence", "close", "drop")


def _check_step(step):
    if not isinstance(step, dict) or not step:
        return False
    special = [k for k in step if k in WS_ONLY_STEPS]
    if not special:
        return True
    if len(step) != 1:
        return False
    kind, value = next(iter(step.items()))
    if kind in ("raw", "binary", "ping"):
        return isinstance(value, str)
    if kind == "silence":
        return _NUMBER(value) and value >= 0
    return value is True


# Setting name -> check of its value. Every setting but `address` can be changed
# at run time through the control endpoint.
_NUMBER = lambda v: isinstance(v, (int, float)) and not isinstance(v, bool)
_NULLABLE_NUMBER = lambda v: v is None or _NUMBER(v)
_TEXT = lambda v: isinstance(v, str)


def _object_of(fields):
    """An object setting: null, or a JSON object whose members pass their checks."""
    def check(value):
        return value is None or (isinstance(value, dict) and set(value) <= set(fields)
                                 and all(fields[k](v) for k, v in value.items()))
    return check


def _address_text(kind):
    def check(v):
        try:
            kind(v)
            return True
        except (ValueError, TypeError):
            return False
    return check


def _mac_text(v):
    try:
        parse_mac(v)
        return True
    except (ConfigError, AttributeError):
        return False


MDNS_FIELDS = {"host": _TEXT, "instance": _TEXT, "port": lambda v: isinstance(v, int) and 0 < v < 65536}
LLDP_FIELDS = {
    "every": lambda v: _NUMBER(v) and v > 0,
    "system_name": _TEXT,
    "description": _TEXT,
    "management_ip": lambda v: v is None or _address_text(ipaddress.IPv4Address)(v),
    "management_ipv6": lambda v: v is None or _address_text(ipaddress.IPv6Address)(v),
    "chassis_mac": lambda v: v is None or _mac_text(v),
}
SETTINGS = {
    "address": _TEXT,
    "hostname": _TEXT,
    "model": _TEXT,
    "mac": _TEXT,
    "firmware": _TEXT,
    "uptime": lambda v: v is None or (isinstance(v, int) and not isinstance(v, bool)),
    "frame_rate": _NULLABLE_NUMBER,
    "network": lambda v: v is None or isinstance(v, dict),
    "ota": lambda v: v is None or isinstance(v, dict),
    "omit": lambda v: isinstance(v, list) and all(isinstance(x, str) for x in v),
    "announce": lambda v: isinstance(v, bool),
    "announce_every": lambda v: v is None or (_NUMBER(v) and v > 0),
    "announce_ip": _TEXT,
    "announce_raw_hex": lambda v: v is None or isinstance(v, str),
    "behavior": lambda v: v in BEHAVIORS,
    "delay": lambda v: _NUMBER(v) and v >= 0,
    "document": lambda v: True,
    "oversized_bytes": lambda v: isinstance(v, int) and not isinstance(v, bool) and v >= 0,
    "mdns": _object_of(MDNS_FIELDS),
    "lldp": _object_of(LLDP_FIELDS),
    # Firmware updates (see README.md).
    "offer": _TEXT,
    "start": lambda v: v in START_BEHAVIORS,
    "start_status": lambda v: isinstance(v, int) and not isinstance(v, bool) and 100 <= v <= 599,
    "ws": lambda v: v in WS_MODES,
    "progress": lambda v: isinstance(v, list) and all(_check_step(x) for x in v),
    "step_every": lambda v: _NUMBER(v) and v >= 0,
    "state_progress": lambda v: isinstance(v, bool),
    "restart_after": lambda v: _NUMBER(v) and v >= 0,
    "offline": lambda v: _NUMBER(v) and v >= 0,
    "comes_back": lambda v: v in COMES_BACK,
    "frame_rate_after": _NULLABLE_NUMBER,
}
# Settings without a default: absent means "leave things as they are".
OPTIONAL_SETTINGS = {"frame_rate_after"}


class ConfigError(Exception):
    pass


def parse_mac(text):
    parts = text.split(":")
    if len(parts) != 6:
        raise ConfigError(f"mac {text!r}: expected six colon-separated bytes")
    try:
        return bytes(int(p, 16) for p in parts)
    except ValueError:
        raise ConfigError(f"mac {text!r}: not hexadecimal") from None


def text_field(text, size):
    """UTF-8 text in a fixed-width field: zero-padded, cut (no terminator) when full."""
    raw = text.encode("utf-8")[:size]
    return raw + b"\0" * (size - len(raw))


def announce_bytes(hostname, model, firmware, address, mac):
    """A presence announce: header, four text fields, three reserved bytes, the MAC (6 bytes)."""
    return b"".join((
        MAGIC,
        struct.pack("<II", HEADER_WORD, KIND_ANNOUNCE),
        text_field(hostname, 32),
        text_field(model, 32),
        text_field(firmware, 32),
        text_field(address, 16),
        b"\0\0\0",
        mac,
    ))


def check_settings(settings, *, initial):
    unknown = sorted(set(settings) - set(SETTINGS))
    if unknown:
        raise ConfigError(f"unknown setting(s): {', '.join(unknown)}")
    if initial and "address" not in settings:
        raise ConfigError("every board needs an address")
    if not initial and "address" in settings:
        raise ConfigError("the address of a running board cannot change")
    for name, value in settings.items():
        if not SETTINGS[name](value):
            raise ConfigError(f"setting {name}: invalid value {value!r}")
    if "address" in settings:
        try:
            ipaddress.IPv4Address(settings["address"])
        except ValueError:
            raise ConfigError(f"address {settings['address']!r} is not an IPv4 address") from None
    if "mac" in settings:
        parse_mac(settings["mac"])
    if settings.get("announce_raw_hex") is not None:
        try:
            bytes.fromhex(settings["announce_raw_hex"])
        except ValueError:
            raise ConfigError("announce_raw_hex is not hexadecimal") from None


class EventLog:
    """Appends one JSON object per line; flushed at once so tests can read it live."""

    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, kind, **fields):
        if self._file is None:
            return
        entry = {"t": time.time(), "kind": kind, **fields}
        self._file.write(json.dumps(entry, ensure_ascii=False) + "\n")
        self._file.flush()

    def close(self):
        if self._file is not None:
            self._file.close()


class Board:
    """One simulated board: its settings, its documents and its HTTP listener."""

    def __init__(self, settings, sim):
        check_settings(settings, initial=True)
        self.settings = dict(settings)
        self.sim = sim
        self._runner = None
        self._changed = asyncio.Event()
        self._announcer = None
        # The running update, if any: its task, the steps pushed so far, the current
        # `ota` reading, and the queues of the connected WebSocket clients.
        self._update = None
        self._pushed = []
        self._reading = None
        self._listeners = set()

    # --- settings, with their defaults -------------------------------------
    @property
    def address(self):
        return self.settings["address"]

    def get(self, name):
        if name in self.settings:
            return self.settings[name]
        octets = [int(x) for x in self.address.split(".")]
        firmware, offer = (self.get("firmware"), self.get("offer")) if name == "ota" else (None, None)
        return {
            "hostname": f"board-{octets[3]}",
            "model": "Quorvane One",
            "mac": "02:00:00:%02x:%02x:%02x" % tuple(octets[1:]),
            "firmware": "1.2.0",
            "uptime": 3600,
            "frame_rate": 29.97,
            "network": {
                "ethernet": {"connected": True, "ip_address": self.address},
                "wifi": {"connected": False, "ip_address": ""},
            },
            "ota": {"updatable": [{"current_firmware_version": firmware,
                                   "available_firmware_version": offer}]},
            "omit": [],
            "announce": True,
            "announce_every": None,
            "announce_ip": self.address,
            "announce_raw_hex": None,
            "behavior": "normal",
            "delay": 2.0,
            "document": None,
            "oversized_bytes": 8 * 1024 * 1024,
            "mdns": None,
            "lldp": None,
            "offer": "",
            "start": "accept",
            "start_status": 200,
            "ws": "quorvane",
            "progress": DEFAULT_PROGRESS,
            "step_every": 0.3,
            "state_progress": True,
            "restart_after": 1.0,
            "offline": 2.0,
            "comes_back": "new",
        }[name]

    def mdns_advert(self):
        """What the board advertises over mDNS (defaults filled in), or None."""
        given = self.get("mdns")
        if given is None:
            return None
        hostname = self.get("hostname")
        return {"host": f"{hostname}.local.", "instance": hostname, "port": HTTP_PORT, **given}

    def lldp_frame_fields(self):
        """What the board's LLDP frames carry (defaults filled in), or None."""
        given = self.get("lldp")
        if given is None:
            return None
        return {"every": 1.0, "system_name": self.get("hostname"),
                "description": f"{self.get('model')}, {self.get('firmware')}",
                "management_ip": self.address, "management_ipv6": None,
                "chassis_mac": self.get("mac"), **given}

    def effective_settings(self):
        return {name: self.get(name) for name in SETTINGS
                if name not in OPTIONAL_SETTINGS or name in self.settings}

    def change(self, changes):
        check_settings(changes, initial=False)
        self.settings.update(changes)
        self._changed.set()

    # --- documents ----------------------------------------------------------
    def system_state(self):
        behavior = self.get("behavior")
        if behavior == "document":
            return self.get("document")
        if behavior == "not_board":
            return {"name": "printer", "status": "idle"}
        ota = self.get("ota")
        if self._reading is not None and self.get("state_progress"):
            ota = {**(ota or {}), **self._reading}
        doc = {
            "board_model": "" if behavior == "empty_model" else self.get("model"),
            "uptime": self.get("uptime"),
            "frame_rate": self.get("frame_rate"),
            "network": self.get("network"),
            "ota": ota,
        }
        for name in self.get("omit"):
            doc.pop(name, None)
        return doc

    def announce_datagram(self):
        raw = self.get("announce_raw_hex")
        if raw is not None:
            return bytes.fromhex(raw)
        return announce_bytes(self.get("hostname"), self.get("model"), self.get("firmware"),
                              self.get("announce_ip"), parse_mac(self.get("mac")))

    # --- HTTP ----------------------------------------------------------------
    def make_app(self):
        app = web.Application(middlewares=[self._record_and_behave])
        app.router.add_get("/system_state", self._system_state)
        app.router.add_post("/pelrin_ota/start_update", self._start_update)
        if self.get("ws") != "absent":
            app.router.add_get("/ws", self._websocket)
        return app

    async def start_http(self):
        self._runner = web.AppRunner(self.make_app(), access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.address, HTTP_PORT,
                           reuse_address=True, shutdown_timeout=0.2)
        await site.start()

    async def stop_http(self):
        if self._runner is not None:
            runner, self._runner = self._runner, None
            await runner.cleanup()

    @web.middleware
    async def _record_and_behave(self, request, handler):
        body = await request.read()
        self.sim.log.write(
            "http", board=self.address, method=request.method, path=request.path,
            query=request.query_string, remote=request.remote,
            headers={k: ", ".join(request.headers.getall(k)) for k in request.headers.keys()},
            body=body.decode("utf-8", "replace"))
        behavior = self.get("behavior")
        if behavior == "silent":
            await asyncio.Event().wait()  # until the client gives up or we stop
        if behavior == "slow":
            await asyncio.sleep(self.get("delay"))
        return await handler(request)

    async def _system_state(self, request):
        behavior = self.get("behavior")
        if behavior == "status_500":
            return web.json_response({"error": "internal error"}, status=500)
        if behavior == "invalid_json":
            return web.Response(text='{"board_model": "%s", "uptime": ' % self.get("model"),
                                content_type="application/json")
        if behavior == "oversized":
            return await self._oversized(request)
        if behavior == "trickle":
            return await self._trickle(request)
        return web.json_response(self.system_state())

    async def _trickle(self, request):
        body = json.dumps(self.system_state()).encode()
        response = web.StreamResponse(headers={"Content-Length": str(len(body))})
        response.content_type = "application/json"
        await response.prepare(request)
        try:
            for i in range(len(body)):
                await response.write(body[i:i + 1])
                await asyncio.sleep(1.0)
            await response.write_eof()
        except (ConnectionResetError, ConnectionError):
            pass  # the client gave up, as it should
        return response

    async def _oversized(self, request):
        # A valid document whose padding string makes it huge; streamed in chunks.
        response = web.StreamResponse()
        response.content_type = "application/json"
        await response.prepare(request)
        head = json.dumps({"board_model": self.get("model")})[:-1] + ', "padding": "'
        remaining = max(0, self.get("oversized_bytes") - len(head) - 2)
        chunk = b"x" * 65536
        try:
            await response.write(head.encode())
            while remaining > 0:
                n = min(remaining, len(chunk))
                await response.write(chunk[:n])
                remaining -= n
            await response.write(b'"}')
            await response.write_eof()
        except (ConnectionResetError, ConnectionError):
            pass  # the client stopped reading, as a careful client should
        return response

    # --- firmware update -----------------------------------------------------
    async def _start_update(self, request):
        if self.get("start") == "hang":
            await asyncio.Event().wait()  # until the client gives up or we stop
        if self._update is not None:
            self._update.cancel()
        self._pushed = []
        self._reading = None
        self._update = asyncio.create_task(self._run_update())
        return web.json_response({"status": "ok"}, status=self.get("start_status"))

    async def _run_update(self):
        """Plays the progress script, restarts, and comes back (or not)."""
        self.sim.log.write("update", board=self.address, phase="start")
        for step in self.get("progress"):
            await asyncio.sleep(self.get("step_every"))
            if "silence" in step:
                await asyncio.sleep(step["silence"])
                continue
            if not any(k in step for k in WS_ONLY_STEPS):
                self._reading = dict(step)
            self._pushed.append(step)
            for queue in list(self._listeners):
                queue.put_nowait(step)
        await asyncio.sleep(self.get("restart_after"))
        self.sim.log.write("update", board=self.address, phase="restart")
        self._reading = None
        await self.stop_http()
        if self.get("comes_back") == "never":
            self.sim.log.write("update", board=self.address, phase="gone")
            return
        await asyncio.sleep(self.get("offline"))
        if self.get("comes_back") == "new" and self.get("offer"):
            self.settings.update(firmware=self.get("offer"), offer="")
        if self.get("uptime") is not None:
            self.settings["uptime"] = 0  # it has just started
        if "frame_rate_after" in self.settings:
            # A board whose new firmware lost its video input, say: it answers, shows no data.
            self.settings["frame_rate"] = self.settings["frame_rate_after"]
        await self.start_http()
        self.sim.log.write("update", board=self.address, phase="back", firmware=self.get("firmware"))

    async def _websocket(self, request):
        protocols = ("quorvane",) if self.get("ws") == "quorvane" else ()
        ws = web.WebSocketResponse(protocols=protocols, autoping=False, heartbeat=None)
        await ws.prepare(request)
        self.sim.log.write("ws", board=self.address, event="open", protocol=ws.ws_protocol)
        queue = asyncio.Queue()
        for step in self._pushed:  # a late listener gets what it missed
            queue.put_nowait(step)
        self._listeners.add(queue)
        reader = asyncio.create_task(self._ws_read(ws, queue))
        try:
            while not ws.closed:
                step = await queue.get()
                if step is None or not await self._ws_send(ws, request, step):
                    break
        finally:
            self._listeners.discard(queue)
            reader.cancel()
        return ws

    async def _ws_send(self, ws, request, step):
        """Sends one step; False once the connection is to end."""
        log = lambda **kv: self.sim.log.write("ws", board=self.address, **kv)
        try:
            if "raw" in step:
                await ws.send_str(step["raw"])
            elif "binary" in step:
                await ws.send_bytes(step["binary"].encode())
            elif "ping" in step:
                await ws.ping(step["ping"].encode())
            elif "close" in step:
                await ws.close()
                log(event="closed")
                return False
            elif "drop" in step:
                if request.transport is not None:
                    request.transport.abort()  # no Close frame
                log(event="dropped")
                return False
            else:
                await ws.send_str(json.dumps({"ota": step}))
        except (ConnectionError, RuntimeError):
            return False
        log(event="sent", step=step)
        return True

    async def _ws_read(self, ws, queue):
        try:
            async for msg in ws:
                if msg.type == web.WSMsgType.PONG:
                    self.sim.log.write("ws", board=self.address, event="pong",
                                       data=msg.data.decode("utf-8", "replace"))
                else:
                    self.sim.log.write("ws", board=self.address, event="received", type=msg.type.name)
        finally:
            self.sim.log.write("ws", board=self.address, event="ended")
            queue.put_nowait(None)  # the sender stops too

    # --- unprompted announces -----------------------------------------------
    def start_announcer(self):
        self._announcer = asyncio.create_task(self._announce_loop())

    async def _announce_loop(self):
        while True:
            every = self.get("announce_every")
            self._changed.clear()
            if every is None:
                await self._changed.wait()
                continue
            try:
                await asyncio.wait_for(self._changed.wait(), timeout=every)
            except asyncio.TimeoutError:
                self.sim.presence.send_announce(self, (BROADCAST, PRESENCE_PORT), "periodic")

    async def stop(self):
        if self._announcer is not None:
            self._announcer.cancel()
        if self._update is not None:
            self._update.cancel()
        await self.stop_http()


def interface_indexes():
    """IPv4 address -> index of the interface holding it, in this namespace."""
    try:
        out = subprocess.run(["ip", "-j", "-4", "addr", "show"], capture_output=True,
                             text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return {}
    return {a["local"]: link["ifindex"] for link in json.loads(out)
            for a in link.get("addr_info", []) if "local" in a}


class Presence:
    """The shared presence socket: answers probes for every board of the process.

    A board hears only probes that arrive on the interface holding its address,
    and its announces leave by that interface, from that address.
    """

    def __init__(self, sim):
        self.sim = sim
        self.sock = None
        self.ifindex = {}

    def start(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)  # arrival interface and destination
        sock.bind(("0.0.0.0", PRESENCE_PORT))
        sock.setblocking(False)
        self.sock = sock
        self.ifindex = interface_indexes()
        asyncio.get_running_loop().add_reader(sock.fileno(), self._readable)

    def stop(self):
        if self.sock is not None:
            asyncio.get_running_loop().remove_reader(self.sock.fileno())
            self.sock.close()
            self.sock = None

    def _readable(self):
        while self.sock is not None:
            try:
                data, ancdata, _flags, source = self.sock.recvmsg(
                    2048, socket.CMSG_SPACE(12))
            except (BlockingIOError, InterruptedError):
                return
            arrival, destination = None, None
            for level, kind, payload in ancdata:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(payload) >= 12:
                    arrival = struct.unpack("@i", payload[:4])[0]
                    destination = socket.inet_ntoa(payload[8:12])
            is_probe = data == PROBE
            self.sim.log.write("datagram", source=list(source), destination=destination,
                               length=len(data), probe=is_probe, hex=data[:1024].hex())
            if not is_probe:
                continue
            for board in self.sim.boards.values():
                on_link = self.ifindex.get(board.address) in (None, arrival)
                if board.get("announce") and on_link:
                    self.send_announce(board, source, "probe")

    def send_announce(self, board, destination, reason):
        data = board.announce_datagram()
        # From the board's own address and link, although the socket is bound to 0.0.0.0.
        pktinfo = struct.pack("@i4s4s", self.ifindex.get(board.address, 0),
                              socket.inet_aton(board.address), b"\0" * 4)
        try:
            self.sock.sendmsg([data], [(socket.IPPROTO_IP, IP_PKTINFO, pktinfo)], 0,
                              tuple(destination))
            error = None
        except OSError as exc:
            error = str(exc)
        self.sim.log.write("announce", board=board.address, destination=list(destination),
                           reason=reason, length=len(data), error=error)


class Control:
    """Run-time control over HTTP on a Unix socket (reachable from any namespace)."""

    def __init__(self, sim, path):
        self.sim = sim
        self.path = path
        self._runner = None

    async def start(self):
        app = web.Application()
        app.router.add_get("/boards", self._list)
        app.router.add_route("PATCH", "/boards/{address}", self._change)
        app.router.add_post("/boards/{address}/announce", self._announce)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        await web.UnixSite(self._runner, self.path, shutdown_timeout=0.2).start()

    async def stop(self):
        if self._runner is not None:
            await self._runner.cleanup()

    def _board(self, request):
        board = self.sim.boards.get(request.match_info["address"])
        if board is None:
            raise web.HTTPNotFound(text="no board at that address\n")
        return board

    async def _list(self, request):
        return web.json_response({"boards": [b.effective_settings() for b in self.sim.boards.values()]})

    async def _change(self, request):
        board = self._board(request)
        try:
            changes = await request.json()
            if not isinstance(changes, dict):
                raise ConfigError("expected a JSON object of settings")
            board.change(changes)
        except (ConfigError, ValueError) as exc:
            return web.json_response({"error": str(exc)}, status=400)
        self.sim.log.write("control", board=board.address, changes=changes)
        if "mdns" in changes or "hostname" in changes:
            await self.sim.mdns.advertise(board)  # answers once the registration is done
        return web.json_response(board.effective_settings())

    async def _announce(self, request):
        board = self._board(request)
        self.sim.presence.send_announce(board, (BROADCAST, PRESENCE_PORT), "control")
        return web.json_response({"sent": True})


class Mdns:
    """One mDNS responder (python-zeroconf) for every board that advertises its web
    server as _http._tcp; created on first need, on the boards' own addresses."""

    def __init__(self, sim):
        self.sim = sim
        self.zeroconf = None
        self.services = {}  # board address -> registered service info

    async def advertise(self, board):
        """(Re-)register the board's advertisement as its settings now say."""
        from zeroconf.asyncio import AsyncServiceInfo
        old = self.services.pop(board.address, None)
        if old is not None:
            await self.zeroconf.async_unregister_service(old)
            self.sim.log.write("mdns", board=board.address, event="unregistered", host=old.server)
        advert = board.mdns_advert()
        if advert is None:
            return
        if self.zeroconf is None:
            from zeroconf import IPVersion
            from zeroconf.asyncio import AsyncZeroconf
            self.zeroconf = AsyncZeroconf(interfaces=list(self.sim.boards), ip_version=IPVersion.V4Only)
        info = AsyncServiceInfo(HTTP_SERVICE, f"{advert['instance']}.{HTTP_SERVICE}",
                                addresses=[socket.inet_aton(board.address)], port=advert["port"],
                                server=advert["host"])
        await (await self.zeroconf.async_register_service(info))
        self.services[board.address] = info
        self.sim.log.write("mdns", board=board.address, event="registered", host=advert["host"])

    async def stop(self):
        if self.zeroconf is not None:
            await self.zeroconf.async_unregister_all_services()
            await self.zeroconf.async_close()


def lldp_frame(source_mac, fields):
    """An LLDP frame (scapy's LLDP layers) with the board's chassis MAC, system name,
    description and management addresses."""
    from scapy.contrib import lldp
    from scapy.layers.l2 import Ether
    frame = Ether(dst=LLDP_MULTICAST.hex(":"), src=source_mac, type=ETH_P_LLDP)
    if fields["chassis_mac"] is not None:
        frame /= lldp.LLDPDUChassisID(subtype=4, id=parse_mac(fields["chassis_mac"]))
    else:
        frame /= lldp.LLDPDUChassisID(subtype=7, id=b"board")  # locally assigned
    frame /= lldp.LLDPDUPortID(subtype=5, id=b"eth0")
    frame /= lldp.LLDPDUTimeToLive(ttl=120)
    frame /= lldp.LLDPDUSystemName(system_name=fields["system_name"].encode())
    frame /= lldp.LLDPDUSystemDescription(description=fields["description"].encode())
    if fields["management_ip"] is not None:
        frame /= lldp.LLDPDUManagementAddress(
            management_address_subtype=1, management_address=socket.inet_aton(fields["management_ip"]),
            interface_numbering_subtype=2, interface_number=1)
    if fields["management_ipv6"] is not None:
        frame /= lldp.LLDPDUManagementAddress(
            management_address_subtype=2,
            management_address=socket.inet_pton(socket.AF_INET6, fields["management_ipv6"]),
            interface_numbering_subtype=2, interface_number=1)
    frame /= lldp.LLDPDUEndOfLLDPDU()
    return bytes(frame)


class Lldp:
    """Sends each board's LLDP frames every `every` seconds from the link holding its address."""

    def __init__(self, sim):
        self.sim = sim
        self.tasks = []
        self.sockets = {}  # interface index -> raw socket bound to it

    def start(self):
        if any(b.get("lldp") is not None for b in self.sim.boards.values()):
            import scapy.contrib.lldp  # noqa: F401  (slow: before "ready", not at the first frame)
        self.tasks = [asyncio.create_task(self._run(b)) for b in self.sim.boards.values()]

    def _socket(self, ifindex):
        if ifindex not in self.sockets:
            sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_LLDP))
            sock.bind((socket.if_indextoname(ifindex), ETH_P_LLDP))
            self.sockets[ifindex] = sock
        return self.sockets[ifindex]

    async def _run(self, board):
        while True:
            fields = board.lldp_frame_fields()
            if fields is None:
                await asyncio.sleep(0.2)
                continue
            self.send(board, fields)
            await asyncio.sleep(fields["every"])

    def send(self, board, fields):
        ifindex = self.sim.presence.ifindex.get(board.address)
        error = None
        try:
            sock = self._socket(ifindex)
            source = sock.getsockname()[4].hex(":")
            sock.send(lldp_frame(source, fields))
        except (OSError, TypeError) as exc:
            error = str(exc)
        self.sim.log.write("lldp", board=board.address, management_ip=fields["management_ip"],
                           error=error)

    def stop(self):
        for task in self.tasks:
            task.cancel()
        for sock in self.sockets.values():
            sock.close()


class Simulator:
    def __init__(self, config, log_path, control_path):
        if not isinstance(config, dict) or not isinstance(config.get("boards"), list):
            raise ConfigError('the configuration must be an object {"boards": [...]}')
        self.log = EventLog(log_path)
        self.boards = {}
        for settings in config["boards"]:
            if not isinstance(settings, dict):
                raise ConfigError("each board must be a JSON object")
            board = Board(settings, self)
            if board.address in self.boards:
                raise ConfigError(f"two boards at {board.address}")
            self.boards[board.address] = board
        self.presence = Presence(self)
        self.mdns = Mdns(self)
        self.lldp = Lldp(self)
        self.control = Control(self, control_path) if control_path else None

    async def run(self):
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        try:
            self.presence.start()
            for board in self.boards.values():
                await board.start_http()
                board.start_announcer()
            for board in self.boards.values():
                await self.mdns.advertise(board)
            self.lldp.start()
            if self.control:
                await self.control.start()
            print("ready", flush=True)
            self.log.write("ready", boards=list(self.boards))
            await stop.wait()
        finally:
            await asyncio.gather(*(board.stop() for board in self.boards.values()))
            self.lldp.stop()
            await self.mdns.stop()
            self.presence.stop()
            if self.control:
                await self.control.stop()
            self.log.close()


def main(argv=None):
    # A fleet holds a listening socket per board.
    _soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    parser = argparse.ArgumentParser(description="Simulated Quorvane boards")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--config", help="JSON file {\"boards\": [...]}")
    source.add_argument("--config-json", help="the same configuration as a JSON text")
    parser.add_argument("--log", help="append every request and datagram to this JSON-lines file")
    parser.add_argument("--control", help="serve the control endpoint on this Unix socket path")
    args = parser.parse_args(argv)
    try:
        if args.config:
            with open(args.config, encoding="utf-8") as f:
                config = json.load(f)
        else:
            config = json.loads(args.config_json)
        sim = Simulator(config, args.log, args.control)
    except (OSError, ValueError, ConfigError) as exc:
        print(f"board_sim: {exc}", file=sys.stderr)
        return 2
    try:
        asyncio.run(sim.run())
    except OSError as exc:
        print(f"board_sim: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
