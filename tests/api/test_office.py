"""The back office in the workbench, done as a tenant's people do it: each page
creates, edits, finds and deletes through its forms, and the result is read
back through the database or the HTTP actions."""
import pytest
from selenium.webdriver.common.by import By

from browser import _browser_pool, browsers  # noqa: F401  (fixtures)
from conftest import agent_session, query, sign_up
from test_pages import HOSTILE, log_in_workbench, no_script_ran

PHONE = dict(width=390, height=800)


def open_section(b, section):
    b.click(f'.wb-nav button[data-section="{section}"]')
    b.until(f'.of-main[data-section="{section}"] .of-page', what=f"the {section} page")
    b.wait(lambda: not b.visible(".of-loading"), what="the list loaded")


def shots(b, name):
    """The page at desktop size, then phone-sized, for people to look at."""
    b.shot(f"office-{name}")
    size = b.driver.get_window_size()
    b.driver.set_window_size(PHONE["width"], PHONE["height"])
    b.shot(f"office-{name}-phone")
    b.driver.set_window_size(size["width"], size["height"])


def fill(b, name, text, scope=".of-form"):
    css = f"{scope} [name='{name}']"
    b.js("const e = document.querySelector(arguments[0]); e.value = '';"
         "e.dispatchEvent(new Event('input', { bubbles: true }));", css)
    b.type(css, text)


def choose(b, name, value, scope=".of-form"):
    b.js("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
         "e.dispatchEvent(new Event('change', { bubbles: true }));", f"{scope} select[name='{name}']", value)


def row_ids(b, scope=""):
    return [x for x in b.attrs(f"{scope} .of-table tbody tr", "data-id") if x]


def row_with(b, text, scope=""):
    """The id of the first listed row that shows `text`."""
    def find():
        for tr in b.all(f"{scope} .of-table tbody tr"):
            if text in tr.text:
                return tr.get_attribute("data-id")
        return None
    return b.wait(find, what=f"a row showing {text!r}")


def delete_row(b, row_id, scope=""):
    b.click(f"{scope} .of-table tr[data-id='{row_id}'] .of-del")
    b.until(".of-confirm[open]", what="the question before deleting")
    b.click(".of-confirm[open] .of-yes")


def save(b, scope=".of-form"):
    b.click(f"{scope} .of-save")


