"""Agent accounts: adding, updating, deleting and listing a tenant's agents and robots."""
import hashlib

import pytest

from conftest import add_agent, agent_session, give_code, log_in, query, sign_up, unique_email, wait_until


def md5(s):
    return hashlib.md5(s.encode()).hexdigest()


@pytest.fixture
def owner(server):
    return sign_up(server)


@pytest.mark.parametrize("form,msg", [
    (dict(repassword="other-pw"), "重复密码不正确"),
    (dict(code=""), "验证码不能为空"),
    (dict(code="0"), "验证码不能为空"),
    # Lengths are bytes: one Chinese character is 3, two are 6 and pass the
    # length rule (and then fail as an e-mail address).
    (dict(username="张"), "用户名长度最少6位"),
    (dict(username="张三"), "邮箱格式不正确"),
    (dict(password="", repassword=""), "密码不能为空"),
    (dict(code="111111"), "验证码不正确"),
])
def test_adding_an_agent_is_checked(server, db, owner, form, msg):
    username = form.get("username") or unique_email("agent")
    give_code(db, username, "222222")
    base = dict(token=owner["token"], username=username, password="agent-pw",
                repassword="agent-pw", code="222222")
    r = server.api("/business/user/adduserinfo", dict(base, **form))
    assert (r["code"], r["msg"]) == (400, msg)
    assert query(db, "SELECT id FROM business_user WHERE username=%s", username) == ()


def test_added_agent_row(server, db, owner):
    other = sign_up(server)
    username = unique_email("agent")
    # A second token value would reach the row if the form's token were written.
    form = [("token", owner["token"]), ("token", "f" * 32), ("username", username),
            ("password", "agent-pw"), ("repassword", "agent-pw"), ("code", give_code(db, username)),
            ("business_id", other["business_id"]), ("is_supper", "1"),
            ("client_id", "someone-else"), ("id", "987654")]
    r = server.api("/business/user/adduserinfo", form)
    assert r == {"code": 200, "data": None, "msg": "添加成功"}
    row = query(db, "SELECT * FROM business_user WHERE username=%s", username)[0]
    assert row["id"] != 987654
    assert str(row["business_id"]) == owner["business_id"]
    assert (row["is_supper"], row["token"], row["client_id"], row["user_type"]) == (0, "", "", 1)
    assert row["email"] == row["username"] == row["nickname"]
    assert row["password"].startswith("$argon2id$")
    assert row["headimg"] == "/static/uploadfile/headimg/business.jpg"
    used = query(db, "SELECT status FROM email_code WHERE email=%s", row["username"])
    assert [u["status"] for u in used] == [0]
    log_in(server, row["username"], "agent-pw")


def test_newest_unused_code_wins(server, smtp, db, owner):
    email = unique_email("twice")
    for _ in range(2):
        assert server.api("/business/user/emailcode", {"email": email})["code"] == 200
    rows = wait_until(lambda: len(query(db, "SELECT * FROM email_code WHERE email=%s", email)) == 2
                      and query(db, "SELECT * FROM email_code WHERE email=%s ORDER BY id", email))
    older, newer = (str(r["code"]) for r in rows)
    assert {older, newer} == {m["body"].split("您的验证码为：")[1][:6] for m in smtp.wait_for(email, 2)}

    form = dict(token=owner["token"], username=email, password="agent-pw", repassword="agent-pw")
    if older != newer:
        r = server.api("/business/user/adduserinfo", dict(form, code=older))
        assert (r["code"], r["msg"]) == (400, "验证码不正确")
    r = server.api("/business/user/adduserinfo", dict(form, code=newer))
    assert (r["code"], r["msg"]) == (200, "添加成功")
    statuses = query(db, "SELECT status FROM email_code WHERE email=%s ORDER BY id", email)
    assert [s["status"] for s in statuses] == [1, 0]


