"""What operators and load balancers ask: alive, ready, and the process's numbers."""
import re

import pytest



def test_alive_and_ready_need_no_token(server):
    for path in ("/healthz", "/readyz"):
        r = server.get(path)
        assert (r.status_code, r.text) == (200, "ok\n"), path
        assert r.headers["Content-Type"].startswith("text/plain")


def test_not_ready_without_the_database_and_says_which_part(make_server):
    socket_path = "/tmp/velinor-not-ready.sock"
    server = make_server("not-ready", db_socket=socket_path)
    assert server.get("/healthz").status_code == 200
    r = server.get("/readyz")
    assert (r.status_code, r.text) == (503, "database\n")
    # The cause is for the operator's log, not for whoever asks.
    assert socket_path not in r.text


def sample(text, name, **labels):
    """The value of one sample of the exposition, or None."""
    want = ",".join(f'{k}="{v}"' for k, v in labels.items())
    pattern = re.escape(name) + (r"\{" + re.escape(want) + r"\}" if labels else "") + r" (\S+)\n"
    m = re.search("^" + pattern, text, re.M)
    return float(m.group(1)) if m else None


def test_metrics_count_requests_by_route_and_status(server):
    before = server.get("/metrics")
    assert before.status_code == 200
    assert before.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    route = "/business/user/login"
    n0 = sample(before.text, "velinor_http_requests_total", route=route, status="200") or 0
    for _ in range(3):
        server.post("/business/user/login", data={"username": "nobody@velinor.test",
                                                  "password": "x"})
    # A path nobody serves is counted under one name, whatever it is.
    server.get("/no/such/thing/" + "x" * 50)
    text = server.get("/metrics").text
    assert sample(text, "velinor_http_requests_total", route=route, status="200") == n0 + 3
    assert sample(text, "velinor_http_requests_total", route="unrouted", status="404") >= 1
    assert "x" * 50 not in text
    # Every family the operator graphs is there.
    for family in ("velinor_http_request_seconds_count", "velinor_ws_connections",
                   "velinor_hub_uids", "velinor_hub_groups", "velinor_ws_slow_consumers_closed_total",
                   "velinor_ws_frames_dropped_total", "velinor_db_waits_total"):
        assert sample(text, family) is not None, family
    for pool in ("worker", "sidework", "outbound"):
        assert sample(text, "velinor_pool_queued", pool=pool) is not None, pool
    assert sample(text, "velinor_db_connections_max") >= 1


def test_metrics_show_live_pages(server, pages):
    pages()
    assert sample(server.get("/metrics").text, "velinor_ws_connections") >= 1


@pytest.mark.parametrize("allow, forwarded, status", [
    ("127.0.0.1,::1", None, 200),
    # An outside client through the trusted proxy in front.
    ("127.0.0.1,::1", "203.0.113.5", 403),
    ("127.0.0.1,203.0.113.0/24", "203.0.113.5", 200),
    ("10.0.0.0/8", None, 403),
])
def test_metrics_only_for_the_allowed_addresses(make_server, allow, forwarded, status):
    server = make_server("metrics-allow-" + allow.replace("/", "_").replace(",", "-").replace(":", ""),
                         metrics_allow=allow)
    headers = {"X-Forwarded-For": forwarded} if forwarded else {}
    r = server.get("/metrics", headers=headers)
    assert r.status_code == status
    if status == 403:
        assert "velinor_" not in r.text
