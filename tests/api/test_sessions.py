"""Agent sessions over real sockets: log-in, binding pages, online switch, hand-over,
and the hub's own reactions that need bound pages (typing relay, a page leaving)."""
import json
import re
import time

import pytest

import websocket

from conftest import (Page, add_visiter, agent_session, log_in, query, sign_up, unique_email,
                      visiter_token, wait_until)


@pytest.fixture
def owner(server):
    return sign_up(server)


def bind_agent(server, agent, page, **form):
    return server.api("/business/user/bindws", dict(
        dict(my_type="1", myid=agent["id"], token=agent["token"], client_id=page.client_id), **form))


def bind_visiter(server, visiter_id, page, **form):
    return server.api("/business/user/bindws", dict(
        dict(my_type="2", myid=str(visiter_id), visiter_token=visiter_token(visiter_id),
             client_id=page.client_id), **form))


def set_columns(db, table, row_id, **cols):
    sets = ", ".join(f"`{k}`=%s" for k in cols)
    with db.cursor() as c:
        c.execute(f"UPDATE {table} SET {sets} WHERE id=%s", [*cols.values(), row_id])


# ---------------------------------------------------------------------------
# Log-in and log-out

@pytest.mark.parametrize("status,password,msg", [
    (1, "", "用户名密码不能为空"),
    (1, "wrong-pw", "密码不正确"),
    (0, "wrong-pw", "密码不正确"),   # a disabled agent is told about the password first
    (0, "secret-pw", "用户已被禁用"),
])
def test_login_refusals(server, db, owner, status, password, msg):
    set_columns(db, "business_user", owner["id"], status=status)
    r = server.api("/business/user/login", {"username": owner["username"], "password": password})
    assert (r["code"], r["msg"]) == (400, msg)


def test_login_of_an_unknown_user(server):
    r = server.api("/business/user/login", {"username": unique_email(), "password": "secret-pw"})
    assert (r["code"], r["msg"]) == (400, "用户不存在")


def test_login_answer_session_and_log(server, db, owner):
    r = server.api("/business/user/login", {"username": owner["username"], "password": "secret-pw",
                                            "device_id": "phone-1"},
                   headers={"X-Forwarded-For": "10.20.30.40"})
    assert (r["code"], r["msg"]) == (200, "登录成功")
    me = r["data"]
    assert "password" not in me
    assert re.fullmatch(r"[0-9a-f]{32}", me["token"]) and me["token"] != owner["token"]
    chat = query(db, "SELECT id FROM business_chat WHERE business_id=%s", owner["business_id"])
    assert me["business_chat_id"] == str(chat[0]["id"])
    row = query(db, "SELECT * FROM business_user WHERE id=%s", owner["id"])[0]
    assert (row["token"], row["online"], row["device_id"], row["last_login_ip"]) == \
        (me["token"], "1", "phone-1", "10.20.30.40")
    logs = wait_until(lambda: query(db, "SELECT * FROM log_login WHERE business_user_id=%s AND ip=%s",
                                    (owner["id"], "10.20.30.40")))
    assert [(str(x["business_id"]), x["username"]) for x in logs] == \
        [(owner["business_id"], owner["username"])]


def test_login_that_cannot_store_its_session_fails(server, db, owner):
    # The database refuses this one agent's session update.
    trigger = f"refuse_session_{owner['id']}"
    with db.cursor() as c:
        c.execute(f"CREATE TRIGGER {trigger} BEFORE UPDATE ON business_user FOR EACH ROW "
                  f"BEGIN IF OLD.id = {int(owner['id'])} AND NEW.token <> OLD.token THEN "
                  "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'session refused'; END IF; END")
    try:
        r = server.api("/business/user/login",
                       {"username": owner["username"], "password": "secret-pw"})
    finally:
        with db.cursor() as c:
            c.execute(f"DROP TRIGGER {trigger}")
    assert (r["code"], r["data"]) == (400, None) and r["msg"].endswith("session refused"), r
    row = query(db, "SELECT token, online FROM business_user WHERE id=%s", owner["id"])[0]
    assert row["token"] == owner["token"]
    assert server.api("/business/user/getuserinfo", {"token": owner["token"]})["code"] == 200


def test_second_login_ends_the_first_session(server, owner):
    second = log_in(server, owner["username"], "secret-pw")
    assert server.api("/business/user/getuserinfo", {"token": owner["token"]}) == \
        {"code": 300, "data": None, "msg": "登录已过期"}
    assert server.api("/business/user/getuserinfo", {"token": second["token"]})["code"] == 200


