"""The back office's private records: visitors and message records. Both are
read only by the tenant's agents, inside the agent's own tenant."""
import pytest

from conftest import Page, add_visiter, query, sign_up, visiter_token


def execute(db, sql, args=None):
    with db.cursor() as c:
        c.execute(sql, args)
        return c.lastrowid


def add_message(db, business_id, **cols):
    row = dict(business_id=business_id, client_id="v|a", send_id=1, receive_id=2, receive_type=1,
               send_nickname="访客甲", receive_nickname="客服", message_type="text",
               message="你好", source_id="1", create_time="2021-05-07 09:00:00")
    row.update(cols)
    return execute(db, "INSERT INTO chat_message (" + ",".join(row) + ") VALUES (" +
                   ",".join(["%s"] * len(row)) + ")", list(row.values()))


@pytest.fixture
def two(server):
    """Two tenants, each with its owner's session."""
    return sign_up(server), sign_up(server)


PRIVATE = ["/business/message/lists", "/business/message/detail",
           "/chat/visiter/lists", "/chat/visiter/detail"]


@pytest.mark.parametrize("path", PRIVATE)
def test_private_reads_need_an_agent_of_the_tenant(server, db, two, path):
    a, b = two
    if path.startswith("/business/message/"):
        mine = add_message(db, a["business_id"], message="mine")
        theirs = add_message(db, b["business_id"], message="theirs")
    else:
        mine = add_visiter(db, a["business_id"], update_time=100, tel="13800000000")
        theirs = add_visiter(db, b["business_id"], update_time=100, tel="13900000000")
    for form, answer in [({}, (300, "token不存在")), ({"token": "f" * 32}, (300, "登录已过期")),
                         ({"token": "short"}, (300, "登录已过期"))]:
        r = server.api(path, dict(form, business_id=b["business_id"], id=theirs))
        assert (r["code"], r["msg"], r["data"]) == (*answer, None)
    # The form's business_id names the other tenant: the agent still reads its own.
    r = server.api(path, dict(token=a["token"], business_id=b["business_id"], id=theirs))
    assert (r["code"], r["msg"]) == (200, "获取成功")
    if path.endswith("detail"):
        assert r["data"] == {}
    else:
        assert [row["id"] for row in r["data"]["list"]] == [str(mine)]
        assert r["data"]["count"] == 1


# ---------------------------------------------------------------------------
# Message records


@pytest.fixture
def msgs(db, two):
    """A tenant's conversation, keyed by a short name, plus a twin in the other tenant."""
    a, b = two
    bid = a["business_id"]
    m = {
        # the visitor 访客甲 (id 11) writes to agent 21, who answers
        "v1": add_message(db, bid, send_id=11, receive_id=21, receive_type=1,
                          send_nickname="访客甲", receive_nickname="客服A", message="我要退款",
                          client_id="c1|k1", create_time="2021-05-07 09:00:00"),
        "a1": add_message(db, bid, send_id=21, receive_id=11, receive_type=2,
                          send_nickname="客服A", receive_nickname="访客甲", message="好的，退款",
                          client_id="c1|k1", create_time="2021-05-07 23:59:59"),
        # another visitor, named like the first with a suffix, on the phone
        "v2": add_message(db, bid, send_id=12, receive_id=22, receive_type=1,
                          send_nickname="访客甲乙", receive_nickname="客服B", message="图片",
                          message_type="image", source_id="2", client_id="c2|k2",
                          create_time="2021-05-08 00:00:01"),
        # a message whose sender retracted it
        "gone": add_message(db, bid, send_id=11, receive_id=21, receive_type=1,
                            send_nickname="访客甲", message="撤回的退款", deletes=1,
                            client_id="c1|k1", create_time="2021-05-07 10:00:00"),
    }
    twin = add_message(db, b["business_id"], send_id=11, receive_id=21, receive_type=1,
                       send_nickname="访客甲", message="我要退款", client_id="c1|k1",
                       create_time="2021-05-07 09:00:00")
    return a, b, m, twin