def test_chat_window_configurations(server, db, browsers):
    owner = sign_up(server)
    b = log_in_workbench(browsers, server, owner)
    open_section(b, "configs")
    assert row_ids(b) == [str(owner["business_chat_id"])]

    # A new configuration: the preview follows the fields as they are typed.
    b.click(".of-add")
    fill(b, "web_title", "售前咨询" + HOSTILE[0])
    b.wait(lambda: b.texts(".of-pv-title"), equals=["售前咨询" + HOSTILE[0]], what="title in the preview")
    fill(b, "company", "小店" + HOSTILE[1])
    b.wait(lambda: b.texts(".of-pv-company"), equals=["小店" + HOSTILE[1]], what="company in the preview")
    b.click(".of-rich-box")
    b.type(".of-rich-box", "欢迎光临")
    b.wait(lambda: b.texts(".of-pv-welcome"), equals=["欢迎光临"], what="welcome in the preview")
    choose(b, "unline_type", "4")
    fill(b, "unline_email", f"desk{owner['business_id']}@shop.test")
    b.wait(lambda: b.texts(".of-pv-mode"), equals=["客服暂时不在线，您的消息将通过邮件转达，我们会尽快回复。"],
           what="offline mode in the preview")
    shots(b, "configs-form")
    save(b)
    b.until(".of-notice", text="已保存")
    rows = query(db, "SELECT * FROM business_chat WHERE business_id=%s AND web_title=%s",
                 (owner["business_id"], "售前咨询" + HOSTILE[0]))
    assert len(rows) == 1
    new = rows[0]
    assert (new["company"], new["welcome"], new["unline_type"], new["unline_email"]) == (
        "小店" + HOSTILE[1], "欢迎光临", 4, f"desk{owner['business_id']}@shop.test")

    # A second one under the same title: the server's words, and what was typed stays.
    b.click(".of-add")
    fill(b, "web_title", "售前咨询" + HOSTILE[0])
    fill(b, "company", "另一家")
    save(b)
    b.until(".of-form-error", text="名称已存在")
    assert b.js("return document.querySelector(\".of-form [name='company']\").value") == "另一家"
    b.click(".of-form .wb-tool")

    # Edit: the welcome written as hostile markup comes back sanitized, and
    # the edit is stored.
    with db.cursor() as c:
        c.execute("UPDATE business_chat SET welcome=%s WHERE id=%s", ("<b>你好</b>" + HOSTILE[1] + HOSTILE[2], new["id"]))
    b.click(".of-search")
    b.click(f".of-table tr[data-id='{new['id']}'] .of-edit")
    b.wait(lambda: b.js("return document.querySelector('.of-pv-welcome').innerHTML"),
           equals="<b>你好</b><img><a target=\"_blank\" rel=\"noopener noreferrer nofollow\">点我</a>",
           what="the sanitized welcome")
    fill(b, "company", "新名字")
    b.wait(lambda: b.texts(".of-pv-company"), equals=["新名字"], what="edited company in the preview")
    b.click(".of-rich-box")
    b.type(".of-rich-box", "!")
    save(b)
    b.until(".of-notice", text="已保存")
    stored = query(db, "SELECT company, welcome FROM business_chat WHERE id=%s", (new["id"],))[0]
    assert stored["company"] == "新名字"
    assert "onerror" not in stored["welcome"] and "javascript:" not in stored["welcome"]
    assert stored["welcome"].startswith("<b>你好</b>")

    # Found by its title; its embed snippet names it.
    fill(b, "title", "售前", scope=".of-filters")
    b.click(".of-search")
    b.wait(lambda: row_ids(b), equals=[str(new["id"])], what="the search")
    b.click(f".of-table tr[data-id='{new['id']}'] .of-view")
    snippet = b.until(".of-snippet textarea", lambda e: e.get_attribute("value"))
    assert f'data-config-id="{new["id"]}"' in snippet and f'data-business-id="{owner["business_id"]}"' in snippet
    shots(b, "configs-list")

    # Delete, after the question.
    delete_row(b, new["id"])
    b.until(".of-notice", text="已删除")
    assert query(db, "SELECT id FROM business_chat WHERE id=%s", (new["id"],)) == ()
    b.until(".of-empty")
    no_script_ran(b)


