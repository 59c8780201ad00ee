import datetime
import os
import select
import shutil
import subprocess
import sys
import threading
import time

import pytest

from quvo.core.logger import BackgroundLogger
from tests.fakes.links import wait_until


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def test_lines_are_time_stamped_and_the_folder_is_made(tmp_path):
    folder = tmp_path / "a" / "logs"
    logger = BackgroundLogger(str(folder), log_file_name="quvo.txt")
    assert logger
    logger.log("login -OK")
    logger.log(ConnectionError("connection closed by peer"))
    logger.close()
    lines = read_lines(folder / "quvo.txt")
    assert [line.split(" ", 2)[2] for line in lines] == [
        "login -OK", "ConnectionError: connection closed by peer"]
    date, time = lines[0].split(" ")[:2]
    assert len(date) == 10 and len(time) == 12


def test_concurrent_writers_lose_and_tear_nothing(tmp_path):
    logger = BackgroundLogger(str(tmp_path), log_file_name="t.txt")

    def writer(n):
        for i in range(500):
            logger.log(f"writer {n} line {i}")

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    logger.close()
    texts = [line.split(" ", 2)[2] for line in read_lines(tmp_path / "t.txt")]
    assert sorted(texts) == sorted(f"writer {n} line {i}" for n in range(8) for i in range(500))
    for n in range(8):
        mine = [t for t in texts if t.startswith(f"writer {n} ")]
        assert mine == [f"writer {n} line {i}" for i in range(500)]


def test_log_after_close_and_close_twice_do_not_raise(tmp_path):
    logger = BackgroundLogger(str(tmp_path), log_file_name="c.txt")
    logger.log("before")
    logger.close()
    logger.log("after")
    logger.close()
    assert [line.split(" ", 2)[2] for line in read_lines(tmp_path / "c.txt")] == ["before"]


