"""Reading requests off the wire: body bounds, slow or too many connections,
and framing that two readers could see differently."""
import concurrent.futures
import http.client
import select
import socket
import time

import pytest
import requests

from conftest import Server, wait_until

MIB = 1024 * 1024


def raw(port, data, source="127.0.0.1", timeout=30):
    """Sends bytes on a fresh connection and returns all the server sends
    back until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0)) as c:
        c.sendall(data)
        return read_all(c)


def read_all(c):
    """What the server sends until it closes (a reset after its answer too)."""
    out = b""
    try:
        while chunk := c.recv(65536):
            out += chunk
    except ConnectionResetError:
        pass
    return out


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer else None


def head(path, length, extra=b""):
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {length}\r\n").encode() + extra + b"\r\n"


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


# ---------------------------------------------------------------------------
# Body bounds


@pytest.fixture(scope="module")
def small_forms(smtp):
    s = Server("smallforms", form_max_bytes="65536").start()
    yield s
    s.stop()


@pytest.mark.parametrize("path", ["/", "/business/user/login", "/chat/message/sendcustomer",
                                  "/register", "/static/app/embed.js", "/nowhere"])
def test_a_form_past_the_bound_is_refused_before_its_body_is_sent(small_forms, path):
    # Only the head is sent: the answer cannot have waited for the body.
    answer = raw(small_forms.port, head(path, 65537))
    assert status_of(answer) == 413, answer[:200]


WS_HEAD = ("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")


@pytest.mark.parametrize("request_bytes, status", [
    (head("/nowhere", 65537), 413),
    (b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + b"x" * 20000 + b"\r\n\r\n", 400),
    ((WS_HEAD + "Sec-WebSocket-Version: 8\r\n\r\n").encode(), 426),
    ((WS_HEAD + "\r\n").encode(), 400),
], ids=["413 before the body", "400 header too long", "426 /ws version", "400 /ws no version"])
def test_answers_written_before_any_action_carry_the_security_headers(small_forms,
                                                                      request_bytes, status):
    answer = raw(small_forms.port, request_bytes)
    assert status_of(answer) == status, answer[:300]
    head_lines = answer.split(b"\r\n\r\n", 1)[0].decode().split("\r\n")[1:]
    headers = {k.lower(): v for k, v in (line.split(": ", 1) for line in head_lines)}
    assert headers["x-content-type-options"] == "nosniff"
    assert headers["referrer-policy"] == "strict-origin-when-cross-origin"
    assert headers["content-security-policy"] == "default-src 'none'; frame-ancestors 'none'; sandbox"
    assert headers["cache-control"] == "no-store"
    assert headers["connection"] == "close"


def test_a_form_at_the_bound_is_read(small_forms):
    body = b"a=" + b"x" * (65536 - 2)
    answer = raw(small_forms.port, head("/", len(body), b"Connection: close\r\n") + body)
    assert status_of(answer) == 200 and answer.endswith(b"index"), answer[:200]


def test_a_chunked_form_past_the_bound_is_refused(small_forms):
    def chunks():
        for _ in range(8):
            yield b"a=" + b"x" * 16382
    r = requests.post(small_forms.url("/business/user/login"), data=chunks(), timeout=30,
                      headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert r.status_code == 413
    assert small_forms.get("/").text == "index"


def test_oversized_log_ins_leave_the_memory_as_it_was(make_server):
    # Twenty anonymous log-ins, each with a 31 MiB user name, all at once.
    s = make_server("bigforms")
    pid = s.proc.pid
    assert s.get("/").text == "index"
    before = status_kib(pid, "VmRSS")
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # the peak mark starts from here
    body = b"password=x&username=" + b"u" * (31 * MIB)

    def login(_):
        return requests.post(s.url("/business/user/login"), data=body, timeout=120,
                             headers={"Content-Type": "application/x-www-form-urlencoded"})

    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        answers = list(pool.map(login, range(20)))
    assert [r.status_code for r in answers] == [413] * 20
    peak_mib = (status_kib(pid, "VmHWM") - before) / 1024
    after_mib = (status_kib(pid, "VmRSS") - before) / 1024
    # None of the 620 MiB sent was kept: a little room for the connections.
    assert peak_mib < 64, peak_mib
    assert after_mib < 32, after_mib
    assert s.get("/").text == "index"


# ---------------------------------------------------------------------------
# Connections per address and the head's time


def half_open(port, source="127.0.0.1"):
    """A connection that has sent part of a head and then nothing."""
    c = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    return c


def closed_by_server(c, timeout=30):
    """Waits (at most `timeout`) until the server has closed the connection."""
    c.settimeout(timeout)
    try:
        while c.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


def get_from(port, source):
    """GET / from the source address: (status, body), or (None, b"") when the
    connection was cut."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        conn.request("GET", "/")
        r = conn.getresponse()
        return r.status, r.read()
    except (ConnectionError, http.client.HTTPException):
        return None, b""
    finally:
        conn.close()


