"""The back office's pages that face the platform: the real-name
authentication (with its three uploads and the reviewers' verdict), the
platform's notices and the feedback sent to it, done through the pages and
checked against the database."""
from selenium.webdriver.common.keys import Keys

from browser import _browser_pool, browsers  # noqa: F401  (fixtures)
from conftest import query, sign_up
from test_office import choose, fill, open_section, row_ids, save, shots
from test_pages import HOSTILE, log_in_workbench, no_script_ran, png
from test_platform import id18

AUTH, FORM = ".of-auth", ".of-au-form"
NOTICES, FEEDBACK = "[data-resource='notices']", "[data-resource='feedback']"

# Every control a person can reach has a name a screen reader says.
UNNAMED = """
return [...document.querySelectorAll(arguments[0] + ' :is(input, select, textarea, button)')]
  .filter((e) => e.type !== 'hidden' && e.getClientRects().length)
  .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label')
    && !e.getAttribute('aria-labelledby') && !(e.tagName === 'BUTTON' && e.textContent.trim()))
  .map((e) => e.outerHTML.slice(0, 160));
"""


def unnamed(b, scope):
    return b.js(UNNAMED, scope)


def press(b, *keys):
    """Keys to whatever has the focus, as a keyboard user types them."""
    for k in keys:
        b.driver.switch_to.active_element.send_keys(k)


def reopen(b, section):
    """The page loaded afresh at the section's own address."""
    b.driver.refresh()
    b.until(f'.of-main[data-section="{section}"] .of-page', what=f"the {section} page after a reload")
    b.wait(lambda: not b.visible(".of-loading"), what="the page loaded")


def state(b):
    return b.until(f"{AUTH} .of-au-state", lambda e: e.get_attribute("data-state"), what="the state")


def licence_label(b):
    return b.texts(f"{AUTH} label[for='of-auth-license']")


def upload(b, field, path):
    b.type(f"{FORM} input[type=file][name='{field}']", str(path))
    return b.until(f"{FORM} .of-field:has(input[name='{field}']) img.of-doc",
                   lambda e: e.get_attribute("src"), what=f"the {field} picture")


def test_real_name_authentication_submitted_refused_rejected_and_approved(server, db, browsers, tmp_path):
    owner = sign_up(server)
    bid = owner["business_id"]
    b = log_in_workbench(browsers, server, owner)
    open_section(b, "auth")
    assert state(b) == "none"
    # A tenant of no type may leave the third document out.
    assert licence_label(b) == ["营业执照或手持身份证照片"]
    assert unnamed(b, AUTH) == []

    # A company: the licence is asked for, and the address names the section.
    with db.cursor() as c:
        c.execute("UPDATE business SET business_type=1 WHERE id=%s", (bid,))
    reopen(b, "auth")
    assert licence_label(b) == ["营业执照照片 *"]

    host = "shop.example.com" + HOSTILE[0]
    fill(b, "host", host, scope=FORM)
    fill(b, "id_card", HOSTILE[1], scope=FORM)
    pictures = {}
    for name in ("card_head", "card_back", "license"):
        path = tmp_path / f"{name}.png"
        path.write_bytes(png(4 + len(pictures), 3))
        pictures[name] = path
    shown = {name: upload(b, name, pictures[name]) for name in ("card_head", "card_back")}

    # The server's refusals in its own words; what was typed stays.
    save(b, FORM)
    b.until(f"{FORM} .of-form-error", text="请上传营业执照")
    shown["license"] = upload(b, "license", pictures["license"])
    save(b, FORM)
    b.until(f"{FORM} .of-form-error", text="身份证号不正确")
    assert b.js("return document.querySelector(arguments[0]).value", f"{FORM} [name='host']") == host
    assert query(db, "SELECT id FROM admin_authentication WHERE business_id=%s", (bid,)) == ()

    number = id18("11010119900307123")
    fill(b, "id_card", number, scope=FORM)
    shots(b, "auth-form")
    save(b, FORM)
    b.until(f"{AUTH} .of-notice", text="已提交，请等待审核")
    b.wait(lambda: state(b), equals="pending", what="under review")
    rows = query(db, "SELECT * FROM admin_authentication WHERE business_id=%s", (bid,))
    assert len(rows) == 1
    row = rows[0]
    assert (row["host"], row["id_card"], row["business_type"], row["authentication_state"], row["category_id"],
            row["fail_reason"]) == (host, number, 1, 0, 228, "")
    # The documents are the pictures chosen, stored on this server.
    for name, path in pictures.items():
        assert row[name].startswith("/static/uploadfile/") and shown[name].endswith(row[name])
        assert server.get(row[name]).content == path.read_bytes()

    # The reviewers turn it down (elsewhere); their reason is shown as text,
    # and an individual is now asked for the photo holding the card.
    reason = "照片模糊" + HOSTILE[1] + HOSTILE[2]
    with db.cursor() as c:
        c.execute("UPDATE admin_authentication SET fail_reason=%s WHERE business_id=%s", (reason, bid))
        c.execute("UPDATE business SET business_type=2 WHERE id=%s", (bid,))
    reopen(b, "auth")
    assert state(b) == "rejected"
    assert b.texts(f"{AUTH} .of-au-reason") == [reason]
    assert licence_label(b) == ["手持身份证照片 *"]
    # The form holds what was submitted, ready to be sent again.
    assert b.js("return document.querySelector(arguments[0]).value", f"{FORM} [name='id_card']") == number
    shots(b, "auth-rejected")

    save(b, FORM)
    b.wait(lambda: state(b), equals="pending", what="under review again")
    again = query(db, "SELECT * FROM admin_authentication WHERE business_id=%s", (bid,))
    assert len(again) == 1 and (again[0]["fail_reason"], again[0]["business_type"], again[0]["create_time"]) == (
        "", 2, row["create_time"])

    # Approved: nothing more to submit.
    with db.cursor() as c:
        c.execute("UPDATE admin_authentication SET authentication_state=1 WHERE business_id=%s", (bid,))
    reopen(b, "auth")
    assert state(b) == "approved" and not b.all(FORM)
    no_script_ran(b)


