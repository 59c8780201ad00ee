"""Helpers shared by the client tests: a recording callback and the lines of
a client's log."""

import threading


class Calls(list):
    """A callable recording its one argument (or None) and the thread. It
    tests true even while empty: a callback that tests false counts as unset."""

    def __init__(self):
        super().__init__()
        self.threads = []

    def __bool__(self):
        return True

    def __call__(self, arg=None):
        self.append(arg)
        self.threads.append(threading.current_thread())


def log_lines(workdir, name):
    """The texts of the log `name` in the working directory, without their
    time stamps."""
    path = workdir / "logs" / name
    if not path.exists():
        return []
    return [line.split(" ", 2)[2] for line in path.read_text(encoding="utf-8").splitlines()]
