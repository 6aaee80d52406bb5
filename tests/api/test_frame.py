"""The server frame: routes, envelope, CORS, pages, static files, start-up."""
import gzip
import http.client
import json
import socket

import pytest
import requests

from conftest import page_files, query


@pytest.mark.parametrize("method,path,status,body", [
    ("GET", "/", 200, "index"),
    ("POST", "/", 200, "index"),
    ("PUT", "/", 404, None),
    ("GET", "/home/index/index", 200, "index"),
    ("GET", "/home/Index/Index", 200, "index"),
    ("DELETE", "/home/index/index/extra/path", 200, "index"),
    ("GET", "/home/Index/index", 404, None),
    ("GET", "/home/index/Index", 404, None),
    ("GET", "/home/index", 404, None),
    ("GET", "/nowhere", 404, None),
    ("POST", "/talk", 405, "Method Not Allowed"),
    ("PUT", "/ws", 405, "Method Not Allowed"),
    ("POST", "/ws", 405, "Method Not Allowed"),
    ("PUT", "/manager", 404, None),
])
def test_routes(server, method, path, status, body):
    r = requests.request(method, server.url(path), timeout=10)
    assert r.status_code == status
    if body is not None:
        assert r.text == body


@pytest.mark.parametrize("path", ["/talk", "/manager", "/mobile", "/register"])
def test_pages_render(server, path):
    r = server.get(path)
    assert r.status_code == 200
    assert r.headers["Content-Type"].startswith("text/html")
    assert r.text.startswith("<!DOCTYPE html>")


def test_plain_get_of_ws_is_a_bad_handshake(server):
    r = server.get("/ws")
    assert r.status_code == 400
    assert r.headers["Sec-Websocket-Version"] == "13"
    assert r.text == "Bad Request\nNot a websocket handshake\n"


def test_envelope_order_sorting_and_escaping(server, db):
    with db.cursor() as c:
        c.execute("DELETE FROM config")
        c.executemany("INSERT INTO config (`name`, `value`, `group`, `status`) VALUES (%s,%s,%s,%s)", [
            ("site_b", "<b>&amp;</b>", 1, 1),
            ("site_a", "中文", 2, 1),
            ("hidden_group", "x", 0, 1),
            ("inactive", "x", 1, 0),
        ])
    r = server.post("/admin/config/info")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.text == ('{"code":200,"data":{"site_a":"中文","site_b":'
                      '"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"},"msg":"success"}')


def test_origin_is_echoed_or_empty(server):
    r = server.post("/admin/config/info", headers={"Origin": "https://shop.example"})
    assert r.headers["Access-Control-Allow-Origin"] == "https://shop.example"
    r = server.post("/admin/config/info")
    assert r.headers["Access-Control-Allow-Origin"] == ""
    # No cookie carries a credential: browsers are never told to send theirs.
    assert "Access-Control-Allow-Credentials" not in r.headers


def test_preflight_is_answered_by_the_filter(make_server):
    s = make_server("preflight", runmode="dev")
    r = requests.options(s.url("/admin/config/info"), timeout=10, headers={
        "Origin": "https://shop.example", "Access-Control-Request-Method": "POST"})
    assert r.status_code == 200
    assert r.text == ""
    assert "POST" in r.headers["Access-Control-Allow-Methods"]
    assert "X-Token" in r.headers["Access-Control-Allow-Headers"]
    assert r.headers["Access-Control-Allow-Origin"] == "https://shop.example"
    assert "Access-Control-Allow-Credentials" not in r.headers
    # The action never ran: it would have printed its SQL.
    assert "[ORM]" not in s.stdout()


def test_dev_mode_prints_sql_and_indents(make_server):
    s = make_server("dev", runmode="dev")
    r = s.post("/admin/config/info")
    assert r.text.startswith('{\n  "code": 200,\n  "data": ')
    orm = [l for l in s.stdout().splitlines() if l.startswith("[ORM]")]
    assert any("SELECT * FROM `config`" in l for l in orm), s.stdout()


def test_prod_mode_prints_no_sql(server):
    server.post("/admin/config/info")
    assert "[ORM]" not in server.stdout()


