"""Bounded execution: a request worker waits for an outside service at most
outbound_wait_ms, a full request queue is answered 503 with Retry-After, and
side work that posts side work never waits for its own pool.
/home/index/test looks up an address through the geolocation services; here
they are played by one fake that hangs until the test lets it go."""
import concurrent.futures
import socket
import threading
import time

import pytest

from conftest import query, wait_until
from fake_http import FakeHttp
from test_robot import GREETING, RobotTenant, robot_answers


class HangingService:
    def __init__(self):
        self.release = threading.Event()
        self.calls = 0
        self.site = FakeHttp(self.answer)
        self.url = self.site.url

    def answer(self, path):
        self.calls += 1
        self.release.wait(20)
        return "application/json", '{"code":0,"data":{"region":"广东省","city":"深圳市"}}'.encode()

    def close(self):
        self.release.set()
        self.site.close()


@pytest.fixture
def hanging():
    f = HangingService()
    yield f
    f.close()


def services(url):
    return {"ipservice1_url": url, "ipservice1_key": "k", "ipservice2_url": "",
            "ipservice3_url": ""}


def test_hanging_service_holds_the_worker_only_for_the_wait(make_server, hanging):
    s = make_server("outbound", outbound_wait_ms="300", **services(hanging.url))
    before = len(s.stdout())
    # The service never answers in time: the lookup goes on without it (no
    # place) well before the client gives up.
    r = s.get("/home/index/test", timeout=8)
    assert r.status_code == 500  # the action prints and writes nothing
    assert s.stdout()[before:].splitlines()[0] == "  null"
    assert hanging.calls == 1
    # Its late answer is kept for the next lookup of the address.
    hanging.release.set()
    deadline = time.time() + 10
    while time.time() < deadline:
        before = len(s.stdout())
        s.get("/home/index/test", timeout=8)
        if s.stdout()[before:].startswith("广东 深圳"):
            break
        time.sleep(0.1)
    assert s.stdout()[before:].startswith("广东 深圳")


def raw_get(port, path):
    """Sends one request and returns the socket (the answer is read later)."""
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    return c


def read_all(c):
    out = b""
    while chunk := c.recv(65536):
        out += chunk
    c.close()
    return out.decode(errors="replace")


def test_full_request_queue_answers_503(make_server, hanging):
    s = make_server("queue", workers="1", request_queue_limit="1", outbound_wait_ms="3000",
                    **services(hanging.url))
    busy = raw_get(s.port, "/home/index/test")  # holds the one worker on the service
    deadline = time.time() + 10
    while hanging.calls < 1 and time.time() < deadline:
        time.sleep(0.02)
    assert hanging.calls == 1
    queued = raw_get(s.port, "/home/index/index")  # waits in the queue's one place
    time.sleep(0.2)
    refused = read_all(raw_get(s.port, "/home/index/index"))
    head = refused.split("\r\n\r\n")[0]
    assert head.startswith("HTTP/1.1 503 ")
    assert "\r\nRetry-After: 1" in head
    hanging.release.set()
    assert read_all(busy).startswith("HTTP/1.1 500 ")
    assert read_all(queued).startswith("HTTP/1.1 200 ")


@pytest.mark.parametrize("queue", [1, 2, 3, 4])
def test_chat_goes_on_with_one_side_thread(make_server, db, queue):
    """Side tasks post side tasks of their own (the robot's answer, its
    deliveries, the visitor-row copies): with one side thread and a queue of a
    few places, none may wait for the pool it runs on."""
    s = make_server(f"side{queue}", sidework_threads="1", sidework_queue=str(queue))
    t = RobotTenant(s, db)
    v = t.visitor()
    apage, vpage = t.agent_page(t.a1), t.visitor_page(v)
    try:
        asked = 4
        with concurrent.futures.ThreadPoolExecutor(asked) as pool:
            answers = list(pool.map(lambda _: t.ask(v, vpage, message="在吗"), range(asked)))
        assert all(r["code"] == 200 and r["data"]["to_people"] == 0 for r in answers), answers
        assert [vpage.expect("text")["message"] for _ in range(asked)] == [GREETING] * asked
        seen = sorted(apage.expect("text")["message"] for _ in range(2 * asked))
        assert seen == sorted(["在吗"] * asked + [GREETING] * asked)
        assert wait_until(lambda: len(robot_answers(db, v)) == asked)

        # The visitor then writes to a person, who answers.
        r = t.send(v, vpage, t.a1, party_client_id=apage.client_id, message="转人工了")
        assert r["code"] == 200, r
        assert apage.expect("text")["message"] == "转人工了"
        r = t.reply(t.a1, apage, v, vpage, message="您好，我来了")
        assert r["code"] == 200, r
        assert vpage.expect("text")["message"] == "您好，我来了"
        assert len(query(db, "SELECT id FROM chat_message WHERE business_id=%s",
                         (t.id,))) == 2 * asked + 2
    finally:
        apage.close()
        vpage.close()