@pytest.mark.parametrize("ips_start,ips,address,allowed", [
    (1, "10.0.0.1,10.0.0.2", "10.0.0.2", True),
    (1, "10.0.0.1,10.0.0.2", "10.0.0.3", False),
    (1, "10.0.0.1, 10.0.0.2", "10.0.0.2", False),   # a space makes the entry never match
    (1, "", "10.0.0.3", True),                      # an empty list lets everybody in
    (0, "10.0.0.1", "10.0.0.3", True),              # the list is switched off
])
def test_login_allow_list(server, db, owner, ips_start, ips, address, allowed):
    with db.cursor() as c:
        c.execute("INSERT INTO business_set (business_id, ips_start, ips) VALUES (%s,%s,%s)",
                  (owner["business_id"], ips_start, ips))
    r = server.api("/business/user/login", {"username": owner["username"], "password": "secret-pw"},
                   headers={"X-Forwarded-For": address})
    if allowed:
        assert r["code"] == 200
    else:
        assert (r["code"], r["msg"]) == (400, f"您的IP:{address} 不能登录该系统")


def test_logout_ends_token_and_pages(server, db, owner, pages):
    page = pages()
    assert bind_agent(server, owner, page)["code"] == 200
    r = server.api("/business/user/logout", {"token": owner["token"]})
    assert r == {"code": 200, "data": None, "msg": "退出成功"}
    assert server.api("/business/user/getuserinfo", {"token": owner["token"]})["msg"] == "登录已过期"
    row = query(db, "SELECT * FROM business_user WHERE id=%s", owner["id"])[0]
    assert (row["online"], row["client_id"]) == ("0", "")
    assert re.fullmatch(r"[0-9a-f]{32}", row["token"]) and row["token"] != owner["token"]
    with pytest.raises(websocket.WebSocketConnectionClosedException):
        page.recv("never")  # the server closed the page's connection


# ---------------------------------------------------------------------------
# What ends a session besides log-out

EXPIRED = {"code": 300, "data": None, "msg": "登录已过期"}


def end_session(server, owner, agent, how):
    if how == "disabled":
        form = dict(token=owner["token"], id=agent["id"], status="0")
    elif how == "password set by the owner":
        form = dict(token=owner["token"], id=agent["id"], password="new-agent-pw")
    elif how == "own password changed":
        form = dict(token=agent["token"], password="new-agent-pw", oldpassword="agent-pw")
    else:
        r = server.api("/business/user/deluserinfo", dict(token=owner["token"], ids=agent["id"]))
        assert r == {"code": 200, "data": None, "msg": "删除成功"}
        return
    r = server.api("/business/user/updateuserinfo", form)
    assert r == {"code": 200, "data": None, "msg": "更新成功"}


@pytest.mark.parametrize("how", ["disabled", "password set by the owner", "own password changed",
                                 "deleted"])
def test_what_ends_an_agent_session(server, db, owner, pages, how):
    agent = agent_session(server, db, owner)
    page = pages()
    assert bind_agent(server, agent, page)["code"] == 200
    write = dict(token=agent["token"], title="会话", type=1)
    assert server.api("/business/knowledgecate/add", write)["code"] == 200

    end_session(server, owner, agent, how)
    assert server.api("/business/user/getuserinfo", {"token": agent["token"]}) == EXPIRED
    assert server.api("/business/knowledgecate/add", write) == EXPIRED
    with pytest.raises(websocket.WebSocketConnectionClosedException):
        page.recv("never")  # the server closed the page of the ended session
    rows = query(db, "SELECT token, online, client_id FROM business_user WHERE id=%s", agent["id"])
    if how == "deleted":
        assert rows == ()
        return
    assert rows[0]["token"] != agent["token"] and (rows[0]["online"], rows[0]["client_id"]) == ("0", "")
    if how == "disabled":
        # Enabled again, the account needs a new log-in: the old token stays dead.
        r = server.api("/business/user/updateuserinfo",
                       dict(token=owner["token"], id=agent["id"], status="1"))
        assert r["code"] == 200
        assert server.api("/business/user/getuserinfo", {"token": agent["token"]}) == EXPIRED
        assert log_in(server, agent["username"], "agent-pw")["token"]
    else:
        assert log_in(server, agent["username"], "new-agent-pw")["token"]


