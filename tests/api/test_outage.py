"""Answers while the database cannot be reached: a passing outage, never its details."""
import concurrent.futures
import os
import secrets
import threading
import time

import pymysql
import pytest

from fake_http import FakeHttp
from conftest import DB_NAME, DB_SOCKET, query, sign_up, wait_until

BUSY = {"code": 400, "data": None, "msg": "服务繁忙，请稍后再试"}


@pytest.fixture
def no_db(make_server):
    # Short enough to be quoted whole in the client library's message.
    path = f"/tmp/velinor-no-db-{os.getpid()}.sock"
    return make_server("no-db", db_socket=path), path


@pytest.mark.parametrize("path, form", [
    # A visitor opening the chat window (its insert fails).
    ("/chat/message/getvisiter", dict(business_id="1", config_id="1")),
    # An agent: the token cannot be looked up, which is not an expired log-in.
    ("/chat/message/read", dict(token=secrets.token_hex(16), visiter_id="1")),
    ("/business/user/login", dict(username="someone@velinor.test", password="pw")),
])
def test_outage_is_answered_busy(no_db, path, form):
    server, socket_path = no_db
    r = server.post(path, data=form)
    assert r.status_code == 200
    assert r.json() == BUSY
    assert socket_path not in r.text and "Error" not in r.text
    # The operator still sees what happened.
    log = server.dir / "log" / "velinor.log"
    assert wait_until(lambda: log.exists() and socket_path in log.read_text(errors="replace"))


def test_write_held_up_past_the_timeout_is_busy_and_never_lands(make_server, db):
    # Another program holds the visitors' table longer than db_timeout_s.
    server = make_server("db-lock", db_timeout_s="2")
    owner = sign_up(server)
    tenant = owner["business_id"]
    config = query(db, "SELECT id FROM business_chat WHERE business_id=%s", (tenant,))[0]["id"]
    form = dict(business_id=tenant, config_id=config)
    # A first visitor: the server knows the table's columns, so the insert is what waits.
    assert server.api("/chat/message/getvisiter", form)["code"] == 200
    count = "SELECT COUNT(*) AS n FROM chat_visiter WHERE business_id=%s"
    holder = pymysql.connect(unix_socket=DB_SOCKET, user="root", database=DB_NAME,
                             autocommit=True)
    try:
        with holder.cursor() as c:
            c.execute("LOCK TABLES chat_visiter WRITE")
        r = server.post("/chat/message/getvisiter", data=form, timeout=30)
        assert r.json() == BUSY
    finally:
        with holder.cursor() as c:
            c.execute("UNLOCK TABLES")
        holder.close()
    # The server gave the insert up: nothing is left to land once the lock goes.
    assert query(db, count, (tenant,))[0]["n"] == 1
    assert server.api("/chat/message/getvisiter", form)["code"] == 200
    assert query(db, count, (tenant,))[0]["n"] == 2


def test_request_that_waited_past_the_timeout_for_a_worker_is_refused(make_server, db):
    # One worker, held by a visitor's first visit whose place a slow outside
    # service looks up for longer than db_timeout_s.
    looked_up = threading.Event()

    def slow(path):
        looked_up.set()
        time.sleep(4)
        return ("text/plain", b"")

    site = FakeHttp(slow)
    try:
        server = make_server("queue-wait", workers="1", db_timeout_s="2", outbound_wait_ms="8000",
                             ipservice1_url=site.url,
                             ipservice1_key="k")
        owner = sign_up(server)
        tenant = owner["business_id"]
        config = query(db, "SELECT id FROM business_chat WHERE business_id=%s", (tenant,))[0]["id"]
        form = dict(business_id=tenant, config_id=config)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            held = pool.submit(server.post, "/chat/message/getvisiter", data=form, timeout=30)
            assert looked_up.wait(10)
            # Waits behind it longer than a request may: refused, not served late.
            late = server.post("/chat/message/getvisiter", data=form, timeout=30)
            assert (late.status_code, late.headers.get("Retry-After")) == (503, "1")
            assert held.result().json()["code"] == 200
        # Only the served one stored a visitor.
        count = "SELECT COUNT(*) AS n FROM chat_visiter WHERE business_id=%s"
        assert query(db, count, (tenant,))[0]["n"] == 1
    finally:
        site.close()
