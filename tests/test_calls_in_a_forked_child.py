"""Calls of a link client in a child forked after the client's start().

The connection is the parent's: a frame the child wrote would land in the
middle of the parent's stream. So the child's calls are answered at once as
on a closed client (an order or change MSG011, a quote query or
subscription Error.MSG011), never with an exception; the child's close()
closes its own copy of the connection; the parent's client goes on."""
import os

import pytest

from tests.fakes.forks import child_exit_code
from tests.test_calls_racing_close import ROWS, AccountRig, TradingRig
from tests.trade.clients import SARNEL, tradable

# The link clients' rows: the account clients have no link.
LINK_ROWS = {name: row for name, row in ROWS.items() if not isinstance(row.rig(), AccountRig)}

CHILD_ANSWERED_CLOSED, CHILD_ANSWERED_OTHERWISE, CHILD_RAISED = 0, 2, 3


@pytest.mark.forks
@pytest.mark.fork_without_exec
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("row", LINK_ROWS.values(), ids=LINK_ROWS.keys())
def test_a_call_in_a_forked_child_is_answered_as_on_a_closed_client(row, workdir, monkeypatch):
    tradable(monkeypatch, *SARNEL.tradable)
    monkeypatch.setitem(__import__("quvo.product.yorvast", fromlist=["Yorvasts"]).Yorvasts.Yorvasts,
                        "CME|ES", None)
    with row.rig() as rig:
        client = rig.make()
        client.on_error = lambda text: None
        rig.start(client)
        conn = rig.server.wait_connection()
        pid = os.fork()
        if pid == 0:
            code = CHILD_RAISED
            try:
                code = CHILD_ANSWERED_CLOSED if row.closed(row.call(client)) else CHILD_ANSWERED_OTHERWISE
                client.close()
            finally:
                os._exit(code)
        assert child_exit_code(pid) == CHILD_ANSWERED_CLOSED
        try:
            assert not row.closed(row.call(client))    # the parent's client goes on
            assert not conn.peer_closed.is_set() and not conn.was_reset()
            if isinstance(rig, TradingRig):
                assert len(rig.server.connections) == 1
        finally:
            client.close()
