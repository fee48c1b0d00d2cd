"""A small W3C WebDriver client over plain HTTP (urllib's http.client).

The driver listens on the loopback of a lab namespace, so every request goes over a
socket made in that namespace (`connect` returns one, already connected).
"""

import base64
import http.client
import json
import time


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"WebDriver {status} {error}: {message}")
        self.error = error
        self.message = message


class WebDriver:
    def __init__(self, connect):
        self._connect = connect  # callable(timeout) -> connected socket

    def request(self, method, path, payload=None, *, timeout=60.0):
        sock = self._connect(timeout)
        conn = http.client.HTTPConnection("127.0.0.1", timeout=timeout)
        conn.sock = sock
        try:
            body = None if payload is None else json.dumps(payload)
            conn.request(method, path, body=body,
                         headers={"Content-Type": "application/json; charset=utf-8"})
            response = conn.getresponse()
            raw = response.read()
        finally:
            conn.close()
        answer = json.loads(raw) if raw else {}
        value = answer.get("value") if isinstance(answer, dict) else None
        if response.status != 200:
            value = value if isinstance(value, dict) else {}
            raise WebDriverError(response.status, value.get("error", "?"), value.get("message", raw[:300]))
        return value

    def status(self):
        return self.request("GET", "/status", timeout=5.0)

    def new_session(self, capabilities, *, timeout=120.0):
        value = self.request("POST", "/session", {"capabilities": capabilities}, timeout=timeout)
        return Session(self, value["sessionId"], value.get("capabilities", {}))


class Session:
    def __init__(self, driver, session_id, capabilities):
        self.driver = driver
        self.id = session_id
        self.capabilities = capabilities

    def _call(self, method, path, payload=None, **kwargs):
        return self.driver.request(method, f"/session/{self.id}{path}", payload, **kwargs)

    def title(self):
        return self._call("GET", "/title")

    def url(self):
        return self._call("GET", "/url")

    def window_size(self):
        rect = self._call("GET", "/window/rect")
        return rect["width"], rect["height"]

    def resize_window(self, width, height):
        rect = self._call("POST", "/window/rect", {"width": width, "height": height})
        return rect["width"], rect["height"]

    def close_window(self):
        return self._call("DELETE", "/window")

    def find(self, css):
        found = self._call("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))  # {"element-6066-…": id}

    def find_all(self, css):
        found = self._call("POST", "/elements", {"using": "css selector", "value": css})
        return [next(iter(item.values())) for item in found]

    def text(self, element):
        return self._call("GET", f"/element/{element}/text")

    def click(self, element):
        self._call("POST", f"/element/{element}/click", {})

    def execute(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30.0):
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)},
                          timeout=timeout + 10)

    def set_script_timeout(self, seconds):
        self._call("POST", "/timeouts", {"script": int(seconds * 1000)})

    def screenshot_png(self, attempts=3):
        # WebKit's driver gives up on a snapshot the web process is slow to paint (an
        # "unknown error" with no message), as on a machine busy with other work: ask again.
        for attempt in range(attempts):
            try:
                return base64.b64decode(self._call("GET", "/screenshot"))
            except WebDriverError as exc:
                if exc.error != "unknown error" or attempt == attempts - 1:
                    raise
                time.sleep(1.0)

    def delete(self):
        self._call("DELETE", "", timeout=30.0)


_INVOKE = """
const done = arguments[arguments.length - 1];
const [command, args] = arguments;
window.dovraShell.invoke(command, args).then(
    (value) => done({ok: true, value}),
    (error) => done({ok: false, error}));
"""


def invoke(session, command, args):
    """Calls a command through the page's shell interface: {ok, value} or {ok, error}."""
    return session.execute_async(_INVOKE, command, args)


def wait_until(check, *, timeout, what, interval=0.2):
    """Polls `check` until it returns a true value (returned); fails with `what` and the
    last value seen (or the last error raised) when `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = check()
            if last:
                return last
        except (WebDriverError, OSError) as exc:
            last = exc
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}; last: {last!r}")
        time.sleep(interval)
