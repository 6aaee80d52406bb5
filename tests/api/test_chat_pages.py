"""The chat window and the workbench as a visitor and agents meet them in a
browser: the embed script on a phone, the window's keys and language, agents
who leave or end a conversation, hand-overs, where a visitor is, the defaults a
new tenant starts with, and the log's lines while messages come and go."""
import json

import pytest

from browser import ForeignSite, Keys, _browser_pool, browsers  # noqa: F401  (fixtures)
from conftest import Page, add_agent, confirm_mailbox, query, sign_up
from test_pages import HOSTILE, bubbles, in_shadow, log_in_workbench, no_script_ran, open_window, wait_mode

SHOP = """<!DOCTYPE html><html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title></head><body>
<p>A shop.</p>
<script src="{src}" data-business-id="{business}" data-config-id="{config}" async></script>
</body></html>"""


def shop(server, owner, title="鞋店 · 新品"):
    return ForeignSite(SHOP.format(title=title, src=server.url("/static/app/embed.js"),
                                   business=owner["business_id"], config=owner["business_chat_id"]))


def agent_page(server, owner):
    """A bound agent page that is not a browser: the visitor is assigned to it."""
    page = Page(server)
    r = server.api("/business/user/bindws", dict(client_id=page.client_id, myid=owner["id"],
                                                 my_type=1, token=owner["token"]))
    assert r["code"] == 200, r
    return page


def into_window(b):
    """Opens the embed script's window and works inside it."""
    b.click(in_shadow(b, "button"))
    b.until(in_shadow(b, "iframe"), lambda f: b.driver.switch_to.frame(f) or True, what="the chat window")


def button_text(b):
    return b.js("const r = document.querySelector('[data-velinor]').shadowRoot;"
                "return [r.querySelector('.l').textContent, r.querySelector('.b').getAttribute('aria-label')]")


def test_window_on_a_phone_sends_closes_with_escape_and_keeps_its_language(server, db, browsers):
    owner = sign_up(server)
    apage = agent_page(server, owner)
    site = shop(server, owner)
    try:
        b = browsers("phone", width=390, height=760)
        b.get(site.url)
        b.until(in_shadow(b, "button"), what="the chat button")
        assert button_text(b) == ["在线客服", "打开在线客服"]
        into_window(b)
        wait_mode(b, "chat")

        # The window fills the screen and nothing of the host covers its send button.
        send = b.js("const r = document.querySelector('.vl-composer .vl-send').getBoundingClientRect();"
                    "return [r.left + r.width / 2, r.top + r.height / 2]")
        b.driver.switch_to.default_content()
        at = b.js("const root = document.querySelector('[data-velinor]').shadowRoot;"
                  "const f = root.querySelector('iframe').getBoundingClientRect();"
                  "const el = root.elementFromPoint(f.left + arguments[0], f.top + arguments[1]);"
                  "return el && el.tagName", *send)
        assert at == "IFRAME"
        b.shot("embed-phone-open")

        # Tapping send sends, and the window stays open.
        b.driver.switch_to.frame(in_shadow(b, "iframe")()[0])
        b.type(".vl-input", "手机上的问题")
        b.click(".vl-composer .vl-send")
        assert apage.recv("text")["message"] == "手机上的问题"
        b.until(".vl-out[data-id]", what="the stored message")

        # Escape closes the window, from inside it.
        b.type(".vl-input", Keys.ESCAPE)
        b.driver.switch_to.default_content()
        b.wait(lambda: not b.visible(in_shadow(b, "iframe")), what="the window closed by Escape")
        assert button_text(b) == ["在线客服", "打开在线客服"]

        # The visitor switches the window to English: the button follows ...
        into_window(b)
        b.click(".vl-header .vl-tools > .vl-tool:nth-child(1)")
        b.wait(lambda: b.attrs(".vl-input", "placeholder"), equals=["Type a message, Enter to send"],
               what="English window")
        b.driver.switch_to.default_content()
        b.wait(lambda: button_text(b), equals=["Chat", "Close the live chat"], what="English button")

        # ... and the next visit starts in English, button and window alike.
        b.get(site.url)
        b.until(in_shadow(b, "button"), what="the chat button")
        assert button_text(b) == ["Chat", "Open the live chat"]
        into_window(b)
        b.wait(lambda: b.attrs(".vl-input", "placeholder"), equals=["Type a message, Enter to send"],
               what="English window on the next visit")
    finally:
        site.close()
        apage.close()


