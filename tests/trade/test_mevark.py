"""Domestic order messages: the request and its 200 body, numbering, the
order book, replies (300), fills (301) and rejections (200)."""
import copy
import gc
import signal
import threading
import types
import weakref

import pytest

from quvo.core.common import Common
from quvo.trade.mevark import Mevark
from quvo.trade.tolvek import Tolvek
from quvo.trade.vorlen import DMatchReply, DOrderReply
from tests.fakes import trade_frames as tf
from tests.fakes.links import bound
from tests.trade.test_tolvek import new_request as new_tolvek_request

B = b"\x01"


@pytest.fixture
def m():
    return Mevark()


def request(**values):
    req = Mevark.Send200()
    for k, v in values.items():
        setattr(req, k, v)
    return req


def new_order(m, **values):
    """Book a new order; returns (seq, record)."""
    values.setdefault("exectype", "0")
    seq, _, _ = m.order_send(request(**values))
    return seq, m._SeqData[seq]


def booked(m, orderno="A0001", **state):
    """An order booked and accepted under `orderno`, then given `state`."""
    seq, rec = new_order(m, **dict(FILLED, orderqty=5))
    m.parse_reply(Mevark.Response300(tf.reply300(orderno=orderno, oriseq=seq)), seq)
    for k, v in state.items():
        setattr(rec, k, v)
    return seq, rec


def reply(m, seq="", **values):
    values.setdefault("oriseq", seq.strip())
    return m.parse_reply(Mevark.Response300(tf.reply300(**values)), seq)


def fill(m, seq="", **values):
    return m.parse_match(Mevark.Response301(tf.fill301(**values)), seq)


# ---- vocabulary ----

CONSTANTS = [
    ("START", "STAR"), ("ORDERING", "委託中"), ("ORDERINGCANCEL", "取消中"),
    ("ORDERINGDEL", "減量中"), ("ORDERINGCHANGE", "改價中"), ("ORDERED", "委託成功"),
    ("ORDEREDCANCEL", "刪單成功"), ("ORDEREDDEL", "減量成功"), ("ORDEREDCHANGE", "改價成功"),
    ("MATCHED", "完全成交"), ("MATCHEDPART", "部份成交"), ("ORDERED_CODE", "0000"),
    ("ORDEREDCANCEL_CODE", "0002"), ("ORDEREDDEL_CODE", "0001"), ("ORDEREDCHANGE_CODE", "0006"),
    ("MATCHED_CODE", "0004"), ("MATCHEDPART_CODE", "0003"), ("ERR1", "委託傳送失敗"),
    ("ERR1_CODE", "ERR1"), ("ERR3", "驗章失敗"), ("ERR3_CODE", "ERR3"),
    ("ERR2", "尚未開盤,委託傳送失敗"), ("ERR2_CODE", "ERR2"), ("ERR5", "已收盤,委託傳送失敗"),
    ("ERR5_CODE", "ERR5"), ("NEW_ORDER", "0"), ("CANCEL_ORDER", "4"), ("DELETE_ORDER", "5"),
    ("CHANGE_ORDER", "m"), ("ERROR_REPLY", "8"), ("PART_MATCH", "1"), ("FULL_MATCH", "2"),
    ("ODRSRC", "s"), ("ODRMEDIA", ""), ("ORDER_SRC", "A"), ("INFOR_SRC", "999"),
]


def test_constants_are_texts_in_definition_order(m):
    names = [k for k in vars(Mevark) if k.isupper() or k.endswith("_CODE")]
    assert names == [name for name, _ in CONSTANTS]
    for name, value in CONSTANTS:
        assert getattr(Mevark, name) == value and type(getattr(Mevark, name)) is str
        assert getattr(m, name) == value
    assert not hasattr(Mevark, "ERR4")


def test_class_layout():
    assert Mevark.__doc__ is None and Mevark.Send200.__doc__ is None
    assert Mevark.Response300.__doc__.strip() == "回報資料"
    assert Mevark.Response301.__doc__.strip() == "成回"
    members = [k for k in vars(Mevark) if not k.startswith("_") and not k.isupper()]
    members = [k for k in members if not k.endswith("_CODE")]
    assert members == ["Send200", "Response300", "Response301", "order_send", "parse_reply",
                       "parse_match", "parse_error", "convert_to_bytes", "convert_to_str",
                       "getseq", "mark_failed"]


# ---- the request, its body and signed text ----

SEND200_DEFAULTS = {
    "exectype": "", "orderno": "", "productkind": "", "brokerid": "", "investoracno": "",
    "subact": "", "productid": "", "bs": "", "ordertype": "", "price": 0, "orderqty": 0,
    "ordercondition": "", "opencloseflag": "", "ae": "", "odrsrc": "s", "odrmedia": "",
    "order_src": "A", "infor_src": "999", "device": "", "flowgroup": "", "tradedate": "",
    "ip": "", "id": "N", "oridata": "", "signdata": "", "note": "", "op": "", "aeflag": "0",
    "loginid": "",
}


def test_send200_defaults_in_wire_order():
    req = Mevark.Send200()
    assert vars(req) == SEND200_DEFAULTS
    assert list(vars(req)) == list(SEND200_DEFAULTS)
    assert type(req.price) is int and type(req.orderqty) is int
    with pytest.raises(TypeError):
        Mevark.Send200(1)


FILLED = dict(exectype="0", productkind="1", brokerid="F002000", investoracno="1234567",
              productid="TXFL6", bs="B", ordertype="2", price=18000, orderqty=3,
              ordercondition="R", opencloseflag="0", loginid="A123456789")

BODIES = [
    pytest.param({}, B * 9 + b"0\x010" + B * 3 + b"\x01s\x01\x01A\x01999\x01" + B * 4
                 + b"N\x01" + B * 4 + b"0\x01\x01", id="defaults"),
    pytest.param(FILLED, b"0\x01\x011\x01F002000\x011234567\x01\x01TXFL6\x01B\x012\x0118000\x01"
                 b"3\x01R\x010\x01\x01s\x01\x01A\x01999\x01\x01\x01\x01\x01N\x01\x01\x01\x01\x01"
                 b"0\x01A123456789\x01", id="filled"),
    pytest.param({"price": 95.5}, None, id="float-price"),
    pytest.param({"price": 100.0}, None, id="float-100"),
    pytest.param({"price": "18000.50"}, None, id="text-price"),
    pytest.param({"price": 1e-05}, None, id="tiny-float"),
    pytest.param({"orderqty": True}, None, id="bool-qty"),
    pytest.param({"note": "台指期 備註", "subact": "子帳"}, None, id="cjk"),
    pytest.param({"note": "a\x01b"}, None, id="separator-inside"),
]


def expected_body(values):
    fields = dict(SEND200_DEFAULTS, **values)
    return b"".join(
        (v if isinstance(v, str) else str(v)).encode("utf-8") + B for v in fields.values())


def expected_text(values):
    fields = dict(SEND200_DEFAULTS, **values)
    del fields["oridata"], fields["signdata"]
    return "".join((v if isinstance(v, str) else str(v)) + " " for v in fields.values())


@pytest.mark.parametrize("values,literal", BODIES)
def test_body_and_signed_text(m, values, literal):
    req = request(**values)
    body = m.convert_to_bytes(req)
    assert body == expected_body(values)
    if literal is not None:
        assert body == literal
    text = Mevark.convert_to_str(m, req)
    assert text == expected_text(values)
    assert vars(req) == dict(SEND200_DEFAULTS, **values)  # the writers change nothing