def test_banner_cache_and_empty_logfile(make_server):
    s = make_server("nolog", logfile="", managerurl="http://m.example/admin",
                    mobileurl="http://m.example/mobile")
    assert s.get("/").text == "index"
    lines = s.stdout().splitlines()
    start = lines.index("-----------------------信息提示-----------------------")
    banner = lines[start:start + 9]
    assert banner[1] == "请不要关闭该窗口，关闭则停止运行"
    assert banner[4] == "后台管理和部署请访问 http://m.example/admin"
    assert banner[5] == "手机端客服接待请访问 http://m.example/mobile"
    assert banner[8] == "------------------------------------------------------"
    assert (s.dir / "tmp" / "cache").is_dir()
    assert not (s.dir / "log").exists()


def test_log_file_records_file_and_line(server):
    server.get("/ws")  # logs "Not a websocket connection"
    log = server.dir / "log" / "velinor.log"
    for _ in range(50):
        if log.exists() and "Not a websocket connection" in log.read_text():
            break
        import time; time.sleep(0.1)
    line = [l for l in log.read_text().splitlines() if "Not a websocket connection" in l][0]
    assert "ws_controller.cpp:" in line


@pytest.mark.parametrize("path,status,ctype", [
    ("talk.css", 200, "text/css"),
    ("/static/app/embed.js", 200, "text/javascript"),
    ("/static/missing.png", 404, None),
    ("/static/css", 404, None),
    ("/static/../conf/app.conf", 404, None),
    ("/static/%2e%2e/conf/app.conf", 404, None),
    ("/static/css/%2e%2e/%2e%2e/conf/app.conf", 404, None),
])
def test_static_files(server, path, status, ctype):
    if not path.startswith("/"):  # a file the window names
        path = page_files(server, "/talk", path[path.index("."):])[0]
    # Raw request so that the client does not normalise the dots away.
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as c:
        c.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        raw = b""
        while chunk := c.recv(65536):
            raw += chunk
    head = raw.split(b"\r\n\r\n", 1)[0].decode()
    assert head.split(" ")[1] == str(status)
    if ctype:
        assert f"Content-Type: {ctype}" in head


def test_static_files_built_with_a_gzip_copy_go_compressed_to_who_takes_it(server):
    plain = requests.get(server.url("/static/app/embed.js"), headers={"Accept-Encoding": "identity"},
                         timeout=10)
    assert "Content-Encoding" not in plain.headers
    assert plain.headers["Vary"] == "Origin, Accept-Encoding"
    packed = requests.get(server.url("/static/app/embed.js"), headers={"Accept-Encoding": "gzip"},
                          timeout=10, stream=True)
    raw = packed.raw.read(decode_content=False)
    assert packed.headers["Content-Encoding"] == "gzip"
    assert packed.headers["Content-Type"].startswith("text/javascript")
    assert int(packed.headers["Content-Length"]) == len(raw) < len(plain.content)
    assert gzip.decompress(raw) == plain.content


def test_static_head_has_length_and_no_body(server):
    plain = {"Accept-Encoding": "identity"}
    style = server.url(page_files(server, "/talk", ".css")[0])
    get = requests.get(style, headers=plain, timeout=10)
    r = requests.head(style, headers=plain, timeout=10)
    assert r.status_code == 200
    assert int(r.headers["Content-Length"]) == len(get.content)
    assert r.content == b""


def test_public_chat_round_trip(server):
    assert server.get("/public/chat").text == "1"
    assert "123456" in server.stdout().splitlines()


def test_database_down_at_start_up(make_server):
    s = make_server("nodb", db_socket="/nonexistent/mysqld.sock")
    assert s.get("/").text == "index"
    assert "register db Ping `default`" in s.stdout()
    # Reads see an empty result instead of ending the process.
    assert s.api("/admin/config/info") == {"code": 200, "data": {}, "msg": "success"}
    assert s.proc.poll() is None


def test_a_listening_address_that_is_no_address_is_named_at_start_up(make_server):
    # A comment after the value is part of the value.
    with pytest.raises(RuntimeError) as refused:
        make_server("badaddr", HTTPAddr="127.0.0.1 # loopback only")
    assert 'HTTPAddr is not an IP address: "127.0.0.1 # loopback only"' in str(refused.value)