def test_knowledge_base_tree_entries_and_robot(server, db, browsers):
    owner = sign_up(server)
    b = log_in_workbench(browsers, server, owner)
    open_section(b, "knowledge")
    b.until(".of-tree [data-cat]")

    def add_category(title, kind=None, under=None):
        if under:
            b.until(f".of-catadd option[value='{under}']", what="the parent among the choices")
            choose(b, "cat_pid", under, scope=".of-catadd")
        if kind:
            choose(b, "cat_type", kind, scope=".of-catadd")
        fill(b, "cat_title", title, scope=".of-catadd")
        b.click(".of-catadd button[type=submit]")
        return b.wait(lambda: (query(db, "SELECT id FROM business_knowledgecate WHERE business_id=%s AND title=%s",
                                     (owner["business_id"], title)) or [{}])[0].get("id"), what=f"category {title}")

    top = add_category("售后" + HOSTILE[1], kind="1")
    child = add_category("退货", under=str(top))
    b.until(f".of-tree [data-cat='{child}'][aria-level='2']", what="the child under its parent")
    assert query(db, "SELECT pid, type FROM business_knowledgecate WHERE id=%s", (child,)) == [{"pid": top, "type": 1}]

    # The parent cannot go while it has a child: the server's words.
    b.click(f".of-tree [data-cat='{top}'] button")
    b.click(".of-catdel")
    b.click(".of-confirm[open] .of-yes")
    b.until(".of-tree-error", text="请先删除子分类")

    # An entry in the child, its content as rich text; hostile markup never survives.
    b.click(f".of-tree [data-cat='{child}'] button")
    b.click("[data-resource='knowledge'] .of-add")
    fill(b, "title", "七天无理由退货吗" + HOSTILE[0], scope="[data-resource='knowledge'] .of-form")
    b.click(".of-rich-box")
    b.type(".of-rich-box", "可以")
    b.js("document.execCommand('selectAll'); document.execCommand('bold');")
    save(b, "[data-resource='knowledge'] .of-form")
    b.until("[data-resource='knowledge'] .of-notice", text="已保存")
    entry = query(db, "SELECT id, content, type FROM business_knowledge WHERE business_id=%s", (owner["business_id"],))
    assert len(entry) == 1 and entry[0]["content"] == "<b>可以</b>" and entry[0]["type"] == 1
    entry_id = entry[0]["id"]

    # The robot's mirror of a kind-1 entry is listed with its source, and the robot finds it.
    b.click("[data-resource='robot'] .of-search")
    b.wait(lambda: "#" + str(entry_id) in " ".join(b.texts("[data-resource='robot'] td[data-col='business_knowledge_id']")),
           what="the mirrored robot entry")
    fill(b, "keywords", "七天无理由退货吗", scope=".of-robotsearch")
    b.click(".of-robotsearch button")
    b.until(".of-found dt", lambda e: "七天无理由退货吗" in e.text, what="the robot's answer")

    # The category with an entry cannot go; the entry can.
    b.click(f".of-tree [data-cat='{child}'] button")
    b.click(".of-catdel")
    b.click(".of-confirm[open] .of-yes")
    b.until(".of-tree-error", text="请先删除分类内容")

    # Hostile content stored by other means is shown sanitized in the editor.
    with db.cursor() as c:
        c.execute("UPDATE business_knowledge SET content=%s WHERE id=%s", ("<p>段</p>" + HOSTILE[1] + HOSTILE[2], entry_id))
    b.click("[data-resource='knowledge'] .of-search")
    b.click(f"[data-resource='knowledge'] tr[data-id='{entry_id}'] .of-edit")
    b.wait(lambda: b.js("return document.querySelector('.of-rich-box').innerHTML"),
           equals="<p>段</p><img><a target=\"_blank\" rel=\"noopener noreferrer nofollow\">点我</a>", what="sanitized editor")
    shots(b, "knowledge")
    b.click("[data-resource='knowledge'] .of-form .wb-tool")
    delete_row(b, entry_id, "[data-resource='knowledge']")
    b.until("[data-resource='knowledge'] .of-notice", text="已删除")
    assert query(db, "SELECT id FROM business_knowledge WHERE id=%s", (entry_id,)) == ()

    # Rename and move the child to the top, then delete both categories.
    b.click(f".of-tree [data-cat='{child}'] button")
    fill(b, "cat_edit_title", "换货", scope=".of-catedit")
    choose(b, "cat_edit_pid", "0", scope=".of-catedit")
    b.click(".of-catsave")
    b.until(f".of-tree [data-cat='{child}'][aria-level='1']", what="the moved category")
    assert query(db, "SELECT pid, title FROM business_knowledgecate WHERE id=%s", (child,)) == [{"pid": 0, "title": "换货"}]
    for cat in (child, top):
        b.click(f".of-tree [data-cat='{cat}'] button")
        b.click(".of-catdel")
        b.click(".of-confirm[open] .of-yes")
        b.wait(lambda: not b.all(f".of-tree [data-cat='{cat}']"), what="category gone")
    assert query(db, "SELECT id FROM business_knowledgecate WHERE id IN (%s, %s)", (top, child)) == ()
    no_script_ran(b)


def test_quick_question_tabs_and_questions(server, db, browsers):
    owner = sign_up(server)
    b = log_in_workbench(browsers, server, owner)
    open_section(b, "quick")
    b.until("[data-resource='tabs'] .of-empty")
    tabs = "[data-resource='tabs']"
    for title, sort in (("物流", "2"), ("常见问题" + HOSTILE[0], "1")):
        b.click(f"{tabs} .of-add")
        fill(b, "title", title, scope=f"{tabs} .of-form")
        fill(b, "sort", sort, scope=f"{tabs} .of-form")
        save(b, f"{tabs} .of-form")
        b.until(f"{tabs} .of-notice", text="已保存")
    # In the visitor's order: by sort.
    b.wait(lambda: b.texts(f"{tabs} td[data-col='title']"), equals=["常见问题" + HOSTILE[0], "物流"], what="tabs by sort")
    faq = row_with(b, "常见问题", tabs)

    # Hide one; the window's list leaves it out.
    b.click(f"{tabs} tr[data-id='{row_with(b, '物流', tabs)}'] .of-edit")
    b.click(f"{tabs} .of-form [name='status']")
    save(b, f"{tabs} .of-form")
    b.until(f"{tabs} .of-notice", text="已保存")
    shown = server.api("/business/navigation/listnavitgation", {"business_id": owner["business_id"]})["data"]["list"]
    assert [t["title"] for t in shown] == ["常见问题" + HOSTILE[0]]

    # A question under the chosen tab.
    b.click(f"{tabs} tr[data-id='{faq}'] .of-questions-of")
    qs = "[data-resource='questions']"
    b.click(f"{qs} .of-add")
    fill(b, "title", "怎么退货？", scope=f"{qs} .of-form")
    b.click(f"{qs} .of-rich-box")
    b.type(f"{qs} .of-rich-box", "七天内")
    save(b, f"{qs} .of-form")
    b.until(f"{qs} .of-notice", text="已保存")
    q = query(db, "SELECT id, business_navigation_id, content FROM business_question WHERE business_id=%s",
              (owner["business_id"],))
    assert len(q) == 1 and q[0]["business_navigation_id"] == int(faq) and q[0]["content"] == "七天内"
    shots(b, "quick")
    delete_row(b, q[0]["id"], qs)
    b.until(f"{qs} .of-notice", text="已删除")
    assert query(db, "SELECT id FROM business_question WHERE business_id=%s", (owner["business_id"],)) == ()
    no_script_ran(b)


