"""The orderly stop on SIGTERM and SIGINT: requests in flight answered, pages
told the server is going away, queued mail sent, exit 0; past the grace the
rest is logged; a second signal ends the process at once.

The work in hand is made slow on purpose: the one outbound thread is held by a
geolocation call (a new visitor's, which its request waits for) until the test
lets it go (or 20 s pass), and an offline mail waits behind it in the outbound
queue."""
import concurrent.futures
import re
import signal
import socket
import struct

import pytest
import requests
import websocket

from conftest import add_visiter, visiter_token, wait_until
from test_conversation import Page, Tenant
from test_execution import hanging  # noqa: F401 (the fixture)


@pytest.fixture
def busy_server(make_server, db, smtp, hanging):
    """Starts a server (extra settings as arguments) and puts work in its hands:
    returns (server, the slow request's future, the mail address, a visitor page)."""
    calls = concurrent.futures.ThreadPoolExecutor(1)

    def start(**conf):
        s = make_server("stop", outbound_threads="1", outbound_wait_ms="60000",
                        ipservice1_url=hanging.url, ipservice1_key="k", ipservice2_url="",
                        ipservice3_url="", **conf)
        t = Tenant(s, db)
        address = f"desk{t.id}@shop.test"
        t.set_mailbox(address)
        vid = add_visiter(db, t.id)
        visitor = {"id": vid, "visiter_token": visiter_token(vid)}
        page = Page(s)
        # A new visitor's arrival waits for its geolocation.
        slow = calls.submit(requests.post, s.url("/chat/message/getvisiter"),
                            data=dict(business_id=t.id, config_id=t.config), timeout=90)
        assert wait_until(lambda: hanging.calls, timeout=15)
        # Nobody online: the message goes by mail, queued behind that call.
        r = t.send(visitor, page, t.a1, party_client_id="unline_email", message="晚些回复我")
        assert r["code"] == 200, r
        return s, slow, address, page

    yield start
    hanging.release.set()
    calls.shutdown(wait=True)


def close_status(ws):
    """The status code of the server's close frame (frames before it skipped)."""
    while True:
        opcode, frame = ws.recv_data_frame(True)
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            return struct.unpack("!H", frame.data[:2])[0]


def log_of(s):
    return (s.dir / "log" / "velinor.log").read_text(errors="replace")


def test_stop_answers_in_flight_sends_queued_mail_and_sends_pages_away(busy_server, smtp,
                                                                         hanging):
    s, slow, address, page = busy_server()
    other = Page(s)
    s.proc.send_signal(signal.SIGTERM)
    # Every page hears "going away" at once, while the work is still held.
    assert close_status(page.ws) == 1001
    assert close_status(other.ws) == 1001
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", s.port), timeout=5).close()
    assert not slow.done() and smtp.messages(address) == []

    hanging.release.set()
    r = slow.result(60)
    assert r.status_code == 200 and r.json()["code"] == 200, r.text
    assert r.json()["data"]["province"] == "广东"  # the held answer, waited for
    assert r.headers["Connection"].lower() == "close"
    assert s.proc.wait(60) == 0
    mails = smtp.messages(address)
    assert len(mails) == 1 and "晚些回复我" in mails[0]["body"]
    log = log_of(s)
    assert "SIGTERM: stopping" in log and log.rstrip().endswith("stopped")
    assert "left undone" not in log


def test_work_left_past_the_grace_is_logged_and_the_exit_is_still_clean(busy_server, smtp):
    s, slow, address, page = busy_server(shutdown_grace_s="1")
    s.proc.send_signal(signal.SIGINT)
    assert close_status(page.ws) == 1001
    assert s.proc.wait(60) == 0
    log = log_of(s)
    assert "SIGINT: stopping" in log
    left = re.search(r"left undone: 1 connection\(s\) with a request in hand, .* "
                     r"outbound calls (\d+) queued and 1 running", log)
    assert left and int(left.group(1)) >= 1, log[-2000:]
    assert smtp.messages(address) == []


def test_a_second_signal_ends_the_process_at_once(busy_server):
    s, slow, address, page = busy_server()
    s.proc.send_signal(signal.SIGTERM)
    assert close_status(page.ws) == 1001  # the orderly stop is under way, and held
    s.proc.send_signal(signal.SIGTERM)
    assert s.proc.wait(15) == -signal.SIGTERM
