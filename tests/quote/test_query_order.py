"""Query answers in order: one query on the wire per stream.

The fake servers answer strictly in the order asked. Answers a query gave up
on are held by the server and sent at a set time while a later query waits,
so the later query meets them before its own; a held answer may also be lost.
Every query must return a record naming its own product, "查無資料" only
when the server's answer to it was empty, or "timeout".
"""
import random
import threading
import time

import pytest

from quvo.quote.lomira import Lomira
from quvo.quote.zentab import Zentab
from tests.fakes.links import bound, log_lines, sessions, wait_until
from tests.quote.test_lomira import interrupted_once

T = 0.8          # the query time-out of the table
LATE = 0.2       # a held answer goes out this long after the later query starts

X, Y = "TXFL6", "MXFA7"                          # products with data
N, N2, N3 = "TXFA7", "TXFB7", "TXFC7"            # products without data
DATA = {X: [X, "18000", "5", "093000"], Y: [Y, "17000", "2", "093001"],
        N: None, N2: None, N3: None}


@pytest.fixture
def client(make_client, domestic_server):
    domestic_server.answer_fields.update(DATA)
    c = make_client(Lomira, "lomira", domestic_server)
    c.timeoutinterval = T
    return c


def releasing(srv, count, after_write=False, done=None):
    """A thread that sends `count` held answers (None: every one, until
    `done` is set): the first LATE seconds from now, each next one as soon
    as the server holds it. With `after_write` the first goes out as soon as
    the server reads a further query, if that comes sooner: a client that
    writes a query while an answer is owed meets the late answer after its
    write."""
    queries = len(srv.queries)

    def run():
        deadline = time.monotonic() + LATE
        n = 0
        while count is None or n < count:
            wait_until(lambda: count is None and done.is_set() or
                       srv.held and (time.monotonic() >= deadline or
                                     after_write and len(srv.queries) > queries),
                       timeout=5, what=f"held answer {n + 1} of {count}")
            if count is None and done.is_set():
                return
            srv.release_next()
            n += 1
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def asked_as(written, asked):
    """True when the server read `asked`: the products of `written` in turn,
    each (pid, None) one there or not."""
    if not written:
        return not asked
    (pid, certain), rest = written[0], written[1:]
    if asked and asked[0] == pid and asked_as(rest, asked[1:]):
        return True
    return certain is None and asked_as(rest, asked)


def check_own(srv, pid, result):
    """The invariant: a record naming pid, "查無資料" only for a product the
    server answers empty, or "timeout"."""
    if result.ok:
        assert result.data.fields[0] == pid
    elif result.error == "查無資料":
        assert srv.answer_fields[pid] is None
    else:
        assert (result.error, result.data) == ("timeout", None)


def outcome(result):
    if result.ok:
        return "record"
    return {"查無資料": "empty", "timeout": "timeout"}[result.error]


def begin_lines(workdir, pid):
    return log_lines(workdir, "lomira.txt").count(f"query_tickdatatrade productid{pid} begin")


