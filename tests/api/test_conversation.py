"""A live conversation: arrival, assignment, sending both ways, history,
retraction, closing and the offline paths, over real sockets."""
import concurrent.futures
import itertools
import json
import re
import secrets
import time

import pytest
import websocket

from conftest import assert_well_formed, confirm_mailbox, query, wait_until

_seq = itertools.count(1)


def execute(db, sql, args=None):
    with db.cursor() as c:
        c.execute(sql, args)
        return c.lastrowid


class Page:
    """One browser page: a WebSocket on /ws that knows its client id."""

    def __init__(self, server):
        self.ws = websocket.create_connection(server.ws_base + "/ws", timeout=10)
        self.backlog = []
        join = self.expect("join")
        self.client_id = join["clientid"]

    def next_frame(self):
        while True:
            frame = json.loads(self.ws.recv())
            if frame["type"] != "ping":
                return frame

    def expect(self, type_):
        """The next frame of that type; others are kept for later."""
        for i, f in enumerate(self.backlog):
            if f["type"] == type_:
                return self.backlog.pop(i)
        while True:
            f = self.next_frame()
            if f["type"] == type_:
                return f
            self.backlog.append(f)

    def close(self):
        self.ws.close()


class Tenant:
    """A tenant with an owner, two agents and a chat configuration, in the database."""

    def __init__(self, server, db, **business):
        self.server, self.db = server, db
        n = next(_seq)
        cols = dict(business_name=f"t{n}", status=1, authentication=1, check_domain="no")
        cols.update(business)
        self.id = execute(db, "INSERT INTO business (" + ",".join(cols) + ") VALUES (" +
                          ",".join(["%s"] * len(cols)) + ")", list(cols.values()))
        self.owner = self.agent("owner", is_supper=1)
        self.a1 = self.agent("a1")
        self.a2 = self.agent("a2")
        self.config = execute(db, "INSERT INTO business_chat (business_id, nickname, status) "
                                  "VALUES (%s, '', 1)", (self.id,))

    def agent(self, name, **cols):
        row = dict(business_id=self.id, username=f"{name}-{self.id}-{next(_seq)}@velinor.test",
                   nickname=f"{name}昵称", online="1", token=secrets.token_hex(16), user_type=1,
                   status=1)
        row.update(cols)
        row["id"] = execute(self.db, "INSERT INTO business_user (" + ",".join(row) + ") VALUES (" +
                            ",".join(["%s"] * len(row)) + ")", list(row.values()))
        return row

    def set_config(self, **cols):
        sets = ",".join(f"{k}=%s" for k in cols)
        execute(self.db, f"UPDATE business_chat SET {sets} WHERE id=%s",
                list(cols.values()) + [self.config])

    def set_mailbox(self, address):
        """The offline e-mail mode, to an address its holder confirmed."""
        self.set_config(unline_type=4, unline_email=address)
        confirm_mailbox(self.db, self.config, address)

    def visitor(self):
        r = self.server.api("/chat/message/getvisiter",
                            dict(business_id=self.id, config_id=self.config))
        assert r["code"] == 200, r
        return r["data"]

    def agent_page(self, agent):
        page = Page(self.server)
        r = self.server.api("/business/user/bindws", dict(
            client_id=page.client_id, myid=agent["id"], my_type=1, token=agent["token"]))
        assert r["code"] == 200, r
        return page

    def visitor_page(self, v):
        page = Page(self.server)
        r = self.server.api("/business/user/bindws", dict(
            client_id=page.client_id, myid=v["id"], my_type=2, visiter_token=v["visiter_token"]))
        assert r["code"] == 200, r
        return page

    def send(self, v, page, agent, party_client_id="", **form):
        data = dict(client_id=page.client_id, visiter_id=v["id"],
                    visiter_token=v["visiter_token"], business_user_id=agent["id"],
                    party_client_id=party_client_id, business_chat_id=self.config,
                    message="你好")
        data.update(form)
        return self.server.api("/chat/message/sendcustomer", data)

    def reply(self, agent, page, v, vpage, **form):
        data = dict(token=agent["token"], client_id=page.client_id,
                    party_client_id=vpage.client_id, visiter_id=v["id"], message="您好")
        data.update(form)
        return self.server.api("/chat/message/sendvisite", data)


