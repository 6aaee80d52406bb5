"""Platform administration: real-name authentication, notices, feedback,
donations and the platform's settings, with the mails to the operator."""
import json
import secrets

import pytest

from conftest import Server, assert_well_formed, query, wait_until
from test_conversation import Tenant, execute

OPERATOR = "operator@velinor.test"


@pytest.fixture(scope="module")
def platform(smtp):
    s = Server("platform", mailuser=OPERATOR).start()
    yield s
    s.stop()


def id18(first17):
    weights = [2 ** (17 - i) % 11 for i in range(17)]
    value = (12 - sum(int(d) * w for d, w in zip(first17, weights)) % 11) % 11
    return first17 + ("X" if value == 10 else str(value))


def with_check(division, birth, wanted):
    """An 18-character number of that division and birth date whose check character is `wanted`."""
    for seq in range(1000):
        number = id18(division + birth + f"{seq:03d}")
        if number[-1] == wanted:
            return number
    raise AssertionError(wanted)


VALID = id18("11010119900307123")
WRONG_CHECK = VALID[:-1] + str((int(VALID[-1]) + 1) % 10 if VALID[-1].isdigit() else 0)
DOCS = dict(host="shop.example.com", id_card=VALID, card_head="/up/head.jpg",
            card_back="/up/back.jpg", license="/up/license.jpg")


def submit(server, tenant, **form):
    return server.api("/admin/authentication/add", dict(DOCS, token=tenant.owner["token"], **form))


def new_tenant(server, db, **cols):
    return Tenant(server, db, **dict(dict(authentication=0, business_type=1), **cols))


def auth_row(db, tenant):
    rows = query(db, "SELECT * FROM admin_authentication WHERE business_id=%s", tenant.id)
    return rows[0] if rows else None


def mail_with(smtp, text):
    """The operator's mail whose decoded body contains `text` (mails of other tests may be late)."""
    found = wait_until(lambda: [m for m in smtp.messages(OPERATOR) if text in m["body"]])
    assert len(found) == 1, found
    assert found[0]["rcpt_tos"] == [OPERATOR]
    return found[0]


def ok(msg, data=None):
    return {"code": 200, "data": data, "msg": msg}


def refused(msg):
    return {"code": 400, "data": None, "msg": msg}


@pytest.mark.parametrize("number,accepted", [
    (VALID, True),
    (with_check("440305", "20000229", "X").lower(), True),   # lower-case x, 29 February of 2000
    ("110101900307123", True),                                 # 15-digit form of the 1900s
    (WRONG_CHECK, False),
    (id18("11010119900230123"), False),                        # 30 February
    (id18("11010117990101123"), False),                        # before 1800
    (id18("99999919900307123"), False),                        # no such division
    ("11010119900307123", False),                              # 17 characters
    ("ABCDEFGHIJKLMNOPQR", False),
])
def test_identity_number_rule(platform, db, number, accepted):
    tenant = new_tenant(platform, db)
    want = ok("提交成功") if accepted else refused("身份证号不正确")
    assert submit(platform, tenant, id_card=number) == want
    assert (auth_row(db, tenant) is not None) == accepted


@pytest.mark.parametrize("business_type,msg", [
    (1, "请上传营业执照"), (2, "请上传手持身份证拍照"), (0, "提交成功"),
])
def test_document_rule_by_tenant_type(platform, db, business_type, msg):
    tenant = new_tenant(platform, db, business_type=business_type)
    r = submit(platform, tenant, license="")
    assert r == (ok(msg) if msg == "提交成功" else refused(msg))


def test_required_fields_come_before_the_approval(platform, db):
    approved = new_tenant(platform, db, authentication=1)
    for field, msg in [("host", "域名不能为空，且需要备案"), ("id_card", "身份证号不能为空"),
                       ("card_head", "请上传身份证正面"), ("card_back", "请上传身份证反面")]:
        assert submit(platform, approved, **{field: ""}) == refused(msg)
    assert submit(platform, approved) == refused("已实名认证，无需提交")
    assert auth_row(db, approved) is None


