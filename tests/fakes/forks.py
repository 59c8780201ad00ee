"""The end of a forked child, for the tests that fork: waited for with a
bound, so that a child that hangs fails its test instead of hanging it."""
import os
import signal
import time

import pytest


def child_exit_code(pid, timeout=10.0):
    """The exit code of the forked child `pid` (minus the signal that ended
    it); the test fails, the child killed, when it has not ended within
    `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the child hung")
        time.sleep(0.01)