@pytest.mark.parametrize("form,expected", [
    ({}, ["v2", "a1", "v1"]),
    ({"message": "退款"}, ["a1", "v1"]),
    ({"client_id": "c1|k1"}, ["a1", "v1"]),
    ({"source_id": "2"}, ["v2"]),
    ({"send_id": "21"}, ["a1"]),
    ({"receive_id": "21"}, ["v1"]),
    ({"message_type": "image"}, ["v2"]),
    ({"visiter_nickname": "访客甲"}, ["a1", "v1"]),  # both directions, exact name only
    ({"business_user_id": "21"}, ["a1", "v1"]),
    ({"business_user_id": "22"}, ["v2"]),
    ({"start_time": "2021-05-07 09:00:00", "end_time": "2021-05-07 23:59:59"}, ["a1", "v1"]),
    ({"start_time": "2021-05-08"}, ["v2"]),
    ({"end_time": "2021-05-07"}, []),             # a bare day ends at its midnight
    ({"end_time": "2021-05-07 12:00:00"}, ["v1"]),
    ({"message": "退款", "send_id": "11", "source_id": ""}, ["v1"]),
    ({"send_id": "x' OR '1'='1"}, []),
])
def test_message_filters(server, msgs, form, expected):
    a, _, m, _ = msgs
    r = server.api("/business/message/lists", dict(form, token=a["token"]))
    assert (r["code"], r["msg"]) == (200, "获取成功")
    names = {str(v): k for k, v in m.items()}
    got = [names[row["id"]] for row in r["data"]["list"] or []]
    assert got == expected
    assert r["data"]["count"] == len(expected)
    if not expected:
        assert r["data"]["list"] is None


def test_message_pages_and_detail(server, msgs):
    a, _, m, twin = msgs
    r = server.api("/business/message/lists", dict(token=a["token"], page=2, limit=2))
    assert [row["id"] for row in r["data"]["list"]] == [str(m["v1"])]
    assert r["data"]["count"] == 3
    # A retracted message is no longer listed but is still the tenant's record.
    r = server.api("/business/message/detail", dict(token=a["token"], id=m["gone"]))
    assert (r["code"], r["data"]["message"], r["data"]["deletes"]) == (200, "撤回的退款", "1")
    for other in (twin, "", "abc", 0):
        assert server.api("/business/message/detail", dict(token=a["token"], id=other)) == \
            {"code": 200, "data": {}, "msg": "获取成功"}


def test_message_delete_stays_in_the_tenant(server, db, msgs):
    a, b, m, twin = msgs
    assert server.api("/business/message/del", dict(id=m["v1"])) == \
        {"code": 300, "data": None, "msg": "token不存在"}
    assert server.api("/business/message/del", dict(token=a["token"])) == \
        {"code": 400, "data": None, "msg": "ID不能为空"}
    ids = f"{m['v1']},{m['a1']},{twin}"
    assert server.api("/business/message/del", dict(token=a["token"], id=ids,
                                                    business_id=b["business_id"])) == \
        {"code": 200, "data": None, "msg": "操作成功"}
    flags = {r["id"]: r["deletes"] for r in query(
        db, "SELECT id, deletes FROM chat_message WHERE id IN (%s,%s,%s,%s)",
        (m["v1"], m["a1"], m["v2"], twin))}
    assert flags == {m["v1"]: 1, m["a1"]: 1, m["v2"]: 0, twin: 0}
    r = server.api("/business/message/lists", dict(token=a["token"]))
    assert [row["id"] for row in r["data"]["list"]] == [str(m["v2"])]


# ---------------------------------------------------------------------------
# Visitors


