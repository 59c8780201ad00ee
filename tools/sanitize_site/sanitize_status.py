"""A pytest plugin for tools/sanitize: records pytest's own exit status,
which a sanitizer's exit handler may replace afterwards (the leak checker's
crash on a live thread's storage ends the process with its own code)."""
import os


def pytest_sessionfinish(session, exitstatus):
    path = os.environ.get("QUVO_PYTEST_STATUS")
    if path:
        with open(path, "w") as f:
            f.write(str(int(exitstatus)))
