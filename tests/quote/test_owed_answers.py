"""An answer a query gave up on is owed: the next query of the stream waits
for it (within its own time-out) before it writes. What that costs when the
answer never comes, and what ends the wait, for both quote clients (their
queries share one mechanism)."""
import threading
import time

import pytest

from quvo.core.error import Error
from tests.fakes.links import Calls, bound, log_lines, wait_until


@pytest.fixture
def linked(make_client, twin, twin_server):
    """linked() -> a started client of `twin` on `twin_server` whose session
    has begun (its on_connected ran); `sessions` counts its sessions."""
    def make():
        c = make_client(twin.cls, twin.name, twin_server, start=False)
        c.sessions = Calls()
        c.on_connected = c.sessions
        c.start()
        c._holvane.reconnect_interval = 0.1
        c.sessions.wait(1)
        return c
    return make


@pytest.fixture
def clock(make_client, twin):
    """clock(seconds): returns once `seconds` have passed, measured by a
    query of another client of the same kind that its server never answers."""
    with twin.server_class() as srv:
        srv.query_mode = "never"
        c = make_client(twin.cls, twin.name, srv, start=False)
        started = Calls()
        c.on_connected = started
        c.start()
        started.wait(1)

        def elapse(seconds):
            c.timeoutinterval = seconds
            assert twin.query(c).error == "timeout"
        yield elapse


def ask(twin, client, timeout):
    client.timeoutinterval = timeout
    return twin.query(client)


def owe_one(twin, client, srv, timeout):
    """A query the server never answers: its answer stays owed."""
    srv.query_mode = "never"
    assert ask(twin, client, timeout).error == "timeout"
    srv.query_mode = "answer"


# (case, the gap between the unanswered query's time-out and the next
# query, the next query's time-out): the next query is written and answered.
#  - past the loss time (the debt is due + the next time-out): written at once;
#  - before it, with time left after it: written then, within its own time-out.
WRITTEN = [
    ("a debt past its loss time is forgotten", 0.6, 0.2),
    ("a query reaching the loss time with time left writes then", 0.3, 0.8),
]


@pytest.mark.parametrize("gap, timeout", [row[1:] for row in WRITTEN], ids=[row[0] for row in WRITTEN])
def test_a_lost_answer_does_not_keep_a_later_query_from_being_asked(linked, twin, twin_server,
                                                                      clock, gap, timeout):
    c = linked()
    owe_one(twin, c, twin_server, 0.2)
    clock(gap)
    result = ask(twin, c, timeout)
    assert result.ok is True
    assert len(twin_server.queries) == 2


def test_a_query_started_as_its_predecessor_gave_up_is_the_only_needless_time_out(
        linked, twin, twin_server):
    c = linked()
    owe_one(twin, c, twin_server, 0.3)
    # its time-out ends about when the debt is taken as lost: it may time
    # out, written with what was left or not written at all
    assert ask(twin, c, 0.3).error in ("timeout", "")
    assert len(twin_server.queries) in (1, 2)
    # the next ones are answered
    assert ask(twin, c, 0.3).ok is True
    assert ask(twin, c, 0.3).ok is True
    assert len(twin_server.queries) in (3, 4)


def test_a_reconnection_voids_the_debt_and_wakes_the_waiting_query(linked, twin, twin_server,
                                                                  clock):
    c = linked()
    twin_server.query_mode = "never"
    c.timeoutinterval = 0.3
    first, waiting = [], []
    t_first = threading.Thread(target=lambda: first.append(twin.query(c)))
    t_first.start()
    twin_server.wait_queries(1)
    twin_server.query_mode = "answer"
    # started before the first gave up: waits for the token, then for the
    # owed answer, until a time-out after it was due, later than its own end
    c.timeoutinterval = 3
    t_waiting = threading.Thread(target=lambda: waiting.append(twin.query(c)))
    t_waiting.start()
    t_first.join(bound(5))
    assert first[0].error == "timeout"
    clock(0.3)                                  # the waiting query is past its own checks
    twin_server.wait_connection().reset()
    c.sessions.wait(2)
    t_waiting.join(bound(5))
    assert not t_waiting.is_alive()
    [result] = waiting
    assert result.ok is True                    # asked on the new session
    conn = twin_server.wait_connection(2)
    assert len(twin_server.connections) == 2
    assert len([f for f in conn.frames if f[:1] == twin_server.query_head]) == 1


LOSSES = ["the server resets it", "a new session begins on another server"]