@pytest.fixture
def tenant(server, db):
    return Tenant(server, db)


@pytest.fixture
def pages():
    opened = []
    yield opened
    for p in opened:
        p.close()


def test_whole_conversation(server, db, tenant, pages):
    t = tenant
    v = t.visitor()
    assert v["nickname"].startswith("游客") and len(v["visiter_token"]) == 64

    apage = t.agent_page(t.a1)
    vpage = t.visitor_page(v)
    pages += [apage, vpage]
    join = apage.expect("visiter_join")
    assert json.loads(join["clientid"]) == {"id": str(v["id"]),
                                            "party_client_id": vpage.client_id}

    # Only a1 has a page: it is the one assigned.
    r = server.api("/chat/message/getcustomer", dict(business_id=t.id, visiter_id=v["id"],
                                                     visiter_token=v["visiter_token"],
                                                     config_id=t.config))
    assert r["data"] == {"business_user_id": str(t.a1["id"]),
                         "party_client_id": apage.client_id, "online": "1",
                         "nickname": "a1昵称", "headimg": t.a1.get("headimg",
                                                                   "/static/uploadfile/headimg/business.jpg")}

    r = t.send(v, vpage, t.a1, party_client_id=apage.client_id, message="在吗<b>")
    assert r["code"] == 200 and r["msg"] == "发送成功", r
    assert r["data"]["to_people"] == "0" and isinstance(r["data"]["message_id"], int)
    asked = r["data"]["message_id"]
    push = apage.expect("text")
    assert push["message"] == "在吗<b>"
    assert isinstance(push["clientid"], str)
    assert json.loads(push["clientid"]) == {
        "id": str(v["id"]), "party_client_id": vpage.client_id, "business_technique_id": "0",
        "business_chat_id": str(t.config), "nickname": v["nickname"],
        "headimg": "/static/uploadfile/headimg/visiter.jpg", "user_type": "visiter",
        "message_id": str(asked)}

    r = t.reply(t.a1, apage, v, vpage, message="请讲")
    assert r["code"] == 200 and set(r["data"]) == {"message_id"}, r
    answered = r["data"]["message_id"]
    push = vpage.expect("text")
    assert push["message"] == "请讲"
    assert json.loads(push["clientid"])["user_type"] == "customer"
    assert json.loads(push["clientid"])["party_client_id"] == apage.client_id
    assert json.loads(push["clientid"])["message_id"] == str(answered)

    # Both sides read the same two messages, newest first.
    mine = server.api("/chat/message/history", dict(
        business_id=t.id, myid=v["id"], my_type=2, visiter_token=v["visiter_token"]))
    theirs = server.api("/chat/message/history", dict(
        business_id=t.id, myid=t.a1["id"], other_id=v["id"], my_type=1, token=t.a1["token"]))
    for h in (mine, theirs):
        assert h["code"] == 200 and h["data"]["count"] == 2, h
        assert [m["id"] for m in h["data"]["list"]] == [str(answered), str(asked)]
    stored = mine["data"]["list"][1]
    assert stored["client_id"] == vpage.client_id + "|" + apage.client_id
    assert stored["receive_type"] == "1" and stored["business_id"] == str(t.id)

    # The visitor takes its message back; the agent's page hears of it.
    r = server.api("/chat/message/delmsg", dict(myid=v["id"], message_id=asked, my_type=2,
                                                visiter_token=v["visiter_token"]))
    assert r["code"] == 200 and r["msg"] == "撤回成功", r
    notice = apage.expect("delmsg")
    assert notice["message"] == str(asked) and json.loads(notice["clientid"]) == {"id": str(v["id"])}
    h = server.api("/chat/message/history", dict(
        business_id=t.id, myid=v["id"], my_type=2, visiter_token=v["visiter_token"]))
    assert h["data"]["count"] == 1

    # The visitor leaves: its page is closed and the agents are told.
    r = server.api("/chat/message/close", dict(myid=v["id"], my_type=2, myclientid=vpage.client_id,
                                               visiter_token=v["visiter_token"]))
    assert r["code"] == 200 and r["msg"] == "关闭成功"
    level = apage.expect("visiter_level")
    assert json.loads(level["message"])["id"] == str(v["id"])
    with pytest.raises(Exception):
        while True:
            vpage.next_frame()
    assert wait_until(lambda: query(db, "SELECT online FROM chat_visiter WHERE id=%s",
                                    (v["id"],))[0]["online"] == 0)