def test_what_the_visitor_writes_after_the_last_agent_left_is_kept(server, db, browsers):
    owner = sign_up(server)
    apage = agent_page(server, owner)
    visitor = open_window(browsers, server, owner, width=390, height=760)
    wait_mode(visitor, "chat")
    apage.close()  # the last agent goes

    visitor.type(".vl-input", "还有人吗？我想退货", enter=True)
    wait_mode(visitor, "offline")
    visitor.until(".vl-status", lambda s: "客服已离开" in s.text, what="told the agents left")
    # The default form of a new tenant, with the message carried into its box.
    box = visitor.until(".vl-leave textarea", lambda t: t.get_attribute("value"), what="the carried text")
    assert box == "还有人吗？我想退货"
    assert query(db, "SELECT id FROM chat_message WHERE business_id=%s", (owner["business_id"],)) == ()
    visitor.shot("talk-agents-left")

    visitor.type(".vl-leave input[name$='_" + field_id(db, owner, "您的称呼") + "']", "王先生")
    visitor.type(".vl-leave input[name$='_" + field_id(db, owner, "联系方式") + "']", "13800000000")
    visitor.click(".vl-leave button[type=submit]")
    visitor.until(".vl-leave .vl-rated")
    stored = query(db, "SELECT content FROM chat_leavemsg WHERE business_id=%s", (owner["business_id"],))
    assert [a["val"] for a in json.loads(stored[0]["content"])] == ["王先生", "13800000000", "还有人吗？我想退货"]


def field_id(db, owner, title):
    return str(query(db, "SELECT id FROM business_fields WHERE business_id=%s AND title=%s",
                     (owner["business_id"], title))[0]["id"])


def chatting(server, browsers, first):
    """A new tenant's agent in the workbench and a visitor who wrote `first` to it."""
    owner = sign_up(server)
    agent = log_in_workbench(browsers, server, owner)
    visitor = open_window(browsers, server, owner)
    wait_mode(visitor, "chat")
    visitor.type(".vl-input", first, enter=True)
    agent.until(".wb-visitor")
    return agent, visitor


def test_closing_a_conversation_ends_it_for_the_visitor_who_may_start_anew(server, db, browsers):
    agent, visitor = chatting(server, browsers, "第一次咨询")
    agent.click(".wb-visitor")
    agent.wait(lambda: bubbles(agent, ".wb-in .wb-bubble"), equals=["第一次咨询"], what="the message")

    agent.click(".wb-pane-tools button:last-child")
    agent.wait(lambda: not agent.all(".wb-visitor"), what="the conversation gone from the list")
    wait_mode(visitor, "ended")
    visitor.until(".vl-status", lambda s: "客服已结束本次对话" in s.text, what="told it ended")
    assert not visitor.visible(".vl-input")
    visitor.shot("talk-ended-by-agent")

    visitor.click(".vl-restart")
    wait_mode(visitor, "chat")
    visitor.type(".vl-input", "新的问题", enter=True)
    agent.until(".wb-visitor")
    agent.click(".wb-visitor")
    agent.wait(lambda: bubbles(agent, ".wb-in .wb-bubble"), equals=["第一次咨询", "新的问题"],
               what="the new conversation")


def test_endchat_tells_only_the_visitors_own_pages(server, db, pages):
    owner, other = sign_up(server), sign_up(server)
    vpage = pages()
    v = server.api("/chat/message/getvisiter", dict(business_id=owner["business_id"],
                                                    config_id=owner["business_chat_id"]))["data"]
    assert server.api("/business/user/bindws", dict(client_id=vpage.client_id, myid=v["id"], my_type=2,
                                                    visiter_token=v["visiter_token"]))["code"] == 200
    r = server.api("/chat/message/endchat", dict(token=other["token"], visiter_id=v["id"]))
    assert (r["code"], r["msg"]) == (400, "非法操作")
    r = server.api("/chat/message/endchat", dict(token=owner["token"], visiter_id=v["id"]))
    assert r == {"code": 200, "data": {"ended": True}, "msg": "关闭成功"}
    frame = vpage.recv("chat_end")
    assert frame["message"] == "客服已结束本次对话"
    assert json.loads(frame["clientid"])["business_user_id"] == str(owner["id"])


