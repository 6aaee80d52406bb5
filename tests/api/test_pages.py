"""The pages in a real browser (Debian's chromium): the visitor's window and the
agent's workbench holding a conversation, the offline paths, the embed script on
a foreign site, a reconnect after the server went away, and sign-up."""
import json
import re
import struct
import time
import zlib

import pytest

from browser import ForeignSite, _browser_pool, browsers  # noqa: F401  (fixtures)
from conftest import Page, built, confirm_mailbox, query, sign_up

# Inputs that would run script if any page inserted them as HTML.
HOSTILE = [
    "<script>window.__owned = 1</script>",
    "<img src=x onerror=\"window.__owned = 1\">",
    "<a href=\"javascript:window.__owned = 1\">点我</a>",
]


def talk_url(server, owner, **extra):
    q = "&".join(f"{k}={v}" for k, v in dict(
        business_id=owner["business_id"], config_id=owner["business_chat_id"], **extra).items())
    return server.url("/talk?" + q)


def open_window(browsers, server, owner, name="visitor", **kw):
    v = browsers(name, **kw)
    v.get(talk_url(server, owner))
    return v


def wait_mode(b, mode, conn="online"):
    b.wait(lambda: b.js("return document.body.dataset.mode") == mode
           and b.js("return document.body.dataset.conn") == conn, what=f"mode {mode}/{conn}")


def log_in_workbench(browsers, server, owner, path="/manager", **kw):
    a = browsers("agent", **kw)
    a.get(server.url(path))
    a.type("input[name=username]", owner["username"])
    a.type("input[name=password]", owner["plain_password"])
    a.click(".wb-login button[type=submit]")
    a.until('.wb-conn[data-state="online"]')
    return a


def bubbles(b, css):
    return [t for t in b.texts(css) if t]


def needs(server, *actions):
    """Skips while the server lacks an action the feature is built on; once it
    has them, the page must use them."""
    for path in actions:
        if server.post(path).status_code == 404:
            pytest.skip(f"the server has no {path} yet")


def sanitizer_met_markup(report):
    """Chromium reports an on* or style attribute as a refused inline handler
    or style as soon as any parser of the page meets one, the sanitizer's own
    included: that is a tenant's markup the sanitizer drops anyway, never the
    page's own code."""
    return built("src/shared/richtext.js") in report and (
        "Executing inline event handler" in report or "Applying inline style" in report)


def no_script_ran(*bs):
    for b in bs:
        assert b.js("return window.__owned === undefined"), b.name
        refused = [r for r in b.csp_violations() if not sanitizer_met_markup(r)]
        assert not refused, (b.name, refused)