def test_another_tenants_owner_ends_no_session(server, db, owner, pages):
    agent = agent_session(server, db, owner)
    page = pages()
    assert bind_agent(server, agent, page)["code"] == 200
    stranger = sign_up(server)
    for form in (dict(id=agent["id"], status="0"), dict(id=agent["id"], password="taken-pw")):
        r = server.api("/business/user/updateuserinfo", dict(form, token=stranger["token"]))
        assert r["code"] == 200
    r = server.api("/business/user/deluserinfo", dict(token=stranger["token"], ids=agent["id"]))
    assert r["code"] == 200
    assert server.api("/business/user/getuserinfo", {"token": agent["token"]})["code"] == 200
    # Its page is still bound: a visitor's arrival reaches it.
    vid = add_visiter(db, owner["business_id"])
    assert bind_visiter(server, vid, pages())["code"] == 200
    assert page.recv("visiter_join")


def test_an_account_disabled_by_hand_is_refused_at_once(server, db, owner):
    agent = agent_session(server, db, owner)
    assert server.api("/business/user/getuserinfo", {"token": agent["token"]})["code"] == 200
    set_columns(db, "business_user", agent["id"], status=0)   # the server is not told
    assert server.api("/business/user/getuserinfo", {"token": agent["token"]}) == EXPIRED
    set_columns(db, "business_user", agent["id"], status=1)
    assert server.api("/business/user/getuserinfo", {"token": agent["token"]})["code"] == 200


TTL_S = 72 * 3600


@pytest.mark.parametrize("unused_s,accepted,stamped", [
    (30, True, False),          # used a moment ago: not written again
    (120, True, True),
    (TTL_S - 120, True, True),
    (TTL_S, False, False),
    (TTL_S * 10, False, False),
])
def test_a_token_ends_after_its_time_unused(server, db, owner, unused_s, accepted, stamped):
    agent = agent_session(server, db, owner)
    now = int(time.time())
    set_columns(db, "business_user", agent["id"], token_used=now - unused_s)
    r = server.api("/business/user/getuserinfo", {"token": agent["token"]})
    assert r["code"] == 200 if accepted else r == EXPIRED
    used = query(db, "SELECT token_used FROM business_user WHERE id=%s", agent["id"])[0]["token_used"]
    if stamped:
        assert used >= now
    else:
        assert used == now - unused_s


def test_login_stamps_the_token(server, db, owner):
    before = int(time.time())
    me = log_in(server, owner["username"], "secret-pw")
    row = query(db, "SELECT token, token_used FROM business_user WHERE id=%s", owner["id"])[0]
    assert row["token"] == me["token"] and row["token_used"] >= before


@pytest.mark.parametrize("old,msg", [
    (None, "原密码不正确"),
    ("", "原密码不正确"),
    ("wrong-pw", "原密码不正确"),
    ("agent-pw", "更新成功"),
])
def test_changing_ones_own_password_takes_the_present_one(server, db, owner, old, msg):
    agent = agent_session(server, db, owner)
    form = dict(token=agent["token"], password="new-agent-pw")
    if old is not None:
        form["oldpassword"] = old
    r = server.api("/business/user/updateuserinfo", form)
    assert (r["code"], r["msg"]) == ((200 if msg == "更新成功" else 400), msg)
    if msg == "更新成功":
        log_in(server, agent["username"], "new-agent-pw")
    else:
        # Nothing changed: the session and the password are as they were.
        assert server.api("/business/user/getuserinfo", {"token": agent["token"]})["code"] == 200
        log_in(server, agent["username"], "agent-pw")


# ---------------------------------------------------------------------------
# Binding pages

def test_agent_page_binding_answers_unread(server, db, owner, pages):
    for unread in (2, 3):
        add_visiter(db, owner["business_id"], business_user_id=owner["id"], unread=unread)
    add_visiter(db, owner["business_id"], unread=7)  # nobody's
    page = pages()
    r = bind_agent(server, owner, page)
    assert r == {"code": 200, "data": {"unread": 5}, "msg": "绑定成功"}
    assert query(db, "SELECT client_id FROM business_user WHERE id=%s", owner["id"])[0]["client_id"] \
        == page.client_id
    # The page is reachable now: a visitor arriving is announced to it.
    vid = add_visiter(db, owner["business_id"])
    assert bind_visiter(server, vid, pages())["code"] == 200
    assert page.recv("visiter_join")


