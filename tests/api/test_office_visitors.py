"""The visitors page: visitors found, edited, grouped, read and deleted
through the page, with the results read back from the database."""
import json

from browser import _browser_pool, browsers  # noqa: F401  (fixtures)
from conftest import add_visiter, query, sign_up
from test_office import delete_row, fill, open_section, row_ids, save, shots
from test_pages import HOSTILE, log_in_workbench, no_script_ran

VISITORS, GROUPS = "[data-resource='visitors']", "[data-resource='visitergroups']"


def add_message(db, business_id, visitor, agent, inbound, text, when, kind="text", source="1"):
    v, a = (visitor["id"], visitor["nickname"]), (agent["id"], agent["nickname"])
    (sid, sname), (rid, rname) = (v, a) if inbound else (a, v)
    with db.cursor() as c:
        c.execute("INSERT INTO chat_message (business_id, send_id, send_nickname, receive_id, receive_nickname, "
                  "receive_type, message_type, message, source_id, create_time) "
                  "VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s)",
                  (business_id, sid, sname, rid, rname, 1 if inbound else 2, kind, text, source, when))
        return str(c.lastrowid)


def set_filter(b, scope, name, value):
    """Sets a filter as a person would choose it (selects and dates included)."""
    b.js("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
         "e.dispatchEvent(new Event(e.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));",
         f"{scope} .of-filters [name='{name}']", value)


def search(b, scope, **filters):
    for name, value in filters.items():
        set_filter(b, scope, name, value)
    b.click(f"{scope} .of-search")


def test_visitors_groups_detail_and_conversations(server, db, browsers):
    owner = sign_up(server)
    bid = owner["business_id"]
    me = {"id": owner["id"], "nickname": owner["nickname"]}
    first = {"nickname": "访客A" + HOSTILE[1]}
    first["id"] = add_visiter(db, bid, nickname=first["nickname"], update_time=1700000000, source_id="5",
                              create_time="2021-05-07 09:03:11", from_url="javascript:alert(1)")
    second = add_visiter(db, bid, nickname="访客B", update_time=1700000100)
    silent = add_visiter(db, bid, nickname="没说话", update_time=0)
    add_message(db, bid, first, me, True, "你好" + HOSTILE[0], "2026-03-01 10:00:00")
    add_message(db, bid, first, me, False, "您好" + HOSTILE[2], "2026-03-01 10:00:05")
    add_message(db, bid, first, me, True, json.dumps({"url": "javascript:window.__owned=1", "name": "x.png"}),
                "2026-03-01 10:00:09", kind="image")

    b = log_in_workbench(browsers, server, owner)
    open_section(b, "visitors")
    b.wait(lambda: sorted(row_ids(b, VISITORS)), equals=sorted([str(first["id"]), str(second)]),
           what="visitors who wrote, not the silent one")
    assert str(silent) not in row_ids(b, VISITORS)

    # A group: added, renamed.
    b.click(f"{GROUPS} .of-add")
    fill(b, "title", "VIP" + HOSTILE[0], scope=f"{GROUPS} .of-form")
    save(b, f"{GROUPS} .of-form")
    b.until(f"{GROUPS} .of-notice", text="已保存")
    gid = query(db, "SELECT id FROM chat_visiter_group WHERE business_id=%s", (bid,))[0]["id"]
    b.click(f"{GROUPS} tr[data-id='{gid}'] .of-edit")
    fill(b, "title", "重要客户", scope=f"{GROUPS} .of-form")
    save(b, f"{GROUPS} .of-form")
    b.until(f"{GROUPS} .of-notice", text="已保存")
    assert query(db, "SELECT title FROM chat_visiter_group WHERE id=%s", (gid,)) == [{"title": "重要客户"}]

    # The visitor's contact data, its group and the block.
    form = f"{VISITORS} .of-form"
    b.click(f"{VISITORS} tr[data-id='{first['id']}'] .of-edit")
    fill(b, "realname", "张三", scope=form)
    fill(b, "tel", "13800000000", scope=form)
    b.until(f"{form} select[name='chat_visiter_group_id'] option[value='{gid}']", what="the new group offered")
    b.js("for (const [n, v] of arguments[1]) { const e = document.querySelector(arguments[0] + ` [name='${n}']`);"
         "e.value = v; e.dispatchEvent(new Event('change', { bubbles: true })); }",
         form, [["chat_visiter_group_id", str(gid)], ["status", "2"]])
    save(b, form)
    b.until(f"{VISITORS} .of-notice", text="已保存")
    assert query(db, "SELECT realname, tel, chat_visiter_group_id, status FROM chat_visiter WHERE id=%s",
                 (first["id"],)) == [{"realname": "张三", "tel": "13800000000", "chat_visiter_group_id": gid, "status": 2}]

    # Found by group, by the real name through the name filter, by the block.
    b.until(f"{VISITORS} .of-filters [name='chat_visiter_group_id'] option[value='{gid}']", what="group filter")
    search(b, VISITORS, chat_visiter_group_id=str(gid))
    b.wait(lambda: row_ids(b, VISITORS), equals=[str(first["id"])], what="by group")
    b.wait(lambda: b.texts(f"{VISITORS} td[data-col='visitergroups_title']"), equals=["重要客户"], what="group name")
    search(b, VISITORS, chat_visiter_group_id="", nickname="张三")
    b.wait(lambda: row_ids(b, VISITORS), equals=[str(first["id"])], what="by real name")
    search(b, VISITORS, nickname="", status="1")
    b.wait(lambda: row_ids(b, VISITORS), equals=[str(second)], what="not blocked")
    search(b, VISITORS, status="")
    b.wait(lambda: len(row_ids(b, VISITORS)), equals=2, what="all again")

    # Its record in the server's words, and its conversation oldest first, as text.
    b.click(f"{VISITORS} tr[data-id='{first['id']}'] .of-view")
    b.until(".of-d-source", text="安卓App")
    assert b.texts(".of-d-created") == ["2021年05月07日 09:03"]
    b.wait(lambda: [t.split("\n")[-1] for t in b.texts(".of-transcript li")],
           equals=["你好" + HOSTILE[0], "您好" + HOSTILE[2], "[图片]"], what="the conversation")
    assert not b.all(".of-transcript img"), "a javascript: picture is never shown"
    shots(b, "visitors")

    # Deleted: gone from the list, kept in the table.
    delete_row(b, str(second), VISITORS)
    b.until(f"{VISITORS} .of-notice", text="已删除")
    assert query(db, "SELECT is_delete FROM chat_visiter WHERE id=%s", (second,)) == [{"is_delete": 1}]
    b.wait(lambda: row_ids(b, VISITORS), equals=[str(first["id"])], what="the deleted visitor gone")

    # A deleted group leaves its visitors without one.
    delete_row(b, str(gid), GROUPS)
    b.until(f"{GROUPS} .of-notice", text="已删除")
    assert query(db, "SELECT chat_visiter_group_id FROM chat_visiter WHERE id=%s", (first["id"],)) == [
        {"chat_visiter_group_id": 0}]
    no_script_ran(b)