def test_headers_up_to_the_bound_and_requests_kept_alive(server):
    # One connection carries requests with a large header and a large body
    # in between plain ones.
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    body = "a=" + "x" * (300 * 1024)
    requests_ = [
        ("GET", "/", None, {}),
        ("GET", "/", None, {"X-Large": "h" * (12 * 1024)}),
        ("POST", "/", body, {"Content-Type": "application/x-www-form-urlencoded"}),
        ("GET", "/", None, {"X-Large": "h" * (15 * 1024)}),
        ("GET", "/", None, {}),
    ]
    first = None
    for method, path, data, headers in requests_:
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        assert (r.status, r.read()) == (200, b"index"), (method, headers.keys())
        assert r.getheader("Connection", "").lower() != "close"
        first = first or conn.sock
        assert conn.sock is first  # never reconnected
    conn.close()
    # Past the header bound: refused.
    r = server.get("/", headers={"X-Large": "h" * (20 * 1024)})
    assert r.status_code == 400


def policy(answer):
    """The answer's Content-Security-Policy as {directive: sources}."""
    return dict((d.strip().split(" ", 1) + [""])[:2] for d in answer.headers["Content-Security-Policy"].split(";"))


@pytest.mark.parametrize("method,path,framed_by", [
    # The visitor's window is what the tenants' sites embed; the agents' pages
    # and sign-up are framed by nobody.
    ("GET", "/talk?business_id=1&config_id=1", "*"),
    ("GET", "/manager", "'none'"),
    ("POST", "/manager", "'none'"),
    ("GET", "/mobile", "'none'"),
    ("GET", "/register", "'none'"),
])
def test_pages_load_only_their_own_scripts_and_choose_their_framers(server, method, path, framed_by):
    r = requests.request(method, server.url(path), timeout=10)
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/html")
    p = policy(r)
    assert (p["script-src"], p["style-src"], p["connect-src"], p["object-src"], p["base-uri"]) == \
        ("'self'", "'self'", "'self'", "'none'", "'none'")
    assert p["frame-ancestors"] == framed_by
    assert r.headers.get("X-Frame-Options") == (None if framed_by == "*" else "DENY")
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    assert r.headers["Referrer-Policy"] == "strict-origin-when-cross-origin"
    # A page names its built files by their hashes: kept, but asked for again.
    assert r.headers["Cache-Control"] == "no-cache" and r.headers["ETag"]


@pytest.mark.parametrize("path", ["/talk?business_id=1&config_id=1", "/manager", "/mobile", "/register"])
def test_pages_are_confirmed_by_their_tag_and_their_files_kept_for_good(server, path):
    first = server.get(path)
    tag = first.headers["ETag"]
    again = server.get(path, headers={"If-None-Match": tag})
    assert (again.status_code, again.content, again.headers["ETag"]) == (304, b"", tag)
    assert "frame-ancestors" in again.headers["Content-Security-Policy"]
    assert server.get(path, headers={"If-None-Match": '"another"'}).text == first.text
    files = page_files(server, path, ".js") + page_files(server, path, ".css")
    assert files
    for f in files:
        r = server.get(f)
        assert r.status_code == 200, f
        assert r.headers["Cache-Control"] == "public, max-age=31536000, immutable", f


@pytest.mark.parametrize("method,path,data,cache", [
    ("POST", "/admin/config/info", None, "no-store"),
    ("POST", "/register", {"act": "getcode", "email": "not-an-address"}, "no-store"),
    ("GET", "/no/such/thing", None, "no-store"),
    ("GET", ".js", None, "public, max-age=31536000, immutable"),
    ("GET", "/static/app/embed.js", None, None),
    ("GET", "/static/no-such.js", None, None),
])
def test_other_answers_run_nothing_and_only_files_are_kept(server, method, path, data, cache):
    if not path.startswith("/"):  # the window's script
        path = page_files(server, "/talk", path)[0]
    r = requests.request(method, server.url(path), data=data, timeout=10)
    p = policy(r)
    assert p["default-src"] == "'none'" and p["frame-ancestors"] == "'none'" and "sandbox" in p
    assert r.headers["X-Frame-Options"] == "DENY"
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    assert r.headers["Referrer-Policy"] == "strict-origin-when-cross-origin"
    assert r.headers.get("Cache-Control") == cache
