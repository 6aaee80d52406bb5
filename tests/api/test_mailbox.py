"""The offline mailbox of a chat configuration: set by the owner only, mailed
only once its holder confirmed it with the code mailed there, and within the
hourly limits per tenant and per visitor."""
import json
import re
import types

import pytest

from conftest import add_visiter, confirm_mailbox, query, sign_up, visiter_token, wait_until
from test_conversation import Page, Tenant, messages_of, pages  # noqa: F401 (a fixture)

CODE = re.compile(r"确认码为：([0-9a-f]{12}) ")


@pytest.fixture
def tenant(server, db):
    return Tenant(server, db)


def chat_action(server, action, who, **form):
    return server.api("/business/chat/" + action, dict(token=who["token"], **form))


def mailbox_state(server, t):
    """What the tenant's agents read of the configuration: the address and its state."""
    detail = chat_action(server, "detail", t.owner, business_id=t.id, id=t.config)["data"]
    listed = chat_action(server, "lists", t.owner, business_id=t.id)["data"]["list"]
    assert [(r["unline_email"], r["unline_email_confirmed"]) for r in listed
            if r["id"] == str(t.config)] == [(detail["unline_email"], detail["unline_email_confirmed"])]
    return detail["unline_email"], detail["unline_email_confirmed"]


def offline_mode(server, t, v):
    """The window's question when nobody is online: 200 (mail) or 301."""
    r = server.api("/chat/message/getcustomer", dict(
        business_id=t.id, visiter_id=v["id"], visiter_token=v["visiter_token"], config_id=t.config))
    return r["code"]


def request_code(server, smtp, t, address):
    before = len(smtp.messages(address))
    r = chat_action(server, "emailcode", t.owner, id=t.config)
    assert r == {"code": 200, "data": None, "msg": "发送成功，请登录邮箱查看"}, r
    mails = smtp.wait_for(address, before + 1)
    assert len(mails) == before + 1
    mail = mails[-1]
    assert mail["subject"] == "离线消息邮箱确认"
    return CODE.search(mail["body"]).group(1)


def test_sign_up_address_and_any_set_address_are_not_mailed(server, db, smtp, pages):
    """The attack: a fresh tenant names somebody else's address and writes to
    its own offline agent. Nothing reaches the address, and the window is not
    told to write to a mailbox."""
    owner = sign_up(server)
    victim = f"victim{owner['business_id']}@shop.test"
    config = owner["business_chat_id"]
    t = types.SimpleNamespace(id=owner["business_id"], config=config, owner=owner)
    # Sign-up names the owner's own address, unconfirmed like any other.
    r = chat_action(server, "edit", owner, id=config, web_title="窗口", unline_type="4")
    assert r["code"] == 200, r
    signed_up = query(db, "SELECT unline_email FROM business_chat WHERE id=%s", config)[0]
    assert signed_up["unline_email"] and mailbox_state(server, t) == (signed_up["unline_email"], "0")
    r = chat_action(server, "edit", owner, id=config, web_title="窗口", unline_email=victim)
    assert r["code"] == 200, r
    assert mailbox_state(server, t) == (victim, "0")

    v = server.api("/chat/message/getvisiter", dict(business_id=t.id, config_id=config))["data"]
    assert offline_mode(server, t, v) == 301
    page = Page(server)
    pages.append(page)
    for n in range(3):
        r = server.api("/chat/message/sendcustomer", dict(
            client_id=page.client_id, visiter_id=v["id"], visiter_token=v["visiter_token"],
            business_user_id=owner["id"], party_client_id="unline_email", business_chat_id=config,
            message=f"广告 {n}"))
        assert (r["code"], r["msg"]) == (301, "当前客服不在线"), r
    assert len(messages_of(db, v["id"])) == 0
    assert smtp.wait_for(victim, 1, timeout=2) == []


