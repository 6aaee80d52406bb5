"""The back office's pages that face the platform: the real-name
authentication (with its three uploads and the reviewers' verdict), done
through the page and checked against the database."""
from browser import _browser_pool, browsers  # noqa: F401  (fixtures)
from conftest import query, sign_up
from test_office import fill, open_section, save, shots
from test_pages import HOSTILE, log_in_workbench, no_script_ran, png
from test_platform import id18

AUTH, FORM = ".of-auth", ".of-au-form"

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