@pytest.mark.parametrize("loss", LOSSES)
@pytest.mark.parametrize("timeout", [3, 1e6], ids=["a 3 s time-out", "a 1e6 s time-out"])
def test_the_loss_of_a_querys_connection_ends_its_wait_and_the_next_goes_on(
        make_client, twin, twin_server, workdir, timeout, loss):
    with twin.server_class() as other:
        servers = [{"name": "B", "ip": other.host, "port": other.port}]
        c = make_client(twin.cls, twin.name, twin_server, start=False,
                        **{f"{twin.settings_key}_server_list": servers})
        c.sessions = Calls()
        c.on_connected = c.sessions
        c.start()
        c._holvane.reconnect_interval = 0.1
        c.sessions.wait(1)
        twin_server.query_mode = "never"
        c.timeoutinterval = timeout
        results, ended = {}, {}

        def query(name):
            results[name] = twin.query(c)
            ended[name] = time.monotonic()

        first = threading.Thread(target=query, args=("first",))
        first.start()
        twin_server.wait_queries(1)
        second = threading.Thread(target=query, args=("second",))
        second.start()
        wait_until(lambda: log_lines(workdir, f"{twin.name}.txt").count(twin.query_begin) == 2,
                   what="the second query to begin")   # it waits for the stream now
        twin_server.query_mode = "answer"
        lost_at = time.monotonic()
        if loss == LOSSES[0]:
            twin_server.wait_connection().reset()
            server, connection = twin_server, 2      # the new session's
        else:
            assert c.set_sever_by_name("B") == twin.server_answer(True, "")
            server, connection = other, 1
        for t in (first, second):
            t.join(bound(5))
            assert not t.is_alive(), "a query still waits after its connection was lost"
        without_session = (False, Error.MSG014, None)
        assert (results["first"].ok, results["first"].error, results["first"].data) == \
            without_session
        assert ended["first"] - lost_at < min(timeout, 2.5)
        # behind it: refused while the link is down, or asked on the new session
        second_result = (results["second"].ok, results["second"].error, results["second"].data)
        asked_again = second_result != without_session
        if loss == LOSSES[1]:
            assert asked_again                  # the session it waited behind is the new one
        if asked_again:
            assert results["second"].ok is True
        # nothing owed for the lost answer: the next query on the new session is answered
        c.sessions.wait(2)
        assert twin.query(c).ok is True
        conn = server.wait_connection(connection)
        assert len(server.connections) == connection
        assert len([f for f in conn.frames if f[:1] == server.query_head]) == \
            (2 if asked_again else 1)
        assert c.errors.count(Error.MSG014) == (1 if asked_again else 2)


def test_a_query_whose_owed_wait_ends_while_the_link_is_down_is_refused_unwritten(
        linked, twin, twin_server, workdir):
    """The link going down does not end the wait for an owed answer; when
    that wait ends by the answer's loss time with the link still down, the
    query is refused as one without a session, never written on the lost
    connection."""
    c = linked()
    owe_one(twin, c, twin_server, 0.2)
    c.timeoutinterval = 3                       # the owed answer is lost 3 s after it was due
    results = []
    t = threading.Thread(target=lambda: results.append(twin.query(c)))
    t.start()
    wait_until(lambda: log_lines(workdir, f"{twin.name}.txt").count(twin.query_begin) == 2,
               what="the second query to begin")   # it waits for the owed answer now
    twin_server.stop_listening()                # the link stays down
    twin_server.wait_connection().reset()
    t.join(10)
    assert not t.is_alive()
    [result] = results
    assert (result.ok, result.error, result.data) == (False, Error.MSG014, None)
    assert Error.MSG014 in c.errors
    assert not [e for e in c.errors if str(e).startswith("query_tickdatatrade -Exception")]
    assert len(twin_server.queries) == 1


CLOSED_WAITS = ["for its answer", "for the stream", "for an owed answer"]


@pytest.mark.parametrize("timeout", [3, float("inf")], ids=["a time-out", "no time-out"])
def test_close_ends_every_query_wait_as_a_query_on_a_closed_client_answers(
        linked, twin, twin_server, timeout):
    c = linked()
    twin_server.query_mode = "never"
    c.timeoutinterval = timeout
    results = {}

    def query(name):
        results[name] = twin.query(c)

    threads = {}
    for name in CLOSED_WAITS[:2]:
        threads[name] = threading.Thread(target=query, args=(name,))
        threads[name].start()
        if name == CLOSED_WAITS[0]:
            twin_server.wait_queries(1)
    c.close()
    for t in threads.values():
        t.join(bound(5))
        assert not t.is_alive(), "a query still waits after close()"
    closed = twin.query(c)                       # what a closed client answers
    assert (closed.ok, closed.error, closed.data) == (False, Error.MSG011, None)
    for name in CLOSED_WAITS[:2]:
        assert (results[name].ok, results[name].error, results[name].data) == \
            (closed.ok, closed.error, closed.data), name
    assert c.errors.count(Error.MSG011) == 3
    assert len(twin_server.queries) == 1


def test_close_ends_the_wait_for_an_owed_answer(linked, twin, twin_server):
    c = linked()
    owe_one(twin, c, twin_server, 0.2)
    c.timeoutinterval = float("inf")
    result = []
    t = threading.Thread(target=lambda: result.append(twin.query(c)))
    t.start()
    c.close()
    t.join(bound(5))
    assert not t.is_alive(), "the query still waits after close()"
    assert (result[0].ok, result[0].error) == (False, Error.MSG011)
    assert len(twin_server.queries) == 1


# ---- subscriptions while the link is down ----

@pytest.mark.parametrize("moment", ["right after the loss", "after a refused reconnection"])
def test_a_subscription_while_the_link_is_down_fails_and_records_nothing(linked, twin, twin_server,
                                                                       moment):
    c = linked()
    dropped = Calls()
    c.on_disonnected = dropped
    twin_server.stop_listening()
    twin_server.wait_connection().reset()
    dropped.wait(1 if moment == "right after the loss" else 2)
    c.errors.clear()
    ok, text = twin.subscribe_trades(c)
    assert (ok, text) == (False, twin.failure_answer + "[Errno 9] Bad file descriptor")
    assert c.errors == [twin.failure_report + "[Errno 9] Bad file descriptor"]
    assert twin.all_subscriptions(c) == []
