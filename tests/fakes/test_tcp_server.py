"""The fake TCP server itself: cutting, sending, closing, stalling."""
import select
import socket
import struct
import time

import pytest

from tests.fakes.links import wait_until
from tests.fakes.tcp_server import FakeTcpServer, frame, heartbeat_frame


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def test_frame_helper():
    f = frame(b"#", b"abc", header=b"123")
    assert len(f) == 54 and f[:4] == b"#123" and f[48:50] == b"\x00\x03" and f[-4:] == b"abc\n"
    assert heartbeat_frame() == b"\x13" + b" " * 47 + b"\x00\x00\n"


def test_records_frames_and_replies():
    def echo(conn, got):
        conn.send(frame(b"$", got[50:-1]))

    with FakeTcpServer(on_frame=echo) as srv, socket.create_connection(srv.address, 2) as c:
        c.sendall(frame(b"A", b"one") + frame(b"B")[:20])
        c.sendall(frame(b"B")[20:] + frame(b"C", b"bad")[:-1] + b"X")
        conn = srv.wait_connection()
        assert conn.wait_frames(2) == [frame(b"A", b"one"), frame(b"B")]
        assert wait_until(lambda: conn.bad_frames, what="the frame with a wrong end") == [
            frame(b"C", b"bad")[:-1] + b"X"]
        assert read_exactly(c, 54) == frame(b"$", b"one")


def test_close_reset_and_stop_listening():
    with FakeTcpServer() as srv:
        a = socket.create_connection(srv.address, 2)
        srv.wait_connection().close()
        assert a.recv(10) == b""                       # clean end of stream
        a.close()
        b = socket.create_connection(srv.address, 2)
        srv.wait_connection(2).reset()
        with pytest.raises(ConnectionResetError):
            time.sleep(0.05)
            b.recv(10)
        b.close()
        srv.stop_listening()
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(srv.address, 2)


def test_stall_holds_bytes_until_resume():
    with FakeTcpServer() as srv, socket.create_connection(srv.address, 2) as c:
        conn = srv.wait_connection()
        conn.stall()
        c.sendall(frame(b"A"))
        time.sleep(0.05)
        assert conn.frames == []
        conn.resume()
        assert conn.wait_frames(1) == [frame(b"A")]
        c.close()
        conn.wait_peer_closed()


def test_held_handshakes_leave_a_connect_in_progress_until_released():
    with FakeTcpServer() as srv, socket.socket() as c:
        srv.hold_handshakes()
        c.setblocking(False)
        c.connect_ex(srv.address)
        assert select.select([], [c], [], 0.2)[1] == []       # still connecting
        srv.release_handshakes()
        assert select.select([], [c], [], 5)[1] == [c]        # at the SYN retry
        assert c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0
        c.setblocking(True)
        c.sendall(frame(b"A"))
        assert srv.wait_connection().wait_frames(1) == [frame(b"A")]
        assert len(srv.connections) == 1                       # the filler is not one
