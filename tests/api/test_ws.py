"""The /ws endpoint with real WebSocket clients."""
import json
import re
import time

import pytest
import websocket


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
