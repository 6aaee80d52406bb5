"""Tenant sign-up at /register and the verification codes."""
import re

import pytest

from conftest import (assert_well_formed, free_port, give_code, log_in, query, unique_email,
                      wait_until)

GOOD = dict(username="x", business_name="好公司", password="secret-pw")


@pytest.mark.parametrize("form,msg", [
    # All three wrong: only the first rule is reported.
    (dict(username="not-an-email", business_name="  ", password="123"), "邮箱格式不正确"),
    (dict(username="a@b", business_name="n", password="123456"), "邮箱格式不正确"),
    (dict(business_name=" \t ", password="123"), "名称不能为空"),
    (dict(password="12345"), "密码字符不能低于6位"),
    # Five characters of three bytes each are still five characters.
    (dict(password="密码密码密"), "密码字符不能低于6位"),
])
def test_sign_up_validation_order(server, db, form, msg):
    username = form.pop("username", None) or unique_email()
    r = server.api("/register", dict(GOOD, act="reg", **dict(form, username=username)))
    assert (r["code"], r["msg"]) == (400, msg)
    assert query(db, "SELECT id FROM business_user WHERE username=%s", username) == ()


def test_sign_up_creates_tenant_owner_chat_and_category(server, db):
    username = unique_email()
    r = server.api("/register", dict(act="reg", username=username, password="密码密码密码",
                                     code=give_code(db, username),
                                     business_name="星辰科技", business_type="2", id="999999",
                                     token="should-not-matter", authentication="1", status="0",
                                     max_chat="999999", yes_chat="7"),
                   headers={"X-Forwarded-For": "10.1.2.3"})
    assert r == {"code": 200, "data": None, "msg": "申请成功，您可登录后台接入"}

    owner = query(db, "SELECT * FROM business_user WHERE username=%s", username)[0]
    tenant = query(db, "SELECT * FROM business WHERE id=%s", owner["business_id"])[0]
    assert tenant["id"] != 999999
    # What the platform grants is never taken from the form.
    assert (tenant["authentication"], tenant["status"], tenant["yes_chat"]) == (0, 1, 0)
    assert tenant["max_chat"] != 999999
    assert (tenant["business_name"], tenant["category_id"], tenant["business_type"], tenant["ip"]) == \
        ("星辰科技", 229, 2, "10.1.2.3")
    assert tenant["logo"] == "/static/uploadfile/headimg/business.jpg"
    assert owner["is_supper"] == 1 and owner["status"] == 1 and owner["user_type"] == 1
    assert (owner["email"], owner["nickname"], owner["headimg"]) == (username, "星辰科技", tenant["logo"])
    assert owner["password"].startswith("$argon2id$")
    assert owner["last_login_ip"] == "10.1.2.3" and owner["create_time"] == tenant["create_time"]
    assert owner["token"] == ""

    chat = query(db, "SELECT * FROM business_chat WHERE business_id=%s", tenant["id"])
    assert len(chat) == 1
    assert (chat[0]["web_title"], chat[0]["company"], chat[0]["unline_email"], chat[0]["status"]) == \
        ("星辰科技网页客服配置", "星辰科技", username, 1)
    assert chat[0]["welcome"] == "您好！请问我有什么可以帮助您的。"
    cates = query(db, "SELECT title FROM business_knowledgecate WHERE business_id=%s", tenant["id"])
    assert [c["title"] for c in cates] == ["默认分类"]
    # Its visitors' first leave-message form: name, contact and message, all required.
    fields = query(db, "SELECT id, title, types, isneed, status FROM business_fields WHERE business_id=%s "
                       "ORDER BY id", tenant["id"])
    assert [(f["title"], f["types"], f["isneed"], f["status"]) for f in fields] == [
        ("您的称呼", "text", 1, 1), ("联系方式", "text", 1, 1), ("留言内容", "textarea", 1, 1)]
    assert query(db, "SELECT title, fields_ids, status FROM business_msgtpl WHERE business_id=%s",
                 tenant["id"]) == [{"title": "默认留言", "fields_ids": ",".join(str(f["id"]) for f in fields),
                                    "status": 1}]

    # The owner can log in at once, and is told the configuration to use.
    me = log_in(server, username, "密码密码密码")
    assert me["business_chat_id"] == str(chat[0]["id"])