def test_conversation_between_window_and_workbench(server, db, browsers):
    owner = sign_up(server)
    agent = log_in_workbench(browsers, server, owner)
    visitor = open_window(browsers, server, owner)
    wait_mode(visitor, "chat")

    # The arrival shows up in the agent's list with the visitor's name.
    vid, shown = agent.until(".wb-visitor", lambda r: (r.get_attribute("data-visitor"), r.text))
    name = query(db, "SELECT nickname FROM chat_visiter WHERE id=%s", (vid,))[0]["nickname"]
    assert name in shown and "游客" in name
    agent.click(f'.wb-visitor[data-visitor="{vid}"]')
    agent.until(".wb-pane textarea")

    # Visitor to agent, hostile text included: shown as typed, never run.
    for text in HOSTILE + ["你好，我想咨询一下 🙂"]:
        visitor.type(".vl-input", text, enter=True)
    agent.wait(lambda: bubbles(agent, ".wb-in .wb-bubble"), equals=HOSTILE + ["你好，我想咨询一下 🙂"],
               what="the four messages")
    assert agent.all(".wb-bubble script, .wb-bubble img, .wb-bubble a") == []

    # Typing notices both ways.
    agent.type(".wb-pane textarea", "稍")
    visitor.until(".vl-typing")
    visitor.type(".vl-input", "还")
    agent.until(".wb-typing")
    visitor.js("document.querySelector('.vl-input').value = ''")

    # Agent to visitor.
    agent.js("document.querySelector('.wb-pane textarea').value = ''")
    agent.type(".wb-pane textarea", "您好，请问有什么可以帮您？" + HOSTILE[1], enter=True)
    visitor.wait(lambda: bubbles(visitor, ".vl-in .vl-bubble"), equals=["您好，请问有什么可以帮您？" + HOSTILE[1]],
                 what="the reply")
    no_script_ran(agent, visitor)
    visitor.shot("talk-conversation")
    agent.shot("manager-conversation")

    # The agent retracts its reply; the window learns the stored id from the
    # history and marks the message, shown exactly once.
    agent.click(".wb-out .wb-meta button")
    visitor.until(".vl-in.vl-retracted")
    ids = visitor.attrs(".vl-msg", "data-id")
    assert len(ids) == 5 and len(set(ids)) == 5 and all(ids), ids

    # The language switch turns every text of the window to English.
    visitor.click(".vl-header .vl-tools > .vl-tool:nth-child(1)")
    visitor.wait(lambda: visitor.attrs(".vl-input", "placeholder"), equals=["Type a message, Enter to send"],
                 what="English placeholder")
    assert visitor.js("return document.documentElement.lang") == "en"

    # The agent asks for a rating; the visitor's four stars are stored.
    agent.click(".wb-rate")
    agent.wait(lambda: agent.texts(".wb-notice"), equals=["已邀请访客评价"], what="rating asked")
    visitor.wait(lambda: visitor.attrs(".vl-rating .vl-star", "aria-label"),
                 equals=[f"{n} stars" for n in range(1, 6)], what="rating stars")
    visitor.click(".vl-rating .vl-star:nth-child(4)")
    visitor.until(".vl-rated")
    assert query(db, "SELECT score FROM chat_comment WHERE visiter_id=%s", (vid,)) == [{"score": 4}]
    visitor.shot("talk-rated")

    # The visitor ends the chat; the agent sees it leave and closes the pane.
    visitor.click(".vl-header .vl-tools > .vl-tool:nth-child(2)")
    wait_mode(visitor, "ended", conn="closed")
    agent.until('.wb-presence[data-online="0"]', what="departure")
    agent.shot("manager-visitor-left")
    agent.click(".wb-pane-tools button:last-child")
    agent.wait(lambda: not agent.all(".wb-visitor"), what="closed pane")
    stored = query(db, "SELECT message FROM chat_message WHERE business_id=%s ORDER BY id",
                   (owner["business_id"],))
    assert [r["message"] for r in stored][:4] == HOSTILE + ["你好，我想咨询一下 🙂"]


