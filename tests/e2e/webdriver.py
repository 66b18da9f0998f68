"""A small W3C WebDriver client over plain HTTP, enough to drive kelo-desktop
through WebKitWebDriver: sessions, elements, clicks, keys, script, screenshots."""

import base64
import json
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"

# Key codes of the WebDriver key table.
KEY_CONTROL = "\ue009"
KEY_ENTER = "\ue007"
KEY_TAB = "\ue004"
KEY_ESCAPE = "\ue00c"
KEY_BACKSPACE = "\ue003"


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error


class Element:
    def __init__(self, session, element_id):
        self.session = session
        self.id = element_id

    def _path(self, tail=""):
        return f"/element/{self.id}{tail}"

    def click(self):
        self.session.call("POST", self._path("/click"), {})

    def type(self, text):
        self.session.call("POST", self._path("/value"), {"text": text})

    def clear(self):
        self.session.call("POST", self._path("/clear"), {})

    @property
    def text(self):
        return self.session.call("GET", self._path("/text"))

    def attribute(self, name):
        return self.session.call("GET", self._path(f"/attribute/{name}"))

    def dom_property(self, name):
        return self.session.call("GET", self._path(f"/property/{name}"))

    @property
    def enabled(self):
        return self.session.call("GET", self._path("/enabled"))

    def __eq__(self, other):
        return isinstance(other, Element) and other.id == self.id

    def __repr__(self):
        return f"Element({self.id})"


class Session:
    """One WebDriver session. `url` is the driver's base URL."""

    def __init__(self, url, capabilities, timeout=120):
        self.url = url.rstrip("/")
        self.http_timeout = timeout
        answer = self._request("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}})
        self.id = answer["sessionId"]
        self.capabilities = answer["capabilities"]
        self.known_windows = set(self.window_handles)

    def _request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=self.http_timeout) as r:
                payload = json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read()).get("value", {})
            except ValueError:
                value = {}
            raise WebDriverError(e.code, value.get("error", "unknown error"), value.get("message", "")) from None
        return payload.get("value")

    def call(self, method, path, body=None):
        try:
            return self._wrap(self._request(method, f"/session/{self.id}{path}", body))
        except WebDriverError as e:
            if e.error != "no such window" or not self.follow_renewed_window():
                raise
        # The command never reached a page: it goes to the window's new one.
        return self._wrap(self._request(method, f"/session/{self.id}{path}", body))

    @property
    def window_handles(self):
        return self._request("GET", f"/session/{self.id}/window/handles")

    def switch_to_window(self, handle):
        self._request("POST", f"/session/{self.id}/window", {"handle": handle})

    def follow_renewed_window(self):
        """The program puts a fresh view (its own web process) in place of a
        window's old one at a lock: the view the session drove is gone, and
        the one new view is where the window's page now is. True when the
        session switched to it."""
        handles = self.window_handles
        new = [h for h in handles if h not in self.known_windows]
        self.known_windows.update(handles)
        if len(new) != 1:
            return False
        self.switch_to_window(new[0])
        return True

    def _wrap(self, value):
        if isinstance(value, dict) and ELEMENT_KEY in value:
            return Element(self, value[ELEMENT_KEY])
        if isinstance(value, list):
            return [self._wrap(v) for v in value]
        if isinstance(value, dict):
            return {k: self._wrap(v) for k, v in value.items()}
        return value

    @staticmethod
    def _unwrap(value):
        if isinstance(value, Element):
            return {ELEMENT_KEY: value.id}
        if isinstance(value, (list, tuple)):
            return [Session._unwrap(v) for v in value]
        return value

    def set_timeouts(self, script_ms, page_load_ms, implicit_ms=0):
        self.call("POST", "/timeouts", {"script": script_ms, "pageLoad": page_load_ms, "implicit": implicit_ms})

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": self._unwrap(list(args))})

    def execute_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": self._unwrap(list(args))})

    def find_css(self, selector):
        return self.call("POST", "/elements", {"using": "css selector", "value": selector})

    def active_element(self):
        return self.call("GET", "/element/active")

    def keys(self, *keys):
        """Presses the keys in order and releases them in reverse (a chord)."""
        down = [{"type": "keyDown", "value": k} for k in keys]
        up = [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
        self.call("DELETE", "/actions")

    def screenshot_png(self):
        return base64.b64decode(self.call("GET", "/screenshot"))

    @property
    def title(self):
        return self.call("GET", "/title")

    @property
    def current_url(self):
        return self.call("GET", "/url")

    def refresh(self):
        self.call("POST", "/refresh", {})

    def quit(self):
        try:
            self._request("DELETE", f"/session/{self.id}")
        except (WebDriverError, OSError):
            pass


def wait_until(condition, timeout, interval=0.1, what="a condition"):
    """Polls `condition` until it returns something truthy; its last error or
    a timeout message when it never does."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except WebDriverError as e:
            if e.error == "invalid session id":
                raise  # the browser is gone: nothing will show any more
            last_error = e
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout} s waiting for {what}"
                               + (f" (last error: {last_error})" if last_error else ""))
        time.sleep(interval)