def test_sign_up_refuses_a_user_name_taken_in_any_tenant(server, db):
    taken = unique_email("agent")
    with db.cursor() as c:
        c.execute("INSERT INTO business_user (business_id, username, user_type) VALUES (424242, %s, 1)",
                  taken)
    before = query(db, "SELECT COUNT(*) n FROM business")[0]["n"]
    r = server.api("/register", dict(GOOD, act="reg", username=taken))
    assert (r["code"], r["msg"]) == (400, "该邮箱账号已注册使用")
    assert query(db, "SELECT COUNT(*) n FROM business")[0]["n"] == before


@pytest.mark.parametrize("table,column", [
    ("business_user", "nickname"),   # the owner account
    ("business_chat", "company"),    # the first chat-window configuration
    # the first leave-message form, known by its tenant's name
    ("business_msgtpl", "(SELECT business_name FROM business WHERE id = NEW.business_id)"),
])
def test_failed_insert_rolls_the_whole_sign_up_back(server, db, table, column):
    name = "回滚公司" + unique_email("r")
    trigger = f"refuse_{table}"
    with db.cursor() as c:
        c.execute(f"DROP TRIGGER IF EXISTS {trigger}")
        c.execute(f"""CREATE TRIGGER {trigger} BEFORE INSERT ON {table} FOR EACH ROW
                      IF {column if column.startswith("(") else "NEW." + column} = '{name}' THEN
                        SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test trigger';
                      END IF""")
    try:
        username = unique_email()
        r = server.api("/register", dict(GOOD, act="reg", username=username, business_name=name,
                                         code=give_code(db, username)))
    finally:
        with db.cursor() as c:
            c.execute(f"DROP TRIGGER IF EXISTS {trigger}")
    assert (r["code"], r["msg"]) == (400, "Error 1644 (45000): refused by test trigger")
    assert query(db, "SELECT id FROM business WHERE business_name=%s", name) == ()
    assert query(db, "SELECT id FROM business_user WHERE username=%s", username) == ()
    # The code was used by nothing that stayed: it still signs the address up.
    assert query(db, "SELECT status FROM email_code WHERE email=%s", username) == [{"status": 1}]


def sign_up_with(s, username, code, business_name="验码公司", **kw):
    return s.api("/register", dict(GOOD, act="reg", username=username, code=code,
                                   business_name=business_name), **kw)


@pytest.mark.parametrize("case", ["none", "zeros", "wrong", "another address's", "used", "displaced"])
def test_sign_up_needs_the_address_code(server, db, case):
    username = unique_email("verify")
    other = unique_email("other")
    older = give_code(db, username, "123456")
    newest = give_code(db, username, "654321")
    give_code(db, other, "777777")
    code = {"none": "", "zeros": "000000", "wrong": "111111", "another address's": "777777",
            "used": newest, "displaced": older}[case]
    if case == "used":
        with db.cursor() as c:
            c.execute("UPDATE email_code SET status=0 WHERE email=%s AND code=%s", (username, newest))
    before = query(db, "SELECT id, status FROM email_code WHERE email IN (%s, %s) ORDER BY id",
                   (username, other))
    marker = "验码公司" + username[:10]
    r = sign_up_with(server, username, code, business_name=marker)
    assert r == {"code": 400, "data": None, "msg": "验证码不正确"}
    assert query(db, "SELECT id FROM business_user WHERE username=%s", username) == ()
    assert query(db, "SELECT id FROM business WHERE business_name=%s", marker) == ()
    assert query(db, "SELECT id, status FROM email_code WHERE email IN (%s, %s) ORDER BY id",
                 (username, other)) == before


def test_sign_up_with_the_mailed_code(server, smtp, db):
    username = unique_email("mailed")
    assert server.api("/register", dict(act="getcode", email=username))["code"] == 200
    mail = smtp.wait_for(username)
    code = re.search(r"您的验证码为：(\d{6}) ", mail[0]["body"]).group(1)
    wait_until(lambda: query(db, "SELECT id FROM email_code WHERE email=%s", username))
    r = sign_up_with(server, username, code)
    assert r == {"code": 200, "data": None, "msg": "申请成功，您可登录后台接入"}
    assert query(db, "SELECT status FROM email_code WHERE email=%s", username) == [{"status": 0}]
    assert log_in(server, username, GOOD["password"])["token"]