def png(width=2, height=2):
    """A small red PNG, made here: real enough for the browser to draw."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def choose_file(b, css, path):
    """The file choosers are hidden behind their buttons: shown for the driver only."""
    b.js("document.querySelector(arguments[0]).hidden = false", css)
    b.type(css, str(path))


def kept_once_confirmed(b, line, inner):
    """The element a push drew for a message is still the one shown once the
    history has named the message, and it is shown once."""
    b.js("document.querySelector(arguments[0]).velinorFirstDrawn = true", f"{line} {inner}")
    b.until(f"{line}[data-id]:not([data-id='']) {inner}", what="the message's id from the history")
    assert b.js("const all = document.querySelectorAll(arguments[0]);"
                "return all.length === 1 && all[0].velinorFirstDrawn === true", f"{line} {inner}")


def test_pictures_and_files_reach_the_other_side(server, browsers, tmp_path):
    needs(server, "/chat/file/upload")
    owner = sign_up(server)
    agent = log_in_workbench(browsers, server, owner)
    visitor = open_window(browsers, server, owner)
    wait_mode(visitor, "chat")
    agent.click(".wb-visitor")

    picture = tmp_path / "photo.png"
    picture.write_bytes(png())
    choose_file(visitor, ".vl-composer input[type=file][accept^=image]", picture)
    src = agent.until(".wb-in img.wb-picture", lambda img: img.get_attribute("src"), what="picture in the pane")
    assert src.startswith(server.url("/static/uploadfile/"))
    agent.until(".wb-in img.wb-picture", lambda img: agent.js(
        "return arguments[0].complete && arguments[0].naturalWidth", img) == 2, what="picture drawn")
    kept_once_confirmed(agent, ".wb-in", "img.wb-picture")
    agent.shot("manager-picture")

    notes = tmp_path / "价目表<b>.txt"
    notes.write_text("价格")
    choose_file(agent, ".wb-composer input[type=file]:not([accept])", notes)
    text, href = visitor.until(".vl-in .vl-bubble a[download]", lambda a: (a.text, a.get_attribute("href")),
                               what="file link")
    assert text.endswith("价目表<b>.txt")
    assert href.startswith(server.url("/static/uploadfile/"))
    kept_once_confirmed(visitor, ".vl-in", "a[download]")
    no_script_ran(agent, visitor)


def test_offline_paths(server, db, smtp, browsers):
    owner = sign_up(server)
    # Nobody online, no offline mail: the leave-message form a tenant gets at sign-up.
    visitor = open_window(browsers, server, owner, width=390, height=760)
    wait_mode(visitor, "offline")
    visitor.until(".vl-leave textarea", what="the default form")
    assert not visitor.visible(".vl-leave .vl-notice")
    assert not visitor.visible(".vl-input")
    visitor.shot("talk-offline-phone")

    # Offline mail configured: the window says so and the message is mailed.
    address = f"desk{owner['business_id']}@shop.test"
    with db.cursor() as c:
        c.execute("UPDATE business_chat SET unline_type=4, unline_email=%s WHERE id=%s",
                  (address, owner["business_chat_id"]))
    confirm_mailbox(db, owner["business_chat_id"], address)
    visitor.get(talk_url(server, owner))
    wait_mode(visitor, "mail")
    visitor.type(".vl-input", "请回电 <b>13800000000</b>", enter=True)
    visitor.until(".vl-out[data-id]", what="stored message")
    mails = smtp.wait_for(address)
    assert len(mails) == 1 and "13800000000" in mails[0]["body"]
    # The same visitor came back: the window kept its id in localStorage.
    assert len(query(db, "SELECT id FROM chat_visiter WHERE business_id=%s",
                     (owner["business_id"],))) == 1


def test_leave_message_form_when_nobody_is_online(server, db, browsers):
    needs(server, "/business/msgtpl/detail", "/chat/leavemsg/add")
    owner = sign_up(server)

    def add(resource, **form):
        r = server.api(f"/business/{resource}/add", dict(form, token=owner["token"]))
        assert r["code"] == 200, r
        return r["data"]["id"]

    name = add("fields", title="您的称呼" + HOSTILE[1], types="text", isneed=1, status=1)
    topic = add("fields", title="咨询类型", types="radio", extra="售前|" + HOSTILE[0], status=1)
    wants = add("fields", title="想了解", types="checkbox", extra="价格|配送|售后", status=1)
    tpl = add("msgtpl", title="留言", fields_ids=f"{name},{topic},{wants}", status=1)

    visitor = open_window(browsers, server, owner, width=390, height=760)
    wait_mode(visitor, "offline")
    visitor.until(".vl-leave .vl-leave-fields .vl-field")
    labels = visitor.texts(".vl-leave .vl-field > span, .vl-leave legend, .vl-choice")
    assert "您的称呼" + HOSTILE[1] + " *" in labels and HOSTILE[0] in labels
    no_script_ran(visitor)

    # The required field is the browser's to ask for first.
    visitor.click(".vl-leave button[type=submit]")
    assert query(db, "SELECT id FROM chat_leavemsg WHERE business_id=%s", (owner["business_id"],)) == ()
    visitor.type(f"input[name='{tpl}_{name}']", "王先生")
    visitor.click(f"input[name='{tpl}_{topic}'][value='售前']")
    visitor.click(f"input[name='{tpl}_{wants}_0']")
    visitor.click(f"input[name='{tpl}_{wants}_2']")
    visitor.shot("talk-leave-message")
    visitor.click(".vl-leave button[type=submit]")
    visitor.until(".vl-leave .vl-rated")
    rows = query(db, "SELECT content, msgtpl_title FROM chat_leavemsg WHERE business_id=%s",
                 (owner["business_id"],))
    assert len(rows) == 1 and rows[0]["msgtpl_title"] == "留言"
    assert json.loads(rows[0]["content"]) == [
        {"key": "您的称呼" + HOSTILE[1], "val": "王先生"}, {"key": "咨询类型", "val": "售前"},
        {"key": "想了解", "val": "价格,售后"}]


def test_robot_answers_first_and_hands_over_to_a_person(server, db, browsers):
    needs(server, "/chat/message/sendrobot")
    owner = sign_up(server)
    with db.cursor() as c:
        c.execute("INSERT INTO business_user (business_id, username, nickname, user_type, status, "
                  "create_time) VALUES (%s, '', '小助手', 3, 1, '2026-01-01 00:00:00')",
                  (owner["business_id"],))
        c.execute("UPDATE business_chat SET robot=%s, people_tips=1 WHERE id=%s",
                  (c.lastrowid, owner["business_chat_id"]))
    apage = Page(server)
    try:
        assert server.api("/business/user/bindws", dict(client_id=apage.client_id, myid=owner["id"],
                                                        my_type=1, token=owner["token"]))["code"] == 200
        visitor = open_window(browsers, server, owner)
        wait_mode(visitor, "robot")
        visitor.type(".vl-input", "你好", enter=True)
        visitor.wait(lambda: bubbles(visitor, ".vl-in .vl-bubble"), equals=["您好，请问有什么可以帮助您的吗？"],
                     what="the robot's greeting")
        # An answer it cannot give carries the link to a person, shown as a control.
        visitor.type(".vl-input", "发票怎么开" + HOSTILE[0], enter=True)
        visitor.until(".vl-in .vl-bubble button.vl-linkbtn", what="the link to a person")
        visitor.shot("talk-robot")
        no_script_ran(visitor)
        visitor.click(".vl-in .vl-bubble button.vl-linkbtn")
        wait_mode(visitor, "chat")
        visitor.type(".vl-input", "我要人工", enter=True)
        # The agent saw the robot's conversation go by, then gets this one as its own.
        frame = apage.recv("text")
        while frame["message"] != "我要人工":
            frame = apage.recv("text")
        assert json.loads(frame["clientid"])["user_type"] == "visiter"
    finally:
        apage.close()


def add_row(server, owner, path, **form):
    r = server.api(path, dict(form, token=owner["token"]))
    assert r["code"] == 200, r
    return (r["data"] or {}).get("id")


def test_quick_question_tabs_answer_with_the_tenants_content(server, browsers):
    needs(server, "/business/navigation/listnavitgation", "/chat/message/sendknowledge")
    owner = sign_up(server)
    tab = add_row(server, owner, "/business/navigation/add", title="常见问题" + HOSTILE[0], types=1,
                  status=1, sort=1)
    add_row(server, owner, "/business/navigation/add", title="坏链接", types=3,
            url="javascript:window.__owned=1", status=1, sort=2)
    add_row(server, owner, "/business/navigation/add", title="营业时间", types=4, status=1, sort=3,
            content="<b>9:00-18:00</b>" + HOSTILE[1])
    add_row(server, owner, "/business/question/add", title="怎么退货？", types=1,
            business_navigation_id=tab, content="<p>七天无理由</p>" + HOSTILE[2])

    visitor = open_window(browsers, server, owner)
    visitor.until(".vl-tabbar")
    assert visitor.texts(".vl-tab") == ["常见问题" + HOSTILE[0], "营业时间"]
    visitor.click(".vl-tab", text="营业时间")
    visitor.wait(lambda: visitor.js("return document.querySelector('.vl-tabpanel').innerHTML"),
                 equals="<b>9:00-18:00</b><img>", what="the content tab")
    visitor.click(".vl-tab", text="常见问题" + HOSTILE[0])
    visitor.click(".vl-questions button")
    answer = visitor.wait(lambda: visitor.js(
        "const k = document.querySelector('.vl-knowledge .vl-bubble'); return k && k.innerHTML"),
        what="the question's answer")
    assert answer == "<p>七天无理由</p><a target=\"_blank\" rel=\"noopener noreferrer nofollow\">点我</a>"
    visitor.shot("talk-quick-questions")
    no_script_ran(visitor)


def test_canned_replies_from_the_knowledge_base(server, browsers):
    needs(server, "/business/knowledge/customerlist")
    owner = sign_up(server)
    cate = add_row(server, owner, "/business/knowledgecate/add", title="售后" + HOSTILE[1], type=2)
    add_row(server, owner, "/business/knowledge/add", title="退货" + HOSTILE[0],
            business_knowledgecate_id=cate, content="<p>七天<b>无理由</b>退货</p>" + HOSTILE[1])
    agent = log_in_workbench(browsers, server, owner)
    visitor = open_window(browsers, server, owner)
    wait_mode(visitor, "chat")
    agent.click(".wb-visitor")
    agent.click(".wb-canned-toggle")
    agent.until(".wb-canned li button")
    assert agent.texts(".wb-canned h3") == ["售后" + HOSTILE[1]]
    assert agent.texts(".wb-canned li button") == ["退货" + HOSTILE[0]]
    agent.click(".wb-canned li button")
    agent.wait(lambda: agent.js("return document.querySelector('.wb-pane textarea').value"),
               equals="七天无理由退货", what="the reply taken")
    agent.click(".wb-composer .wb-primary")
    visitor.wait(lambda: bubbles(visitor, ".vl-in .vl-bubble"), equals=["七天无理由退货"], what="canned reply")
    no_script_ran(agent, visitor)


def in_shadow(b, css):
    """The elements of `css` in the embed script's shadow root, looked up
    afresh on every call (a target for until and click)."""
    def locate():
        return b.js("const host = document.querySelector('[data-velinor]');"
                    "return host && host.shadowRoot ? [...host.shadowRoot.querySelectorAll(arguments[0])] : []",
                    css)
    locate.__name__ = "shadow " + css
    return locate


EMBED_HOST = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>Shop</title>
<style>
  button, div, span, iframe {{ background: rgb(255, 0, 0) !important; font-size: 40px !important; }}
  p.mine {{ color: rgb(0, 128, 0); }}
</style>
<script>(function () {{
  var before = Object.getOwnPropertyNames(window);
  addEventListener("load", function () {{
    document.body.dataset.added = Object.getOwnPropertyNames(window)
      .filter(function (k) {{ return before.indexOf(k) < 0; }}).join(",");
  }});
}})();</script>
</head><body>
<p class="mine">A shop that knows nothing of chat.</p>
<script src="{src}" data-business-id="{business}" data-config-id="{config}" async></script>
</body></html>"""


