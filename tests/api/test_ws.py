"""The /ws endpoint with real WebSocket clients."""
import json
import pathlib
import re
import resource
import threading
import time

import pytest
import websocket

from conftest import Server, add_visiter, visiter_token, wait_until
from test_conversation import Tenant


def connect(server):
    ws = websocket.create_connection(server.ws_base + "/ws", timeout=15)
    join = json.loads(ws.recv())
    return ws, join


def test_join_frame_carries_own_client_id(server):
    ws, join = connect(server)
    try:
        assert list(join) == ["message", "type", "clientid"]
        assert join["message"] == "用户加入" and join["type"] == "join"
        assert re.fullmatch(r"0x[0-9a-f]{16}", join["clientid"])
        ws2, join2 = connect(server)
        assert join2["clientid"] != join["clientid"]
        ws2.close()
    finally:
        ws.close()


def test_frames_get_the_senders_client_id(server):
    ws, join = connect(server)
    try:
        # A "join" frame is greeted back to its (real) sender, whatever it claims.
        ws.send(json.dumps({"Message": "hi", "TYPE": "join", "clientid": "0xdeadbeefdeadbeef"}))
        frame = json.loads(ws.recv())
        assert frame == {"message": "hi", "type": "join", "clientid": join["clientid"]}
    finally:
        ws.close()


@pytest.mark.parametrize("frame", ["not json", '["a"]', '{"type": 5}'])
def test_malformed_frame_ends_the_connection(server, frame):
    ws, _ = connect(server)
    ws.send(frame)
    with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError)):
        for _ in range(5):
            if ws.recv() in ("", None, b""):
                raise websocket.WebSocketConnectionClosedException()


def test_oversize_frame_ends_the_connection(make_server):
    s = make_server("wsframe", ws_max_frame="1024")
    ws, _ = connect(s)
    ws.send(json.dumps({"message": "x" * 2000, "type": "say"}))
    with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError)):
        for _ in range(5):
            if ws.recv() in ("", None, b""):
                raise websocket.WebSocketConnectionClosedException()


def test_ping_arrives_within_twelve_seconds(server):
    ws, _ = connect(server)
    try:
        ws.settimeout(12.5)
        frame = json.loads(ws.recv())
        assert frame["type"] == "ping" and frame["clientid"] == ""
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", frame["message"])
    finally:
        ws.close()


def test_unknown_frame_types_cause_nothing(server):
    ws, join = connect(server)
    try:
        for t in ("joingroup", "ping", "whatever"):
            ws.send(json.dumps({"message": "x", "type": t}))
        ws.send(json.dumps({"message": "still here", "type": "join"}))
        frame = json.loads(ws.recv())
        while frame["type"] == "ping":
            frame = json.loads(ws.recv())
        assert frame["message"] == "still here"
    finally:
        ws.close()


def connect_from(server, address):
    """A page whose client address is `address` (the test client is a trusted proxy)."""
    ws = websocket.create_connection(server.ws_base + "/ws", timeout=15,
                                     header=[f"X-Forwarded-For: {address}"])
    assert json.loads(ws.recv())["type"] == "join"
    return ws


def test_live_connections_are_capped_per_client_address(make_server):
    s = make_server("wscap", ws_max_per_ip="2")
    first = [connect_from(s, "10.1.1.1") for _ in range(2)]
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        connect_from(s, "10.1.1.1")
    assert refused.value.status_code == 429
    # Another address has its own count.
    other = connect_from(s, "10.1.1.2")
    # A closed page gives its place back.
    first.pop().close()

    def reconnect():
        try:
            return connect_from(s, "10.1.1.1")
        except websocket.WebSocketBadStatusException:
            return None
    again = wait_until(reconnect)
    assert again
    for ws in first + [other, again]:
        ws.close()


def test_open_files_limit_is_raised_to_the_hard_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    assert hard > 256, "the test needs a hard limit above 256"
    s = Server("rlimit")
    s.start(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard)))
    try:
        limits = pathlib.Path(f"/proc/{s.proc.pid}/limits").read_text()
        line = next(l for l in limits.splitlines() if l.startswith("Max open files"))
        assert line.split()[3:5] == [str(hard), str(hard)], line
    finally:
        s.stop()


def test_a_silent_page_is_closed_and_announced_while_a_pong_only_page_stays(make_server, db):
    s = make_server("idle", ws_idle_timeout_s="2")
    t = Tenant(s, db)
    # This agent's page sends nothing but the pongs its client library gives
    # the server's pings by itself; it is read all along.
    live = t.agent_page(t.a2)
    frames, failures = [], []

    def read():
        try:
            while True:
                frames.append(json.loads(live.ws.recv()))
        except Exception as e:  # the end of the page
            failures.append(e)
    threading.Thread(target=read, daemon=True).start()
    # Pages whose browsers stopped: never read, never answering (and kept
    # open here: a page dropped by the test would close its socket).
    vid = add_visiter(db, t.id)
    silent = [t.agent_page(t.a1), t.visitor_page({"id": vid, "visiter_token": visiter_token(vid)})]

    # The silent visitor's departure reaches the agents as if it had left.
    left = wait_until(lambda: [f for f in frames if f["type"] == "visiter_level"], timeout=20)
    assert left and json.loads(left[0]["message"])["id"] == str(vid)
    # The silent agent is gone too: visitors go to the other one only.
    for _ in range(5):
        r = s.api("/chat/message/getcustomer",
                  dict(business_id=t.id, visiter_id=vid, visiter_token=visiter_token(vid),
                       config_id=t.config))
        assert r["code"] == 200 and r["data"]["business_user_id"] == str(t.a2["id"]), r
    assert failures == []
    live.close()
    for page in silent:
        page.ws.shutdown()
