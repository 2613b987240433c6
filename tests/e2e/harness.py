"""Drives the real console window over W3C WebDriver (WebKitWebDriver), for the end-to-end tests.

Each Console is one program instance with its own agent folder (working directory), its own
XDG folders (so the page's local storage is private to the test) and its own WebKitWebDriver.
Standard library only.
"""

import contextlib
import ctypes
import ctypes.util
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("ZELMOR_UI_BINARY", os.path.join(REPO, "build", "zelmor-edr-ui"))
SHOTS = os.environ.get("ZELMOR_E2E_SHOTS", os.path.join(REPO, "build", "e2e"))
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
DEFAULT_TIMEOUT = 20.0


class WebDriverError(Exception):
    """An error answer of the WebDriver server ({"value": {"error": ..., "message": ...}})."""

    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error
        self.message = message


def wait_until(condition, timeout=DEFAULT_TIMEOUT, interval=0.1, message="condition not met", ignore=()):
    """Polls condition() until it is truthy and returns its value; the exceptions in `ignore` count as not yet.
    Raises AssertionError with `message` at the deadline."""
    deadline = time.time() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except ignore as e:
            last_error = e
        if time.time() >= deadline:
            raise AssertionError(f"{message} within {timeout} s" + (f" (last error: {last_error})" if last_error else ""))
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_agent_dir(parent, config="", data_files=None):
    """An agent folder: config.toml plus data/ files ({relative name: text})."""
    agent = os.path.join(parent, "agent")
    os.makedirs(os.path.join(agent, "data"), exist_ok=True)
    with open(os.path.join(agent, "config.toml"), "w", encoding="utf-8") as f:
        f.write(config)
    for name, text in (data_files or {}).items():
        path = os.path.join(agent, "data", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return agent


class Profile:
    """A private HOME with XDG folders; reuse one Profile across two Consoles to test a restart."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="zelmor-e2e-")
        self.home = os.path.join(self.root, "home")
        self.env = {
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
        }
        for path in self.env.values():
            os.makedirs(path, mode=0o700, exist_ok=True)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Console:
    """One running console window driven through WebKitWebDriver."""

    def __init__(self, agent_dir, profile, env=None, binary=None):
        self.agent_dir = agent_dir
        self.profile = profile
        self.extra_env = env or {}
        self.binary = binary or BINARY
        self.port = None
        self.driver = None
        self.session = None
        self.driver_log = None

    # --- life cycle -------------------------------------------------------------------------

    def start(self, wait_for_page=True):
        if not os.access(self.binary, os.X_OK):
            raise RuntimeError(f"{self.binary} is not built")
        env = dict(os.environ)
        env.update(self.profile.env)
        env.update(self.extra_env)
        self.port = free_port()
        self.driver_log = open(os.path.join(self.profile.root, f"webdriver-{self.port}.log"), "w")
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
            cwd=self.agent_dir, env=env, stdout=self.driver_log, stderr=subprocess.STDOUT)

        def driver_answers():
            if self.driver.poll() is not None:
                raise RuntimeError("WebKitWebDriver ended before answering")
            self._request("GET", "/status")
            return True

        wait_until(driver_answers, interval=0.05, message="WebKitWebDriver did not start",
                   ignore=(urllib.error.URLError, ConnectionError, OSError))
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.binary, "args": ["--automation"]}}}}
        answer = self._request("POST", "/session", caps)
        self.session = answer["sessionId"]
        if wait_for_page:
            self.wait_for(lambda: self.execute("return document.readyState") == "complete",
                          message="the page did not finish loading")
        return self

    def stop(self):
        if self.session is not None:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:
                pass
            self.session = None
        if self.driver is not None:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
            self.driver = None
        if self.driver_log is not None:
            self.driver_log.close()
            self.driver_log = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def browser_pids(self):
        """The program's process and its WebKit helper processes (children of the driver). Each thread lists
        the children it started, so every thread of a process is asked."""
        pids = []
        frontier = [self.driver.pid]
        while frontier:
            parent = frontier.pop()
            children = []
            try:
                threads = os.listdir(f"/proc/{parent}/task")
            except OSError:
                threads = []
            for thread in threads:
                try:
                    with open(f"/proc/{parent}/task/{thread}/children") as f:
                        children.extend(int(p) for p in f.read().split())
                except OSError:
                    pass
            pids.extend(children)
            frontier.extend(children)
        return pids

    # --- WebDriver protocol -----------------------------------------------------------------

    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read().decode() or "null")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read().decode() or "null")
            value = (payload or {}).get("value") or {}
            raise WebDriverError(e.code, value.get("error"), value.get("message")) from None
        return payload.get("value") if isinstance(payload, dict) else payload

    def _session(self, method, path, body=None, timeout=60):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script, *args):
        """Runs a function body in the page and returns its value."""
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        """Runs a function body whose last argument is the callback that delivers the result."""
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def invoke(self, command, args=None):
        """Calls window.__ZELMOR__.core.invoke from the page: {"ok": value} or {"err": error}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__ZELMOR__.core.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v === undefined ? null : v}), e => done({err: e}));",
            command, args if args is not None else {})

    def find(self, css):
        value = self._session("POST", "/element", {"using": "css selector", "value": css})
        return value[ELEMENT]

    def find_all(self, css):
        return [v[ELEMENT] for v in self._session("POST", "/elements", {"using": "css selector", "value": css})]

    def click(self, element_or_css):
        element = self.find(element_or_css) if not self._is_element_id(element_or_css) else element_or_css
        self._session("POST", f"/element/{element}/click", {})

    def text(self, element_or_css):
        element = self.find(element_or_css) if not self._is_element_id(element_or_css) else element_or_css
        return self._session("GET", f"/element/{element}/text")

    def is_displayed(self, css):
        return self.execute(
            "const e = document.querySelector(arguments[0]);"
            "if (!e) return false;"
            "const s = getComputedStyle(e);"
            "return s.display !== 'none' && s.visibility !== 'hidden' && e.getClientRects().length > 0;", css)

    def title(self):
        return self._session("GET", "/title")

    def url(self):
        return self._session("GET", "/url")

    def window_rect(self):
        return self._session("GET", "/window/rect")

    def screenshot(self, name):
        """Saves the main window as build/e2e/<name>.png (an X capture: WebDriver's own screenshot
        waits forever when the view renders without the compositor) and returns the path."""
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, f"{name}.png")
        window = main_window_id()
        subprocess.run(["import", "-window", window or "root", path], check=True, timeout=30)
        return path

    def wait_for(self, condition, timeout=DEFAULT_TIMEOUT, interval=0.1, message="condition not met"):
        """Polls condition() until it is truthy, WebDriver errors counting as not yet; returns its value."""
        return wait_until(condition, timeout, interval, message, ignore=(WebDriverError,))

    @staticmethod
    def _is_element_id(value):
        return not any(c in value for c in " #.[>:") and len(value) >= 16