@pytest.mark.parametrize("rule", ["group", "2", "3", "random"])
def test_assignment_rules(server, db, tenant, pages, rule):
    t = tenant
    p1, p2 = t.agent_page(t.a1), t.agent_page(t.a2)
    pages += [p1, p2]
    v = t.visitor()
    form = dict(business_id=t.id, visiter_id=v["id"], visiter_token=v["visiter_token"],
                config_id=t.config)
    expected = {t.a2["id"]}
    if rule == "group":
        group = execute(db, "INSERT INTO business_technique (business_id, business_user_ids) "
                            "VALUES (%s, %s)", (t.id, f"{t.owner['id']},{t.a2['id']}"))
        form["groups_ids"] = group
    elif rule == "2":
        t.set_config(customer_distribute=2)
        execute(db, "UPDATE chat_visiter SET business_user_id=%s WHERE id=%s", (t.a2["id"], v["id"]))
    elif rule == "3":
        t.set_config(customer_distribute=3)
        for agent, n in ((t.a1, 2), (t.a2, 1)):
            for _ in range(n):
                execute(db, "INSERT INTO chat_visiter (business_id, business_user_id, online, "
                            "status, is_delete) VALUES (%s, %s, 1, 1, 0)", (t.id, agent["id"]))
    else:
        expected = {t.a1["id"], t.a2["id"]}
    seen = set()
    for _ in range(40):
        r = server.api("/chat/message/getcustomer", form)
        assert r["code"] == 200, r
        seen.add(int(r["data"]["business_user_id"]))
        if seen == expected:
            break
    assert seen == expected


@pytest.mark.parametrize("case,code", [("nobody", 301), ("outside group", 301), ("mail", 200)])
def test_assignment_without_agents(server, db, tenant, pages, case, code):
    t = tenant
    v = t.visitor()
    form = dict(business_id=t.id, visiter_id=v["id"], visiter_token=v["visiter_token"],
                config_id=t.config)
    if case == "outside group":
        pages.append(t.agent_page(t.a1))
        form["groups_ids"] = execute(db, "INSERT INTO business_technique (business_id, "
                                         "business_user_ids) VALUES (%s, %s)", (t.id, t.a2["id"]))
    if case == "mail":
        t.set_mailbox("desk@shop.test")
    r = server.api("/chat/message/getcustomer", form)
    assert r["code"] == code, r
    if code == 301:
        assert r["msg"] == "当前无客服在线"
    else:
        # The window writes to the mailbox without learning its address.
        assert r["data"] == {"business_user_id": str(t.owner["id"]),
                             "party_client_id": "unline_email", "online": "0",
                             "nickname": "owner昵称",
                             "headimg": "/static/uploadfile/headimg/business.jpg"}


@pytest.mark.parametrize("case", ["no key", "wrong key", "key of another visitor",
                                  "visitor of another tenant"])
def test_getcustomer_needs_the_visitors_key(server, db, tenant, pages, case):
    """The answer names a live page of an agent: only the visitor's own window gets it."""
    t = tenant
    pages.append(t.agent_page(t.a1))
    v = t.visitor()
    form = dict(business_id=t.id, visiter_id=v["id"], visiter_token=v["visiter_token"],
                config_id=t.config)
    if case == "no key":
        del form["visiter_token"]
    elif case == "wrong key":
        form["visiter_token"] = "0" * 64
    elif case == "key of another visitor":
        form["visiter_token"] = t.visitor()["visiter_token"]
    else:
        other = Tenant(server, db).visitor()
        form.update(visiter_id=other["id"], visiter_token=other["visiter_token"])
    r = server.api("/chat/message/getcustomer", form)
    assert r == {"code": 400, "data": None, "msg": "非法操作"}