def test_busy_agent_page_is_stored_but_not_bound(server, db, owner, pages):
    set_columns(db, "business_user", owner["id"], online="0")
    page = pages()
    assert bind_agent(server, owner, page) == {"code": 200, "data": {"unread": 0}, "msg": "绑定成功"}
    assert query(db, "SELECT client_id FROM business_user WHERE id=%s", owner["id"])[0]["client_id"] \
        == page.client_id
    vid = add_visiter(db, owner["business_id"])
    assert bind_visiter(server, vid, pages())["code"] == 200
    r = server.api("/business/user/choosecustomer", dict(
        token=owner["token"], visiter_id=vid, business_user_id=owner["id"]))
    assert (r["code"], r["msg"]) == (400, "当前客服不在线")


@pytest.mark.parametrize("form,code,msg", [
    (dict(token=""), 300, "token不存在"),
    (dict(token="0" * 32), 300, "登录已过期"),
    (dict(myid="{other}"), 400, "非法操作"),      # another agent's id with one's own token
    (dict(client_id=""), 400, "网络ID不存在"),
    (dict(client_id="no-such-client"), 400, "网络已掉线"),
])
def test_agent_binding_refusals(server, db, owner, pages, form, code, msg):
    other = agent_session(server, db, owner)
    form = {k: v.format(other=other["id"]) for k, v in form.items()}
    r = bind_agent(server, owner, pages(), **form)
    assert (r["code"], r["msg"]) == (code, msg)


@pytest.mark.parametrize("form", [
    dict(visiter_token=""),
    dict(visiter_token="0" * 64),
    dict(visiter_token=visiter_token(1)),   # another visitor's key
    dict(myid="0", visiter_token=visiter_token(0)),
])
def test_visiter_binding_needs_its_key(server, db, owner, pages, form):
    vid = add_visiter(db, owner["business_id"])
    r = bind_visiter(server, vid, pages(), **form)
    assert (r["code"], r["msg"]) == (400, "非法操作")


def test_a_bound_page_is_never_taken_over(server, db, owner, pages):
    colleague = agent_session(server, db, owner)
    agent_page, visiter_page = pages(), pages()
    vid = add_visiter(db, owner["business_id"])
    assert bind_agent(server, owner, agent_page)["code"] == 200
    assert bind_visiter(server, vid, visiter_page)["code"] == 200

    for r in (bind_agent(server, colleague, agent_page),
              bind_visiter(server, vid, agent_page),
              bind_agent(server, owner, visiter_page)):
        assert (r["code"], r["msg"]) == (400, "非法操作")
    # The same uid again is fine.
    assert bind_agent(server, owner, agent_page)["code"] == 200
    assert bind_visiter(server, vid, visiter_page)["code"] == 200
    # And the agent's page still gets the agent's pushes (a recv time-out fails here).
    other_vid = add_visiter(db, owner["business_id"])
    assert bind_visiter(server, other_vid, pages())["code"] == 200
    while json.loads(agent_page.recv("visiter_join")["clientid"])["id"] != str(other_vid):
        pass


@pytest.mark.parametrize("origin,forwarded_host,agent", [
    (None, None, True),                              # the server's own address
    ("http://shop.example", None, False),            # a tenant's site embeds visitors' windows
    ("http://127.0.0.1:1", None, False),             # another port is another origin
    ("null", None, False),                           # a sandboxed page: an upload opened
    ("https://desk.example", "desk.example", True),  # reached through the trusted proxy
    ("https://shop.example", "desk.example", False),
])
def test_only_pages_of_the_servers_own_origin_work_as_agents(server, db, owner, pages, origin,
                                                             forwarded_host, agent):
    opts = dict(origin=origin) if origin else {}
    if forwarded_host:
        opts["header"] = [f"X-Forwarded-Host: {forwarded_host}"]
    page = pages(**opts)
    r = bind_agent(server, owner, page)
    if agent:
        assert r["code"] == 200, r
    else:
        assert (r["code"], r["msg"]) == (400, "非法操作")
        # Nor does a send name it as the agent's page.
        r = server.api("/chat/message/sendvisite", dict(
            token=owner["token"], client_id=page.client_id, party_client_id="0x0", visiter_id=1,
            message="你好"))
        assert (r["code"], r["msg"]) == (400, "非法操作")
    # A page of any origin is a visitor's window.
    vid = add_visiter(db, owner["business_id"])
    assert bind_visiter(server, vid, pages(**opts))["code"] == 200