# Steps: ("ask", product, server mode for its answer, expected outcome (or
# outcomes), written? (None: either), held answers sent while it waits: a
# number, "all" (every one held until it returns), or ("after write", n):
# the first as soon as a client writing at once would have written);
# ("lose",) drops the oldest held
# answer; ("release",) sends it before the next query; ("no data", product);
# ("reset",) breaks the connection and waits for the next one.
ROWS = {
    "a lost answer costs at most one more time-out": [
        ("ask", X, "held", "timeout", True, 0),
        ("lose",),
        # it started as X's gave up: written as X's answer is taken as lost,
        # with what is left of its time-out, or not at all if none is left
        ("ask", N, "answer", ("timeout", "empty"), None, 0),
        ("ask", N2, "answer", "empty", True, 0),
        ("ask", N3, "answer", "empty", True, 0),
        ("ask", Y, "answer", "record", True, 0),
    ],
    "false no data as first seen: an answer later than two time-outs": [
        ("ask", X, "held", "timeout", True, 0),
        # it started as X's gave up: written once X's answer is taken as
        # lost, or not at all if no time is left
        ("ask", N, "held", "timeout", None, 0),
        # X's answer comes after all. When N was written it names X, not N:
        # not N's owed answer, dropped; N's empty one is. X's own comes
        # after its write
        ("ask", X, "held", "record", True, "all"),
        ("ask", Y, "answer", "record", True, 0),
    ],
    "false no data: late answers sent while the next query waits": [
        ("ask", X, "held", "timeout", True, 0),
        ("ask", N, "held", "timeout", True, ("after write", 1)),
        ("ask", X, "held", "record", True, ("after write", 2)),   # N's empty answer is not X's
        ("ask", Y, "answer", "record", True, 0),
    ],
    "false no data: a late answer sent before the next query": [
        ("ask", X, "held", "timeout", True, 0),
        ("ask", N, "held", "timeout", True, ("after write", 1)),
        ("release",),
        ("ask", X, "held", "record", True, ("after write", 1)),   # N's empty answer is not X's
        ("ask", Y, "answer", "record", True, 0),
    ],
    "a late answer naming the product, then an empty own answer": [
        ("ask", X, "held", "timeout", True, 0),
        ("no data", X),
        ("ask", X, "held", "empty", True, 2),
        ("ask", Y, "answer", "record", True, 0),
    ],
    "two debts in a row": [
        ("ask", X, "held", "timeout", True, 0),
        ("ask", Y, "held", "timeout", True, 1),
        ("ask", N, "held", "empty", True, 2),
        ("ask", X, "answer", "record", True, 0),
    ],
    "a debt and a reconnection": [
        ("ask", X, "held", "timeout", True, 0),
        ("reset",),
        ("ask", Y, "answer", "record", True, 0),
        ("ask", N, "answer", "empty", True, 0),
    ],
    "a debt and Ctrl-C": [
        ("ask", X, "held", "ctrl-c", True, 0),      # interrupted after its write
        ("ask", Y, "answer", "ctrl-c", False, 0),   # interrupted waiting for X's answer
        ("no data", X),
        ("ask", X, "held", "empty", True, 2),
        ("ask", Y, "answer", "record", True, 0),
    ],
}


@pytest.mark.parametrize("steps", list(ROWS.values()), ids=list(ROWS))
def test_each_query_gets_its_own_answer_or_times_out(client, domestic_server, workdir, steps):
    srv = domestic_server
    written = []
    for step in steps:
        if step[0] == "lose":
            srv.lose_held()
        elif step[0] == "release":
            srv.release_next()
            wait_until(lambda: not client.i020_queue.empty(), what="the late answer queued")
        elif step[0] == "no data":
            srv.answer_fields[step[1]] = None
        elif step[0] == "reset":
            watch, connects = sessions(client), len(srv.connects)
            begun = watch.count
            srv.connection.reset()
            watch.wait(begun + 1)
            srv.wait_connects(connects + 1)
        else:
            _, pid, mode, expected, wrote, sent_while = step
            srv.query_mode = mode
            after_write = isinstance(sent_while, tuple)
            done = threading.Event()
            count = None if sent_while == "all" else sent_while[1] if after_write else sent_while
            releaser = releasing(srv, count, after_write, done)
            if expected == "ctrl-c":
                queries, begun = len(srv.queries), begin_lines(workdir, pid)
                if wrote:
                    pressed = lambda: len(srv.queries) > queries    # noqa: E731
                else:
                    pressed = lambda: begin_lines(workdir, pid) > begun  # noqa: E731
                interrupted_once(pressed, lambda: client.query_tick_data_trade(pid))
            else:
                result = client.query_tick_data_trade(pid)
                done.set()
                check_own(srv, pid, result)
                assert outcome(result) in (expected if isinstance(expected, tuple) else (expected,)), step
            releaser.join(bound(5))
            assert not releaser.is_alive()
            if wrote is not False:
                written.append((pid, wrote))
            assert asked_as(written, [q.fields[-1] for q in srv.queries]), step