@contextlib.contextmanager
def fresh_console(agent_dir, env=None, prepare=None):
    """A console on its own new profile, removed afterwards; `prepare(profile)` runs before the start."""
    profile = Profile()
    try:
        if prepare is not None:
            prepare(profile)
        with Console(agent_dir, profile, env=env) as window:
            yield window
    finally:
        profile.remove()


def main_window_id():
    """The X id of the largest top-level window titled "Zelmor EDR Agent", or None."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    best, best_area = None, 0
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("0x") and '"Zelmor EDR Agent"' in line:
            size = line.rsplit(")", 1)[-1].split()[0].split("+")[0]
            w, h = (int(v) for v in size.split("x"))
            if w * h > best_area:
                best, best_area = line.split()[0], w * h
    return best


def x_windows():
    """Top-level X windows as (title, width, height, x, y), from xwininfo."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    windows = []
    for line in out.splitlines():
        line = line.strip()
        if not line.startswith("0x") or '"' not in line:
            continue
        title = line.split('"')[1]
        geometry = line.rsplit(")", 1)[-1].split()[0]
        size, _, rest = geometry.partition("+")
        width, height = (int(v) for v in size.split("x"))
        x, y = (int(v) for v in rest.split("+")[:2])
        windows.append((title, width, height, x, y))
    return windows


def screen_size():
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
    width = height = None
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Width:"):
            width = int(line.split()[1])
        elif line.startswith("Height:"):
            height = int(line.split()[1])
    return width, height


def park_x_pointer():
    """Moves the X server's own pointer to the screen's top left corner, off the centred window. WebDriver's pointer
    actions reach the page only, so the real pointer stays where the screen started it, over the window, and the
    tooltip of whatever scrolls under it would stand in the pictures."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 2 + [ctypes.c_int] * 2
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    assert display, "no X display to park the pointer on"
    try:
        x11.XWarpPointer(display, 0, x11.XDefaultRootWindow(display), 0, 0, 0, 0, 0, 0)
        x11.XSync(display, 0)
    finally:
        x11.XCloseDisplay(display)


def _x11():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCreateSimpleWindow.restype = ctypes.c_ulong
    x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + \
        [ctypes.c_ulong] * 2
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XConvertSelection.argtypes = [ctypes.c_void_p] + [ctypes.c_ulong] * 5
    x11.XPending.argtypes = [ctypes.c_void_p]
    x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                       ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


def primary_selection(timeout=5.0):
    """The X server's primary selection as text, what a middle-click pastes into a terminal or an editor: asked of its
    owner as UTF-8; None when nobody owns it or its owner does not answer within `timeout` seconds."""
    x11 = _x11()
    display = x11.XOpenDisplay(None)
    assert display, "no X display to read the primary selection from"
    try:
        primary = x11.XInternAtom(display, b"PRIMARY", 0)
        if not x11.XGetSelectionOwner(display, primary):
            return None
        target = x11.XInternAtom(display, b"UTF8_STRING", 0)
        into = x11.XInternAtom(display, b"ZELMOR_E2E_PRIMARY", 0)
        window = x11.XCreateSimpleWindow(display, x11.XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)
        try:
            x11.XConvertSelection(display, primary, target, into, window, 0)
            event = ctypes.create_string_buffer(192)  # an XEvent; its first int is the event's type
            deadline = time.time() + timeout
            while ctypes.c_int.from_buffer(event).value != 31:  # SelectionNotify
                if time.time() > deadline:
                    return None
                if x11.XPending(display):
                    x11.XNextEvent(display, event)
                else:
                    time.sleep(0.01)
            kind, size, count, left, data = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(),
                                              ctypes.c_void_p())
            x11.XGetWindowProperty(display, window, into, 0, 1 << 20, 1, 0, ctypes.byref(kind), ctypes.byref(size),
                                   ctypes.byref(count), ctypes.byref(left), ctypes.byref(data))
            if not data.value:
                return None
            try:
                return ctypes.string_at(data, count.value).decode("utf-8")
            finally:
                x11.XFree(data)
        finally:
            x11.XDestroyWindow(display, window)
    finally:
        x11.XCloseDisplay(display)
