import os
import threading

import pytest

from quvo.core.logger import BackgroundLogger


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
