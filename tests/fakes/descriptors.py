"""What the process's open descriptors are, read from /proc/self/fd: for the
tests that check that a client closed its connection, eventfd or socket.

A descriptor shows as the target of its link there: "socket:[inode]" for a
socket (the same text for every descriptor of one connection, so a test
notes a connection's text and looks for it later), "anon_inode:[eventfd]",
a path for a file.
"""

import os

_FDS = "/proc/self/fd"
EVENTFD = "anon_inode:[eventfd]"


def open_descriptors():
    """Each open descriptor of the process, by number: what it is. One closed
    while the folder is listed (the listing's own among them) is left out."""
    found = {}
    for fd in os.listdir(_FDS):
        try:
            found[int(fd)] = os.readlink(f"{_FDS}/{fd}")
        except OSError:
            pass
    return found


def descriptors():
    """What each open descriptor of the process is."""
    return list(open_descriptors().values())


def target(fd):
    """What the open descriptor `fd` is."""
    return os.readlink(f"{_FDS}/{fd}")


def eventfds():
    """How many eventfds the process holds open."""
    return descriptors().count(EVENTFD)