def test_a_pool_of_threads_with_late_and_dropped_answers(make_client, domestic_server):
    """Answers at once, a little late, later than the time-out, or never:
    every query gets its own answer or times out, and none times out whose
    answer the server sent well before its time-out ended."""
    srv = domestic_server
    rng = random.Random(7)
    products = [f"{p}{m}{y}" for p in ("TXF", "MXF") for m in "ABCDEFGHIJKL" for y in "89"]
    rng.shuffle(products)
    for pid in products:
        srv.answer_fields[pid] = None if rng.random() < 0.3 else [pid, "1", "2", "3"]
    timeout = 0.4   # "late:0.6": after the query's time-out, within two
    srv.plan = [rng.choice(["answer"] * 6 + ["late:0.05", "late:0.6", "never"])
                for _ in products]
    c = make_client(Lomira, "lomira", srv)
    c.timeoutinterval = timeout
    results = []

    def ask(pids):
        for pid in pids:
            r = c.query_tick_data_trade(pid)
            results.append((pid, r, time.monotonic()))

    threads = [threading.Thread(target=ask, args=(products[i::8],)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(results) == len(products)
    for pid, r, ended in results:
        check_own(srv, pid, r)
        if r.error == "timeout":
            sent = [at for q, at in srv.sent.items() if q.fields[-1] == pid]
            assert not sent or sent[0] > ended - 0.25, pid   # its answer came too late
    # queries queued behind a lost answer may time out before their turn,
    # but the stream goes on answering, and nothing is answered unasked
    assert sum(r.ok for _, r, _ in results) > 0
    asked = {q.fields[-1] for q in srv.queries}
    assert [pid for pid, r, _ in results if r.error != "timeout" and pid not in asked] == []


# ---- the foreign client: kinds share one query on the wire ----

ES = ("CME", "ES", "202612", "5000", "C")


@pytest.fixture
def foreign(make_client, foreign_server, catalogue):
    c = make_client(Zentab, "zentab", foreign_server)
    c.timeoutinterval = T
    return c


def tagged(srv, tag):
    """The next answers' trade and bid records carry `tag`."""
    srv.record_fields = {"P1": ["1", "2", "3", tag],
                         "P2": [str(tag)] + [str(i) for i in range(19)]}


def test_a_late_foreign_answer_of_the_same_contract_is_not_the_next_query_s(
        foreign, foreign_server):
    srv = foreign_server
    srv.query_mode = "held"
    tagged(srv, "1")
    assert foreign.query_tick_data_trade(*ES).error == "timeout"
    tagged(srv, "2")
    releaser = releasing(srv, 2)
    result = foreign.query_tick_data_trade(*ES)
    releaser.join(bound(5))
    assert result.ok and result.data.time == "2"


def test_a_late_foreign_answer_without_records_settles_the_debt(foreign, foreign_server):
    srv = foreign_server
    srv.query_mode = "held"
    tagged(srv, "1")
    assert foreign.query_tick_data_trade(*ES).error == "timeout"
    srv.lose_held()
    srv.query_mode = "empty"           # the next answer carries no record
    # started as the lost one's gave up: written then (its own answer is
    # empty) or not at all
    assert foreign.query_tick_data_trade(*ES).error == "timeout"
    assert foreign.query_tick_data_trade(*ES).error == "timeout"   # its own, empty
    srv.query_mode = "held"
    tagged(srv, "3")
    # an empty answer owes nothing: the next query writes and its own answer
    # is the first to come
    releaser = releasing(srv, 1)
    result = foreign.query_tick_data_trade(*ES)
    releaser.join(bound(5))
    assert result.ok and result.data.time == "3"
    assert len(srv.queries) in (3, 4)


def test_a_foreign_answer_owed_to_one_kind_is_not_another_kind_s(foreign, foreign_server):
    srv = foreign_server
    srv.answer_codes = ["P1", "P2"]
    srv.query_mode = "held"
    tagged(srv, "11")
    assert foreign.query_tick_data_trade(*ES).error == "timeout"
    tagged(srv, "22")
    releaser = releasing(srv, 2)
    result = foreign.query_tick_data_bid(*ES)
    releaser.join(bound(5))
    assert result.ok and result.data.BidDOM1Price == 22.0