def test_offline_mail_of_another_tenant_is_not_served(server, db, pages):
    """A configuration id names a row of one tenant only: another tenant's
    visitor (or agent) naming it gets neither its address nor its mail mode."""
    a, b = Tenant(server, db), Tenant(server, db)
    a.set_mailbox("desk-a@shop.test")
    v = b.visitor()
    r = server.api("/chat/message/getcustomer",
                   dict(business_id=b.id, visiter_id=v["id"], visiter_token=v["visiter_token"],
                        config_id=a.config))
    assert r["code"] == 301 and r["msg"] == "当前无客服在线", r
    assert "desk-a@shop.test" not in json.dumps(r)

    # Sending to B's offline agent through A's configuration is no mail to A either.
    vpage = b.visitor_page(v)
    pages.append(vpage)
    r = b.send(v, vpage, b.a1, party_client_id="unline_email", business_chat_id=a.config)
    assert r["code"] == 301 and r["msg"] == "当前客服不在线", r
    assert len(messages_of(db, v["id"])) == 0


def messages_of(db, visitor_id):
    return query(db, "SELECT * FROM chat_message WHERE send_id=%s AND receive_type=1",
                 (visitor_id,))


@pytest.mark.parametrize("case,code,msg", [
    ("no client id", 400, "client_id和party_client_id不能为空"),
    ("dead client id", 302, "网络已掉线"),
    ("wrong key", 400, "非法操作"),
    ("page of another uid", 400, "非法操作"),
    ("empty message", 400, "消息不能为空"),
    ("no agent id", 400, "网络ID或访客ID或客服ID不能为空"),
    ("unknown agent", 400, "用户不存在"),
    ("foreign domain", 400, "部署域名与实名认证域名不一致"),
    ("agent offline", 301, "当前客服不在线"),
    ("agent switched off", 301, "当前客服不在线"),
    ("image not json", 400, "消息类型格式错误，请重新刷新操作"),
    ("too long", 400, "消息过长"),
    ("too long offline", 400, "消息过长"),
    ("agent of another tenant", 400, "非法操作"),
])
def test_sendcustomer_refusals(server, db, tenant, pages, case, code, msg):
    t = tenant
    v = t.visitor()
    vpage = Page(server)
    pages.append(vpage)
    if case not in ("agent offline", "agent switched off", "too long offline"):
        pages.append(t.agent_page(t.a1))
    agent = t.a1
    form = {}
    if case == "no client id":
        form["client_id"] = ""
    elif case == "dead client id":
        form["client_id"] = "gone" + vpage.client_id
    elif case == "wrong key":
        form["visiter_token"] = "0" * 64
    elif case == "page of another uid":
        other = t.visitor()
        t.send(other, vpage, t.a1)
    elif case == "empty message":
        form["message"] = ""
    elif case == "no agent id":
        form["business_user_id"] = 0
    elif case == "unknown agent":
        form["business_user_id"] = 999999
    elif case == "foreign domain":
        execute(db, "UPDATE business SET check_domain='shop.cn' WHERE id=%s", (t.id,))
        form["__refer__"] = "www.other.cn"
    elif case == "agent switched off":
        pages.append(t.agent_page(t.a1))
        execute(db, "UPDATE business_user SET online='0' WHERE id=%s", (t.a1["id"],))
    elif case == "image not json":
        form.update(message_type="image", message="not json")
    elif case == "too long":
        form["message"] = "中" * 21846  # 65538 bytes
    elif case == "too long offline":
        # Refused before the offline e-mail could carry it.
        t.set_mailbox("off@velinor.test")
        form.update(message="x" * 65537, party_client_id="unline_email")
    elif case == "agent of another tenant":
        # B's agent is online, with a page: A's visitor still cannot write into B's records.
        other = Tenant(server, db)
        agent = other.a1
        pages.append(other.agent_page(agent))
    r = t.send(v, vpage, agent, **form)
    assert (r["code"], r["msg"]) == (code, msg)
    assert len(messages_of(db, v["id"])) == 0


