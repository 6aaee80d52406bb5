"""Attacks on accounts, sessions and mail: forged tokens, header injection, taken
user names, out-of-range pages, empty updates, password storage and guessing."""
import hashlib
import threading

import pytest
import requests

from conftest import give_code, log_in, query, register, sign_up, unique_email, wait_until


def md5(s):
    return hashlib.md5(s.encode()).hexdigest()


@pytest.fixture
def owner(server):
    return sign_up(server)


def add_robot(server, owner, name):
    return server.api("/business/user/adduserinfo",
                      dict(token=owner["token"], username=name, user_type="3"), timeout=120)


def in_parallel(n, fn):
    """Runs fn(i) on n threads released at once; returns the results in order."""
    start = threading.Barrier(n)
    out = [None] * n

    def run(i):
        start.wait()
        out[i] = fn(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


# ---------------------------------------------------------------------------
# Tokens: only the issued form is ever looked up

BAD_TOKENS = [
    "token=%20",                          # one space
    "token=+",
    "token=%20%20%20",
    "token=" + "a" * 31,
    "token=" + "a" * 33,
    "token=" + "0123456789ABCDEF" * 2,    # upper-case hex
    "token=" + "0123456789abcdef" * 2,    # the issued form, but nobody holds it
    "token=%00" + "a" * 31,
    "token=" + "a" * 31 + "%20",
]


@pytest.mark.parametrize("body", BAD_TOKENS)
def test_a_token_not_issued_is_expired_and_takes_nothing_over(server, db, body):
    # An owner who never logged in holds an empty token: the padded " " matched it.
    victim = unique_email("victim")
    assert register(server, victim)["code"] == 200
    before = query(db, "SELECT password FROM business_user WHERE username=%s", victim)[0]
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    for path, extra in [("/business/user/getuserinfo", ""),
                        ("/business/user/updateuserinfo", "&password=taken-over-pw")]:
        r = server.post(path, data=body + extra, headers=headers).json()
        assert r == {"code": 300, "data": None, "msg": "登录已过期"}, path
    assert query(db, "SELECT password FROM business_user WHERE username=%s", victim)[0] == before
    # The chat side's agent check refuses it as well.
    r = server.post("/chat/message/history", data=body + "&business_id=1&my_type=1&myid=1",
                    headers=headers).json()
    assert (r["code"], r["msg"]) == (400, "非法操作")


# ---------------------------------------------------------------------------
# Mail: one plain address, never a header of the caller's making

BAD_ADDRESSES = [
    "not-an-email",
    "a{n}@velinor.test;b{n}@velinor.test",
    "a{n}@velinor.test,b{n}@velinor.test",
    "a{n}@velinor.test b{n}@velinor.test",
    "a{n}@velinor.test\r\nBcc: b{n}@velinor.test",
    "a{n}@velinor.test\nSubject: free money",
    "a{n}@velinor.test\r\n\r\n<b>forged</b>",
    " a{n}@velinor.test",
    "<a{n}@velinor.test>",
]


@pytest.mark.parametrize("path,extra", [("/register", {"act": "getcode"}),
                                        ("/business/user/emailcode", {})])
@pytest.mark.parametrize("email", BAD_ADDRESSES)
def test_code_only_to_one_plain_address(server, smtp, db, path, extra, email):
    n = unique_email("n").split("@")[0]
    email = email.format(n=n)
    r = server.api(path, dict(extra, email=email))
    assert r == {"code": 400, "data": None, "msg": "邮箱格式不正确"}
    # A good request after it is mailed, so anything the bad one sent is in by then.
    good = unique_email("good")
    assert server.api(path, dict(extra, email=good))["code"] == 200
    smtp.wait_for(good)
    assert not [m for m in smtp.messages() if n in " ".join(m["rcpt_tos"]) + m["data"] + m["body"]]
    assert query(db, "SELECT id FROM email_code WHERE email LIKE %s", f"%{n}%") == ()


# ---------------------------------------------------------------------------
# User names

def test_update_refuses_a_name_taken_in_any_tenant(server, db, owner):
    other = sign_up(server)
    r = server.api("/business/user/updateuserinfo",
                   dict(token=other["token"], username=owner["username"].upper()))
    assert (r["code"], r["msg"]) == (400, "用户名已存在")
    assert query(db, "SELECT username FROM business_user WHERE id=%s", other["id"])[0] == \
        {"username": other["username"]}
    # Its own name, or a free one, is fine.
    for name in (other["username"], unique_email("renamed")):
        r = server.api("/business/user/updateuserinfo", dict(token=other["token"], username=name))
        assert r["msg"] == "更新成功"


def test_the_database_keeps_log_in_names_unique(db, owner):
    # Whatever path a write takes, a second account cannot get the name.
    with pytest.raises(Exception, match="1062"):
        with db.cursor() as c:
            c.execute("INSERT INTO business_user (username, business_id) VALUES (%s, 999)",
                      owner["username"])
    with db.cursor() as c:
        c.execute("INSERT INTO business_user (username, business_id, user_type) VALUES (%s, 999, 3)",
                  owner["username"])


def test_concurrent_sign_ups_make_one_account(server, db):
    username = unique_email("race")
    marker = "并发" + username[:12]
    code = give_code(db, username)
    results = in_parallel(16, lambda i: register(server, username, business_name=marker, code=code))
    assert [r["msg"] for r in results].count("申请成功，您可登录后台接入") == 1
    # A loser is told the name is taken, or (when it checked the code after the
    # winner had used it) that the code is no good any more.
    assert {r["msg"] for r in results if r["code"] != 200} <= {"该邮箱账号已注册使用", "验证码不正确"}
    assert len(query(db, "SELECT id FROM business_user WHERE username=%s", username)) == 1
    # The losers' tenants were rolled back with them.
    assert len(query(db, "SELECT id FROM business WHERE business_name=%s", marker)) == 1


def test_concurrent_robot_entries_make_one_row(server, db, owner):
    results = in_parallel(16, lambda i: add_robot(server, owner, "同名机器人"))
    assert sorted(r["msg"] for r in results) == sorted(["添加成功"] + ["该机器人名存在"] * 15)
    rows = query(db, "SELECT id FROM business_user WHERE username=%s AND business_id=%s",
                 ("同名机器人", owner["business_id"]))
    assert len(rows) == 1


def test_sign_up_and_adding_an_agent_race_for_one_name(server, db, owner):
    username = unique_email("both")
    code = give_code(db, username)

    def attempt(i):
        if i % 2:
            return register(server, username, code=code)
        return server.api("/business/user/adduserinfo", dict(
            token=owner["token"], username=username, password="agent-pw",
            repassword="agent-pw", code=code), timeout=120)

    results = in_parallel(16, attempt)
    ok = [r for r in results if r["code"] == 200]
    assert len(ok) == 1
    # Each loser is told the name is taken (or, for the adds that lost the one code, that).
    assert {r["msg"] for r in results if r["code"] != 200} <= \
        {"该邮箱账号已注册使用", "该用户名存在", "验证码不正确"}
    assert any(r["msg"] != "验证码不正确" for r in results if r["code"] != 200)
    assert len(query(db, "SELECT id FROM business_user WHERE username=%s", username)) == 1


# ---------------------------------------------------------------------------
# Paging and empty updates

@pytest.mark.parametrize("page,limit,names", [
    ("-3", "10", ["r2", "r1"]),
    ("0", "-1", ["r2", "r1"]),
    ("1", "0", ["r2", "r1"]),
    ("2", "1", ["r1"]),
    ("9223372036854775807", "10", None),
    ("9223372036854775807", "1", None),
    ("9223372036854775807", "9223372036854775807", None),
])
def test_pages_out_of_range(server, owner, page, limit, names):
    for name in ("r1", "r2"):
        assert add_robot(server, owner, name)["code"] == 200
    r = server.api("/business/user/lists", dict(token=owner["token"], user_type="3",
                                                page=page, limit=limit))
    assert (r["code"], r["data"]["count"]) == (200, 2)
    got = r["data"]["list"]
    assert (None if got is None else [row["username"] for row in got]) == names


def test_update_with_no_column_changes_nothing(server, db, owner):
    before = query(db, "SELECT * FROM business_user WHERE id=%s", owner["id"])
    r = server.api("/business/user/updateuserinfo",
                   dict(token=owner["token"], nonsense="1", repassword="x"))
    assert r == {"code": 200, "data": None, "msg": "更新成功"}
    assert query(db, "SELECT * FROM business_user WHERE id=%s", owner["id"]) == before


def test_tenant_info_leaves_out_the_sign_up_address(server, owner):
    r = server.api("/business/user/getbusinessinfo", {"business_id": owner["business_id"]})
    assert r["code"] == 200 and r["data"]["business_name"] == "测试公司"
    assert "ip" not in r["data"]


# ---------------------------------------------------------------------------
# Passwords at rest

def test_an_md5_password_still_logs_in_and_is_replaced(server, db, owner):
    with db.cursor() as c:
        c.execute("UPDATE business_user SET password=%s WHERE id=%s", (md5("legacy-pw"), owner["id"]))
    r = server.api("/business/user/login", dict(username=owner["username"], password="wrong-pw"))
    assert r["msg"] == "密码不正确"
    assert query(db, "SELECT password FROM business_user WHERE id=%s", owner["id"])[0] == \
        {"password": md5("legacy-pw")}
    log_in(server, owner["username"], "legacy-pw")
    stored = query(db, "SELECT password FROM business_user WHERE id=%s", owner["id"])[0]["password"]
    assert stored.startswith("$argon2id$")
    log_in(server, owner["username"], "legacy-pw")
    assert query(db, "SELECT password FROM business_user WHERE id=%s", owner["id"])[0] == \
        {"password": stored}


# ---------------------------------------------------------------------------
# Password hashing under a burst (servers of their own with small settings)

BUSY = {"code": 400, "data": None, "msg": "服务繁忙，请稍后再试"}
ARGON2_MIB = 64


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


@pytest.mark.parametrize("wait_ms", ["0", "600000"])
def test_a_burst_of_log_ins_is_answered_or_busy_in_bounded_memory(make_server, wait_ms):
    # Two hashes at a time. Without any wait, a log-in that finds both taken is
    # busy at once; with a wait longer than the burst, every one gets its turn.
    s = make_server("burst" + wait_ms, password_hash_concurrency="2",
                    password_hash_wait_ms=wait_ms, login_fail_limit="3", login_fail_ip_limit="3")
    owner = sign_up(s)
    pid = s.proc.pid
    before = status_kib(pid, "VmRSS")
    # The kernel's peak-RSS mark from here on (write "5" to clear_refs).
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")

    # From addresses of their own: tries at once from one address count
    # against its limit while they run.
    def login(i):
        return s.api("/business/user/login",
                     dict(username=owner["username"], password="secret-pw"),
                     headers={"X-Forwarded-For": f"10.9.0.{i}"}, timeout=300)

    answers = in_parallel(32, login)
    rise_mib = (status_kib(pid, "VmHWM") - before) / 1024

    for a in answers:
        assert a == BUSY or (a["code"], a["msg"]) == (200, "登录成功"), a
    assert any(a["code"] == 200 for a in answers)
    if wait_ms != "0":
        assert all(a["code"] == 200 for a in answers), answers
    # 32 hashes at once would take 2 GiB; the gate allows two, plus room for
    # the requests themselves.
    assert rise_mib <= 2 * ARGON2_MIB + 48, rise_mib
    # Busy answers were no failed guesses: the name is not slowed down, even
    # where it never logged in.
    r = s.api("/business/user/login", dict(username=owner["username"], password="secret-pw"),
              headers={"X-Forwarded-For": "10.9.1.1"})
    assert r["code"] == 200, r


# ---------------------------------------------------------------------------
# Guessing limits (servers of their own with small settings)

TOO_MANY = {"code": 400, "data": None, "msg": "登录失败次数过多，请稍后再试"}


def login_from(s, username, password, address, cookie=None):
    headers = {"X-Forwarded-For": address}
    if cookie:
        headers["Cookie"] = cookie
    return s.api("/business/user/login", dict(username=username, password=password),
                 headers=headers, timeout=120)


def device_cookie(s, username, password, address):
    """The cookie a browser keeps from a log-in (as the Cookie header sends it)."""
    r = s.post("/business/user/login", dict(username=username, password=password),
               headers={"X-Forwarded-For": address})
    assert r.json()["code"] == 200, r.text
    assert "HttpOnly" in r.headers["Set-Cookie"] and "SameSite=Strict" in r.headers["Set-Cookie"]
    return "velinor_device=" + r.cookies["velinor_device"]


def logged_in_from(db, owner, address):
    return wait_until(lambda: query(db, "SELECT id FROM log_login WHERE business_user_id=%s AND ip=%s",
                                    (owner["id"], address)))


def test_guesses_lock_out_only_the_guesser(make_server, db):
    s = make_server("loginlimit", login_fail_limit="3", login_fail_ip_limit="5",
                    login_fail_window_s="600")
    victim = sign_up(s)     # from 127.0.0.1, like every log-in without X-Forwarded-For
    bystander = sign_up(s)
    assert logged_in_from(db, victim, "127.0.0.1")

    # Misses for one name from one address lock that name at that address only.
    for _ in range(3):
        assert login_from(s, victim["username"].upper(), "wrong-pw", "10.1.0.1")["msg"] == "密码不正确"
    assert login_from(s, victim["username"], "secret-pw", "10.1.0.1") == TOO_MANY
    assert login_from(s, bystander["username"], "secret-pw", "10.1.0.1")["code"] == 200
    # The owner, where it has logged in before, is not kept out.
    assert log_in(s, victim["username"], "secret-pw")["token"]

    # Misses from one address over changing names lock that address only.
    for _ in range(5):
        assert login_from(s, unique_email("nobody"), "x-pw", "10.2.0.1")["msg"] == "用户不存在"
    assert login_from(s, bystander["username"], "secret-pw", "10.2.0.1") == TOO_MANY
    assert login_from(s, bystander["username"], "secret-pw", "10.2.0.2")["code"] == 200


def test_a_name_guessed_from_everywhere_is_slowed_not_shut(make_server, db):
    s = make_server("nameslow", login_fail_limit="2", login_fail_window_s="600")
    victim = sign_up(s)
    bystander = sign_up(s)
    cookie = device_cookie(s, victim["username"], "secret-pw", "10.5.0.1")
    assert logged_in_from(db, victim, "127.0.0.1")

    # Eight misses from eight addresses (a browser the name used goes ahead
    # whatever the wait): past the second, each one doubles the wait, to 60 s.
    for i in range(8):
        assert login_from(s, victim["username"], "wrong-pw", f"10.6.0.{i}", cookie)["msg"] == \
            "密码不正确"

    # Anywhere else, even the right password is told to wait, and for how long.
    r = login_from(s, victim["username"], "secret-pw", "10.7.0.1")
    assert (r["code"], r["msg"]) == (400, TOO_MANY["msg"])
    assert 1 <= r["data"]["wait"] <= 60, r
    # A cookie of another name, or one not made by the server, is no pass.
    other = device_cookie(s, bystander["username"], "secret-pw", "10.5.0.2")
    for forged in (other, "velinor_device=" + "0" * 64, cookie + "0"):
        r = login_from(s, victim["username"], "secret-pw", "10.7.0.2", forged)
        assert (r["code"], r["msg"]) == (400, TOO_MANY["msg"]), forged
    # The browser that has logged in before, and the address it did, go ahead.
    assert login_from(s, victim["username"], "secret-pw", "10.7.0.3", cookie)["code"] == 200
    assert log_in(s, victim["username"], "secret-pw")["token"]


def test_concurrent_guesses_are_counted_before_they_are_compared(make_server, server):
    s = make_server("loginrace", login_fail_limit="10", login_fail_window_s="600")
    victim = sign_up(s)
    answers = in_parallel(100, lambda i: login_from(s, victim["username"], "wrong-pw", "10.8.0.1"))
    compared = [a for a in answers if a["msg"] == "密码不正确"]
    assert 1 <= len(compared) <= 10, len(compared)
    assert [a for a in answers if a["msg"] != "密码不正确"] == [TOO_MANY] * (100 - len(compared))


def test_codes_are_rationed(make_server, smtp):
    s = make_server("codelimit", mail_code_interval_s="600", mail_codes_per_ip_hour="3")
    too_often = {"code": 400, "data": None, "msg": "发送太频繁，请稍后再试"}

    def ask(email, address):
        return s.api("/business/user/emailcode", {"email": email},
                     headers={"X-Forwarded-For": address})

    first = unique_email("rationed")
    assert ask(first, "10.3.0.1")["code"] == 200
    assert ask(first, "10.3.0.2") == too_often      # same mailbox, other client
    assert ask(unique_email("r"), "10.3.0.1")["code"] == 200
    assert ask(unique_email("r"), "10.3.0.1")["code"] == 200
    last = unique_email("r")
    assert ask(last, "10.3.0.1") == too_often       # fourth from one client in an hour
    assert ask(last, "10.3.0.3")["code"] == 200     # the refusal did not use the mailbox's turn
    assert len(smtp.wait_for(first)) == 1


@pytest.mark.parametrize("route", ["adduserinfo", "register"])
def test_a_code_guessed_wrong_too_often_is_void(make_server, db, route):
    s = make_server("codeguess" + route, mail_code_max_wrong="3")
    owner = sign_up(s)
    username = unique_email("guessed")
    code = give_code(db, username, "135790")

    def use(guess):
        if route == "register":
            return s.api("/register", dict(act="reg", username=username, password="secret-pw",
                                           business_name="猜码公司", code=guess))
        return s.api("/business/user/adduserinfo", dict(
            token=owner["token"], username=username, password="agent-pw",
            repassword="agent-pw", code=guess))

    for guess in ("111111", "222222", "333333"):
        assert use(guess)["msg"] == "验证码不正确"
    assert use(code)["msg"] == "验证码不正确"
    assert query(db, "SELECT status FROM email_code WHERE email=%s", username) == [{"status": 0}]
    assert query(db, "SELECT id FROM business_user WHERE username=%s", username) == ()
    # A fresh code works again.
    assert use(give_code(db, username, "246802"))["code"] == 200