@pytest.fixture
def people(server, db, two):
    a, b = two
    bid = a["business_id"]
    group = execute(db, "INSERT INTO chat_visiter_group (business_id, title) VALUES (%s, '老客户')",
                    (bid,))
    robot = execute(db, "INSERT INTO business_user (business_id, username, nickname, user_type, "
                        "status) VALUES (%s, %s, '机器人', 3, 1)", (bid, f"robot-{bid}"))
    idle_robot = execute(db, "INSERT INTO business_user (business_id, username, nickname, "
                             "user_type, status) VALUES (%s, %s, '停用', 3, 0)",
                         (bid, f"idle-{bid}"))
    agent = int(a["id"])
    v = {
        "zhang": add_visiter(db, bid, nickname="张三", realname="", tel="13800001111", status=1,
                             business_user_id=agent, update_time=300, online=0,
                             chat_visiter_group_id=group),
        "li": add_visiter(db, bid, nickname="访客B", realname="李四张", tel="13900002222",
                          status=2, business_user_id=robot, update_time=500, online=1,
                          chat_visiter_group_id=999999),
        "wang": add_visiter(db, bid, nickname="王五", realname="", tel="", status=1,
                            business_user_id=idle_robot, update_time=100, online=1),
        # never wrote, and deleted: never listed
        "silent": add_visiter(db, bid, nickname="张沉默", update_time=0),
        "deleted": add_visiter(db, bid, nickname="张删除", update_time=900, is_delete=1),
    }
    add_visiter(db, b["business_id"], nickname="张三", tel="13800001111", update_time=300,
                business_user_id=agent, chat_visiter_group_id=group)
    return a, b, v, group


@pytest.mark.parametrize("form,expected", [
    ({}, ["wang", "li", "zhang"]),
    ({"types": "1"}, ["li", "wang", "zhang"]),    # stored online first, then latest activity
    ({"nickname": "张"}, ["li", "zhang"]),         # nickname or realname
    ({"realname": "李四"}, ["li"]),
    ({"tel": "0000"}, ["li", "zhang"]),
    ({"status": "2"}, ["li"]),
    ({"status": ""}, ["wang", "li", "zhang"]),
    ({"business_user_id": "AGENT"}, ["li", "zhang"]),  # the agent's and the active robot's
    ({"chat_visiter_group_id": "GROUP"}, ["zhang"]),
    ({"nickname": "张", "status": "1"}, ["zhang"]),
])
def test_visitor_search(server, people, form, expected):
    a, _, v, group = people
    form = {k: val.replace("AGENT", str(a["id"])).replace("GROUP", str(group))
            for k, val in form.items()}
    r = server.api("/chat/visiter/lists", dict(form, token=a["token"]))
    assert (r["code"], r["msg"]) == (200, "获取成功")
    names = {str(i): k for k, i in v.items()}
    assert [names[row["id"]] for row in r["data"]["list"] or []] == expected
    assert r["data"]["count"] == len(expected)


def test_visitor_rows_carry_live_online_and_group(server, people):
    a, _, v, group = people
    page = Page(server)
    try:
        r = server.api("/business/user/bindws", dict(
            client_id=page.client_id, myid=v["zhang"], my_type=2,
            visiter_token=visiter_token(v["zhang"])))
        assert r["code"] == 200, r
        rows = {row["id"]: row for row in
                server.api("/chat/visiter/lists", dict(token=a["token"]))["data"]["list"]}
    finally:
        page.close()
    zhang, li, wang = rows[str(v["zhang"])], rows[str(v["li"])], rows[str(v["wang"])]
    # Stored online "1" without a live page is offline; a live page is online.
    assert (zhang["online"], li["online"], wang["online"]) == ("1", "0", "0")
    assert zhang["selected"] == "0"
    assert (zhang["visitergroups_id"], zhang["visitergroups_title"]) == (str(group), "老客户")
    assert li["visitergroups"] is None and "visitergroups_id" not in li
    assert wang["visitergroups"] is None