def test_unopenable_file_never_raises(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a folder")
    logger = BackgroundLogger(str(blocker), log_file_name="x.txt")
    logger.log("lost")
    logger.log(object())
    logger.close()
    assert not os.path.exists(str(blocker) + "/x.txt")


def test_two_loggers_share_one_file(tmp_path):
    a = BackgroundLogger(str(tmp_path), log_file_name="s.txt")
    b = BackgroundLogger(str(tmp_path), log_file_name="s.txt")
    for i in range(200):
        a.log(f"a{i}")
        b.log(f"b{i}")
    a.close()
    b.close()
    texts = [line.split(" ", 2)[2] for line in read_lines(tmp_path / "s.txt")]
    assert sorted(texts) == sorted([f"a{i}" for i in range(200)] + [f"b{i}" for i in range(200)])


def test_object_whose_str_raises_is_still_logged(tmp_path):
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    logger = BackgroundLogger(str(tmp_path), log_file_name="b.txt")
    logger.log(Bad())
    logger.close()
    assert len(read_lines(tmp_path / "b.txt")) == 1


def test_constructor_checks_types(tmp_path):
    with pytest.raises(TypeError, match="Argument 'folder' has incorrect type"):
        BackgroundLogger(1)


def texts(path):
    return [line.split(" ", 2)[2] for line in read_lines(path)]


def wait_for_lines(path, count, timeout=5.0):
    """The file's texts once it holds `count` lines (the writer's own pace)."""
    wait_until(lambda: os.path.exists(path) and len(read_lines(path)) >= count, timeout,
               f"{path} to reach {count} lines")
    return texts(path)


def test_order_is_kept_across_full_batches_periods_and_idle_spells(tmp_path):
    logger = BackgroundLogger(str(tmp_path), log_file_name="o.txt")
    expected = []

    def burst(name, count, width=0):
        for i in range(count):
            text = f"{name} {i}".ljust(width, ".")
            expected.append(text)
            logger.log(text)

    burst("full", 6000, width=120)      # several full batches in one go
    time.sleep(0.02)                    # drained by the period
    burst("period", 50)
    assert wait_for_lines(tmp_path / "o.txt", len(expected)) == expected
    time.sleep(0.4)                     # the writer goes to sleep ...
    burst("woken", 3)                   # ... and a line wakes it
    assert wait_for_lines(tmp_path / "o.txt", len(expected)) == expected
    logger.close()
    assert texts(tmp_path / "o.txt") == expected


def test_close_writes_a_large_queue_before_it_returns(tmp_path):
    logger = BackgroundLogger(str(tmp_path), log_file_name="big.txt")
    for i in range(200_000):
        logger.log(f"line {i}")
    logger.close()
    assert texts(tmp_path / "big.txt") == [f"line {i}" for i in range(200_000)]


def test_time_stamp_is_local_time(tmp_path):
    logger = BackgroundLogger(str(tmp_path), log_file_name="t.txt")
    before = datetime.datetime.now().replace(microsecond=0)
    logger.log("now")
    logger.close()
    (line,) = read_lines(tmp_path / "t.txt")
    stamp = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")
    assert before <= stamp <= datetime.datetime.now()
    assert line[23:] == " now"


@pytest.mark.parametrize("text, expected", [
    ("期貨 -委託成功", "期貨 -委託成功"),
    ("bad \udc80 surrogate", "bad \\udc80 surrogate"),
    ("", ""),
])
def test_texts_are_written_as_utf8(tmp_path, text, expected):
    logger = BackgroundLogger(str(tmp_path), log_file_name="u.txt")
    logger.log(text)
    logger.close()
    with open(tmp_path / "u.txt", encoding="utf-8") as f:
        assert f.read()[24:] == expected + "\n"


def test_a_full_disk_drops_lines_without_raising(tmp_path, capfd):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    os.symlink("/dev/full", tmp_path / "full.txt")
    logger = BackgroundLogger(str(tmp_path), log_file_name="full.txt")
    for i in range(1000):
        logger.log(f"line {i}")
    logger.close()          # returns once every queued line has been written, and failed
    # The failed lines went nowhere else and left no trace: no file made in
    # place of the link, nothing printed by the writer thread.
    assert os.readlink(tmp_path / "full.txt") == "/dev/full"
    assert os.listdir(tmp_path) == ["full.txt"]
    assert capfd.readouterr() == ("", "")


def test_a_removed_folder_is_made_again(tmp_path):
    folder = tmp_path / "logs"
    logger = BackgroundLogger(str(folder), log_file_name="r.txt")
    logger.log("first")
    assert wait_for_lines(folder / "r.txt", 1) == ["first"]
    shutil.rmtree(folder)
    logger.log("second")
    logger.close()
    assert texts(folder / "r.txt") == ["second"]


# Loggers left open at exit, for each way of ending the interpreter. The log
# file is a named pipe that the test opens only after the script is done, so
# the writer cannot write anything before the process is on its way out: what
# arrives was written by the exit path.
EXIT_SCRIPT = """
import sys
from quvo.core.logger import BackgroundLogger
folder, how = sys.argv[1], sys.argv[2]
kept = BackgroundLogger(folder, log_file_name="exit.txt")
for i in range(20000):
    kept.log(f"line {i}")
if how == "cycle":
    class Owner:
        pass
    owner = Owner()
    owner.me = owner
    owner.logger = kept
    del kept
    owner.logger.log("last")
elif how == "never freed":
    # A reference that is never dropped, as a daemon thread or an extension
    # would keep: the interpreter never frees the logger.
    import ctypes
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(kept))
    kept.log("last")
else:
    kept.log("last")
print("done", flush=True)
if how == "sys.exit":
    sys.exit(3)
if how == "raise":
    raise RuntimeError("ended by an exception")
"""


def read_pipe(path, timeout=10.0):
    """Everything written to the named pipe until its writer closes it."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    chunks = []
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        while poller.poll(timeout * 1000):
            try:
                chunk = os.read(fd, 1 << 16)
            except BlockingIOError:
                continue
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(fd)
    return b"".join(chunks).decode().splitlines()


@pytest.mark.parametrize("how", ["end", "sys.exit", "raise", "cycle", "never freed"])
def test_nothing_queued_is_lost_at_exit_without_close(tmp_path, how):
    os.mkfifo(tmp_path / "exit.txt")
    proc = subprocess.Popen([sys.executable, "-c", EXIT_SCRIPT, str(tmp_path), how],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "done\n"
        time.sleep(0.2)  # a process that would not drain has ended by now
        lines = [line.split(" ", 2)[2] for line in read_pipe(tmp_path / "exit.txt")]
        assert proc.wait(timeout=30) in (0, 1, 3)
    finally:
        proc.kill()
        proc.communicate()
    assert lines == [f"line {i}" for i in range(20000)] + ["last"]


FORK_SCRIPT = """
import os, sys
from quvo.core.logger import BackgroundLogger
logger = BackgroundLogger(sys.argv[1], log_file_name="fork.txt")
for i in range(1000):
    logger.log(f"parent {i}")
pid = os.fork()
if pid == 0:
    logger.log("child")
    logger.close()
    os._exit(0)
os.waitpid(pid, 0)
logger.log("parent after")
"""


@pytest.mark.forks
@pytest.mark.fork_without_exec
def test_a_forked_child_writes_its_own_lines_only(tmp_path):
    done = subprocess.run([sys.executable, "-c", FORK_SCRIPT, str(tmp_path)],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    lines = texts(tmp_path / "fork.txt")
    assert sorted(lines) == sorted([f"parent {i}" for i in range(1000)] + ["child", "parent after"])
    assert [t for t in lines if t.startswith("parent")] == \
        [f"parent {i}" for i in range(1000)] + ["parent after"]