def test_embed_script_on_a_foreign_site(server, db, browsers):
    owner = sign_up(server)
    apage = Page(server)
    r = server.api("/business/user/bindws", dict(client_id=apage.client_id, myid=owner["id"],
                                                 my_type=1, token=owner["token"]))
    assert r["code"] == 200, r
    site = ForeignSite(EMBED_HOST.format(src=server.url("/static/app/embed.js"),
                                         business=owner["business_id"],
                                         config=owner["business_chat_id"]))
    try:
        b = browsers("host")
        b.get(site.url)
        button, frame, badge = (in_shadow(b, css) for css in ("button", "iframe", ".n"))
        b.until(button, what="the chat button")
        # One global, nothing loaded but the script, and no style crossing over.
        b.wait(lambda: b.js("return document.readyState") == "complete", what="load")
        assert b.js("return document.body.dataset.added") == "Velinor"
        assert b.js("return typeof window.Velinor.open") == "function"
        assert frame() == []
        loaded = b.js("return performance.getEntriesByType('resource').map(e => e.name)")
        assert [u for u in loaded if u.startswith(server.base)] == [server.url("/static/app/embed.js")]
        background, label = b.until(button, lambda el: (
            b.js("return getComputedStyle(arguments[0]).backgroundColor", el), el.get_attribute("aria-label")))
        assert background != "rgb(255, 0, 0)"
        assert b.js("return getComputedStyle(document.querySelector('p.mine')).color") == "rgb(0, 128, 0)"
        assert label == "打开在线客服"
        b.shot("embed-closed")

        b.click(button)
        b.until(frame, lambda f: b.driver.switch_to.frame(f) or True, what="the chat window")
        wait_mode(b, "chat")
        b.type(".vl-input", "从商店来的问题", enter=True)
        push = apage.recv("text")
        who = json.loads(push["clientid"])
        assert push["message"] == "从商店来的问题"
        stored = query(db, "SELECT message, client_id FROM chat_message WHERE send_id=%s "
                           "AND receive_type=1", (who["id"],))
        assert stored[0]["message"] == "从商店来的问题"

        def reply(text):
            r = server.api("/chat/message/sendvisite", dict(
                token=owner["token"], client_id=apage.client_id,
                party_client_id=who["party_client_id"], visiter_id=who["id"], message=text))
            assert r["code"] == 200, r

        reply("欢迎光临")
        b.wait(lambda: bubbles(b, ".vl-in .vl-bubble"), equals=["欢迎光临"], what="reply in iframe")
        b.shot("embed-open")
        b.driver.switch_to.default_content()

        # Closed again: a reply shows as an unread badge on the button.
        b.click(button)
        b.wait(lambda: not b.visible(frame), what="the window closed")
        reply("还在吗？")
        b.until(badge, lambda n: n.text == "1", what="unread badge")
        b.shot("embed-unread")
        b.click(button)
        b.wait(lambda: not b.visible(badge), what="badge cleared")
    finally:
        site.close()
        apage.close()


