"""Helpers for tests of anything that owns a TCP link: bounded waits (their
bounds scaled for slow runs), a recorder of link callbacks, the live receive
threads, common frame heads, the lines of a client's log.

The fixtures built on them (`tcp_server`, `make_link`) are in tests/conftest.py.
"""
import os
import threading
import time

HEAD_REAL = b"#"
HEAD_QUERY = b"$"
HEARTBEAT = b"\x13" + b"H" * 47 + b"\x00\x00\n"   # a heartbeat frame a client sends when quiet


def receive_threads():
    """The live receive threads of every link (by their target, as thread
    names carry the target only on newer interpreters)."""
    return [t for t in threading.enumerate()
            if getattr(getattr(t, "_target", None), "__name__", "") == "_receive_loop"]


# How much longer a wait for what a client signals may take than on a plain
# run: the sanitizer runs (tools/sanitize) are slower, and a loaded machine
# slows them more. QUVO_WAIT_SCALE sets it for any run.
_SLOWER = {"asan": 2.0, "tsan": 4.0}
WAIT_SCALE = float(os.environ.get("QUVO_WAIT_SCALE")
                   or _SLOWER.get(os.environ.get("QUVO_SANITIZER", ""), 1.0))


def bound(seconds):
    """The bound of a wait for something that comes (an event, a thread's
    end, a frame): `seconds` on a plain run, scaled for a slow one. Not for
    a pause, nor a check that nothing comes."""
    return seconds * WAIT_SCALE


def wait_until(predicate, timeout=5.0, what="condition"):
    """Poll `predicate` until it holds and return what it gave;
    AssertionError after `bound(timeout)` seconds."""
    timeout = bound(timeout)
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.002)


def log_lines(folder, name):
    """The texts of the log `name` under `folder`/logs, without their time
    stamps; [] while there is no such log."""
    path = folder / "logs" / name
    if not path.exists():
        return []
    return [line.split(" ", 2)[2] for line in path.read_text(encoding="utf-8").splitlines()]


class Calls(list):
    """A callback recording each call's argument (None for none, a tuple for
    several) and its thread, raising `raises` after recording when given. It
    tests true even while empty: a callback that tests false counts as unset."""

    def __init__(self, raises=None):
        super().__init__()
        self.raises = raises
        self.threads = []

    def __bool__(self):
        return True

    def __call__(self, *args):
        self.append(args[0] if len(args) == 1 else (args or None))
        self.threads.append(threading.current_thread())
        if self.raises is not None:
            raise self.raises

    def wait(self, n=1, timeout=5.0):
        """The calls, once there are `n`."""
        wait_until(lambda: len(self) >= n, timeout, f"{n} calls")
        return list(self)


class Sessions:
    """A client's on_connected that counts the sessions the client has
    begun, chaining the on_connected it stands in for (`then`).

    The client calls on_connected once its login or connect frame is
    written and its session recorded: from then on its queries, orders and
    subscriptions go out. Neither the server's view (it has read that frame)
    nor the link's `connected` says so: the client's handler takes the
    interpreter back only after its write, so on a loaded machine a test
    acting on them comes first and is refused (MSG014)."""

    def __init__(self, then=None):
        self.then = then
        self.count = 0

    def __bool__(self):
        return True

    def __call__(self, *args):
        try:
            if self.then:
                return self.then(*args)
        finally:
            self.count += 1

    def wait(self, n=1, timeout=5.0):
        """Return once `n` sessions have begun."""
        wait_until(lambda: self.count >= n, timeout, f"session {n} to begin")
        return self.count


def sessions(client):
    """The Sessions counting `client`'s sessions: its on_connected, put in
    place (chaining the on_connected set) when it is not one yet."""
    watch = client.on_connected
    if not isinstance(watch, Sessions):
        watch = Sessions(watch)
        client.on_connected = watch
    return watch


def start_session(client, timeout=5.0):
    """Start `client` and return once its session has begun (its
    on_connected has run); returns its Sessions."""
    watch = sessions(client)
    begun = watch.count
    client.start()
    watch.wait(begun + 1, timeout)
    return watch


class ErrorsAndLog:
    """on_error's texts and a client's log lines in the one order they came:
    ("error", text) and ("log", text) in `said`. `on_error` is the callback;
    the object itself stands in for the client's log (its `logger`, or what
    the client's module makes as its BackgroundLogger: `as_logger_class`)."""

    def __init__(self):
        self.said = []

    def on_error(self, text):
        self.said.append(("error", text))

    def log(self, text):
        self.said.append(("log", text))

    def close(self):
        pass

    def as_logger_class(self, folder, log_file_name="log.txt"):
        return self


class EndingLog:
    """A client's log that, at the first line holding `at`, runs `end()`
    (the client's close(), or a start() over its open link) on another
    thread and waits for it to return: the end overlaps the call that logs
    the line. `ender` is that thread, once it has run."""

    def __init__(self, end, at):
        self.end, self.at, self.ender = end, at, None

    def log(self, text):
        if self.at in text and self.ender is None:
            self.ender = threading.Thread(target=self.end)
            self.ender.start()
            self.ender.join(bound(10))

    def ended(self):
        return self.ender is not None and not self.ender.is_alive()

    def close(self):
        pass


class HeldConnection:
    """A client's log (what the client's module makes as its
    BackgroundLogger: `as_logger_class`) that, while armed, holds the link's
    connected handler at its first step, the "recv connected" line: the link
    is connected and the client has written nothing on the connection yet.
    `entered` is set once it holds; `release()` lets it go on (at the latest
    after 5 s, so a failed test never hangs). `lines` keeps every line."""

    def __init__(self, armed=True):
        self.lines = []
        self.entered = threading.Event()
        self._go = threading.Event()
        self._armed = armed

    def arm(self):
        self.entered.clear()
        self._go.clear()
        self._armed = True

    def release(self):
        self._armed = False
        self._go.set()

    def log(self, text):
        self.lines.append(text)
        if text == "recv connected" and self._armed:
            self.entered.set()
            self._go.wait(5)

    def close(self):
        self.release()

    def as_logger_class(self, folder, log_file_name="log.txt"):
        return self


class Recorder:
    """Callbacks recording (name, argument, thread name).

    `callbacks()` gives the five link callbacks of a Holvane (one argument
    each); `recorder.make("reply")` makes one more of any name, taking any
    arguments (recorded as the one argument, or a tuple of several)."""

    LINK_EVENTS = ("connected", "disonnected", "alive", "message", "error")

    def __init__(self):
        self.events = []

    def make(self, name):
        def record(*args):
            arg = args[0] if len(args) == 1 else args
            self.events.append((name, arg, threading.current_thread().name))
        return record

    def callbacks(self):
        return {f"on_{n}": self.make(n) for n in self.LINK_EVENTS}

    def of(self, name):
        return [e[1] for e in self.events if e[0] == name]

    def names(self):
        return [e[0] for e in self.events]

    def wait(self, name, n=1, timeout=3.0):
        wait_until(lambda: len(self.of(name)) >= n, timeout, f"{n} x {name}")
        return self.of(name)