def test_agent_origins_name_the_pages_that_work_as_agents(make_server):
    s = make_server("agent-origins", agent_origins="https://desk.example, http://127.0.0.1:1")
    owner = sign_up(s)
    for origin, code in ((None, 400), ("https://desk.example", 200), ("http://127.0.0.1:1", 200),
                         ("https://desk.example:8443", 400)):
        page = Page(s, **(dict(origin=origin) if origin else {}))
        try:
            assert bind_agent(s, owner, page)["code"] == code, origin
        finally:
            page.close()


def test_visiter_join_reaches_the_tenants_agents(server, db, owner, pages):
    agent_page = pages()
    assert bind_agent(server, owner, agent_page)["code"] == 200
    vid = add_visiter(db, owner["business_id"], nickname="路人甲")
    visiter_page = pages()
    r = bind_visiter(server, vid, visiter_page)
    assert r == {"code": 200, "data": {}, "msg": "绑定成功"}
    frame = agent_page.recv("visiter_join")
    assert json.loads(frame["clientid"]) == {"id": str(vid), "party_client_id": visiter_page.client_id}
    row = json.loads(frame["message"])
    assert (row["id"], row["nickname"]) == (str(vid), "路人甲")


# ---------------------------------------------------------------------------
# Online switch

def test_transonline(server, db, owner, pages):
    def switch(method="post"):
        return server.api("/business/user/transonline", {"token": owner["token"]}) if method == "post" \
            else server.get("/business/user/transonline", params={"token": owner["token"]}).json()

    assert switch("get") == {"code": 200, "data": {"online": "1"}, "msg": "切换成功"}
    assert switch() == {"code": 200, "data": {"online": "0"}, "msg": "切换成功"}
    page = pages()
    assert bind_agent(server, owner, page)["code"] == 200
    assert switch() == {"code": 200, "data": {"online": "1"}, "msg": "切换成功"}
    assert switch()["data"] == {"online": "0"}
    # Busy, and the page has gone: cannot come back online.
    page.close()
    assert wait_until(lambda: not _client_alive(server, owner, db))
    assert switch() == {"code": 400, "data": {"online": "0"},
                        "msg": "当前网络不在线，请刷新重新操作"}
    assert query(db, "SELECT online FROM business_user WHERE id=%s", owner["id"])[0]["online"] == "0"


def _client_alive(server, owner, db):
    """Is the agent's stored page still a live connection? (bindws tells without binding)"""
    client = query(db, "SELECT client_id FROM business_user WHERE id=%s", owner["id"])[0]["client_id"]
    r = server.api("/business/user/bindws", dict(my_type="1", myid=owner["id"], token=owner["token"],
                                                 client_id=client))
    return r["msg"] != "网络已掉线"


# ---------------------------------------------------------------------------
# Hand-over

@pytest.fixture
def handover(server, db, owner, pages):
    """The owner and a colleague with bound pages, and a bound visitor of the tenant."""
    colleague = agent_session(server, db, owner, nickname="小王")
    owner_page, colleague_page, visiter_page = pages(), pages(), pages()
    assert bind_agent(server, owner, owner_page)["code"] == 200
    assert bind_agent(server, colleague, colleague_page)["code"] == 200
    vid = add_visiter(db, owner["business_id"], business_user_id=owner["id"])
    assert bind_visiter(server, vid, visiter_page)["code"] == 200
    return dict(owner=owner, colleague=colleague, vid=vid, owner_page=owner_page,
                colleague_page=colleague_page, visiter_page=visiter_page)