FRAMER = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>Framer</title></head><body>
<iframe id="window" src="{window}"></iframe><iframe id="desk" src="{desk}"></iframe>
</body></html>"""


def test_only_the_window_may_be_framed_and_no_inline_script_runs(server, browsers):
    owner = sign_up(server)
    site = ForeignSite(FRAMER.format(window=talk_url(server, owner), desk=server.url("/manager")))
    try:
        b = browsers("framer")
        b.get(site.url)
        # The chat window works inside another site's page; the workbench is refused.
        b.until("#window", lambda f: b.driver.switch_to.frame(f) or True, what="the window's frame")
        b.wait(lambda: b.js("return document.body.dataset.mode"), what="the window running")
        b.driver.switch_to.default_content()
        refused = b.wait(b.csp_violations, what="the workbench refused")
        assert len(refused) == 1 and "frame-ancestors 'none'" in refused[0], refused
    finally:
        site.close()

    # On a page of ours, script that is not one of the server's files never
    # runs: an inline script, an inline event handler, eval.
    a = browsers("inline")
    a.get(server.url("/manager"))
    a.until("input[name=username]")
    a.js("const s = document.createElement('script'); s.textContent = 'window.__owned = 1';"
         "document.head.append(s);"
         "const i = document.createElement('img'); i.setAttribute('onerror', 'window.__owned = 1');"
         "i.src = '/static/no-such.png'; document.body.append(i);"
         "try { window.setTimeout('window.__owned = 1', 0); } catch (e) {}")
    refused = []
    a.wait(lambda: refused.extend(a.csp_violations()) or len(refused) >= 3, what="three refusals")
    assert all("script-src 'self'" in r for r in refused), refused
    time.sleep(0.2)  # what the policy let through would have run by now
    no_script_ran(a)


def test_window_reconnects_after_the_server_went_away(make_server, db, browsers):
    srv = make_server("pages-reconnect")
    owner = sign_up(srv)
    apage = Page(srv)
    assert srv.api("/business/user/bindws", dict(client_id=apage.client_id, myid=owner["id"],
                                                 my_type=1, token=owner["token"]))["code"] == 200
    visitor = open_window(browsers, srv, owner)
    wait_mode(visitor, "chat")
    visitor.type(".vl-input", "断线之前", enter=True)
    who = json.loads(apage.recv("text")["clientid"])
    apage.close()

    srv.stop()
    wait_mode(visitor, "chat", conn="reconnecting")
    visitor.shot("talk-reconnecting")
    # A reply the window could not have been pushed while the line was down.
    with db.cursor() as c:
        c.execute("INSERT INTO chat_message (business_id, send_id, receive_id, receive_type, "
                  "message, create_time) VALUES (%s, %s, %s, 2, %s, DATE_FORMAT(NOW(), "
                  "'%%Y-%%m-%%d %%H:%%i:%%s'))",
                  (owner["business_id"], owner["id"], who["id"], "断线期间的回复"))
    srv.start()
    wait_mode(visitor, "chat", conn="online")
    visitor.wait(lambda: bubbles(visitor, ".vl-in .vl-bubble"), equals=["断线期间的回复"], what="missed reply")

    # The line works again both ways, and nothing is shown twice.
    apage = Page(srv)
    try:
        assert srv.api("/business/user/bindws", dict(client_id=apage.client_id, myid=owner["id"],
                                                     my_type=1, token=owner["token"]))["code"] == 200
        visitor.type(".vl-input", "重新连上了", enter=True)
        assert apage.recv("text")["message"] == "重新连上了"
        r = srv.api("/chat/message/sendvisite", dict(
            token=owner["token"], client_id=apage.client_id, party_client_id=who["party_client_id"],
            visiter_id=who["id"], message="好的"))
        assert r["code"] == 200, r
        visitor.wait(lambda: bubbles(visitor, ".vl-in .vl-bubble"), equals=["断线期间的回复", "好的"],
                     what="reply after reconnect")
        assert bubbles(visitor, ".vl-out .vl-bubble") == ["断线之前", "重新连上了"]
    finally:
        apage.close()


def test_register_then_mobile(server, db, smtp, browsers):
    b = browsers("phone", width=390, height=800)
    b.get(server.url("/register"))
    email = f"pages{int(time.time() * 1000)}@velinor.test"
    b.type("input[name=email]", email)
    b.click(".wb-row button")
    mail = smtp.wait_for(email)
    assert mail, "no code mail"
    code = re.search(r"您的验证码为：(\d+) ", mail[0]["body"]).group(1)
    b.type("input[name=code]", code)
    b.type("input[name=business_name]", "<img src=x onerror=\"window.__owned=1\">小店")
    b.type("input[name=password]", "secret-pw")
    b.shot("register-filled")
    b.click(".wb-login button[type=submit]")
    b.until('[role="status"] a[href="/manager"]', what="signed up")
    tenant = query(db, "SELECT business_name FROM business b JOIN business_user u "
                       "ON u.business_id=b.id WHERE u.username=%s", (email,))
    assert tenant[0]["business_name"] == "<img src=x onerror=\"window.__owned=1\">小店"

    # The new owner uses the phone page; its name is shown as text.
    b.get(server.url("/mobile"))
    b.type("input[name=username]", email)
    b.type("input[name=password]", "secret-pw")
    b.click(".wb-login button[type=submit]")
    b.until('.wb-conn[data-state="online"]')
    assert "onerror" in b.js("return document.querySelector('.wb-me').textContent")
    no_script_ran(b)
    assert b.visible(".wb-list") and not b.visible(".wb-nav")
    b.shot("mobile-list")


def test_window_shows_its_configuration_and_nothing_runs(server, db, browsers):
    owner = sign_up(server)
    hostile_title = HOSTILE[0] + "店"
    with db.cursor() as c:
        c.execute("UPDATE business_chat SET web_title=%s, company=%s, company_logo=%s, welcome=%s "
                  "WHERE id=%s", (hostile_title, HOSTILE[1], "javascript:window.__owned=1",
                                  "<b>欢迎光临</b>" + HOSTILE[1] + HOSTILE[2],
                                  owner["business_chat_id"]))
    visitor = open_window(browsers, server, owner)
    visitor.wait(lambda: visitor.texts(".vl-title"), equals=[hostile_title], what="tenant title")
    assert visitor.texts(".vl-company") == [HOSTILE[1]]
    welcome = visitor.wait(lambda: visitor.js(
        "const w = document.querySelector('.vl-welcome'); return w.querySelector('b') && w.innerHTML"),
        what="welcome text")
    assert welcome == "<b>欢迎光临</b><img><a target=\"_blank\" rel=\"noopener noreferrer nofollow\">点我</a>"
    assert not visitor.visible(".vl-avatar")
    # The tenant's words stay when the visitor switches the language.
    visitor.click(".vl-header .vl-tools > .vl-tool:nth-child(1)")
    visitor.wait(lambda: visitor.js("return document.documentElement.lang"), equals="en", what="English")
    assert visitor.texts(".vl-title") == [hostile_title]
    no_script_ran(visitor)


RICH = [
    # (tenant's rich text, what may remain)
    ("<b>欢迎</b><script>window.__owned = 1</script>", "<b>欢迎</b>"),
    ("<img src=x onerror=\"window.__owned = 1\">", "<img>"),
    ("<a href=\"javascript:window.__owned = 1\">点我</a>", "<a target=\"_blank\" rel=\"noopener noreferrer nofollow\">点我</a>"),
    ("<a href=\"https://shop.test/a\" onclick=\"window.__owned = 1\">店</a>",
     "<a href=\"https://shop.test/a\" target=\"_blank\" rel=\"noopener noreferrer nofollow\">店</a>"),
    ("<p style=\"background:url(javascript:x)\">段</p><iframe src=\"/\"></iframe>", "<p>段</p>"),
    ("<svg><animate onbegin=\"window.__owned = 1\"/></svg><form><input autofocus onfocus=\"window.__owned=1\">", ""),
]

PERSON = " <a href='#' onclick='nativeRobotToCustomer()'>人工客服</a>"
LINK = " <a style='float:right;align:right' target='_blank' href='{}'>点击链接查看</a>"
ROBOT = [
    ("找不到答案" + PERSON, [{"text": "找不到答案"}, {"person": True}]),
    ("见" + LINK.format("https://shop.test/faq?q=1"), [{"text": "见"}, {"url": "https://shop.test/faq?q=1"}]),
    # Only the exact forms, and only http(s) addresses, become links.
    ("x" + LINK.format("javascript:alert(1)"), [{"text": "x" + LINK.format("javascript:alert(1)")}]),
    ("<a href='#' onclick='steal()'>人工客服</a>", [{"text": "<a href='#' onclick='steal()'>人工客服</a>"}]),
    ("<script>window.__owned = 1</script>", [{"text": "<script>window.__owned = 1</script>"}]),
]


def test_rich_text_and_robot_links_keep_only_what_is_allowed(server, browsers):
    b = browsers("sanitizer")
    b.get(server.url("/talk"))  # the page only gives the modules an origin to load from
    got = b.driver.execute_async_script("""
        const [rich, robot, richtext, robotlinks, done] = arguments;
        Promise.all([import(richtext), import(robotlinks)]).then(([r, l]) => {
          const html = rich.map((x) => { const d = document.createElement('div'); d.append(r.sanitize(x)); return d.innerHTML; });
          const parts = robot.map((x) => l.robotParts(x));
          const box = document.createElement('div');
          document.body.append(box);
          for (const x of robot) box.append(l.robotNodes(x, { personLabel: 'P', linkLabel: 'L', onPerson: () => {} }));
          const links = [...box.querySelectorAll('a')].map((a) => a.getAttribute('href'));
          done({ html, parts, links, buttons: box.querySelectorAll('button').length });
        });
    """, [r for r, _ in RICH], [m for m, _ in ROBOT], built("src/shared/richtext.js"),
        built("src/shared/robotlinks.js"))
    assert got["html"] == [keep for _, keep in RICH]
    assert got["parts"] == [parts for _, parts in ROBOT]
    assert got["links"] == ["https://shop.test/faq?q=1"] and got["buttons"] == 1
    time.sleep(0.2)  # an onerror or onbegin would have run by now
    no_script_ran(b)


def row(id_, text, mine=False):
    """A history row as the chat window reads it (receive_type 1: the visitor's own)."""
    return {"id": id_, "message": text, "message_type": "text", "receive_type": "1" if mine else "2"}


# Steps: ("push", text) an agent's message pushed without its id, ("pushed",
# [text, id]) one pushed under its stored id, ("send", text)
# the visitor's own message before the server names it, ("sync", rows) the
# history (newest first). Lines: (id, text, the step that drew the line).
LOG = [
    ("a push, then the history names it", [("push", "a"), ("sync", [row(1, "a")])], [("1", "a", 0)]),
    ("the history, then the late push of the same message",
     [("sync", [row(1, "a")]), ("push", "a")], [("1", "a", 0)]),
    ("a send, then the history names it", [("send", "b"), ("sync", [row(2, "b", mine=True), row(1, "a")])],
     [("1", "a", 1), ("2", "b", 0)]),
    ("rows already shown are passed by",
     [("sync", [row(2, "b"), row(1, "a")]), ("sync", [row(3, "c"), row(2, "b")])],
     [("1", "a", 0), ("2", "b", 0), ("3", "c", 1)]),
    ("two equal messages, both in the history before their pushes",
     [("sync", [row(2, "a"), row(1, "a")]), ("push", "a"), ("push", "a"), ("push", "a")],
     [("1", "a", 0), ("2", "a", 0), ("", "a", 3)]),
    ("an old equal message is not taken for a new push",
     [("sync", [row(2, "x"), row(1, "好")]), ("push", "x"), ("push", "好"), ("sync", [row(3, "好"), row(2, "x")])],
     [("1", "好", 0), ("2", "x", 0), ("3", "好", 2)]),
    ("a message pushed again under its id is one line",
     [("pushed", ["a", "5"]), ("pushed", ["a", "5"]), ("sync", [row(5, "a")])], [("5", "a", 0)]),
    ("the history, then pushes under ids: the shown one is claimed, a new equal one is not",
     [("sync", [row(1, "a")]), ("pushed", ["a", "1"]), ("pushed", ["a", "2"])],
     [("1", "a", 0), ("2", "a", 2)]),
]


@pytest.mark.parametrize("steps,lines", [c[1:] for c in LOG], ids=[c[0] for c in LOG])
def test_message_log_keeps_one_line_per_message(server, browsers, steps, lines):
    b = browsers("log")
    b.get(server.url("/talk"))  # the page only gives the module an origin to load from
    got = b.driver.execute_async_script("""
        const [steps, conversation, done] = arguments;
        import(conversation).then(({ joinRows, claim, inIdOrder }) => {
          const lines = [];
          steps.forEach(([kind, arg], step) => {
            const mine = kind === 'send';
            const [text, id] = kind === 'pushed' ? arg : [arg, ''];
            const line = { id, dir: mine ? 'out' : 'in', type: 'text', text, heard: true, step };
            if (kind === 'sync') {
              joinRows(lines, arg, (r) => (r.receive_type === '1' ? 'out' : 'in'), {
                confirm: (shown, r, id) => { shown.id = id; },
                add: (r, id) => lines.push({ id, dir: r.receive_type === '1' ? 'out' : 'in', type: 'text',
                  text: r.message, heard: false, step }),
              });
            } else if (mine || !claim(lines, line)) {
              lines.push(line);
            }
            lines.sort(inIdOrder);
          });
          done(lines.map((l) => [l.id, l.text, l.step]));
        });
    """, steps, built("src/shared/conversation.js"))
    assert [tuple(x) for x in got] == lines
