"""quvo.core.limiter with a controlled clock."""

import threading

import pytest

import quvo.core.limiter as limiter_module
from quvo.core.limiter import Limiter
from tests.fakes.cycles import cycle_is_freed

START = 1_700_000_000_000.0  # ms since the epoch


class FakeClock:
    """Stands in for the `time` module the limiter reads; counts readings."""

    def __init__(self, ms):
        self.ms = ms
        self.readings = 0

    def time(self):
        self.readings += 1
        return self.ms / 1000


@pytest.fixture
def clock(monkeypatch):
    c = FakeClock(START)
    monkeypatch.setattr(limiter_module, "time", c)
    return c


def checks(lim, clock, offsets):
    """Run one check at each offset (ms after START)."""
    out = []
    for offset in offsets:
        clock.ms = START + offset
        out.append(lim.check_count_by_minute())
    return out


def trace_lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_zero_disables_the_limiter(clock, capsys):
    lim = Limiter(0)
    assert all(lim.check_count_by_minute() for _ in range(1000))
    assert (lim._Countm, lim._start_time, clock.readings) == (0, None, 0)
    assert capsys.readouterr().out == ""


def test_initial_attributes():
    marker = object()
    lim = Limiter(countm_max=marker)
    assert lim._Countm_MAX is marker
    assert (lim._minute_MAX, lim._Countm, lim._start_time) == (60000, 0, None)
    with pytest.raises(TypeError):
        Limiter()


def test_three_admitted_then_refused(clock, capsys):
    lim = Limiter(3)
    assert checks(lim, clock, [0, 1000.25, 2000, 3000.5]) == [True, True, True, False]
    assert trace_lines(capsys) == [
        "ms : 0 count = 1",
        "ms : 1000.25 count = 2",
        "ms : 2000.0 count = 3",
        "ms : 3000.5 count = 3",
    ]
    assert (lim._Countm, lim._start_time) == (3, START)


@pytest.mark.parametrize("offset, admitted, trace, start", [
    (59999, False, "ms : 59999.0 count = 3", 0),
    (59999.5, True, "ms : 0 count = 1", 59999.5),
    (3_600_000, True, "ms : 0 count = 1", 3_600_000),
])
def test_window_boundary(clock, capsys, offset, admitted, trace, start):
    lim = Limiter(3)
    checks(lim, clock, [0, 10, 20])
    capsys.readouterr()
    assert checks(lim, clock, [offset]) == [admitted]
    assert trace_lines(capsys) == [trace]
    assert lim._start_time == START + start
    assert lim._Countm == (3 if not admitted else 1)


def test_refusals_do_not_move_the_window(clock, capsys):
    lim = Limiter(2)
    got = checks(lim, clock, [0, 100, 30000, 59000, 59999,          # first window
                              59999.5, 60000, 100000, 119998.5,     # second, from 59999.5
                              119999])                              # third
    assert got == [True, True, False, False, False, True, True, False, False, True]
    assert trace_lines(capsys)[4:] == [
        "ms : 59999.0 count = 2",
        "ms : 0 count = 1",
        "ms : 0.5 count = 2",
        "ms : 40000.5 count = 2",
        "ms : 59999.0 count = 2",
        "ms : 0 count = 1",
    ]
    assert lim._start_time == START + 119999


def test_clock_set_back_keeps_the_window(clock, capsys):
    lim = Limiter(1)
    assert checks(lim, clock, [0, -5000, 59999, 60000]) == [True, False, False, True]
    assert trace_lines(capsys)[1] == "ms : -5000.0 count = 1"


def test_negative_maximum_refuses_everything(clock, capsys):
    lim = Limiter(-1)
    assert checks(lim, clock, [0, 10, 70000]) == [False, False, False]
    assert trace_lines(capsys) == ["ms : 0 count = 0"] * 3


def test_float_and_huge_maximum(clock, capsys):
    assert checks(Limiter(1.5), clock, [0, 1, 2]) == [True, True, False]
    assert all(checks(Limiter(10 ** 30), clock, range(100)))


def test_lowest_window_starts_a_new_window_at_every_check(clock, capsys):
    lim = Limiter(1)
    lim._minute_MAX = -2 ** 63
    assert checks(lim, clock, [0, 1, 2]) == [True, True, True]
    assert trace_lines(capsys) == ["ms : 0 count = 1"] * 3


def test_count_stops_at_its_largest_value(clock, capsys):
    lim = Limiter(float("inf"))
    assert checks(lim, clock, [0]) == [True]
    lim._Countm = 2 ** 63 - 1
    assert checks(lim, clock, [1, 2]) == [True, True]
    assert lim._Countm == 2 ** 63 - 1


def test_incomparable_maximum_raises_and_leaves_the_window(clock):
    lim = Limiter(None)
    with pytest.raises(TypeError, match="NoneType"):
        lim.check_count_by_minute()
    assert (lim._Countm, lim._start_time) == (0, START)


def test_trace_sink_can_be_replaced(clock, capsys):
    lim = Limiter(1)
    seen = []
    lim.onTracem = seen.append
    checks(lim, clock, [0, 1])
    assert seen == ["ms : 0 count = 1", "ms : 1.0 count = 1"]

    class Loud(Limiter):
        def onTracem(self, message):
            raise RuntimeError(message)

    loud = Loud(2)
    with pytest.raises(RuntimeError, match="count = 1"):
        loud.check_count_by_minute()
    assert loud._Countm == 1  # counted before the sink raised
    assert capsys.readouterr().out == ""


def test_default_sink_prints_through_the_interpreter(clock, capsys):
    assert Limiter(5).onTracem("hello") is None
    assert capsys.readouterr().out == "hello\n"


def test_real_clock(capsys):
    import time

    lim = Limiter(2)
    before = time.time() * 1000
    assert [lim.check_count_by_minute() for _ in range(3)] == [True, True, False]
    assert before <= lim._start_time <= time.time() * 1000
    assert trace_lines(capsys)[0] == "ms : 0 count = 1"


def test_sixteen_threads_never_exceed_the_maximum(clock):
    lim = Limiter(50)
    lim.onTracem = lambda message: None
    barrier = threading.Barrier(16)
    admitted = []
    lock = threading.Lock()

    def worker():
        barrier.wait()
        mine = sum(lim.check_count_by_minute() for _ in range(40))
        with lock:
            admitted.append(mine)

    for window in range(2):
        admitted.clear()
        threads = [threading.Thread(target=worker) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=10)
        assert sum(admitted) == 50 and len(admitted) == 16
        assert lim._Countm == 50
        clock.ms += 60000


def test_a_cycle_through_the_maximum_is_freed():
    class Maximum(int):
        pass

    assert cycle_is_freed(lambda: Limiter(0), "_Countm_MAX", lambda: Maximum(3))


@pytest.mark.parametrize("call, text", [
    (lambda: Limiter(), "missing 1 required positional argument: 'countm_max'"),
    (lambda: Limiter(countm_maximum=3), "unexpected keyword argument 'countm_maximum'"),
    (lambda: Limiter(3).check_count_by_minute(1), "takes 1 positional argument but 2 were given"),
])
def test_wrong_calls_get_the_interpreters_texts(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert text in str(info.value) and "incompatible" not in str(info.value)