def test_leave_message_fields_templates_and_inbox(server, db, browsers):
    owner = sign_up(server)
    with db.cursor() as c:
        for nickname, read in (("老访客", 1), ("新访客" + HOSTILE[1], 0)):
            c.execute("INSERT INTO chat_leavemsg (business_id, visiter_id, visiter_nickname, msgtpl_title, "
                      "content, `read`, create_time) VALUES (%s, 1, %s, '留言', %s, %s, '2026-01-02 10:00:00')",
                      (owner["business_id"], nickname,
                       '[{"key": "电话", "val": "138 <b>0000</b>"}]', read))
    b = log_in_workbench(browsers, server, owner)
    open_section(b, "leave")
    fields, tpl, inbox = "[data-resource='fields']", "[data-resource='msgtpl']", "[data-resource='leavemsg']"

    # A choice field: its options come with it, and a choice kind without them is refused.
    b.click(f"{fields} .of-add")
    fill(b, "title", "咨询类型", scope=f"{fields} .of-form")
    choose(b, "types", "radio", scope=f"{fields} .of-form")
    save(b, f"{fields} .of-form")
    b.until(f"{fields} .of-form-error", text="请填写选择字段值")
    fill(b, "extra", "售前|售后", scope=f"{fields} .of-form")
    save(b, f"{fields} .of-form")
    b.until(f"{fields} .of-notice", text="已保存")
    # (Next to the form every tenant gets at sign-up.)
    field = query(db, "SELECT id, types, extra FROM business_fields WHERE business_id=%s AND title=%s",
                  (owner["business_id"], "咨询类型"))
    assert [(f["types"], f["extra"]) for f in field] == [("radio", "售前|售后")]

    # A template of that field, with the visitor's form beside it.
    b.click(f"{tpl} .of-add")
    fill(b, "title", "售后留言", scope=f"{tpl} .of-form")
    b.click(f"{tpl} .of-form input[name='fields_ids'][value='{field[0]['id']}']")
    b.wait(lambda: b.texts(".of-lm-preview .of-check"), equals=["售前", "售后"], what="the form's preview")
    shots(b, "leave-template")
    save(b, f"{tpl} .of-form")
    b.until(f"{tpl} .of-notice", text="已保存")
    assert query(db, "SELECT fields_ids FROM business_msgtpl WHERE business_id=%s AND title=%s",
                 (owner["business_id"], "售后留言")) == [{"fields_ids": str(field[0]["id"])}]

    # The inbox: unread first; opening one reads it; deleting takes it away.
    b.wait(lambda: b.texts(f"{inbox} td[data-col='visiter_nickname']"), equals=["新访客" + HOSTILE[1], "老访客"],
           what="unread first")
    fresh = row_with(b, "新访客", inbox)
    b.click(f"{inbox} tr[data-id='{fresh}'] .of-view")
    b.until(".of-lm-message dd", text="138 <b>0000</b>")
    assert query(db, "SELECT `read` FROM chat_leavemsg WHERE id=%s", (fresh,)) == [{"read": 1}]
    b.click(".of-closemsg")
    b.until(f"{inbox} .of-unreadcount", text="0 条未读")
    delete_row(b, fresh, inbox)
    b.until(f"{inbox} .of-notice", text="已删除")
    assert query(db, "SELECT deletes FROM chat_leavemsg WHERE id=%s", (fresh,)) == [{"deletes": 1}]
    no_script_ran(b)