def test_notices_listed_paged_filtered_and_read(server, db, browsers):
    owner = sign_up(server)
    bid = owner["business_id"]
    notice = ("INSERT INTO admin_notice (business_id, category_id, status, title, content, is_alert, sort, create_time)"
              " VALUES (%s, %s, %s, %s, %s, %s, %s, '2026-12-01 09:00:00')")
    with db.cursor() as c:
        c.execute(notice, (bid, 227, 1, "维护通知" + HOSTILE[0], "<p>今晚维护</p>" + HOSTILE[1] + HOSTILE[2], 1, 0))
        alert = c.lastrowid
        c.execute(notice, (0, 227, 1, "新功能上线 " + str(bid), "<b>机器人</b>升级", 0, 1))
        everyone = c.lastrowid
        weekly = []
        for i in range(11):
            c.execute(notice, (bid, 227, 1, f"周报 {i}", "本周无事", 0, 5))
            weekly.append(str(c.lastrowid))
        # Not this tenant's to read: another tenant's, a draft, another category.
        for other in ((int(bid) + 100000, 227, 1), (bid, 227, 0), (bid, 226, 1)):
            c.execute(notice, (*other, "不该看到", "", 0, 0))
    weekly.reverse()

    b = log_in_workbench(browsers, server, owner)
    open_section(b, "notices")
    # The platform's order (sort, then newest), ten to a page.
    b.wait(lambda: row_ids(b, NOTICES), equals=[str(alert), str(everyone)] + weekly[:8], what="the first page")
    assert b.texts(f"{NOTICES} .of-pager span") == ["第 1 / 2 页，共 13 条"]
    b.click(f"{NOTICES} .of-next")
    b.wait(lambda: row_ids(b, NOTICES), equals=weekly[8:], what="the second page")
    assert unnamed(b, NOTICES) == []

    choose(b, "is_alert", "1", scope=f"{NOTICES} .of-filters")
    b.click(f"{NOTICES} .of-search")
    b.wait(lambda: row_ids(b, NOTICES), equals=[str(alert)], what="alerts only")
    assert b.texts(f"{NOTICES} td[data-col='title']") == ["维护通知" + HOSTILE[0]]

    # A notice opens by its detail: the title as text, the body sanitized.
    b.click(f"{NOTICES} tr[data-id='{alert}'] .of-view")
    b.until(".of-notice-view h3", text="维护通知" + HOSTILE[0])
    b.wait(lambda: b.js("return document.querySelector('.of-notice-body').innerHTML"),
           equals="<p>今晚维护</p><img><a target=\"_blank\" rel=\"noopener noreferrer nofollow\">点我</a>",
           what="the sanitized notice")
    shots(b, "notices")
    b.click(".of-closenotice")

    # One to every tenant opens too.
    choose(b, "is_alert", "", scope=f"{NOTICES} .of-filters")
    fill(b, "title", "新功能", scope=f"{NOTICES} .of-filters")
    b.click(f"{NOTICES} .of-search")
    b.wait(lambda: row_ids(b, NOTICES), equals=[str(everyone)], what="found by title")
    b.click(f"{NOTICES} tr[data-id='{everyone}'] .of-view")
    b.wait(lambda: b.js("const e = document.querySelector('.of-notice-body'); return e && e.innerHTML"),
           equals="<b>机器人</b>升级", what="the notice to everyone")
    no_script_ran(b)