def test_names_and_addresses_are_unique_across_tenants(server, db, owner):
    agent = add_agent(server, db, owner)
    other = sign_up(server)
    r = server.api("/business/user/adduserinfo", dict(
        token=other["token"], username=agent["username"], password="agent-pw",
        repassword="agent-pw", code=give_code(db, agent["username"])))
    assert (r["code"], r["msg"]) == (400, "该用户名存在")
    # The address of an agent cannot be taken by an update elsewhere either.
    r = server.api("/business/user/updateuserinfo", dict(token=other["token"], email=agent["email"]))
    assert (r["code"], r["msg"]) == (400, "该邮箱已存在")


def add_robot(server, owner, name):
    return server.api("/business/user/adduserinfo",
                      dict(token=owner["token"], username=name, user_type="3"))


def test_robot_entries(server, db, owner):
    other = sign_up(server)
    robot = "小" + unique_email("r")[:8]
    # No password, no code, and a short name: robots need none of it.
    assert add_robot(server, owner, "小A")["code"] == 200
    assert add_robot(server, owner, robot)["code"] == 200
    assert add_robot(server, other, robot)["code"] == 200
    assert add_robot(server, owner, robot) == {"code": 400, "data": None, "msg": "该机器人名存在"}
    # A robot may carry a human agent's name; a human may not take a robot's.
    assert add_robot(server, owner, owner["username"])["code"] == 200
    robot_mail = unique_email("robot")
    assert add_robot(server, owner, robot_mail)["code"] == 200
    r = server.api("/business/user/adduserinfo", dict(
        token=owner["token"], username=robot_mail, password="agent-pw", repassword="agent-pw",
        code=give_code(db, robot_mail)))
    assert (r["code"], r["msg"]) == (400, "该用户名存在")
    # Robots never log in: their name without a human namesake is unknown.
    rows = query(db, "SELECT * FROM business_user WHERE username=%s AND business_id=%s",
                 (robot, owner["business_id"]))
    assert rows[0]["password"].startswith("$argon2id$") and rows[0]["user_type"] == 3
    r = server.api("/business/user/login", {"username": robot, "password": "anything"})
    assert (r["code"], r["msg"]) == (400, "用户不存在")


@pytest.mark.parametrize("path,form", [
    ("/business/user/adduserinfo", dict(username="robot", user_type="3")),
    ("/business/user/deluserinfo", dict(ids="{owner}")),
    ("/business/user/updateuserinfo", dict(id="{owner}", nickname="taken over")),
    # The log-in allow-list among the settings: an agent could lock the owner out.
    ("/business/set/update", dict(ips_start="1", ips="10.9.9.9")),
])
def test_account_management_is_the_owners(server, db, owner, path, form):
    agent = agent_session(server, db, owner)
    form = {k: v.format(owner=owner["id"]) for k, v in form.items()}
    r = server.api(path, dict(form, token=agent["token"]))
    assert (r["code"], r["msg"]) == (400, "非法操作")
    row = query(db, "SELECT nickname FROM business_user WHERE id=%s", owner["id"])
    assert row[0]["nickname"] == "测试公司"
    assert query(db, "SELECT id FROM business_set WHERE business_id=%s",
                 owner["business_id"]) == ()
    # An agent still edits its own row.
    r = server.api("/business/user/updateuserinfo", dict(token=agent["token"], nickname="自己"))
    assert (r["code"], r["msg"]) == (200, "更新成功")


def test_update_never_writes_identity_session_or_owner_columns(server, db, owner):
    agent = agent_session(server, db, owner)
    other = sign_up(server)
    r = server.api("/business/user/updateuserinfo", dict(
        token=agent["token"], nickname="新名字", is_supper="1", business_id=other["business_id"],
        client_id="someone-else", device_push="1"))
    assert (r["code"], r["msg"]) == (200, "更新成功")
    row = query(db, "SELECT * FROM business_user WHERE id=%s", agent["id"])[0]
    assert (row["nickname"], row["device_push"], row["email"]) == ("新名字", 1, agent["email"])
    assert (row["is_supper"], str(row["business_id"]), row["client_id"], row["token"]) == \
        (0, owner["business_id"], "", agent["token"])
    # A form with nothing but protected columns has nothing to write.
    r = server.api("/business/user/updateuserinfo", dict(token=agent["token"], id=agent["id"]))
    assert (r["code"], r["msg"]) == (400, "更新信息不存在")