def test_default_sizes_and_number_forms(m):
    req = Mevark.Send200()
    assert len(m.convert_to_bytes(req)) == 38
    assert m.convert_to_bytes(req).count(B) == 29
    text = Mevark.convert_to_str(None, req)
    assert len(text) == 36 and text.count(" ") == 29 - 2
    assert text == "         0 0    s  A 999     N   0  "
    req.price = 95.5
    assert b"\x0195.5\x01" in m.convert_to_bytes(req)
    req.price = 100.0
    assert b"\x01100.0\x01" in m.convert_to_bytes(req)
    req.note = "台指"
    assert "台指".encode() in m.convert_to_bytes(req) and "台指 " in Mevark.convert_to_str(1, req)


def test_signature_fields_change_the_body_not_the_text(m):
    req = request(**FILLED)
    text, body = Mevark.convert_to_str(m, req), m.convert_to_bytes(req)
    req.oridata, req.signdata = text, "c2lnbmF0dXJl"
    assert Mevark.convert_to_str(m, req) == text
    assert m.convert_to_bytes(req) != body and text.encode() + B + b"c2lnbmF0dXJl" + B in \
        m.convert_to_bytes(req)
    req.id = "A123456789"
    assert Mevark.convert_to_str(m, req) != text


@pytest.mark.parametrize("owner", [None, object(), "kovrin", Mevark()])
def test_writers_through_the_class_take_any_owner(owner):
    req = request(**FILLED)
    assert Mevark.convert_to_str(owner, req) == expected_text(FILLED)
    assert Mevark.convert_to_bytes(owner, req) == expected_body(FILLED)