def test_confirmation_turns_the_mail_on_and_a_new_address_off(server, db, smtp, tenant, pages):
    t = tenant
    address = f"desk{t.id}@shop.test"
    t.set_config(unline_type=4, unline_email=address)
    v = t.visitor()
    vpage = Page(server)
    pages.append(vpage)
    assert offline_mode(server, t, v) == 301

    code = request_code(server, smtp, t, address)
    # The digest is kept, never the code.
    stored = query(db, "SELECT * FROM business_chat_mailbox WHERE business_chat_id=%s", t.config)
    assert code not in str(stored) and stored[0]["email"] == address
    # Only the newest code counts.
    newer = request_code(server, smtp, t, address)
    for wrong in (code, newer.upper(), " " + newer, newer[:6], "", "0" * 12):
        r = chat_action(server, "confirmemail", t.owner, id=t.config, code=wrong)
        assert r == {"code": 400, "data": None, "msg": "验证码不正确"}, wrong
    r = chat_action(server, "confirmemail", t.owner, id=t.config, code=newer)
    assert r == {"code": 200, "data": None, "msg": "确认成功"}, r
    assert mailbox_state(server, t) == (address, "1")
    # The visitors' windows read neither the address nor its state.
    for action in ("detail", "lists"):
        public = server.api("/business/chat/" + action, dict(business_id=t.id, id=t.config))
        assert "unline_email" not in json.dumps(public), public
    # Used: neither confirms twice nor asks for another code.
    r = chat_action(server, "confirmemail", t.owner, id=t.config, code=newer)
    assert r["msg"] == "验证码不正确"
    assert chat_action(server, "emailcode", t.owner, id=t.config)["msg"] == "邮箱已确认"

    assert offline_mode(server, t, v) == 200
    r = t.send(v, vpage, t.a1, party_client_id="unline_email", message="请回电")
    assert r["code"] == 200, r
    mails = smtp.wait_for(address, 3)  # the two codes and the message
    assert [m["subject"] for m in mails if "发来消息" in m["subject"]] == [v["nickname"] + " 发来消息"]

    # Another address is unconfirmed, and so is the first one when it comes back.
    for changed in (f"other{t.id}@shop.test", address):
        r = chat_action(server, "edit", t.owner, id=t.config, web_title="窗口", unline_email=changed)
        assert r["code"] == 200, r
        assert mailbox_state(server, t) == (changed, "0")
        assert offline_mode(server, t, v) == 301
        r = t.send(v, vpage, t.a1, party_client_id="unline_email", message="还在吗")
        assert (r["code"], r["msg"]) == (301, "当前客服不在线"), r
    # Editing other fields keeps a confirmation.
    confirm_mailbox(db, t.config, address)
    r = chat_action(server, "edit", t.owner, id=t.config, web_title="新名称", unline_email=address)
    assert r["code"] == 200, r
    assert mailbox_state(server, t) == (address, "1")


def test_a_code_is_for_one_address_and_few_guesses(server, db, smtp, tenant):
    t = tenant
    first = f"first{t.id}@shop.test"
    t.set_config(unline_type=4, unline_email=first)
    code = request_code(server, smtp, t, first)
    # The address changed since the code was sent: the code is void.
    t.set_config(unline_email=f"second{t.id}@shop.test")
    r = chat_action(server, "confirmemail", t.owner, id=t.config, code=code)
    assert r["msg"] == "验证码不正确"

    t.set_config(unline_email=first)
    code = request_code(server, smtp, t, first)
    for _ in range(5):  # mail_code_max_wrong
        r = chat_action(server, "confirmemail", t.owner, id=t.config, code="0" * 12)
        assert r["msg"] == "验证码不正确"
    r = chat_action(server, "confirmemail", t.owner, id=t.config, code=code)
    assert r["msg"] == "验证码不正确"
    assert mailbox_state(server, t) == (first, "0")


@pytest.mark.parametrize("address,msg", [
    ("", "邮箱不存在"),
    ("a@shop.test;b@shop.test", "邮箱格式不正确"),
    ("not-an-address", "邮箱格式不正确"),
])
def test_code_needs_one_plain_address(server, smtp, tenant, address, msg):
    tenant.set_config(unline_email=address)
    r = chat_action(server, "emailcode", tenant.owner, id=tenant.config)
    assert r == {"code": 400, "data": None, "msg": msg}