@pytest.mark.parametrize("who", ["agent", "owner"])
@pytest.mark.parametrize("column,value", [("status", "0"), ("user_type", "3")])
def test_nobody_changes_its_own_standing(server, db, owner, who, column, value):
    me = agent_session(server, db, owner) if who == "agent" else owner
    before = query(db, "SELECT * FROM business_user WHERE id=%s", me["id"])
    r = server.api("/business/user/updateuserinfo", {"token": me["token"], column: value})
    assert (r["code"], r["msg"]) == (200, "更新成功")
    assert query(db, "SELECT * FROM business_user WHERE id=%s", me["id"]) == before
    # Its own name and profile it may change, in the same form.
    name = unique_email("renamed")
    r = server.api("/business/user/updateuserinfo",
                   {"token": me["token"], column: value, "username": name, "nickname": "自己"})
    assert (r["code"], r["msg"]) == (200, "更新成功")
    row = query(db, "SELECT * FROM business_user WHERE id=%s", me["id"])[0]
    assert (row["username"], row["nickname"], row["status"], row["user_type"]) == \
        (name, "自己", 1, 1)
    if who == "agent":
        # The owner decides it for its agents.
        r = server.api("/business/user/updateuserinfo",
                       {"token": owner["token"], "id": me["id"], column: value})
        assert (r["code"], r["msg"]) == (200, "更新成功")
        row = query(db, "SELECT * FROM business_user WHERE id=%s", me["id"])[0]
        assert str(row[column]) == value


@pytest.mark.parametrize("password,stored,msg", [
    ("0", "agent-pw", "更新成功"),      # "0" counts as no password: unchanged
    ("", "agent-pw", "更新成功"),
    ("12345", "agent-pw", "密码不能小于6位字符"),
    ("密a", "agent-pw", "密码不能小于6位字符"),   # 4 bytes
    ("密码", "密码", "更新成功"),                 # 6 bytes
])
def test_password_update(server, db, owner, password, stored, msg):
    agent = agent_session(server, db, owner)
    r = server.api("/business/user/updateuserinfo",
                   dict(token=owner["token"], id=agent["id"], password=password, nickname="n"))
    assert r["msg"] == msg
    row = query(db, "SELECT password FROM business_user WHERE id=%s", agent["id"])[0]
    assert row["password"].startswith("$argon2id$")
    log_in(server, agent["username"], stored)


def test_owner_cannot_update_another_tenants_agent(server, db, owner):
    other = sign_up(server)
    r = server.api("/business/user/updateuserinfo",
                   dict(token=owner["token"], id=other["id"], nickname="hijacked"))
    assert r["code"] == 200
    row = query(db, "SELECT nickname FROM business_user WHERE id=%s", other["id"])[0]
    assert row["nickname"] == "测试公司"