def test_sendcustomer_passes_own_domain_and_binds_before_refusing(server, db, tenant, pages):
    t = tenant
    execute(db, "UPDATE business SET check_domain='shop.cn,other.com' WHERE id=%s", (t.id,))
    v = t.visitor()
    vpage = Page(server)
    pages += [vpage, t.agent_page(t.a1)]
    # Refused for the empty message, yet the page is the visitor's from now on.
    assert t.send(v, vpage, t.a1, message="")["code"] == 400
    other = t.visitor()
    assert t.send(other, vpage, t.a1)["msg"] == "非法操作"
    r = t.send(v, vpage, t.a1, __refer__="m.www.shop.cn")
    assert r["code"] == 200, r


@pytest.mark.parametrize("case,code,msg", [
    ("no token", 300, "token不存在"),
    ("no party", 400, "client_id和party_client_id不能为空"),
    ("empty message", 400, "消息不能为空"),
    ("no visitor", 400, "网络ID或访客ID或客服ID不能为空"),
    ("switched off", 400, "当前您已离线，请选择上线"),
    ("never switched", 400, "当前您已离线，请选择上线"),
    ("dead page", 400, "网络已掉线"),
    ("page of another uid", 400, "非法操作"),
    ("visitor gone", 400, "当前游客不在线"),
    ("tenant disabled", 400, "该商户已被禁用"),
    ("visitor of another tenant", 400, "非法操作"),
    ("too long", 400, "消息过长"),
])
def test_sendvisite_refusals(server, db, tenant, pages, case, code, msg):
    t = tenant
    v = t.visitor()
    apage = t.agent_page(t.a1)
    vpage = t.visitor_page(v)
    pages += [apage, vpage]
    form = {}
    if case == "no token":
        form["token"] = ""
    elif case == "no party":
        form["party_client_id"] = ""
    elif case == "empty message":
        form["message"] = ""
    elif case == "too long":
        form["message"] = "x" * 65537
    elif case == "no visitor":
        form["visiter_id"] = 0
    elif case in ("switched off", "never switched"):
        execute(db, "UPDATE business_user SET online=%s WHERE id=%s",
                ("0" if case == "switched off" else "", t.a1["id"]))
    elif case == "dead page":
        form["client_id"] = "gone" + apage.client_id
    elif case == "page of another uid":
        form["client_id"] = vpage.client_id
    elif case == "visitor gone":
        vpage.close()
        pages.remove(vpage)
        wait_until(lambda: server.api("/chat/message/sendvisite", dict(
            token=t.a1["token"], client_id=apage.client_id, party_client_id="x",
            visiter_id=v["id"], message="?"))["code"] == 400)
    elif case == "tenant disabled":
        execute(db, "UPDATE business SET status=0 WHERE id=%s", (t.id,))
    elif case == "visitor of another tenant":
        other = Tenant(server, db)
        v = other.visitor()
        vpage = other.visitor_page(v)
        pages.append(vpage)
    r = t.reply(t.a1, apage, v, vpage, **form)
    assert (r["code"], r["msg"]) == (code, msg)
    assert query(db, "SELECT id FROM chat_message WHERE receive_id=%s AND receive_type=2",
                 (v["id"],)) == ()


def test_only_message_types_travel_as_the_push_type(server, db, tenant, pages):
    t = tenant
    apage = t.agent_page(t.a1)
    v = t.visitor()
    vpage = t.visitor_page(v)
    pages += [apage, vpage]

    def pushed(page, message):
        while True:
            f = json.loads(page.ws.recv())
            if f["message"] == message:
                return f["type"]

    cases = [("delmsg", "f1"), ("visiter_join", "f2"), ("ping", "f3"), ("", "f4"),
             ("image", '{"url":"/a.png"}'), ("text", "x" * 65536)]
    for i, (type_, message) in enumerate(cases):
        assert t.send(v, vpage, t.a1, message_type=type_, message=message)["code"] == 200
        assert pushed(apage, message) == (type_ if type_ in ("image", "text") else "text")
        reply = message if type_ == "image" or len(message) > 100 else f"r{i}"
        assert t.reply(t.a1, apage, v, vpage, message_type=type_, message=reply)["code"] == 200
        assert pushed(vpage, reply) == (type_ if type_ in ("image", "text") else "text")
    # Stored as sent (an empty type reads as "text").
    stored = [r["message_type"] for r in messages_of(db, v["id"])]
    assert stored == ["delmsg", "visiter_join", "ping", "text", "image", "text"]


