"""Uploads: where files go, which are taken, and how they are served back."""
import concurrent.futures
import datetime
import re
import shutil

import pytest
import requests

from conftest import Server

MAX = 4096  # upload_max_bytes of this file's server


@pytest.fixture(scope="module")
def up(smtp):
    s = Server("uploads", upload_max_bytes=str(MAX))
    # A static directory of its own, so the tests see exactly what was stored.
    s.empty_static()
    s.start()
    yield s
    s.stop()
    shutil.rmtree(s.dir / "static", ignore_errors=True)


def stored(up):
    root = up.dir / "static" / "uploadfile"
    return sorted(p for p in root.rglob("*") if p.is_file()) if root.exists() else []


def send(up, files, **form):
    r = up.post("/chat/file/upload", data=form, files=files)
    assert r.status_code == 200, r.text
    return r.json()


def today():
    d = datetime.date.today()
    return f"{d.year}-{d.month}/{d.day}"


@pytest.mark.parametrize("business_id,prefix", [
    ("12", "12/"), (None, ""), ("0", ""), ("1.2", ""), ("../../etc", ""), ("3/4", ""),
])
def test_folder_per_tenant_and_day(up, business_id, prefix):
    form = {"fields": "<x>"} if business_id is None else {"business_id": business_id}
    r = send(up, {"file": ("photo.JPG", b"\xff\xd8data")}, **form)
    assert (r["code"], r["msg"]) == (200, "上传成功"), r
    url = r["data"]["url"]
    m = re.fullmatch(r"/static/uploadfile/" + re.escape(prefix + today()) + r"/([0-9a-f]{32})\.JPG",
                     url)
    assert m, url
    assert r["data"]["name"] == "photo.JPG" and r["data"]["size"] == 6
    assert r["data"]["fields"] == ("<x>" if business_id is None else "")
    assert (up.dir / url.lstrip("/")).read_bytes() == b"\xff\xd8data"


def test_names_are_fresh_and_decoded(up):
    a = send(up, {"file": ("a&amp;b", b"x")})["data"]
    b = send(up, {"file": ("a&amp;b", b"x")})["data"]
    assert a["url"] != b["url"]
    assert re.search(r"/[0-9a-f]{32}$", a["url"]), a["url"]  # no dot: no extension
    assert a["name"] == "a&b"


def test_filename_names_the_field(up):
    r = send(up, {"img": ("p.png", b"png")}, filename="img")
    assert r["code"] == 200, r
    before = stored(up)
    r = send(up, {"file": ("p.png", b"png")}, filename="img")
    assert (r["code"], r["data"]) == (400, None)
    assert stored(up) == before


@pytest.mark.parametrize("name,size,msg", [
    ("page.html", 10, "不支持的文件类型"),
    ("logo.SVG", 10, "不支持的文件类型"),
    ("run.php", 10, "不支持的文件类型"),
    ("big.pdf", MAX + 1, "文件过大"),          # the body fits its bound, the file does not
    ("huge.pdf", 200_000, "文件过大"),         # refused from Content-Length alone
])
def test_refused_files_leave_nothing(up, name, size, msg):
    before = stored(up)
    r = send(up, {"file": (name, b"a" * size)}, business_id="77")
    assert r == {"code": 400, "data": None, "msg": msg}
    assert stored(up) == before


def test_a_chunked_body_past_the_bound_is_refused(up):
    def chunks():
        for _ in range(64):
            yield b"b" * 16384
    before = stored(up)
    r = requests.post(up.url("/chat/file/upload"), data=chunks(), timeout=10,
                      headers={"Content-Type": "multipart/form-data; boundary=xyz"})
    assert r.json() == {"code": 400, "data": None, "msg": "文件过大"}
    assert stored(up) == before
    # The server goes on serving.
    assert send(up, {"file": ("ok.txt", b"ok")})["code"] == 200