def test_delete_keeps_owner_and_other_tenants_and_rewrites_skill_groups(server, db, owner):
    a1 = add_agent(server, db, owner)
    a2 = add_agent(server, db, owner)
    keep = add_agent(server, db, owner)
    other = sign_up(server)
    o, t = owner["id"], owner["business_id"]
    groups = {"g1": f"{o},{a1['id']},{keep['id']},{a1['id']}", "g2": f"{keep['id']}", "g3": "77,x"}
    with db.cursor() as c:
        for title, ids in groups.items():
            c.execute("INSERT INTO business_technique (business_id, title, business_user_ids) "
                      "VALUES (%s,%s,%s)", (t, title, ids))
        c.execute("INSERT INTO business_technique (business_id, title, business_user_ids) "
                  "VALUES (%s,'theirs',%s)", (other["business_id"], f"{a1['id']},{other['id']}"))

    ids = f"{o},{a1['id']},{a2['id']},{other['id']}"
    r = server.api("/business/user/deluserinfo", dict(token=owner["token"], ids=ids))
    assert r == {"code": 200, "data": None, "msg": "删除成功"}
    left = {row["id"] for row in query(db, "SELECT id FROM business_user WHERE id IN (%s,%s,%s,%s,%s)",
                                       (o, a1["id"], a2["id"], keep["id"], other["id"]))}
    assert left == {int(o), keep["id"], int(other["id"])}
    after = {row["title"]: row["business_user_ids"] for row in query(
        db, "SELECT title, business_user_ids FROM business_technique WHERE business_id IN (%s,%s)",
        (t, other["business_id"]))}
    assert after == {"g1": f"{keep['id']}", "g2": f"{keep['id']}", "g3": "77,x",
                     "theirs": f"{a1['id']},{other['id']}"}


def test_lists_needs_a_token_and_shows_the_callers_tenant(server, db, owner):
    r = server.api("/business/user/lists", {"business_id": owner["business_id"]})
    assert (r["code"], r["msg"]) == (300, "token不存在")

    agents = [add_agent(server, db, owner, nickname=f"客服{i}") for i in range(3)]
    add_robot(server, owner, "机器人")
    other = sign_up(server)
    with db.cursor() as c:  # "1" stored, but no page is connected
        c.execute("UPDATE business_user SET online='1' WHERE id=%s", agents[0]["id"])

    r = server.api("/business/user/lists", dict(token=owner["token"],
                                                business_id=other["business_id"], limit="2"))
    assert r["code"] == 200 and r["msg"] == "获取成功"
    assert r["data"]["count"] == 4
    rows = r["data"]["list"]
    assert [row["id"] for row in rows] == [str(agents[2]["id"]), str(agents[1]["id"])]
    for row in rows:
        assert "password" not in row and "token" not in row
        assert row["business_id"] == owner["business_id"]

    page2 = server.api("/business/user/lists", dict(token=owner["token"], limit="2", page="2"))
    assert [row["id"] for row in page2["data"]["list"]] == [str(agents[0]["id"]), owner["id"]]
    assert page2["data"]["list"][0]["online"] == "0"

    robots = server.api("/business/user/lists", dict(token=owner["token"], user_type="3"))
    assert [row["username"] for row in robots["data"]["list"]] == ["机器人"]
    found = server.api("/business/user/lists", dict(token=owner["token"], nickname="服1", status="1"))
    assert [row["id"] for row in found["data"]["list"]] == [str(agents[1]["id"])]
    none = server.api("/business/user/lists", dict(token=owner["token"], status="0"))
    assert none["data"] == {"count": 0, "list": None}


def test_getuserinfo_hides_the_password(server, db, owner):
    r = server.api("/business/user/getuserinfo", {"token": owner["token"]})
    assert r["code"] == 200
    assert "password" not in r["data"]
    assert r["data"]["token"] == owner["token"]
    chat = query(db, "SELECT id FROM business_chat WHERE business_id=%s", owner["business_id"])
    assert r["data"]["business_chat_id"] == str(chat[0]["id"])
    assert server.api("/business/user/getuserinfo", {"token": "0" * 32}) == \
        {"code": 300, "data": None, "msg": "登录已过期"}


def test_getbusinessinfo(server, owner):
    r = server.api("/business/user/getbusinessinfo", {"business_id": owner["business_id"]})
    assert r["code"] == 200 and r["data"]["business_name"] == "测试公司"
    assert server.api("/business/user/getbusinessinfo", {"business_id": "99999999"})["data"] == {}
    assert server.api("/business/user/getbusinessinfo", {})["msg"] == "business_id不存在"