def test_empty_online_reaches_the_agent(server, db, tenant, pages):
    t = tenant
    apage = t.agent_page(t.a1)
    execute(db, "UPDATE business_user SET online='' WHERE id=%s", (t.a1["id"],))
    v = t.visitor()
    vpage = t.visitor_page(v)
    pages += [apage, vpage]
    assert t.send(v, vpage, t.a1)["code"] == 200
    assert apage.expect("text")["message"] == "你好"


@pytest.mark.parametrize("max_chat,yes_chat,code", [(10, 10, 200), (10, 11, 400)])
def test_authentication_quota(server, db, pages, max_chat, yes_chat, code):
    t = Tenant(server, db, authentication=0, max_chat=max_chat, yes_chat=yes_chat)
    v = t.visitor()
    apage, vpage = t.agent_page(t.a1), t.visitor_page(v)
    pages += [apage, vpage]
    r = t.reply(t.a1, apage, v, vpage)
    assert r["code"] == code, r
    if code == 400:
        assert r["msg"] == "当前商户未进行实名认证，认证后才能使用"
    # Refused or not, the call counts.
    assert wait_until(lambda: query(db, "SELECT yes_chat FROM business WHERE id=%s",
                                    (t.id,))[0]["yes_chat"] == yes_chat + 1)


def test_offline_mail(server, db, smtp, tenant, pages):
    t = tenant
    address = f"desk{t.id}@shop.test"
    t.set_mailbox(address)
    blocked, v = t.visitor(), t.visitor()
    execute(db, "UPDATE chat_visiter SET status=2 WHERE id=%s", (blocked["id"],))
    bpage, vpage = Page(server), Page(server)
    pages += [bpage, vpage]

    r = t.send(blocked, bpage, t.a1, party_client_id="unline_email", message="blocked")
    assert r["code"] == 200 and r["data"]["to_people"] == "0", r
    # The address itself is no party: guessing it right would tell the guesser.
    r = t.send(v, vpage, t.a1, party_client_id=address, message="guess")
    assert (r["code"], r["msg"]) == (301, "当前客服不在线"), r
    r = t.send(v, vpage, t.a1, party_client_id="unline_email", message="<i>hi</i>")
    assert r["code"] == 200, r
    assert len(messages_of(db, blocked["id"])) == 1
    assert [m["message"] for m in messages_of(db, v["id"])] == ["<i>hi</i>"]

    mails = smtp.wait_for(address)
    assert len(mails) == 1
    assert_well_formed(mails[0], "text/html")
    assert mails[0]["subject"] == v["nickname"] + " 发来消息"
    body = mails[0]["body"]
    assert re.fullmatch(
        r"&lt;i&gt;hi&lt;/i&gt;<br><br><br><br>发送时间：\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
        r"<br><br>您可点击【<a href='http://127.0.0.1/mobile'>http://127.0.0.1/mobile</a>】"
        r"进行登录回复，无法打开请手动复制在浏览器打开或者到官网  下载客服APP", body), body


def test_offline_device_push_and_default_party(server, db, tenant, pages):
    t = tenant
    v = t.visitor()
    vpage = Page(server)
    pages.append(vpage)
    # Without a party the agent id stands in, which is never the mail address.
    t.set_mailbox("desk@shop.test")
    assert t.send(v, vpage, t.a1)["code"] == 301
    # The agent's app registers its device through the server.
    r = server.api("/business/user/updateuserinfo",
                   dict(token=t.a1["token"], device_push="1", device_id="dev-1"))
    assert r["code"] == 200, r
    r = t.send(v, vpage, t.a1)
    assert r["code"] == 200, r
    assert messages_of(db, v["id"])[0]["client_id"] == vpage.client_id + "|" + str(t.a1["id"])