def test_hand_over_shows_the_visitor_and_the_conversation_so_far(server, db, browsers):
    owner = sign_up(server)
    colleague = add_agent(server, db, owner, nickname="小王")
    first = log_in_workbench(browsers, server, owner)
    visitor = open_window(browsers, server, owner)
    wait_mode(visitor, "chat")
    name = query(db, "SELECT nickname FROM chat_visiter WHERE business_id=%s", (owner["business_id"],))[0]["nickname"]
    visitor.type(".vl-input", "你好，在吗", enter=True)
    first.click(".wb-visitor")
    first.wait(lambda: bubbles(first, ".wb-in .wb-bubble"), equals=["你好，在吗"], what="the message")
    first.type(".wb-pane textarea", "在的，请稍等", enter=True)
    visitor.wait(lambda: bubbles(visitor, ".vl-in .vl-bubble"), equals=["在的，请稍等"], what="the reply")

    # The colleague comes on after the first agent's page was loaded.
    second = browsers("colleague")
    second.get(server.url("/manager"))
    second.type("input[name=username]", colleague["username"])
    second.type("input[name=password]", "agent-pw")
    second.click(".wb-login button[type=submit]")
    second.until('.wb-conn[data-state="online"]')

    # The hand-over list knows it is there, without a reload.
    first.click(".wb-pane-tools button:first-child")
    first.until("select[name=transfer] option", lambda o: "小王" in o.text and o.is_enabled(),
                what="the colleague online")
    first.js("const s = document.querySelector('select[name=transfer]');"
             "s.value = [...s.options].find(o => o.text.includes('小王')).value;"
             "s.dispatchEvent(new Event('change'))")
    first.click(".wb-transfer .wb-primary")
    first.until(".wb-notice", lambda n: "小王" in n.text, what="handed over")

    # The colleague sees who it is, everything said so far, and who handed it over.
    second.until(".wb-visitor", lambda v: name in v.text, what="the visitor by name")
    second.click(".wb-visitor")
    second.wait(lambda: bubbles(second, ".wb-pane .wb-bubble"), equals=["你好，在吗", "在的，请稍等"],
                what="the whole conversation")
    second.until(".wb-handedby", lambda n: owner["nickname"] in n.text, what="who handed it over")
    assert second.texts(".wb-pane h2") == [name]
    second.shot("manager-handed-over")
    # Its reply reaches the visitor as the new agent's.
    second.type(".wb-pane textarea", "您好，我是小王", enter=True)
    visitor.wait(lambda: bubbles(visitor, ".vl-in .vl-bubble"), equals=["在的，请稍等", "您好，我是小王"],
                 what="the colleague's reply")


def test_the_workbench_shows_the_page_the_visitor_is_on(server, db, browsers):
    owner = sign_up(server)
    agent = log_in_workbench(browsers, server, owner)
    site = shop(server, owner, title="运动鞋" + HOSTILE[1])
    try:
        b = browsers("host")
        b.get(site.url + "?item=42")
        into_window(b)
        wait_mode(b, "chat")
        agent.until(".wb-visitor .wb-from", lambda e: e.text == "运动鞋" + HOSTILE[1], what="the page title")
        agent.click(".wb-visitor")
        link = agent.until(".wb-pane .wb-from a", lambda a: (a.text, a.get_attribute("href")), what="the page")
        assert link == ("运动鞋" + HOSTILE[1], site.url + "?item=42")
        no_script_ran(agent)
        row = query(db, "SELECT from_url, from_title FROM chat_visiter WHERE business_id=%s",
                    (owner["business_id"],))
        assert row == [{"from_url": site.url + "?item=42", "from_title": "运动鞋" + HOSTILE[1]}]
    finally:
        site.close()


@pytest.mark.parametrize("from_url,title,stored_url,stored_title", [
    ("https://shop.test/a?b=1#c", "  新品\u0007 ", "https://shop.test/a?b=1#c", "新品"),
    ("javascript:alert(1)", "x", "", "x"),
    ("/relative/page", "", "", ""),
    ("https://shop.test/" + "a" * 2100, "长" * 200, "", "长" * 85),
], ids=["web page", "script address", "relative", "too long"])
def test_getvisiter_keeps_only_a_web_address_and_a_bounded_title(server, db, from_url, title, stored_url,
                                                                 stored_title):
    owner = sign_up(server)
    r = server.api("/chat/message/getvisiter", dict(business_id=owner["business_id"],
                                                    config_id=owner["business_chat_id"],
                                                    from_url=from_url, from_title=title))
    assert r["code"] == 200, r
    assert (r["data"]["from_url"], r["data"]["from_title"]) == (stored_url, stored_title)
    # A visitor who comes back from another page is seen there.
    again = server.api("/chat/message/getvisiter", dict(
        business_id=owner["business_id"], config_id=owner["business_chat_id"], visiter_id=r["data"]["id"],
        visiter_token=r["data"]["visiter_token"], from_url="http://shop.test/cart", from_title="购物车"))
    assert again["data"]["id"] == r["data"]["id"]
    assert (again["data"]["from_url"], again["data"]["from_title"]) == ("http://shop.test/cart", "购物车")


