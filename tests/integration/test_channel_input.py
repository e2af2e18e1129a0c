"""Hostile and odd channel traffic from an authenticated client: nothing may
crash the server or make it buffer without bound, and other channels and
connections keep working."""
import time

import paramiko
from paramiko.common import (cMSG_CHANNEL_CLOSE, cMSG_CHANNEL_DATA, cMSG_CHANNEL_EOF,
                             cMSG_CHANNEL_REQUEST, cMSG_CHANNEL_WINDOW_ADJUST)
import pytest

from conftest import make_key

USER, PASSWORD = "tester", "pw-123456"


@pytest.fixture
def server(keydir, start_test_server):
    return start_test_server([make_key(keydir, "ecdsa", 256)],
                             extra=["--user", f"{USER}:{PASSWORD}", "--shell", "/bin/sh"])


def connect(server):
    t = paramiko.Transport(("127.0.0.1", server.port))
    t.start_client(timeout=15)
    t.auth_password(USER, PASSWORD)
    return t


def raw(t, *parts):
    m = paramiko.Message()
    for p in parts:
        if isinstance(p, bytes) and len(p) == 1:
            m.add_byte(p)
        elif isinstance(p, bool):
            m.add_boolean(p)
        elif isinstance(p, int):
            m.add_int(p)
        else:
            m.add_string(p)
    t._send_message(m)


def works(t):
    """A fresh command on the same connection still runs."""
    ch = t.open_session(timeout=10)
    ch.exec_command("echo alive")
    out = b""
    deadline = time.monotonic() + 10
    while b"alive" not in out and time.monotonic() < deadline:
        if ch.recv_ready():
            out += ch.recv(100)
        else:
            time.sleep(0.01)
    code = ch.recv_exit_status()
    ch.close()
    return out == b"alive\n" and code == 0


def test_messages_for_unknown_channels(server):
    t = connect(server)
    try:
        # The server answers each with CHANNEL_FAILURE for that number, which
        # paramiko takes as a protocol error of its own and drops the link;
        # the server itself goes on serving.
        sent = 0
        for parts in [(cMSG_CHANNEL_DATA, 4242, b"nobody here"),
                      (cMSG_CHANNEL_WINDOW_ADJUST, 4242, 100), (cMSG_CHANNEL_EOF, 4242),
                      (cMSG_CHANNEL_CLOSE, 4242), (cMSG_CHANNEL_REQUEST, 4242, "shell", True)]:
            try:
                raw(t, *parts)
                sent += 1
            except (EOFError, OSError):
                break  # paramiko has already dropped the link
        assert sent >= 1
    finally:
        t.close()
    t2 = connect(server)
    try:
        assert works(t2)
    finally:
        t2.close()


def test_odd_orders_on_known_channels(server):
    t = connect(server)
    try:
        # A channel that gets data, EOF and requests before any shell, then a
        # window adjust that would overflow 32 bits twice over.
        ch = t.open_session(timeout=10)
        cid = ch.remote_chanid
        raw(t, cMSG_CHANNEL_DATA, cid, b"early bytes")
        raw(t, cMSG_CHANNEL_EOF, cid)
        raw(t, cMSG_CHANNEL_REQUEST, cid, "window-change", False, 80, 25, 0, 0)
        raw(t, cMSG_CHANNEL_REQUEST, cid, "no-such-request", True)
        raw(t, cMSG_CHANNEL_WINDOW_ADJUST, cid, 0xFFFFFFFF)
        raw(t, cMSG_CHANNEL_WINDOW_ADJUST, cid, 0xFFFFFFFF)
        raw(t, cMSG_CHANNEL_CLOSE, cid)
        raw(t, cMSG_CHANNEL_CLOSE, cid)
        raw(t, cMSG_CHANNEL_EOF, cid)
        assert works(t)

        # Close while a command still runs, then EOF after the close.
        ch = t.open_session(timeout=10)
        ch.exec_command("sleep 30")
        cid = ch.remote_chanid
        raw(t, cMSG_CHANNEL_CLOSE, cid)
        raw(t, cMSG_CHANNEL_EOF, cid)
        assert works(t)
        # A malformed request: truncated in the middle of its fields.
        ch = t.open_session(timeout=10)
        raw(t, cMSG_CHANNEL_REQUEST, ch.remote_chanid, "exec")
        raw(t, cMSG_CHANNEL_REQUEST, ch.remote_chanid, "pty-req", False, "xterm")
        assert works(t)
    finally:
        t.close()
    # Other connections were never affected.
    t2 = connect(server)
    try:
        assert works(t2)
    finally:
        t2.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_a_client_that_never_reads_keeps_server_memory_bounded(server):
    t = connect(server)
    try:
        before = rss_kib(server.proc.pid)
        ch = t.open_session(window_size=65536, max_packet_size=32768, timeout=10)
        ch.exec_command("cat /dev/zero")
        # The client never reads: its window stays closed after 64 KiB.
        samples = []
        for _ in range(20):
            time.sleep(0.1)
            samples.append(rss_kib(server.proc.pid))
        assert max(samples) - before < 32 * 1024, samples
        assert works(t)
        ch.close()
    finally:
        t.close()