def test_visitor_copy_and_agent_follow(server, db, tenant, pages):
    t = tenant
    v = t.visitor()
    apage, vpage = t.agent_page(t.a1), t.visitor_page(v)
    pages += [apage, vpage]
    text = "a" + "汉" * 100  # 301 bytes; byte 201 falls inside a character
    r = t.send(v, vpage, t.a1, message=text)
    assert r["code"] == 200
    assert messages_of(db, v["id"])[0]["message"] == text

    def copy():
        row = query(db, "SELECT * FROM chat_visiter WHERE id=%s", (v["id"],))[0]
        return row if row["message"] else None
    row = wait_until(copy)
    record = json.loads(row["message"])
    assert record["message"] == "a" + "汉" * 66
    assert record["id"] == str(r["data"]["message_id"])
    assert row["business_user_id"] == t.a1["id"] and row["online"] == 1

    # The agent's reply leaves the visitor with its agent.
    assert t.reply(t.a2, t.agent_page(t.a2), v, vpage)["code"] == 200
    assert wait_until(lambda: query(db, "SELECT unread FROM chat_visiter WHERE id=%s",
                                    (v["id"],))[0]["unread"] == 2)
    assert query(db, "SELECT business_user_id FROM chat_visiter WHERE id=%s",
                 (v["id"],))[0]["business_user_id"] == t.a1["id"]


def test_fifty_concurrent_messages_count_exactly(server, db, tenant, pages):
    t = tenant
    v = t.visitor()
    execute(db, "UPDATE chat_visiter SET province='广东', ip_addr='深圳' WHERE id=%s", (v["id"],))
    apage, vpage = t.agent_page(t.a1), t.visitor_page(v)
    pages += [apage, vpage]
    with concurrent.futures.ThreadPoolExecutor(10) as pool:
        answers = list(pool.map(lambda i: t.send(v, vpage, t.a1, message=f"m{i}"), range(50)))
    assert all(a["code"] == 200 for a in answers)
    # The day's counter is side work the answers waited for.
    day = query(db, "SELECT * FROM statistics_chat WHERE business_id=%s", (t.id,))
    assert len(day) == 1 and day[0]["visiter_sums"] == 50 and day[0]["new_visiter"] == 50
    assert wait_until(lambda: query(db, "SELECT unread FROM chat_visiter WHERE id=%s",
                                    (v["id"],))[0]["unread"] == 50)
    assert wait_until(lambda: query(db, "SELECT SUM(chat_sums) s FROM statistics_city "
                                        "WHERE business_id=%s", (t.id,))[0]["s"] == 50)
    assert sorted(apage.expect("text")["message"] for _ in range(50)) == \
        sorted(f"m{i}" for i in range(50))


def test_visitor_keys(server, db, tenant):
    t = tenant
    v = t.visitor()
    again = dict(business_id=t.id, config_id=t.config, visiter_id=v["id"])
    same = server.api("/chat/message/getvisiter", dict(again, visiter_token=v["visiter_token"]))
    assert same["data"] == v
    forged = server.api("/chat/message/getvisiter", dict(again, visiter_token="f" * 64))
    assert forged["data"]["id"] != v["id"]
    other = Tenant(server, db)
    foreign = server.api("/chat/message/getvisiter", dict(
        again, business_id=other.id, config_id=other.config, visiter_token=v["visiter_token"]))
    assert foreign["data"]["id"] not in (v["id"], forged["data"]["id"])
    assert foreign["data"]["business_id"] == str(other.id)


@pytest.mark.parametrize("path,form", [
    ("history", dict(my_type=2)),
    ("history", dict(my_type=1, token="agent:a2")),
    ("history", dict(my_type=1, token="agent:other")),
    ("history", dict(my_type=1, myid="", token="nobody")),
    ("delmsg", dict(my_type=2, message_id=1)),
    ("delmsg", dict(my_type=1, token="agent:a2", message_id=1)),
    ("close", dict(my_type=2)),
    ("close", dict(my_type=1, token="agent:a2")),
])
def test_acting_for_someone_else(server, db, tenant, path, form):
    t = tenant
    v = t.visitor()
    other = Tenant(server, db)
    agents = {"agent:a2": t.a2["token"], "agent:other": other.a1["token"], "nobody": "0" * 32}
    data = dict(business_id=t.id, visiter_token="0" * 64)
    data["myid"] = v["id"] if form["my_type"] == 2 else t.a1["id"]
    data.update({k: agents.get(val, val) for k, val in form.items()})
    if form.get("token") == "agent:other":
        data["myid"] = other.a1["id"]
    r = server.api("/chat/message/" + path, data)
    assert (r["code"], r["msg"]) == (400, "非法操作")