def test_visitor_detail(server, db, people):
    a, _, v, _ = people
    db_ts = query(db, "SELECT UNIX_TIMESTAMP('2021-05-07 09:03:11') AS t")[0]["t"]
    execute(db, "UPDATE chat_visiter SET create_time='2021-05-07 09:03:11', update_time=%s, "
                "source_id='5' WHERE id=%s", (int(db_ts), v["zhang"]))
    execute(db, "UPDATE chat_visiter SET source_id='9' WHERE id=%s", (v["li"],))
    d = server.api("/chat/visiter/detail", dict(token=a["token"], id=v["zhang"]))["data"]
    assert d["create_time_format"] == "2021年05月07日 09:03"
    assert d["update_time_format"] == "05月07日 09:03"
    assert d["source_id_name"] == "安卓App" and d["tel"] == "13800001111"
    d = server.api("/chat/visiter/detail", dict(token=a["token"], id=v["li"]))["data"]
    assert "source_id_name" not in d and d["nickname"] == "访客B"
    for missing in (999999999, "", "x"):
        assert server.api("/chat/visiter/detail", dict(token=a["token"], id=missing)) == \
            {"code": 200, "data": {}, "msg": "获取成功"}


def test_visitor_edit_writes_only_contact_fields(server, db, people):
    a, b, v, group = people
    other_group = execute(db, "INSERT INTO chat_visiter_group (business_id, title) "
                              "VALUES (%s, '别家')", (b["business_id"],))
    r = server.api("/chat/visiter/edit", dict(
        token=a["token"], id=v["wang"], tel="15000000000", realname="王五真名", status="2",
        chat_visiter_group_id=group, nickname="改名", business_id=b["business_id"],
        is_delete="1", update_time="1", headimg="x", online="1"))
    assert r == {"code": 200, "data": None, "msg": "操作成功"}
    row = query(db, "SELECT * FROM chat_visiter WHERE id=%s", v["wang"])[0]
    assert (row["tel"], row["realname"], row["status"], row["chat_visiter_group_id"]) == \
        ("15000000000", "王五真名", 2, group)
    assert (row["nickname"], str(row["business_id"]), row["is_delete"], row["update_time"],
            row["headimg"]) == ("王五", a["business_id"], 0, 100, "")
    # Another tenant's group, or a visitor of another tenant, stays out of reach.
    assert server.api("/chat/visiter/edit", dict(
        token=a["token"], id=v["wang"], chat_visiter_group_id=other_group))["code"] == 400
    theirs = query(db, "SELECT id FROM chat_visiter WHERE business_id=%s", b["business_id"])[0]["id"]
    server.api("/chat/visiter/edit", dict(token=a["token"], id=theirs, tel="1"))
    assert query(db, "SELECT tel FROM chat_visiter WHERE id=%s", theirs)[0]["tel"] == "13800001111"
    assert server.api("/chat/visiter/edit", dict(token=a["token"], tel="1")) == \
        {"code": 400, "data": None, "msg": "ID不能为空"}


def test_visitor_delete(server, db, people):
    a, b, v, _ = people
    theirs = query(db, "SELECT id FROM chat_visiter WHERE business_id=%s", b["business_id"])[0]["id"]
    r = server.api("/chat/visiter/del", dict(token=a["token"], id=f"{v['zhang']},{v['li']},{theirs}"))
    assert r == {"code": 200, "data": None, "msg": "删除成功"}
    flags = {r["id"]: r["is_delete"] for r in query(
        db, "SELECT id, is_delete FROM chat_visiter WHERE id IN (%s,%s,%s)",
        (v["zhang"], v["li"], theirs))}
    assert flags == {v["zhang"]: 1, v["li"]: 1, theirs: 0}
    r = server.api("/chat/visiter/lists", dict(token=a["token"]))
    assert [row["id"] for row in r["data"]["list"]] == [str(v["wang"])]
    assert server.api("/chat/visiter/del", dict(id=v["wang"]))["code"] == 300