@pytest.mark.parametrize("name,attachment", [
    ("pic.png", False), ("Pic.JPEG", False), ("notes.txt", True), ("doc.pdf", True), ("raw", True),
])
def test_served_back_without_sniffing(up, name, attachment):
    url = send(up, {"file": (name, b"<script>alert(1)</script>")})["data"]["url"]
    # The same file reached by a detour through another folder is an upload too.
    for path in (url, url.replace("/static/", "/static/app/%2E%2E/")):
        r = requests.get(up.url(path), timeout=10)
        assert r.status_code == 200 and r.content == b"<script>alert(1)</script>"
        assert r.headers["X-Content-Type-Options"] == "nosniff"
        # Opened on its own, it is a page of no origin: no script, no session.
        assert r.headers["Content-Security-Policy"] == "default-src 'none'; frame-ancestors 'none'; sandbox"
        assert (r.headers.get("Content-Disposition") == "attachment") == attachment


# ---------------------------------------------------------------------------
# Files go to disk as they arrive; a client address and a tenant store a
# bounded amount a day (servers of their own, with static folders of their own).

MIB = 1024 * 1024
SPENT = {"code": 400, "data": None, "msg": "今日上传已达上限，请明天再试"}


@pytest.fixture
def own_static(smtp):
    started = []

    def make(name, **conf):
        s = Server(name, **conf)
        s.empty_static()
        started.append(s)
        return s.start()

    yield make
    for s in started:
        s.stop()
        shutil.rmtree(s.dir / "static", ignore_errors=True)


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


def test_parallel_uploads_stream_to_disk_within_the_daily_bound(own_static):
    s = own_static("uploadflood", upload_quota_mb_per_day="100")
    boundary = "velinor-test-boundary"
    data = b"\x00" * (20 * MIB)  # upload_max_bytes' default
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"big.zip\"\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
    pid = s.proc.pid
    before = status_kib(pid, "VmRSS")
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")

    def send_one(_):
        return requests.post(s.url("/chat/file/upload"), data=body, timeout=120, headers={
            "Content-Type": f"multipart/form-data; boundary={boundary}"})

    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        answers = list(pool.map(send_one, range(20)))
    peak_mib = (status_kib(pid, "VmHWM") - before) / 1024

    taken = [r for r in answers if r.status_code == 200]
    for r in taken:
        assert r.json()["code"] == 200 and r.json()["data"]["size"] == len(data), r.text
    for r in answers:
        if r.status_code != 200:
            assert r.status_code == 429 and r.json() == SPENT, r.text
            assert int(r.headers["Retry-After"]) > 0
    files = stored(s)
    # What was stored is what was answered stored, within the day's bound;
    # nothing half-received is left behind.
    assert len(files) == len(taken) >= 1
    assert sum(f.stat().st_size for f in files) <= 100 * MIB
    assert not [p for p in (s.dir / "static").rglob(".part-*")]
    # Twenty bodies of 20 MiB each went through without being held.
    assert peak_mib < 64, peak_mib


def test_the_daily_bound_holds_per_address_and_per_tenant(own_static):
    s = own_static("uploadquota", upload_quota_mb_per_day="1")
    size = 600 * 1024
    steps = [  # client address, business_id, answered
        ("10.0.0.1", "12", 200),
        ("10.0.0.2", "12", 429),   # the tenant has stored its share, whoever sends
        ("10.0.0.2", "13", 200),
        ("10.0.0.1", "14", 429),   # the address has (refused before its body is read)
        ("10.0.0.3", None, 200),   # the shared folder is one more tenant
        ("10.0.0.4", "0", 429),
        ("10.0.0.4", "x1", 429),
    ]
    for address, business_id, want in steps:
        before = stored(s)
        form = {} if business_id is None else {"business_id": business_id}
        r = s.post("/chat/file/upload", data=form, files={"file": ("a.pdf", b"p" * size)},
                   headers={"X-Forwarded-For": address})
        assert r.status_code == want, (address, business_id, r.text)
        if want == 429:
            assert r.json() == SPENT
            assert stored(s) == before
        else:
            assert r.json()["code"] == 200 and len(stored(s)) == len(before) + 1