def test_history_sides_and_paging(server, db, tenant, pages):
    t = tenant
    v, w = t.visitor(), t.visitor()
    p1, p2, vp, wp = t.agent_page(t.a1), t.agent_page(t.a2), t.visitor_page(v), t.visitor_page(w)
    pages += [p1, p2, vp, wp]
    for i in range(12):
        assert t.send(v, vp, t.a1, message=f"v{i}")["code"] == 200
    assert t.send(v, vp, t.a2, message="to a2")["code"] == 200
    assert t.send(w, wp, t.a1, message="w")["code"] == 200
    assert t.reply(t.a1, p1, v, vp, message="back")["code"] == 200

    def history(**form):
        r = server.api("/chat/message/history", dict(business_id=t.id, **form))
        assert r["code"] == 200, r
        return r["data"]
    mine = dict(myid=v["id"], my_type=2, visiter_token=v["visiter_token"])
    first = history(**mine)
    assert first["count"] == 14 and len(first["list"]) == 10
    assert first["list"][0]["message"] == "back"
    assert [m["message"] for m in history(page=2, **mine)["list"]][-1] == "v0"
    assert history(other_id=t.a2["id"], **mine)["count"] == 1
    agent = dict(my_type=1, token=t.a1["token"])
    assert history(myid=t.a1["id"], limit=100, **agent)["count"] == 14
    assert history(other_id=v["id"], **agent)["count"] == 14
    assert history(**agent)["count"] == 15
    assert history(myid=t.a1["id"], other_id=w["id"], **agent)["count"] == 1
    assert history(myid=t.a1["id"], other_id="nope", **agent) == {"list": None, "count": 0}


def test_retraction_window(server, db, tenant, pages):
    t = tenant
    v = t.visitor()
    apage, vpage = t.agent_page(t.a1), t.visitor_page(v)
    pages += [apage, vpage]
    mid = t.send(v, vpage, t.a1)["data"]["message_id"]
    reply = t.reply(t.a1, apage, v, vpage)["data"]["message_id"]
    as_visitor = dict(myid=v["id"], my_type=2, visiter_token=v["visiter_token"])
    r = server.api("/chat/message/delmsg", dict(as_visitor, message_id=reply))
    assert r["msg"] == "消息不存在"
    # The agent retracts its own reply; the visitor's page hears of it.
    r = server.api("/chat/message/delmsg", dict(myid=t.a1["id"], my_type=1, message_id=reply,
                                                token=t.a1["token"]))
    assert r["code"] == 200
    assert vpage.expect("delmsg")["message"] == str(reply)
    execute(db, "UPDATE chat_message SET create_time=DATE_FORMAT(NOW() - INTERVAL 125 SECOND, "
                "'%%Y-%%m-%%d %%H:%%i:%%s') WHERE id=%s", (mid,))
    r = server.api("/chat/message/delmsg", dict(as_visitor, message_id=mid))
    assert r["msg"] == "消息已超过2分钟，不能撤回"


def test_read_only_own_tenant(server, db, tenant):
    t = tenant
    v = t.visitor()
    execute(db, "UPDATE chat_visiter SET unread=5 WHERE id=%s", (v["id"],))
    other = Tenant(server, db)
    r = server.api("/chat/message/read", dict(visiter_id=v["id"], token=other.a1["token"]))
    assert (r["code"], r["msg"]) == (400, "非法操作")
    r = server.api("/chat/message/read", dict(visiter_id=v["id"], token=t.a1["token"]))
    assert (r["code"], r["msg"]) == (200, "更新成功")
    assert wait_until(lambda: query(db, "SELECT unread FROM chat_visiter WHERE id=%s",
                                    (v["id"],))[0]["unread"] == 0)
