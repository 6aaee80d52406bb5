"""Answers while the database cannot be reached: a passing outage, never its details."""
import os
import secrets

import pytest

from conftest import wait_until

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