def test_default_pictures_are_served(server, db):
    owner = sign_up(server)
    v = server.api("/chat/message/getvisiter", dict(business_id=owner["business_id"],
                                                    config_id=owner["business_chat_id"]))["data"]
    logo = query(db, "SELECT logo FROM business WHERE id=%s", (owner["business_id"],))[0]["logo"]
    chat = query(db, "SELECT company_logo FROM business_chat WHERE id=%s",
                 (owner["business_chat_id"],))[0]["company_logo"]
    for path in {v["headimg"], owner["headimg"], logo, chat}:
        r = server.get(path)
        assert r.status_code == 200 and r.headers["Content-Type"].startswith("image/"), path


def test_a_new_tenants_leave_message_reaches_its_agents_and_mailbox(server, db, smtp, browsers):
    owner = sign_up(server)
    address = f"desk{owner['business_id']}@shop.test"
    with db.cursor() as c:
        c.execute("UPDATE business_chat SET unline_email=%s WHERE id=%s", (address, owner["business_chat_id"]))
    confirm_mailbox(db, owner["business_chat_id"], address)
    # The offline path works from the first minute: the tenant's default form.
    visitor = open_window(browsers, server, owner)
    wait_mode(visitor, "offline")
    agent = log_in_workbench(browsers, server, owner)
    labels = visitor.texts(".vl-leave .vl-field > span")
    assert labels == ["您的称呼 *", "联系方式 *", "留言内容 *"]
    fields = {t: field_id(db, owner, t) for t in ("您的称呼", "联系方式", "留言内容")}
    visitor.type(f".vl-leave [name$='_{fields['您的称呼']}']", "李" + HOSTILE[0])
    visitor.type(f".vl-leave [name$='_{fields['联系方式']}']", "li@example.test")
    visitor.type(f".vl-leave [name$='_{fields['留言内容']}']", "请回电\n<b>谢谢</b>")
    visitor.click(".vl-leave button[type=submit]")
    visitor.until(".vl-leave .vl-rated")

    # The agent sees it counted at once, and again after a reload.
    agent.until(".wb-nav [data-section='leave'] .wb-badge", lambda n: n.text == "1", what="live count")
    agent.driver.refresh()
    agent.until(".wb-nav [data-section='leave'] .wb-badge", lambda n: n.text == "1", what="count on load")

    mails = smtp.wait_for(address)
    assert len(mails) == 1
    body = mails[0]["body"]
    assert "li@example.test" in body and "&lt;b&gt;谢谢&lt;/b&gt;" in body and "<b>" not in body
    assert "&lt;script&gt;" in body and "<script" not in body


def test_agent_replies_and_visitor_messages_keep_one_settled_line_each(server, db, browsers):
    agent, visitor = chatting(server, browsers, "一")

    # The history answers late while the visitor keeps writing: pushes and
    # the history meet in every order.
    agent.js("""const fetch0 = window.fetch;
        window.fetch = (u, o) => fetch0(u, o).then((r) => String(u).includes('/chat/message/history')
          ? new Promise((ok) => setTimeout(() => ok(r), 700)) : r);""")
    agent.click(".wb-visitor")
    for text in ("二", "三", "四", "五"):
        visitor.type(".vl-input", text, enter=True)
    agent.wait(lambda: bubbles(agent, ".wb-in .wb-bubble"), equals=["一", "二", "三", "四", "五"],
               what="each message once")

    # The agent's reply is settled at once: not faded, with its time.
    agent.type(".wb-pane textarea", "收到", enter=True)
    agent.until(".wb-out[data-id]:not(.wb-pending) time", lambda t: t.text.strip(), what="a settled reply")
    ids = agent.attrs(".wb-msg", "data-id")
    assert len(ids) == 6 and len(set(ids)) == 6 and all(ids), ids
    visitor.type(".vl-input", "六", enter=True)
    agent.wait(lambda: bubbles(agent, ".wb-pane .wb-bubble"), equals=["一", "二", "三", "四", "五", "收到", "六"],
               what="one line per message")