def test_feedback_sent_from_the_keyboard_listed_and_stored(server, db, browsers):
    owner = sign_up(server)
    b = log_in_workbench(browsers, server, owner)
    open_section(b, "feedback")
    b.until(f"{FEEDBACK} .of-empty")

    # Written and sent without the mouse: the form takes the focus when it opens.
    title, content = "发票问题" + HOSTILE[0], "请开发票" + HOSTILE[1] + "\n" + HOSTILE[2]
    b.click(f"{FEEDBACK} .of-add")
    b.wait(lambda: b.js("return document.activeElement.name"), equals="title", what="the focus on the title")
    press(b, title, Keys.TAB, content, Keys.TAB, Keys.TAB)
    assert b.js("return document.activeElement.classList.contains('of-save')")
    assert unnamed(b, FEEDBACK) == []
    press(b, Keys.ENTER)
    b.until(f"{FEEDBACK} .of-notice", text="已保存")
    rows = query(db, "SELECT * FROM admin_feedback WHERE business_id=%s", (owner["business_id"],))
    assert [(r["business_user_id"], r["category_id"], r["title"], r["content"], r["is_handle"]) for r in rows] == [
        (int(owner["id"]), 226, title, content, 0)]
    fid = str(rows[0]["id"])
    b.wait(lambda: row_ids(b, FEEDBACK), equals=[fid], what="the feedback listed")
    assert b.texts(f"{FEEDBACK} td[data-col='is_handle']") == ["待处理"]

    # The same title again is the server's to refuse; the form keeps the text.
    b.click(f"{FEEDBACK} .of-add")
    fill(b, "title", title, scope=f"{FEEDBACK} .of-form")
    fill(b, "content", "再问一次", scope=f"{FEEDBACK} .of-form")
    save(b, f"{FEEDBACK} .of-form")
    b.until(f"{FEEDBACK} .of-form-error", text="标题已存在")
    assert b.js("return document.querySelector(arguments[0]).value", f"{FEEDBACK} .of-form [name='content']") == "再问一次"
    b.click(f"{FEEDBACK} .of-form .wb-tool")
    assert len(query(db, "SELECT id FROM admin_feedback WHERE business_id=%s", (owner["business_id"],))) == 1

    # The platform handles it (elsewhere); the filters find it by that.
    with db.cursor() as c:
        c.execute("UPDATE admin_feedback SET is_handle=1 WHERE id=%s", (fid,))
    for handled, expected in (("0", []), ("1", [fid])):
        choose(b, "is_handle", handled, scope=f"{FEEDBACK} .of-filters")
        b.click(f"{FEEDBACK} .of-search")
        b.wait(lambda: row_ids(b, FEEDBACK), equals=expected, what=f"is_handle={handled}")
    b.click(f"{FEEDBACK} tr[data-id='{fid}'] .of-view")
    b.until(".of-fb-content", text=content)
    shots(b, "feedback")
    no_script_ran(b)