def test_resubmission_and_detail(platform, db, smtp):
    tenant = new_tenant(platform, db)
    detail = dict(token=tenant.owner["token"])
    assert platform.api("/admin/authentication/detail", detail) == ok("获取成功", {})

    assert submit(platform, tenant) == ok("提交成功")
    first = auth_row(db, tenant)
    execute(db, "UPDATE admin_authentication SET fail_reason='照片模糊', create_time='2020-01-01 "
                "00:00:00' WHERE id=%s", first["id"])
    # A resubmission may not approve itself, move the row or rewrite its history.
    r = submit(platform, tenant, host="new.example.com", authentication_state=1, id=first["id"] + 999,
               create_time="2030-01-01 00:00:00", business_id=tenant.id + 1, category_id=1)
    assert r == ok("提交成功")
    rows = query(db, "SELECT * FROM admin_authentication WHERE business_id=%s", tenant.id)
    assert len(rows) == 1
    row = rows[0]
    assert (row["id"], row["host"], row["authentication_state"], row["fail_reason"],
            row["create_time"], row["category_id"], row["business_type"]) == \
        (first["id"], "new.example.com", 0, "", "2020-01-01 00:00:00", 228, 1)
    got = platform.api("/admin/authentication/detail", detail)["data"]
    assert (got["host"], got["business_name"]) == ("new.example.com", row["business_name"])
    assert row["business_name"].startswith("t")

    # Approved by the reviewers (the tenant's own flag not yet set): no more submissions.
    execute(db, "UPDATE admin_authentication SET authentication_state=1 WHERE id=%s", row["id"])
    assert submit(platform, tenant) == refused("已实名认证，无需提交")