def test_writers_argument_faults(m):
    with pytest.raises(TypeError, match=r"convert_to_str\(\) takes 2 positional arguments but 3"):
        Mevark.convert_to_str(m, Mevark.Send200(), 1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'obj'"):
        m.convert_to_bytes()

    class Partial:
        exectype = "0"

    with pytest.raises(AttributeError, match="orderno"):
        m.convert_to_bytes(Partial())
    bad = request(note="\udc80")
    with pytest.raises(UnicodeEncodeError):
        m.convert_to_bytes(bad)

    class NoText:
        def __str__(self):
            raise ValueError("no text form")

    with pytest.raises(ValueError, match="no text form"):
        Mevark.convert_to_str(None, request(price=NoText()))


# ---- sequence numbers ----

def test_numbers_count_up_with_four_digits_and_never_wrap(m):
    assert [m.getseq() for _ in range(3)] == ["0001", "0002", "0003"]
    m._order_current_serial = 9997
    assert [m.getseq() for _ in range(3)] == ["9998", "9999", "10000"]
    assert m._order_current_serial == 10000


def test_prefix_stands_before_later_numbers_and_keeps_the_serial(m):
    m.getseq()
    m._beginseq = "ABCDE"
    assert m.getseq() == "ABCDE0002"
    m._beginseq = "XYZ12"
    assert m.getseq() == "XYZ120003"
    m._order_current_serial = 99998
    assert m.getseq() == "XYZ1299999"  # ten characters fill the header field
    assert Mevark().getseq() == "0001"  # every object counts on its own


def test_concurrent_numbers_are_unique(m):
    per_thread, threads = 2000, 8
    got = [[] for _ in range(threads)]
    start = threading.Barrier(threads)

    def take(out):
        start.wait()
        for _ in range(per_thread):
            out.append(m.getseq())

    workers = [threading.Thread(target=take, args=(got[i],)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=30)
    numbers = [n for out in got for n in out]
    assert len(numbers) == per_thread * threads == len(set(numbers))
    assert m._order_current_serial == per_thread * threads
    for out in got:  # each thread sees its own numbers rise
        assert out == sorted(out, key=int)


def test_lock_attribute_guards_the_serial(m):
    lock = m._lock
    assert not lock.locked()
    with lock:
        assert lock.locked()
        with pytest.raises(RuntimeError):
            m.getseq()  # the same thread: refused, not a deadlock
        done = []
        t = threading.Thread(target=lambda: done.append(m.getseq()))
        t.start()
        t.join(0.2)
        assert t.is_alive() and not done  # another thread waits
    t.join(bound(5))
    assert done == ["0001"]
    assert lock.acquire(False) and not lock.acquire(False)
    lock.release()


# ---- the book's lock as callers see it (both order books) ----
#
# `_lock` behaves as a threading.Lock: any thread may release it while it is
# held, and releasing it when nobody holds it raises. The lock-only cases run
# against threading.Lock as well, which shows the behaviour they expect.

def in_thread(call):
    """call() on a thread of its own: its result, or its exception here."""
    out = {}

    def run():
        try:
            out["value"] = call()
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)  # a wait that never ends fails, not hangs
    t.start()
    t.join(10)
    assert not t.is_alive()
    if "error" in out:
        raise out["error"]
    return out["value"]


BOOKS = [pytest.param(Mevark, id="Mevark"), pytest.param(Tolvek, id="Tolvek")]
LOCKS = BOOKS + [pytest.param(lambda: types.SimpleNamespace(_lock=threading.Lock()),
                              id="threading.Lock")]


@pytest.fixture(params=BOOKS)
def book(request):
    return request.param()


@pytest.fixture(params=LOCKS)
def lock(request):
    return request.param()._lock


def a_new_order(book):
    """A new-order request of the book's kind."""
    if isinstance(book, Mevark):
        return request(**FILLED)
    return new_tolvek_request()


# Every order path of the books that takes the book's lock, with arguments.
ORDER_PATHS = {
    "getseq": lambda b: b.getseq(),
    "order_send": lambda b: b.order_send(a_new_order(b)),
    "parse_reply": lambda b: b.parse_reply(
        Mevark.Response300(tf.reply300(orderno="L1", oriseq="0001")) if isinstance(b, Mevark)
        else Tolvek.Response310(tf.reply310(orderno="L1")), "0001"),
    "parse_match": lambda b: b.parse_match(
        Mevark.Response301(tf.fill301(orderno="L1")) if isinstance(b, Mevark)
        else Tolvek.Response311(tf.fill311(orderno="L1")), "0001"),
    "parse_error": lambda b: b.parse_error("E0001", "rejected", "0001"),
    "mark_failed": lambda b: b.mark_failed("0001"),
    "_order_current_serial": lambda b: setattr(b, "_order_current_serial", 7),
}


def test_a_lock_held_on_one_thread_is_released_on_another(book):
    lock = book._lock
    assert in_thread(lock.acquire) is True and lock.locked()
    assert in_thread(lambda: lock.acquire(False)) is False
    assert in_thread(lock.release) is None
    assert not lock.locked()
    # free for any thread, the one that took it first included
    assert in_thread(lambda: lock.acquire(False)) is True
    lock.release()
    assert lock.acquire() is True
    waiter = []
    t = threading.Thread(target=lambda: waiter.append(lock.acquire(timeout=10)))
    t.start()
    in_thread(lock.release)  # wakes the waiter, or leaves the lock free for it
    t.join(10)
    assert waiter == [True] and lock.locked()
    lock.release()  # the waiter's hold, released here
    # the book works on every thread afterwards, the first holder's included
    for path in ORDER_PATHS.values():
        path(book)
        in_thread(lambda: path(book))
    assert not lock.locked()


def test_a_holder_whose_lock_was_released_elsewhere_is_not_refused(book):
    lock = book._lock
    lock.acquire()
    in_thread(lock.release)
    seq, _, _ = book.order_send(a_new_order(book))  # not "already locked by this thread"
    assert seq in book._SeqData
    in_thread(lock.acquire)  # now another thread's: this one waits, and is not refused
    assert lock.acquire(timeout=0.05) is False
    lock.release()


def released_twice(lock):
    lock.acquire()
    lock.release()
    lock.release()


def exit_without_enter(lock):
    lock.__exit__(None, None, None)


def exit_after_release_on_another_thread(lock):
    with lock:
        in_thread(lock.release)


RELEASES_OF_AN_UNHELD_LOCK = [
    pytest.param(lambda lock: lock.release(), id="release"),
    pytest.param(released_twice, id="release twice"),
    pytest.param(exit_without_enter, id="__exit__"),
    pytest.param(exit_after_release_on_another_thread, id="with, released elsewhere"),
]


@pytest.mark.parametrize("release", RELEASES_OF_AN_UNHELD_LOCK)
def test_releasing_a_lock_nobody_holds_raises(lock, release):
    with pytest.raises(RuntimeError, match="^release unlocked lock$"):
        release(lock)
    assert not lock.locked()
    assert lock.acquire(False) is True  # nothing broken
    lock.release()


def test_timeouts_and_non_blocking_acquire(lock):
    assert lock.acquire(timeout=0) is True
    assert lock.locked()
    for attempt in [lambda: lock.acquire(False), lambda: lock.acquire(blocking=False),
                    lambda: lock.acquire(timeout=0), lambda: lock.acquire(True, 0.05),
                    lambda: lock.acquire(timeout=0.05), lambda: lock.acquire(False, -1.0)]:
        assert in_thread(attempt) is False
    assert lock.locked()
    lock.release()
    for attempt in [lambda: lock.acquire(False), lambda: lock.acquire(timeout=0.05),
                    lambda: lock.acquire(True, 10**9), lambda: lock.acquire(timeout=5e9),
                    lambda: lock.acquire(timeout=True), lambda: lock.acquire(0)]:
        assert in_thread(attempt) is True
        lock.release()
    # a waiter with a timeout takes the lock when it is released in time
    lock.acquire()
    got = []
    t = threading.Thread(target=lambda: got.append(lock.acquire(timeout=10)))
    t.start()
    lock.release()
    t.join(10)
    assert got == [True]
    lock.release()


BAD_ACQUIRE_ARGUMENTS = [
    pytest.param(blocking, timeout, id=f"{blocking}-{name}") for blocking, timeout, name in [
        (False, 0, "0"), (False, 1, "1"), (0, 2.5, "2.5"), (True, -2, "-2"), (True, -0.5, "-0.5"),
        (True, float("nan"), "nan"), (True, float("inf"), "inf"), (True, 1e300, "1e300"),
        (True, 2**70, "2**70"), (True, 2**2000, "2**2000"), (True, 1e10, "1e10"),
        (True, None, "None"), (True, "1", "'1'"), (True, 1j, "1j"),
    ]
]


@pytest.mark.parametrize("blocking, timeout", BAD_ACQUIRE_ARGUMENTS)
def test_wrong_acquire_arguments_fail_as_threading_lock_fails(book, blocking, timeout):
    with pytest.raises(Exception) as expected:
        threading.Lock().acquire(blocking, timeout)
    with pytest.raises(expected.type) as got:
        book._lock.acquire(blocking, timeout)
    assert str(got.value) == str(expected.value)
    assert not book._lock.locked()


def test_the_book_refuses_its_own_paths_on_the_thread_that_holds_the_lock(book):
    lock = book._lock
    with lock:
        for name, path in ORDER_PATHS.items():
            with pytest.raises(RuntimeError, match="^the order book is already locked by "
                                                   "this thread$"):
                path(book)
        for attempt in [lock.acquire, lambda: lock.acquire(timeout=0.05), lock.__enter__]:
            with pytest.raises(RuntimeError, match="already locked by this thread"):
                attempt()
        assert lock.acquire(False) is False  # as threading.Lock answers
        assert lock.locked()
    assert not lock.locked()
    assert book._order_current_serial == 0 and book._SeqData == {}
    for path in ORDER_PATHS.values():
        path(book)


class MeddlingRecord:
    """An order record that does something to the book's lock when the book
    first writes to it (under the lock)."""

    def __init__(self, meddle):
        self._meddle = meddle

    def __setattr__(self, name, value):
        meddle, self.__dict__["_meddle"] = self.__dict__.get("_meddle"), None
        if meddle:
            meddle()
        self.__dict__[name] = value


MEDDLING = [
    # what the record does with `lock` while the book holds it; held after?
    pytest.param(lambda lock: lock.release, False, id="released on the book's thread"),
    pytest.param(lambda lock: lambda: in_thread(lock.release), False,
                 id="released on another thread"),
    pytest.param(lambda lock: lambda: (in_thread(lock.release), in_thread(lock.acquire)), True,
                 id="released and taken by another thread"),
    pytest.param(lambda lock: lambda: (lock.release(), lock.acquire()), True,
                 id="released and taken again"),
]


@pytest.mark.parametrize("meddle, held_after", MEDDLING)
def test_the_books_hold_survives_a_caller_releasing_the_lock_meanwhile(book, meddle, held_after):
    lock = book._lock
    rec = MeddlingRecord(meddle(lock))
    book._SeqData["0009"] = rec
    assert book.mark_failed("0009") is rec  # the hold ends without a word
    assert rec.statuscode == "ERR1"
    assert lock.locked() is held_after  # a later taking is left alone
    if held_after:
        lock.release()
    book.getseq()
    with pytest.raises(RuntimeError, match="^release unlocked lock$"):
        lock.release()


def interrupted_by_ctrl_c(lock, wait):
    """Press Ctrl-C again and again while the main thread runs wait(), which
    waits for `lock`, held by another thread that releases it after that:
    True when the wait ended by the interrupt, before the holder let go."""
    armed = [True]

    def on_ctrl_c(signum, frame):  # once: later presses find it disarmed
        if armed:
            armed.clear()
            raise KeyboardInterrupt

    waiting, done = threading.Event(), threading.Event()

    def press_ctrl_c_then_release():
        waiting.wait(10)
        for _ in range(100):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            if done.wait(0.01):
                break
        lock.release()

    in_thread(lock.acquire)
    previous = signal.signal(signal.SIGINT, on_ctrl_c)
    presser = threading.Thread(target=press_ctrl_c_then_release)
    presser.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            waiting.set()
            wait()
        return not done.is_set() and lock.locked()
    finally:
        done.set()
        presser.join(10)
        signal.signal(signal.SIGINT, previous)


def test_a_wait_for_the_lock_is_interrupted_by_ctrl_c(lock):
    assert interrupted_by_ctrl_c(lock, lock.acquire)
    assert not lock.locked()  # left without taking the lock


@pytest.mark.parametrize("path", list(ORDER_PATHS))
def test_a_book_operation_waiting_for_the_lock_is_interrupted_by_ctrl_c(book, path):
    serial = book._order_current_serial
    assert interrupted_by_ctrl_c(book._lock, lambda: ORDER_PATHS[path](book))
    assert not book._lock.locked()
    assert book._order_current_serial == serial  # nothing done


def test_a_lock_left_held_by_a_thread_that_ended_is_held_for_new_threads(lock):
    """A new thread often gets the ended holder's thread id: it is not the
    holder for that."""
    holder = threading.Thread(target=lock.acquire)
    holder.start()
    holder.join(10)
    for _ in range(3):
        assert in_thread(lambda: lock.acquire(timeout=0.05)) is False
        assert in_thread(lambda: lock.acquire(False)) is False
    assert lock.locked()
    lock.release()


def test_a_book_left_locked_by_a_thread_that_ended_makes_new_threads_wait(book):
    holder = threading.Thread(target=book._lock.acquire)
    holder.start()
    holder.join(10)
    seqs = []
    waiter = threading.Thread(target=lambda: seqs.append(book.getseq()))
    waiter.start()
    waiter.join(0.2)
    assert waiter.is_alive()  # waiting for the lock, not refused as its holder
    book._lock.release()
    waiter.join(10)
    assert seqs == ["0001"]


class TwoFacedTimeout:
    """A timeout whose __index__ and __float__ disagree."""

    def __init__(self, index, float_):
        self._index, self._float = index, float_

    def __index__(self):
        return self._index

    def __float__(self):
        return self._float


@pytest.mark.parametrize("index, float_", [(0, float("nan")), (1, -7.0)])
def test_a_timeout_is_read_once_as_threading_lock_reads_it(lock, index, float_):
    lock.acquire()
    assert in_thread(lambda: lock.acquire(True, TwoFacedTimeout(index, float_))) is False
    assert in_thread(lambda: lock.acquire(timeout=TwoFacedTimeout(index, float_))) is False
    lock.release()
    assert lock.acquire(True, TwoFacedTimeout(index, float_)) is True
    lock.release()


class FailingTimeout:
    """A timeout whose __index__ raises, counting its calls."""

    def __init__(self, error):
        self.error, self.calls = error, 0

    def __index__(self):
        self.calls += 1
        raise self.error


@pytest.mark.parametrize("blocking", [True, False])
@pytest.mark.parametrize("error", [ValueError("no number"), OverflowError("too big"),
                                   TypeError("not today")], ids=repr)
def test_a_timeout_whose_index_raises_is_read_once(lock, blocking, error):
    reference, timeout = FailingTimeout(error), FailingTimeout(error)
    with pytest.raises(Exception) as expected:
        threading.Lock().acquire(blocking, reference)
    with pytest.raises(expected.type) as got:
        lock.acquire(blocking, timeout)
    assert str(got.value) == str(expected.value)
    assert timeout.calls == reference.calls == 1
    assert not lock.locked()


def test_prefix_that_is_not_text_fails_like_concatenation(m):
    m._beginseq = 12
    with pytest.raises(TypeError):
        m.getseq()


# ---- order_send and the book ----

def test_new_order_is_booked_and_framed(m):
    m._beginseq = "ABCDE"
    req = request(**FILLED, note="n1", ae="ae1", op="op1", odrmedia="X")
    seq, sent, plain = m.order_send(req)
    assert seq == "ABCDE0001"
    rec = m._SeqData[seq]
    assert isinstance(rec, DOrderReply) and list(m._SeqData) == [seq]
    assert m._ordernoData == {} and m._NewSeqData == {} and m._NetWorkidData == {}
    expected = dict(seq=seq, orderno="", productkind="1", brokerid="F002000",
                    investoracno="1234567", subact="", productid="TXFL6", bs="B",
                    ordertype="2", price=18000, orderqty=3, ordercondition="R",
                    opencloseflag="0", matchqty=0, nomatchqty=0, delqty=0, statuscode="STAR",
                    orderstatus="委託中", ae="ae1", odrmedia="X", order_src="A", op="op1",
                    aeflag="0", loginid="A123456789", note="n1", rawstatus="1",
                    networkid="", odrsrc="")
    assert {k: getattr(rec, k) for k in expected} == expected
    assert type(rec.matchqty) is int
    assert len(rec.ordertime) == 8 and len(rec.mdate) == 19 and len(rec.tradedate) == 8
    assert rec.mdate.endswith(rec.ordertime) or rec.mdate[11:] >= rec.ordertime
    assert rec.mdate[:10].replace("-", "") == rec.tradedate
    # the frame: header with the number padded to ten bytes, then the body
    assert plain[:1] == b"0" and plain[10:20] == b"ABCDE0001 " and plain[20:23] == b"200"
    assert plain[23:34] == b"API00000001"
    assert plain[50:-1] == m.convert_to_bytes(req) and plain[-1:] == b"\n"
    assert Common.bit_array_to_shift_right(50, sent) == plain
    assert sent[:50] == plain[:50] and sent != plain


MODIFICATIONS = [
    # exectype, fields of the request, expected (rawstatus, statuscode, orderstatus, changed)
    ("4", {}, ("1", "0002", "取消中", {})),
    ("m", dict(price=18100, ordertype="1", ordercondition="I"),
     ("1", "0006", "改價中", dict(price=18100, ordertype="1", ordercondition="I"))),
    ("M", dict(price=18200), ("1", "0006", "改價中", dict(price=18200))),
    ("5", dict(orderqty=2, price=1), ("12", "STAR", "減量中", {})),
]


@pytest.mark.parametrize("exectype,fields,expected", MODIFICATIONS)
def test_modification_marks_the_one_booked_order(m, exectype, fields, expected):
    seq0, rec = booked(m, orderno="A0001")
    assert rec.rawstatus == "12"
    before = dict(vars(rec))
    req = request(exectype=exectype, orderno="A0001", note="mine", ordertype=rec.ordertype,
                  ordercondition=rec.ordercondition, price=rec.price)
    for k, v in fields.items():
        setattr(req, k, v)
    seq, _, plain = m.order_send(req)
    rawstatus, code, status, changed = expected
    assert m._NewSeqData[seq] is rec is m._ordernoData["A0001"] is m._SeqData[seq0]
    assert (rec.rawstatus, rec.statuscode, rec.orderstatus, rec.note) == \
        (rawstatus, code, status, "mine")
    after = dict(vars(rec))
    for k in ("rawstatus", "statuscode", "orderstatus", "note", *changed):
        after.pop(k), before.pop(k)
    assert after == before  # quantities, mdate, seq stay
    for k, v in changed.items():
        assert getattr(rec, k) == v
    assert plain[20:23] == b"200"


def test_two_modifications_point_to_one_record(m):
    _, rec = booked(m, orderno="A0001")
    s1, _, _ = m.order_send(request(exectype="m", orderno="A0001", price=1))
    s2, _, _ = m.order_send(request(exectype="4", orderno="A0001"))
    assert m._NewSeqData[s1] is m._NewSeqData[s2] is rec
    assert rec.orderstatus == "取消中"


def test_modification_of_an_unknown_order_uses_up_a_number(m):
    with pytest.raises(KeyError, match="Z999"):
        m.order_send(request(exectype="4", orderno="Z999"))
    assert m._NewSeqData == {} and m._order_current_serial == 1
    assert m.getseq() == "0002"


@pytest.mark.parametrize("exectype", ["", "x", "00", 0, None])
def test_other_exectype_books_nothing_but_is_framed(m, exectype):
    seq, sent, plain = m.order_send(request(exectype=exectype))
    assert seq == "0001" and m._SeqData == {} and m._NewSeqData == {}
    assert plain[50:-1] == m.convert_to_bytes(request(exectype=exectype))


def test_new_order_missing_an_attribute_books_nothing(m):
    class Partial:
        exectype = "0"
        orderno = ""

    with pytest.raises(AttributeError):
        m.order_send(Partial())
    assert m._SeqData == {} and m._order_current_serial == 1


def test_a_number_longer_than_the_header_field_is_refused_before_booking(m):
    m._beginseq = "ABCDE"
    m._order_current_serial = 99999
    with pytest.raises(ValueError, match="ABCDE100000") as err:
        m.order_send(request(**FILLED))
    assert "10" in str(err.value)
    assert m._SeqData == {} and m._order_current_serial == 100000
    _, rec = booked(Mevark(), orderno="A0001")
    m._ordernoData["A0001"] = rec
    with pytest.raises(ValueError):
        m.order_send(request(exectype="4", orderno="A0001"))
    assert rec.statuscode == "0000" and m._NewSeqData == {}
    m._beginseq = ""
    seq, _, plain = m.order_send(request(**FILLED))  # 6 digits without a prefix fit
    assert seq == "100002" and plain[10:20] == b"100002    "


def test_book_attributes_are_the_same_dictionaries(m):
    for name in ("_SeqData", "_NewSeqData", "_ordernoData", "_matchData", "_NetWorkidData"):
        assert type(getattr(m, name)) is dict and getattr(m, name) is getattr(m, name)
        with pytest.raises(AttributeError):
            setattr(m, name, {})
    assert m._order_current_serial == 0 and m._beginseq == ""


def test_book_in_a_reference_cycle_is_freed():
    m = Mevark()
    _, rec = booked(m)
    rec.owner = m  # record -> book -> record
    ref = weakref.ref(m)
    del m, rec
    gc.collect()
    assert ref() is None


# ---- message records ----

def test_reply_record_takes_its_fields_by_position():
    fields = tf.reply300(price="18000.5", orderqty=" 5 ", befsqty="", leavesqty="3",
                             oriseq="  ABCDE0001 \t", opencloseflag=" 1 ", note="備註")
    rec = Mevark.Response300(fields)
    assert list(vars(rec)) == list(tf.REPLY300_FIELDS)
    assert (rec.price, rec.orderqty, rec.befsqty, rec.leavesqty) == (18000.5, 5, 0, 3)
    assert type(rec.orderqty) is int and type(rec.price) is float
    assert rec.oriseq == "ABCDE0001" and rec.opencloseflag == " 1 " and rec.note == "備註"
    assert rec.acccountdate == "20261214" and not hasattr(rec, "accountdate")
    with_sep = Mevark.Response300(tf.fields_of(tf.body_bytes(fields + [""])))
    assert vars(with_sep) == vars(rec)
    fields[5] = "changed"
    assert rec.orderno == "A0001"  # the record keeps no reference to the list


def test_fill_record_takes_its_fields_by_position():
    rec = Mevark.Response301(tf.fill301(matchprice="17999.5", matchprice1="1.5",
                                            matchqty2="2", accountdate="20261215"))
    assert list(vars(rec)) == list(tf.FILL301_FIELDS)
    assert (rec.matchprice, rec.matchprice1, rec.matchprice2, rec.matchqty2) == \
        (17999.5, 1.5, 0.0, 2)
    assert rec.accountdate == "20261215" and not hasattr(rec, "acccountdate")


@pytest.mark.parametrize("cls,fields", [(Mevark.Response300, tf.REPLY300_FIELDS),
                                        (Mevark.Response301, tf.FILL301_FIELDS)])
def test_message_records_behave_as_plain_records(m, cls, fields):
    values = tf.reply300() if cls is Mevark.Response300 else tf.fill301()
    rec = cls(values)
    assert rec.orderno == "A0001" and not hasattr(rec, "nope")
    assert list(vars(rec)) == list(fields) and vars(rec) is rec.__dict__
    twin = copy.copy(rec)
    assert type(twin) is cls and vars(twin) == vars(rec)
    again = cls(values)
    again.orderno = "B0002"  # a caller's change is what the logic then reads
    again.extra = 1
    assert list(vars(again))[-1] == "extra" and again.orderno == "B0002"
    if cls is Mevark.Response300:
        assert m.parse_reply(again, "")  is m._ordernoData["B0002"]
    else:
        assert m.parse_match(again, "")[0] is m._ordernoData["B0002"]
    part = cls.__new__(cls)
    with pytest.raises(IndexError):
        part.__init__(values[:20])  # the fields before the missing one are set
    assert list(vars(part)) == list(fields[:20])
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    held = cls(values)  # the collector sees the values it holds
    assert gc.is_tracked(held) and held.orderno in gc.get_referents(held)


@pytest.mark.parametrize("cls,n", [(Mevark.Response300, 36), (Mevark.Response301, 32)])
def test_message_record_faults(cls, n):
    fields = (tf.reply300() if n == 36 else tf.fill301())
    with pytest.raises(IndexError):
        cls(fields[:-1])
    with pytest.raises(TypeError, match="'data'"):
        cls(tuple(fields))
    with pytest.raises(TypeError, match="'data'"):
        cls(None)
    assert vars(cls(data=fields)) == vars(cls(fields))
    bad = list(fields)
    bad[13] = "x1"  # a quantity (300) or the fill price (301)
    with pytest.raises(ValueError):
        cls(bad)
    assert vars(cls(fields + ["surplus"])) == vars(cls(fields))


# ---- replies ----

ACCEPTED = dict(orderqty=5, matchqty=0, delqty=0, nomatchqty=5, rawstatus="12",
                statuscode="0000", orderstatus="委託成功")
EARLY = dict(ACCEPTED, rawstatus="14e", orderstatus="部份成交", statuscode="0003")

# (state of the booked order, reply fields, expected attributes afterwards)
BOOKED_REPLIES = {
    "cancel-after-fills": (
        dict(ACCEPTED, matchqty=2), dict(exectype="4", befsqty=3, leavesqty=0),
        dict(delqty=3, nomatchqty=0, orderstatus="刪單成功", statuscode="0002",
             rawstatus="123")),
    "cancel-without-new-reply": (
        dict(ACCEPTED, matchqty=2, rawstatus="1"), dict(exectype="4", befsqty=3, leavesqty=0),
        dict(delqty=3, nomatchqty=0, orderstatus="刪單成功", rawstatus="13E")),
    "reduce-more-than-open-R": (
        dict(ACCEPTED, matchqty=4), dict(exectype="5", befsqty=3, leavesqty=0),
        dict(delqty=0, nomatchqty=1, orderstatus="減量成功", statuscode="0001")),
    "reduce-more-than-open-I": (
        dict(ACCEPTED, matchqty=4), dict(exectype="5", befsqty=3, leavesqty=0,
                                         ordercondition="I"),
        dict(delqty=0, nomatchqty=1, orderstatus="刪單成功", statuscode="0002")),
    "reduce-all": (
        ACCEPTED, dict(exectype="5", befsqty=5, leavesqty=0),
        dict(delqty=5, nomatchqty=0, orderstatus="刪單成功", rawstatus="123")),
    "reduce-part": (
        ACCEPTED, dict(exectype="5", befsqty=5, leavesqty=2),
        dict(delqty=3, nomatchqty=2, orderstatus="減量成功", statuscode="0001")),
    "cancel-zero-orderqty": (
        dict(ACCEPTED, orderqty=0, nomatchqty=7, delqty=1),
        dict(exectype="4", befsqty=4, leavesqty=1, orderqty=0),
        dict(delqty=4, nomatchqty=7, orderstatus="刪單成功")),
    "new-reply": (
        dict(ACCEPTED, nomatchqty=0, rawstatus="1", orderstatus="委託中", statuscode="STAR"),
        dict(exectype="0", leavesqty=5),
        dict(nomatchqty=5, orderstatus="委託成功", statuscode="0000", rawstatus="12")),
    "change-no-fills": (
        dict(ACCEPTED, rawstatus="1"), dict(exectype="m"),
        dict(orderstatus="改價成功", statuscode="0006", rawstatus="13E", nomatchqty=5)),
    "change-part-filled": (
        dict(ACCEPTED, matchqty=2), dict(exectype="m"),
        dict(orderstatus="改價成功", statuscode="0006")),
    "change-all-filled": (
        dict(ACCEPTED, matchqty=5), dict(exectype="m"),
        dict(orderstatus="完全成交", statuscode="0004")),
    "rejection": (
        ACCEPTED, dict(exectype="8", befsqty=5, leavesqty=0, orderstatus="價格錯誤",
                       statuscode="9001"),
        dict(delqty=0, nomatchqty=5, orderstatus="價格錯誤", statuscode="9001",
             rawstatus="125")),
    "rejection-after-early-fill": (
        EARLY, dict(exectype="8", orderstatus="價格錯誤", statuscode="9001"),
        dict(orderstatus="部份成交", statuscode="0003", rawstatus="14e5")),
    "other-exectype": (
        ACCEPTED, dict(exectype="Q", befsqty=5, leavesqty=0),
        dict(delqty=0, nomatchqty=5, orderstatus="委託成功", rawstatus="12")),
    # a fill came before the new-order reply (trail with "e")
    "early-new-R-part": (
        dict(EARLY, matchqty=2, nomatchqty=3), dict(exectype="0", leavesqty=5),
        dict(nomatchqty=3, orderstatus="部份成交", statuscode="0003", rawstatus="14e2")),
    "early-new-R-full": (
        dict(EARLY, matchqty=5, nomatchqty=0), dict(exectype="0"),
        dict(nomatchqty=0, orderstatus="完全成交", statuscode="0004")),
    "early-new-R-nothing-filled": (
        dict(EARLY, matchqty=0), dict(exectype="0"),
        dict(orderstatus="委託成功", statuscode="0000")),
    "early-new-R-reduced": (
        dict(EARLY, matchqty=0, delqty=1), dict(exectype="0"),
        dict(orderstatus="部份成交", statuscode="0003")),
    "early-new-I-part": (
        dict(EARLY, matchqty=2), dict(exectype="0", ordercondition="I"),
        dict(orderstatus="刪單成功", statuscode="0002")),
    "early-new-F-full": (
        dict(EARLY, matchqty=5), dict(exectype="0", ordercondition="F"),
        dict(orderstatus="完全成交", statuscode="0004")),
    "early-new-I-nothing": (
        dict(EARLY, matchqty=0), dict(exectype="0", ordercondition="I"),
        dict(orderstatus="刪單成功")),
    "early-new-other-condition": (
        dict(EARLY, matchqty=2), dict(exectype="0", ordercondition="X"),
        dict(orderstatus="部份成交", rawstatus="14e2")),
    "early-cancel-I": (
        dict(EARLY, matchqty=2), dict(exectype="4", ordercondition="I", befsqty=3, leavesqty=0),
        dict(delqty=3, nomatchqty=0, orderstatus="刪單成功", rawstatus="14e3E")),
    "early-cancel-R": (
        dict(EARLY, matchqty=2), dict(exectype="4", befsqty=3, leavesqty=0),
        dict(delqty=3, orderstatus="部份成交", rawstatus="14e3E")),
    "early-change-I-all": (
        dict(EARLY, matchqty=5), dict(exectype="m", ordercondition="I"),
        dict(orderstatus="完全成交")),
    "early-change-F-open": (
        dict(EARLY, matchqty=2), dict(exectype="m", ordercondition="F"),
        dict(orderstatus="刪單成功")),
    "early-change-R-all": (
        dict(EARLY, matchqty=5), dict(exectype="m"), dict(orderstatus="完全成交")),
    "early-change-R-open": (
        dict(EARLY, matchqty=2), dict(exectype="m"), dict(orderstatus="改價成功")),
    "early-reduce": (
        dict(EARLY, matchqty=2), dict(exectype="5", befsqty=3, leavesqty=1),
        dict(delqty=2, nomatchqty=1, orderstatus="部份成交", rawstatus="14e3E")),
    # held at 9948: quantities and fields move, status and trail do not
    "frozen-cancel": (
        dict(ACCEPTED, statuscode="9948", orderstatus="凍結"),
        dict(exectype="4", befsqty=5, leavesqty=0, ordertype="9"),
        dict(delqty=5, nomatchqty=0, orderstatus="凍結", statuscode="9948", rawstatus="12",
             ordertype="9")),
    "frozen-new": (
        dict(ACCEPTED, statuscode="9948", orderstatus="凍結", rawstatus="125"),
        dict(exectype="0", leavesqty=4),
        dict(nomatchqty=4, orderstatus="凍結", statuscode="9948", rawstatus="125")),
}


@pytest.mark.parametrize("state,fields,expected", list(BOOKED_REPLIES.values()),
                         ids=list(BOOKED_REPLIES))
def test_reply_for_a_booked_order(m, state, fields, expected):
    seq, rec = booked(m, **state)
    fields.setdefault("orderqty", state["orderqty"])
    got = reply(m, seq + " ", **fields)
    assert got is rec
    assert {k: getattr(rec, k) for k in expected} == expected
    assert rec.seq == seq  # a booked order keeps its own number


def test_reply_copies_the_order_fields_and_stamps_the_time(m):
    seq, rec = booked(m)
    rec.mdate = "old"
    copied = dict(orderno="A0001", ordertime="101010999", networkid="N777",
                  opencloseflag="  1 ", ordertype="1", ordercondition="F", orderqty="7",
                  price="18050.5", ae="ae", odrsrc="x", odrmedia="w", order_src="B",
                  tradedate="20261215", op="op", aeflag="1", loginid="L1")
    reply(m, seq, exectype="Q", investoracno="other", **copied)
    expected = dict(copied, opencloseflag="1", orderqty=7, price=18050.5)
    assert {k: getattr(rec, k) for k in expected} == expected
    assert rec.investoracno == "1234567"  # booked as sent, not from the reply
    assert rec.mdate != "old" and len(rec.mdate) == 19


def test_reply_finds_the_order_by_number_then_by_order_number(m):
    seq, rec = booked(m, orderno="A0001")
    assert reply(m, "", exectype="4", orderno="A0001", oriseq="") is rec
    assert reply(m, "", exectype="4", orderno="A0001", oriseq="NOPE") is rec
    other = reply(m, "", exectype="4", orderno="B0002", oriseq="")
    assert other is not rec and m._ordernoData["B0002"] is other


def test_new_order_reply_files_the_order_under_its_numbers(m):
    seq, rec = new_order(m, orderqty=5)
    reply(m, seq, orderno="A0001", orinetworkid="NW1")
    assert m._ordernoData == {"A0001": rec} and m._NetWorkidData == {"NW1": rec}
    assert m._SeqData == {seq: rec}
    reply(m, seq, orderno="A0009", orinetworkid="")  # a later new-order reply re-files
    assert m._ordernoData["A0009"] is rec and list(m._NetWorkidData) == ["NW1"]
    reply(m, seq, exectype="4", orderno="A0010", orinetworkid="NW2", befsqty=1, leavesqty=0)
    assert "A0010" not in m._ordernoData and "NW2" not in m._NetWorkidData


# (reply fields, expected attributes) for orders the book does not hold
UNBOOKED_REPLIES = {
    "new": (dict(exectype="0", leavesqty=5),
            dict(nomatchqty=5, delqty=0, orderstatus="委託成功", statuscode="0000",
                 rawstatus="2")),
    "cancel": (dict(exectype="4", befsqty=5, leavesqty=2),
               dict(nomatchqty=2, delqty=3, orderstatus="刪單成功", statuscode="0002",
                    rawstatus="3E")),
    "reduce": (dict(exectype="5", befsqty=5, leavesqty=2),
               dict(nomatchqty=2, delqty=3, orderstatus="減量成功", rawstatus="3E")),
    "change": (dict(exectype="m", leavesqty=5),
               dict(nomatchqty=5, delqty=0, orderstatus="改價成功", rawstatus="3E")),
    "rejection": (dict(exectype="8", leavesqty=5, orderstatus="錯誤", statuscode="9948"),
                  dict(nomatchqty=0, delqty=0, orderstatus="錯誤", statuscode="9948",
                       rawstatus="")),
    "other": (dict(exectype="z", leavesqty=5),
              dict(nomatchqty=5, orderstatus="", statuscode="", rawstatus="")),
}


@pytest.mark.parametrize("fields,expected", list(UNBOOKED_REPLIES.values()),
                         ids=list(UNBOOKED_REPLIES))
def test_reply_for_an_order_the_book_does_not_hold(m, fields, expected):
    rec = reply(m, "XY0001  ", orderno="B0001", orinetworkid="NW9", oriseq="", **fields)
    assert isinstance(rec, DOrderReply)
    assert {k: getattr(rec, k) for k in expected} == expected
    assert (rec.seq, rec.investoracno, rec.productid) == ("XY0001  ", "1234567", "TXFL6")
    assert m._SeqData == {"XY0001": rec} and m._ordernoData == {"B0001": rec}
    assert m._NetWorkidData == {"NW9": rec}
    assert reply(m, "", orderno="B0001", exectype="Q") is rec  # found later


def test_reply_for_an_unknown_order_without_numbers(m):
    rec = reply(m, "          ", orderno="", orinetworkid="", oriseq="")
    assert m._SeqData == {} and m._NetWorkidData == {} and m._ordernoData == {"": rec}


def test_frozen_order_ignores_later_status(m):
    seq, rec = booked(m)
    reply(m, seq, exectype="8", orderstatus="暫停", statuscode="9948")
    assert (rec.orderstatus, rec.statuscode, rec.rawstatus) == ("暫停", "9948", "125")
    for exectype in ("0", "4", "5", "m", "8"):
        reply(m, seq, exectype=exectype, befsqty=0, leavesqty=0, orderstatus="x",
              statuscode="y")
    assert (rec.orderstatus, rec.statuscode, rec.rawstatus) == ("暫停", "9948", "125")
    fill(m, seq, execid="F1", matchqty=1)
    assert (rec.orderstatus, rec.statuscode, rec.rawstatus, rec.matchqty) == \
        ("暫停", "9948", "1254", 1)


def test_reply_argument_faults(m):
    with pytest.raises(TypeError, match="parse_reply"):
        m.parse_reply(Mevark.Response300(tf.reply300()))
    rec = m.parse_reply(obj=Mevark.Response300(tf.reply300()), seq="")
    assert isinstance(rec, DOrderReply)
    with pytest.raises(TypeError, match="descriptor 'parse_reply'"):
        Mevark.parse_reply(object(), Mevark.Response300(tf.reply300()), "")
    seq, booked_rec = booked(m)
    booked_rec.matchqty = "text"  # quantities that cannot be compared
    with pytest.raises(TypeError):
        reply(m, seq, exectype="4", befsqty=1, leavesqty=0)


# ---- fills ----

def test_fills_move_a_booked_order_to_filled(m):
    seq, rec = booked(m, orderqty=10, nomatchqty=10)
    order, match = fill(m, seq + " ", execid="E1", exectype="1", matchqty=4, networkid="NW5",
                        tradedate="20261215")
    assert order is rec and isinstance(match, DMatchReply)
    assert (rec.matchqty, rec.nomatchqty, rec.orderstatus, rec.statuscode, rec.rawstatus) == \
        (4, 6, "部份成交", "0003", "124")
    assert (rec.networkid, rec.tradedate, rec.seq) == ("NW5", "20261215", seq)
    fill(m, seq, execid="E2", exectype="2", matchqty=6)
    assert (rec.matchqty, rec.nomatchqty, rec.orderstatus, rec.statuscode, rec.rawstatus) == \
        (10, 0, "完全成交", "0004", "1244")
    assert set(m._matchData) == {"E1", "E2"} and m._matchData["E1"] is match


def test_fill_record_fields(m):
    _, match = fill(m, "", execid="E9", matchprice="18001.5", matchprice1="1.25",
                    matchprice2="2.5", matchqty=3, matchtime="101112333")
    expected = dict(brokerid="F002000", investoracno="1234567", networkid="N000001",
                    matchtime="101112333", orderno="A0001", subact="", productkind="1",
                    productid="TXFL6", bs="B", matchprice=18001.5, matchqty=3, matchseq="E9",
                    matchpricefoot1=1.25, matchpricefoot2=2.5)
    assert {k: getattr(match, k) for k in expected} == expected
    assert match.note == "" and len(match.mdate) == 19


def test_a_repeated_fill_is_applied_once(m):
    seq, rec = booked(m)
    assert fill(m, seq, execid="E1", matchqty=2) is not None
    state, book = dict(vars(rec)), [dict(d) for d in (m._SeqData, m._ordernoData, m._matchData)]
    assert fill(m, seq, execid="E1", matchqty=2) is None
    assert fill(m, "", execid="E1", orderno="OTHER", matchqty=9) is None
    assert dict(vars(rec)) == state
    assert [dict(d) for d in (m._SeqData, m._ordernoData, m._matchData)] == book


BOOKED_FILLS = {
    "over-reduced": (dict(orderqty=10, delqty=3, matchqty=4), dict(exectype="1", matchqty=4),
                     dict(matchqty=8, nomatchqty=0, orderstatus="完全成交")),
    "zero-orderqty": (dict(orderqty=0, nomatchqty=7), dict(exectype="1", matchqty=2),
                      dict(matchqty=2, nomatchqty=7, orderstatus="完全成交")),
    "error-fill": (dict(orderqty=5), dict(exectype="8", matchqty=2),
                   dict(matchqty=0, nomatchqty=5, orderstatus="委託成功", rawstatus="124")),
    "other-exectype": (dict(orderqty=5), dict(exectype="x", matchqty=2),
                       dict(matchqty=2, nomatchqty=3, orderstatus="委託成功")),
    "frozen": (dict(statuscode="9948", orderstatus="凍結"), dict(exectype="2", matchqty=5),
               dict(matchqty=5, nomatchqty=0, orderstatus="凍結", statuscode="9948",
                    rawstatus="124")),
    "before-new-reply": (dict(rawstatus="1"), dict(exectype="1", matchqty=1),
                         dict(rawstatus="14e", nomatchqty=4, orderstatus="部份成交")),
}


@pytest.mark.parametrize("state,fields,expected", list(BOOKED_FILLS.values()),
                         ids=list(BOOKED_FILLS))
def test_fill_for_a_booked_order(m, state, fields, expected):
    seq, rec = booked(m, **state)
    fill(m, seq, execid="E1", **fields)
    assert {k: getattr(rec, k) for k in expected} == expected


def test_fill_finds_the_order_by_number_or_order_number(m):
    seq, rec = new_order(m, orderqty=5)  # no reply yet: booked under its number only
    order, _ = fill(m, seq.ljust(10), execid="E1", orderno="A0042", matchqty=1)
    assert order is rec and rec.orderno == "A0042" and m._ordernoData == {}
    assert rec.rawstatus == "14e" and rec.seq == seq
    reply(m, seq, orderno="A0042")
    assert rec.rawstatus == "14e2" and rec.orderstatus == "部份成交" and rec.nomatchqty == 4
    assert fill(m, "", execid="E2", orderno="A0042")[0] is rec
    assert fill(m, "NOPE", execid="E3", orderno="A0042")[0] is rec


UNBOOKED_FILLS = {
    "part": (dict(exectype="1", leavesqty=3, cumqty=2),
             dict(orderqty=5, nomatchqty=3, matchqty=2, orderstatus="部份成交",
                  statuscode="0003", rawstatus="4E")),
    "full": (dict(exectype="2", leavesqty=0, cumqty=5),
             dict(orderqty=5, nomatchqty=0, matchqty=5, orderstatus="完全成交",
                  statuscode="0004")),
    "error": (dict(exectype="8", leavesqty=3, cumqty=2),
              dict(orderqty=0, nomatchqty=0, matchqty=0, orderstatus="", statuscode="",
                   rawstatus="4E")),
}


@pytest.mark.parametrize("fields,expected", list(UNBOOKED_FILLS.values()),
                         ids=list(UNBOOKED_FILLS))
def test_fill_for_an_order_placed_elsewhere(m, fields, expected):
    order, match = fill(m, "QW0007 ", execid="E1", orderno="C0001", networkid="NW3",
                        matchprice="18002", **fields)
    assert {k: getattr(order, k) for k in expected} == expected
    assert (order.price, order.seq, order.orderno, order.investoracno) == \
        (18002.0, "QW0007 ", "C0001", "1234567")
    assert m._SeqData == {"QW0007": order} and m._ordernoData == {"C0001": order}
    assert m._NetWorkidData == {"NW3": order}
    assert fill(m, "", execid="E2", orderno="C0001", exectype="x")[0] is order


def test_fill_placed_elsewhere_without_numbers(m):
    order, _ = fill(m, "", execid="E1", orderno="C0002", networkid="")
    assert m._SeqData == {} and m._NetWorkidData == {} and m._ordernoData == {"C0002": order}


def test_a_failing_fill_stays_registered(m):
    seq, rec = booked(m)
    rec.rawstatus = None  # a trail that is not text
    with pytest.raises(TypeError):
        fill(m, seq, execid="E1", matchqty=1)
    assert "E1" in m._matchData and rec.matchqty == 1
    assert fill(m, seq, execid="E1", matchqty=1) is None


# ---- rejections and failed sends ----

def test_rejection_marks_the_request_it_names(m):
    seq, rec = new_order(m, **FILLED)
    trail = rec.rawstatus
    assert m.parse_error("0000123", "委託價格錯誤", seq) is rec
    assert (rec.orderstatus, rec.statuscode, rec.rawstatus) == \
        ("中台回覆錯誤:0000123 委託價格錯誤", "9999", trail)
    assert (rec.matchqty, rec.nomatchqty) == (0, 0)
    _, booked_rec = booked(m, orderno="A0001")
    mod, _, _ = m.order_send(request(exectype="4", orderno="A0001"))
    assert m.parse_error(returncode="R", message="M", seq=mod) is booked_rec
    assert booked_rec.orderstatus == "中台回覆錯誤:R M" and booked_rec.statuscode == "9999"


@pytest.mark.parametrize("returncode,seq", [
    ("0001234", ""), ("0001234", "9999"), ("0001234", "0001 "),
    ("0000000", "0001"), (" 0000000 ", "0001"),
])
def test_rejection_that_names_nothing_or_reports_success(m, returncode, seq):
    _, rec = new_order(m, **FILLED)
    assert m.parse_error(returncode, "x", seq) is None
    assert (rec.orderstatus, rec.statuscode) == ("委託中", "STAR")


def test_rejection_texts_must_be_texts(m):
    seq, _ = new_order(m, **FILLED)
    with pytest.raises(TypeError):
        m.parse_error(123, "x", seq)
    assert m.parse_error("", "", seq).orderstatus == "中台回覆錯誤: "


def test_failed_send_marks_the_order_failed(m):
    seq, rec = new_order(m, **FILLED)
    assert m.mark_failed(seq) is rec
    assert (rec.orderstatus, rec.statuscode) == (Mevark.ERR1, Mevark.ERR1_CODE) == \
        ("委託傳送失敗", "ERR1")
    assert m.mark_failed("nope") is None and m.mark_failed("") is None


@pytest.mark.parametrize("exectype", ["m", "M", "4", "5"])
def test_a_change_never_written_is_taken_back(m, exectype):
    """The changed order stays live at the server on its old terms: the
    book shows it as it was, and the change's number names nothing."""
    _, rec = booked(m, orderno="A0001")
    before = dict(vars(rec))
    mod, _, _ = m.order_send(request(exectype=exectype, orderno="A0001", price=1, ordertype="M",
                                     ordercondition="I", note="c1"))
    assert vars(rec) != before
    assert m.mark_failed(mod) is rec
    assert vars(rec) == before and mod not in m._NewSeqData
    assert m.mark_failed(mod) is None


def test_taking_back_a_change_keeps_what_arrived_since(m):
    _, rec = booked(m, orderno="A0001", price=17000)
    mod, _, _ = m.order_send(request(exectype="m", orderno="A0001", price=1, note="c1"))
    rec.orderstatus = "部份成交"  # as a fill of the order on the receive thread sets it
    m.mark_failed(mod)
    assert (rec.orderstatus, rec.statuscode, rec.price) == ("部份成交", "0000", 17000)


def test_orders_booked_while_replies_and_fills_arrive(m):
    """Orders booked on one thread, their replies and fills applied on
    another: every order ends filled, booked once under each of its keys."""
    orders, sent = 400, []
    ready = threading.Condition()

    def book():
        for i in range(orders):
            seq, _, _ = m.order_send(request(**dict(FILLED, orderqty=2)))
            with ready:
                sent.append(seq)
                ready.notify()

    def receive():
        for i in range(orders):
            with ready:
                assert ready.wait_for(lambda: len(sent) > i, timeout=10)
                seq = sent[i]
            reply(m, seq.ljust(10), orderno="N%04d" % i, orderqty=2, leavesqty=2)
            fill(m, seq.ljust(10), execid="X%04d" % i, orderno="N%04d" % i, exectype="2",
                 matchqty=2)

    threads = [threading.Thread(target=book), threading.Thread(target=receive)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert len(m._SeqData) == len(m._ordernoData) == len(m._matchData) == orders
    for i, seq in enumerate(sent):
        rec = m._SeqData[seq]
        assert rec is m._ordernoData["N%04d" % i]
        assert (rec.matchqty, rec.nomatchqty, rec.orderstatus, rec.rawstatus) == \
            (2, 0, "完全成交", "124")