def test_codes_are_spaced_per_address(make_server, db, smtp):
    s = make_server("mailbox-codes", mail_code_interval_s="60")
    t = Tenant(s, db)
    address = f"spaced{t.id}@shop.test"
    t.set_config(unline_email=address)
    request_code(s, smtp, t, address)
    r = chat_action(s, "emailcode", t.owner, id=t.config)
    assert r == {"code": 400, "data": None, "msg": "发送太频繁，请稍后再试"}
    # The agents' code form draws on the same ration, whatever the address's case.
    r = s.api("/business/user/emailcode", {"email": address.upper()})
    assert r == {"code": 400, "data": None, "msg": "发送太频繁，请稍后再试"}
    assert len(smtp.messages(address)) == 1


@pytest.mark.parametrize("action,form", [
    ("emailcode", {}),
    ("confirmemail", {"code": "0" * 12}),
    ("edit", {"web_title": "窗口", "unline_email": "agent-choice@shop.test"}),
    ("add", {"web_title": "代理窗口", "unline_email": "agent-choice@shop.test"}),
])
def test_a_plain_agent_does_not_set_or_confirm_the_mailbox(server, db, tenant, action, form):
    t = tenant
    t.set_config(unline_email=f"desk{t.id}@shop.test")
    r = chat_action(server, action, t.a1, id=t.config, **form)
    assert r == {"code": 400, "data": None, "msg": "非法操作"}
    rows = query(db, "SELECT web_title, unline_email FROM business_chat WHERE business_id=%s", t.id)
    assert [r["unline_email"] for r in rows] == [f"desk{t.id}@shop.test"]


def test_a_plain_agent_edits_the_rest(server, db, tenant):
    t = tenant
    address = f"desk{t.id}@shop.test"
    t.set_mailbox(address)
    # The same address sent back with the form changes nothing of the mailbox.
    for form in ({}, {"unline_email": address}):
        r = chat_action(server, "edit", t.a1, id=t.config, web_title="客服改名", **form)
        assert r["code"] == 200, r
    assert chat_action(server, "add", t.a1, web_title="客服新窗口")["code"] == 200
    assert mailbox_state(server, t) == (address, "1")


def test_another_tenants_configuration(server, db, tenant):
    other = Tenant(server, db)
    other.set_config(unline_email=f"desk{other.id}@shop.test")
    for action in ("emailcode", "confirmemail"):
        r = chat_action(server, action, tenant.owner, id=other.config, code="0" * 12)
        assert r == {"code": 400, "data": None, "msg": "配置不存在"}, action
    r = chat_action(server, "edit", tenant.owner, id=other.config, web_title="x",
                    unline_email="mine@shop.test")
    assert r["code"] == 200  # changes nothing of another tenant
    assert query(db, "SELECT unline_email FROM business_chat WHERE id=%s",
                 other.config)[0]["unline_email"] == f"desk{other.id}@shop.test"


def test_offline_mails_are_limited_per_visitor_and_tenant(make_server, db, smtp):
    """Each visitor may cause 2 mails an hour, the tenant 3: the messages past
    them are all stored and answered, but not mailed."""
    s = make_server("mailbox-limits", offline_mails_per_visitor_hour="2",
                    offline_mails_per_tenant_hour="3")
    t = Tenant(s, db)
    address = f"limited{t.id}@shop.test"
    t.set_mailbox(address)
    opened = []
    try:
        sent = {}
        for name, count in (("a", 4), ("b", 2)):
            vid = add_visiter(db, t.id, nickname=f"访客{name}")
            v = {"id": vid, "visiter_token": visiter_token(vid)}
            page = Page(s)
            opened.append(page)
            for n in range(count):
                r = t.send(v, page, t.a1, party_client_id="unline_email", message=f"{name}{n}")
                assert (r["code"], r["msg"]) == (200, "发送成功"), r
            sent[name] = v
        for name, count in (("a", 4), ("b", 2)):
            assert len(messages_of(db, sent[name]["id"])) == count

        log = s.dir / "log" / "velinor.log"
        assert wait_until(lambda: log.exists() and log.read_text().count("offline mail of visitor") == 3)
        text = log.read_text()
        assert text.count("visitor's hourly limit") == 2 and text.count("tenant's hourly limit") == 1
        mails = smtp.wait_for(address, 4, timeout=3)
        assert sorted(m["subject"] for m in mails) == ["访客a 发来消息"] * 2 + ["访客b 发来消息"]
    finally:
        for page in opened:
            page.close()
