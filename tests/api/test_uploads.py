"""Uploads: where files go, which are taken, and how they are served back."""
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
    (s.dir / "static").unlink()
    (s.dir / "static").mkdir()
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