@pytest.mark.parametrize("trusted,counted", [
    ("192.0.2.1", True),   # the peer is a client: its connections count
    ("127.0.0.1", False),  # the peer is a trusted proxy: they are its clients'
])
def test_connections_per_peer_address(make_server, trusted, counted):
    s = make_server("perip" + str(counted), http_max_per_ip="4", header_timeout_s="60",
                    trusted_proxies=trusted)
    held = [half_open(s.port) for _ in range(4)]
    try:
        one_more = socket.create_connection(("127.0.0.1", s.port), timeout=30)
        if counted:
            # Refused at once, before it sent anything.
            answer = read_all(one_more)
            assert status_of(answer) == 429, answer
            # Another address is served meanwhile.
            assert get_from(s.port, "127.0.0.2") == (200, b"index")
            # A connection that goes makes room for another.
            held.pop().close()
            assert wait_until(lambda: get_from(s.port, "127.0.0.1")[0] == 200)
        else:
            one_more.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = read_all(one_more)
            assert status_of(answer) == 200, answer
        one_more.close()
    finally:
        for c in held:
            c.close()


def test_a_head_must_be_complete_within_the_header_time(make_server):
    s = make_server("headtime", header_timeout_s="1", http_max_per_ip="1000")
    silent = half_open(s.port)
    # A head that keeps coming, a byte at a time, never completes either.
    dribble = half_open(s.port)
    cut = False
    deadline = time.time() + 30
    while time.time() < deadline and not cut:
        try:
            dribble.sendall(b"x")
        except (BrokenPipeError, ConnectionResetError):
            cut = True
            break
        readable, _, _ = select.select([dribble], [], [], 0.2)
        if readable:
            try:
                cut = dribble.recv(1) == b""
            except ConnectionResetError:
                cut = True
    assert cut
    assert closed_by_server(silent)
    # A kept-alive connection may rest longer than a head may take.
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
    conn.request("GET", "/")
    assert conn.getresponse().read() == b"index"
    first = conn.sock
    time.sleep(2.5)
    conn.request("GET", "/")
    assert conn.getresponse().read() == b"index"
    assert conn.sock is first
    conn.close()


def test_many_slow_heads_from_one_address_leave_the_others_served(make_server):
    s = make_server("slowheads", header_timeout_s="60", http_max_per_ip="50",
                    trusted_proxies="192.0.2.1")
    held, refused = [], 0
    try:
        for _ in range(400):
            try:
                held.append(half_open(s.port))
            except OSError:
                refused += 1
        assert get_from(s.port, "127.0.0.3") == (200, b"index")
        # All but the address's share were turned away.
        def still_open():
            return len([c for c in held if not closed_by_server(c, timeout=0.01)])
        assert wait_until(lambda: still_open() == 50), still_open()
    finally:
        for c in held:
            c.close()


# ---------------------------------------------------------------------------
# Framing: the body must end where every reader sees it end


SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("framing,status", [
    (b"Transfer-Encoding: xchunked\r\n", 501),
    (b"Transfer-Encoding: chunked, identity\r\n", 501),
    (b"Transfer-Encoding: identity\r\n", 501),
    (b"Transfer-Encoding: gzip, chunked\r\n", 501),
    (b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 501),
    (b"Transfer-Encoding: chunked;x=1\r\n", 501),
    (b"Transfer-Encoding:\r\n", 501),
    (b"Transfer-Encoding: x\r\n chunked\r\n", 400),
    (b"X-Note: a\r\n\tTransfer-Encoding: chunked\r\n", 400),
    (b"Transfer-Encoding:\r\n\tchunked\r\n", 400),
    (b"Content-Length: 40\r\nTransfer-Encoding: chunked\r\n", 400),
    (b"Transfer-Encoding: chunked\r\nContent-Length: 40\r\n", 400),
    (b"Transfer-Encoding: Chunked\r\n", 200),
    (b"Transfer-Encoding:  chunked \r\n", 200),
])
def test_only_one_final_chunked_coding_is_read(server, framing, status):
    body = b"5\r\na=123\r\n0\r\n\r\n"
    request = (b"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               b"Content-Type: application/x-www-form-urlencoded\r\n" + framing + b"\r\n" +
               body + SMUGGLED)
    answer = raw(server.port, request)
    assert status_of(answer) == status, answer[:300]
    # One answer, to the one request: the rest was never read as another.
    assert answer.count(b"HTTP/1.1 ") == 1, answer
