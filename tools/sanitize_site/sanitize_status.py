"""A pytest plugin for tools/sanitize.

Records the pytest process's id, so that the script finds the record of
that process's leak check (tools/sanitize_site/leak_check_at_exit.cpp).

Names the threads still running when the interpreter exits (after it has
joined its non-daemon threads): the leak check stops them mid-work, and
what only they hold may be reported as leaked. The suite ends every thread
it starts; a name here says which did not.
"""
import atexit
import os
import sys
import threading


def pytest_configure(config):
    path = os.environ.get("QUVO_PYTEST_PID")
    if path:
        with open(path, "w") as f:
            f.write(str(os.getpid()))
        atexit.register(_name_threads_alive_at_exit)


def _name_threads_alive_at_exit():
    own = threading.get_native_id()
    python_names = {t.native_id: t.name for t in threading.enumerate()}
    alive = []
    try:
        tasks = sorted(int(tid) for tid in os.listdir("/proc/self/task"))
    except OSError:
        return
    for tid in tasks:
        if tid == own:
            continue
        name = python_names.get(tid)
        if name is None:
            try:
                with open(f"/proc/self/task/{tid}/comm") as f:
                    name = "native thread " + f.read().strip()
            except OSError:  # ended meanwhile
                continue
        alive.append(f"{name} ({tid})")
    if alive:
        print("sanitize: threads still running at exit: " + ", ".join(alive), file=sys.stderr)