def test_submission_mail_is_the_json_of_the_submission(platform, db, smtp):
    tenant = new_tenant(platform, db)
    host = '<a href="http://evil.example">x</a>&amp;'
    assert submit(platform, tenant, host=host) == ok("提交成功")
    mail = mail_with(smtp, '"business_id":"%d"' % tenant.id)
    # Plain text: the tenant's texts cannot act as markup in the operator's mailbox.
    assert_well_formed(mail, "text/plain")
    assert mail["subject"] == "实名认证通知"
    sent = json.loads(mail["body"])
    assert sent == dict(DOCS, host=host, business_id=str(tenant.id),
                        business_name=auth_row(db, tenant)["business_name"], business_type="1",
                        authentication_state="0", fail_reason="", category_id="228",
                        create_time=sent["create_time"])
    # The server's own JSON text: compact, keys in order, <, > and & escaped.
    text = json.dumps(sent, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for c in "<>&":
        text = text.replace(c, "\\u%04x" % ord(c))
    assert mail["body"] == text


# ---------------------------------------------------------------------------
# Notices, feedback, donations, settings


def test_notices_of_a_tenant(platform, db):
    mine, other = new_tenant(platform, db), new_tenant(platform, db)
    tag = f"公告{secrets.token_hex(4)}-"

    def notice(business_id, title, sort, **cols):
        row = dict(business_id=business_id, title=tag + title, sort=sort, status=1,
                   category_id=227, is_alert=0)
        row.update(cols)
        return execute(db, "INSERT INTO admin_notice (" + ",".join(row) + ") VALUES (" +
                       ",".join(["%s"] * len(row)) + ")", list(row.values()))

    a = notice(mine.id, "a", 2)
    b = notice(0, "b", 1)
    c = notice(mine.id, "c", 2, is_alert=1)
    notice(other.id, "other", 0)
    draft = notice(mine.id, "draft", 0, status=0)
    elsewhere = notice(mine.id, "category", 0, category_id=226)

    def lists(**form):
        r = platform.api("/admin/notice/lists", dict(business_id=mine.id, title=tag, **form))
        assert (r["code"], r["msg"]) == (200, "获取成功"), r
        return [int(n["id"]) for n in r["data"]["list"] or []], r["data"]["count"]

    assert lists() == ([b, c, a], 3)
    assert lists(limit=1, page=2) == ([c], 3)
    assert lists(is_alert=1) == ([c], 1)
    assert platform.api("/admin/notice/lists", {}) == refused("business_id不存在")

    def detail(business_id, id_):
        return platform.api("/admin/notice/detail", dict(business_id=business_id, id=id_))["data"]

    assert detail(mine.id, a)["title"] == tag + "a"
    assert detail(mine.id, b) == {}
    assert detail(0, b)["title"] == tag + "b"
    assert detail(other.id, a) == {}
    # Only what the platform published reaches a tenant.
    assert detail(mine.id, draft) == {} and detail(mine.id, elsewhere) == {}


def feedback(server, agent, **form):
    return server.api("/admin/donate/addfeedback", dict(token=agent["token"], **form))


def test_feedback_and_its_mail(platform, db, smtp):
    tenant = new_tenant(platform, db)
    execute(db, "UPDATE business_user SET nickname=%s WHERE id=%s",
            ("小王\r\nBcc: thief@velinor.test", tenant.a1["id"]))
    title = f"<b>标题{secrets.token_hex(4)}</b>"
    r = feedback(platform, tenant.a1, title=title, content="<script>x</script>&", is_handle=1,
                 business_id=tenant.id + 1)
    assert (r["code"], r["msg"]) == (200, "操作成功"), r
    row = query(db, "SELECT * FROM admin_feedback WHERE id=%s", r["data"]["id"])[0]
    assert (row["business_id"], row["business_user_id"], row["category_id"], row["is_handle"]) == \
        (tenant.id, tenant.a1["id"], 226, 0)

    mail = mail_with(smtp, title[3:-4])
    assert_well_formed(mail, "text/html")
    assert mail["subject"] == "小王  Bcc: thief@velinor.test用户留言"
    assert mail["message"]["Bcc"] is None
    assert mail["body"] == ("标题：&lt;b&gt;" + title[3:-4] + "&lt;/b&gt;<br><br>"
                            "&lt;script&gt;x&lt;/script&gt;&amp;")

    assert feedback(platform, tenant.a1, title=title, content="again") == refused("标题已存在")
    assert feedback(platform, tenant.a2, title=title, content="again")["code"] == 200
    assert feedback(platform, tenant.a1, title="", content="x") == refused("标题不能为空")
    assert feedback(platform, tenant.a1, title="t", content="") == refused("内容不能为空")


def test_feedback_list_is_the_token_tenants(platform, db):
    mine, other = new_tenant(platform, db), new_tenant(platform, db)
    ids = [feedback(platform, mine.a1, title=f"反馈{i}", content="x")["data"]["id"]
           for i in range(3)]
    feedback(platform, other.a1, title="反馈0", content="x")
    execute(db, "UPDATE admin_feedback SET is_handle=1 WHERE id=%s", ids[0])

    def lists(agent, **form):
        r = platform.api("/admin/donate/listfeedback", dict(token=agent["token"], **form))
        assert (r["code"], r["msg"]) == (200, "获取成功"), r
        return [int(f["id"]) for f in r["data"]["list"] or []], r["data"]["count"]

    assert lists(mine.a2, business_id=other.id) == (ids[::-1], 3)
    assert lists(mine.a1, is_handle=1) == ([ids[0]], 1)
    assert lists(mine.a1, title="反馈2") == ([ids[2]], 1)
    assert lists(mine.a1, limit=2, page=2) == ([ids[0]], 3)
    r = platform.api("/admin/donate/listfeedback", dict(business_id=mine.id))
    assert (r["code"], r["msg"]) == (300, "token不存在")


def test_donations_and_settings(platform, db):
    n = secrets.token_hex(4)
    donation = execute(db, "INSERT INTO admin_donate (name, money) VALUES (%s, '9.9')", f"捐{n}")
    r = platform.api("/admin/donate/lists")
    assert (r["code"], r["msg"]) == (200, "success")
    assert {"id": str(donation), "name": f"捐{n}", "money": "9.9"}.items() <= \
        next(d for d in r["data"] if d["id"] == str(donation)).items()

    for name, value, group, status in [(f"site{n}", "a", 1, 1), (f"site{n}", "b", 2, 1),
                                       (f"hidden{n}", "x", 0, 1), (f"off{n}", "y", 1, 0)]:
        execute(db, "INSERT INTO config (name, value, `group`, status) VALUES (%s, %s, %s, %s)",
                (name, value, group, status))
    info = platform.api("/admin/config/info")
    assert (info["code"], info["msg"]) == (200, "success")
    assert info["data"][f"site{n}"] == "b"
    assert f"hidden{n}" not in info["data"] and f"off{n}" not in info["data"]