def test_choosecustomer_hands_the_visiter_over(server, db, handover):
    h = handover
    other = sign_up(server)
    r = server.api("/business/user/choosecustomer", dict(
        token=h["owner"]["token"], visiter_id=h["vid"], business_user_id=h["colleague"]["id"],
        business_id=other["business_id"]))   # ignored: the token's tenant counts
    assert r == {"code": 200, "data": None, "msg": "切换成功"}
    # The answer came after the hand-over task: the visitor already moved.
    row = query(db, "SELECT business_user_id FROM chat_visiter WHERE id=%s", h["vid"])[0]
    assert str(row["business_user_id"]) == h["colleague"]["id"]

    visiter = query(db, "SELECT nickname FROM chat_visiter WHERE id=%s", h["vid"])[0]
    # The colleague learns whom it takes over, and from whom.
    expected = {"business_user_id": h["colleague"]["id"], "visiter_id": str(h["vid"]),
                "party_client_id": h["colleague_page"].client_id, "online": "1",
                "nickname": "小王", "headimg": "/static/uploadfile/headimg/business.jpg",
                "visiter_nickname": visiter["nickname"], "from_business_user_id": str(h["owner"]["id"]),
                "from_nickname": h["owner"]["nickname"]}
    frame = h["visiter_page"].recv("choose_customer")
    assert frame["message"] == "当前小王为您服务"
    assert json.loads(frame["clientid"]) == expected
    for page in (h["owner_page"], h["colleague_page"]):
        frame = page.recv("choose_customer")
        assert frame["message"] == "切换客服服务"
        assert json.loads(frame["clientid"]) == expected


@pytest.mark.parametrize("case,msg", [
    ("foreign visiter", "非法操作"),
    ("missing visiter", "非法操作"),
    ("target offline", "当前客服不在线"),
    ("visiter offline", "当前游客不在线"),
    ("target disabled", "客服不存在"),
    ("target of another tenant", "客服不存在"),
])
def test_choosecustomer_refusals(server, db, handover, pages, case, msg):
    h = handover
    form = dict(token=h["owner"]["token"], visiter_id=h["vid"], business_user_id=h["colleague"]["id"])
    if case == "foreign visiter":
        stranger = sign_up(server)
        form["visiter_id"] = add_visiter(db, stranger["business_id"])
        assert bind_visiter(server, form["visiter_id"], pages())["code"] == 200
    elif case == "missing visiter":
        form["visiter_id"] = 99999999
    elif case == "target offline":
        form["business_user_id"] = agent_session(server, db, h["owner"])["id"]
    elif case == "visiter offline":
        form["visiter_id"] = add_visiter(db, h["owner"]["business_id"])
    elif case == "target disabled":
        set_columns(db, "business_user", h["colleague"]["id"], status=0)
    else:
        stranger = sign_up(server)
        assert bind_agent(server, stranger, pages())["code"] == 200
        form["business_user_id"] = stranger["id"]
    r = server.api("/business/user/choosecustomer", form)
    assert (r["code"], r["msg"]) == (400, msg)
    row = query(db, "SELECT business_user_id FROM chat_visiter WHERE id=%s", h["vid"])[0]
    assert str(row["business_user_id"]) == h["owner"]["id"]


def test_choosecustomer_needs_a_token(server, handover):
    r = server.api("/business/user/choosecustomer", dict(
        visiter_id=handover["vid"], business_user_id=handover["colleague"]["id"],
        business_id=handover["owner"]["business_id"]))
    assert (r["code"], r["msg"]) == (300, "token不存在")


# ---------------------------------------------------------------------------
# Hub reactions between bound pages

@pytest.mark.parametrize("visiter_id_as", [str, int])
def test_typing_notice_is_relayed_both_ways(server, handover, visiter_id_as):
    h = handover
    notice = {"business_user_id": h["owner"]["id"], "visiter_id": visiter_id_as(h["vid"]),
              "text": "正在输入"}
    h["visiter_page"].send("inputing", dict(notice, source="visiter"))
    frame = h["owner_page"].recv("inputing")
    assert frame["clientid"] == h["visiter_page"].client_id
    assert json.loads(frame["message"]) == dict(notice, source="visiter")

    h["owner_page"].send("inputing", dict(notice, source="business"))
    frame = h["visiter_page"].recv("inputing")
    assert frame["clientid"] == h["owner_page"].client_id
    assert json.loads(frame["message"]) == dict(notice, source="business")


def test_level_frame_of_a_bound_visiter_tells_the_agents(server, db, handover):
    h = handover
    set_columns(db, "chat_visiter", h["vid"], online=1)
    h["visiter_page"].send("level", "bye")
    for page in (h["owner_page"], h["colleague_page"]):
        frame = page.recv("visiter_level")
        assert json.loads(frame["clientid"]) == {"id": str(h["vid"]),
                                                 "party_client_id": h["visiter_page"].client_id}
    assert wait_until(lambda: query(db, "SELECT online FROM chat_visiter WHERE id=%s",
                                    h["vid"])[0]["online"] == 0)