def test_sign_ups_per_client_address_are_limited(make_server, db):
    s = make_server("signuplimit", signups_per_ip_hour="2")

    def attempt(address, code=None):
        username = unique_email("limited")
        code = code or give_code(db, username)
        return username, sign_up_with(s, username, code, headers={"X-Forwarded-For": address})

    # A refused code does not use a turn; two sign-ups do.
    assert attempt("10.4.0.1", code="000000")[1]["msg"] == "验证码不正确"
    for _ in range(2):
        assert attempt("10.4.0.1")[1]["code"] == 200
    username, r = attempt("10.4.0.1")
    assert r == {"code": 400, "data": None, "msg": "注册太频繁，请稍后再试"}
    assert query(db, "SELECT id FROM business_user WHERE username=%s", username) == ()
    # The refused applicant keeps its code for another try, from elsewhere.
    code = query(db, "SELECT code FROM email_code WHERE email=%s AND status=1", username)[0]["code"]
    r = sign_up_with(s, username, str(code), headers={"X-Forwarded-For": "10.4.0.2"})
    assert r["code"] == 200, r


def test_addbusiness_never_creates_a_tenant(server, db):
    before = query(db, "SELECT COUNT(*) n FROM business")[0]["n"]
    r = server.api("/business/user/addbusiness", dict(GOOD, username=unique_email()))
    assert r == {"code": 400, "data": None, "msg": "暂不开通自己添加"}
    assert query(db, "SELECT COUNT(*) n FROM business")[0]["n"] == before


CODE_ROUTES = [("/register", {"act": "getcode"}), ("/business/user/emailcode", {})]


@pytest.mark.parametrize("path,extra", CODE_ROUTES)
@pytest.mark.parametrize("email", ["", "0"])
def test_code_needs_an_address(server, path, extra, email):
    r = server.api(path, dict(extra, email=email))
    assert (r["code"], r["msg"]) == (400, "邮箱不存在")


@pytest.mark.parametrize("path,extra", CODE_ROUTES)
def test_code_is_mailed_and_stored(server, smtp, db, path, extra):
    email = unique_email("code")
    r = server.api(path, dict(extra, email=email), headers={"X-Forwarded-For": "10.9.8.7"})
    assert r == {"code": 200, "data": None, "msg": "发送成功，请登录邮箱查看"}

    mails = smtp.wait_for(email)
    assert len(mails) == 1
    assert_well_formed(mails[0], "text/plain")
    assert mails[0]["subject"] == "验证码发生通知"
    assert [a.addr_spec for a in mails[0]["message"]["To"].addresses] == [email]
    code = re.fullmatch(r"您的验证码为：(\d{6}) ,请不要告诉他人", mails[0]["body"]).group(1)
    assert 100000 <= int(code) <= 999999

    rows = wait_until(lambda: query(db, "SELECT * FROM email_code WHERE email=%s", email))
    assert [(str(row["code"]), row["ip"], row["status"]) for row in rows] == [(code, "10.9.8.7", 1)]


def test_no_code_is_stored_when_the_mail_is_refused(make_server, db):
    # Nobody listens on the SMTP port: the mail fails, the answer does not tell.
    s = make_server("nosmtp", smtp_port=str(free_port()))
    email = unique_email("lost")
    r = s.api("/business/user/emailcode", {"email": email})
    assert (r["code"], r["msg"]) == (200, "发送成功，请登录邮箱查看")
    log = s.dir / "log" / "velinor.log"
    assert wait_until(lambda: log.exists() and "verification mail not sent" in log.read_text())
    assert query(db, "SELECT id FROM email_code WHERE email=%s", email) == ()


@pytest.mark.parametrize("act", ["", "page", "anything"])
def test_other_acts_render_the_page(server, act):
    r = server.post("/register", {"act": act})
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/html")
