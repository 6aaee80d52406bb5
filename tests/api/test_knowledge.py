"""The knowledge base: entries filed in the tenant's categories, the agents'
grouped view, and the robot entries that follow the entries of kind 1."""
import pytest

from conftest import agent_session, query, sign_up, wait_until


@pytest.fixture
def owner(server):
    return sign_up(server)


def category(server, who, title, type_, **more):
    r = server.api("/business/knowledgecate/add",
                   dict(token=who["token"], title=title, type=type_, **more))
    assert r["code"] == 200, r
    return r["data"]["id"]


def entry(server, who, cate, title, content="答案", **more):
    r = server.api("/business/knowledge/add", dict(
        token=who["token"], business_knowledgecate_id=str(cate), title=title, content=content,
        **more))
    assert (r["code"], r["msg"]) == (200, "操作成功"), r
    return r["data"]["id"]


def robots(db, business_id):
    return query(db, "SELECT * FROM chat_robot WHERE business_id=%s ORDER BY id", business_id)


def test_entry_fields_and_category_refusals(server, db, owner):
    other = sign_up(server)
    mine = category(server, owner, "售后", "2")
    theirs = category(server, other, "售后", "2")
    base = dict(token=owner["token"], title="退款", business_knowledgecate_id=str(mine),
                content="七天无理由")
    # Required in order; a category that is not the caller's is no category.
    for form, msg in [(dict(base, title=" "), "标题不能为空"),
                      (dict(base, business_knowledgecate_id="0"), "分类不能为空"),
                      (dict(base, business_knowledgecate_id="abc", content=""), "分类不能为空"),
                      (dict(base, content="  "), "内容不能为空"),
                      (dict(base, business_knowledgecate_id=str(theirs)), "分类不存在")]:
        assert server.api("/business/knowledge/add", form) == {"code": 400, "data": None, "msg": msg}
        assert server.api("/business/knowledge/edit", dict(form, id="1")) == \
            {"code": 400, "data": None, "msg": msg}
    assert query(db, "SELECT id FROM business_knowledge WHERE business_id=%s",
                 owner["business_id"]) == ()

    first = entry(server, owner, mine, "退款")
    # The same title: refused in its category, accepted in another.
    assert server.api("/business/knowledge/add", base) == \
        {"code": 400, "data": None, "msg": "标题已存在"}
    entry(server, owner, category(server, owner, "售前", "2"), "退款")
    assert server.api("/business/knowledge/edit", dict(base, id="")) == \
        {"code": 400, "data": None, "msg": "ID不能为空"}
    # Another tenant's categories keep the caller out even when it names its own entry.
    r = server.api("/business/knowledge/edit",
                   dict(base, id=str(first), business_knowledgecate_id=str(theirs)))
    assert r["msg"] == "分类不存在"
    assert server.post("/business/knowledge/detail", {"business_id": owner["business_id"]}) \
        .status_code == 404


def test_kind_and_author_come_from_the_category(server, db, owner):
    agent = agent_session(server, db, owner)
    personal = category(server, owner, "我的话术", "3")
    new_id = entry(server, agent, personal, "开场白", type="1", business_user_id=str(owner["id"]),
                   title_extra="你好|您好", sort="5")
    row = query(db, "SELECT * FROM business_knowledge WHERE id=%s", new_id)[0]
    assert (row["type"], row["business_user_id"]) == (3, int(agent["id"]))
    assert (row["title_extra"], row["sort"], str(row["business_id"])) == \
        ("你好|您好", 5, owner["business_id"])

    # An edit keeps the kind unless it names it, and the author even when it does.
    form = dict(token=owner["token"], id=str(new_id), title="开场白2", content="新",
                business_knowledgecate_id=str(personal))
    for author in ({}, {"business_user_id": str(owner["id"])}, {"business_user_id": "0"}):
        assert server.api("/business/knowledge/edit", dict(form, **author))["code"] == 200
        row = query(db, "SELECT * FROM business_knowledge WHERE id=%s", new_id)[0]
        assert (row["title"], row["type"], row["business_user_id"]) == \
            ("开场白2", 3, int(agent["id"]))
    assert server.api("/business/knowledge/edit", dict(form, type="2"))["code"] == 200
    assert query(db, "SELECT type FROM business_knowledge WHERE id=%s", new_id)[0]["type"] == 2


def test_lists_in_sort_order_with_filters(server, owner):
    a = category(server, owner, "甲", "1")
    b = category(server, owner, "乙", "2")
    low = entry(server, owner, a, "低", sort="1")
    high = entry(server, owner, b, "高", sort="9")
    later_low = entry(server, owner, b, "低二", sort="1")

    def ids(**form):
        r = server.api("/business/knowledge/lists", dict(business_id=owner["business_id"], **form))
        return r["data"]["count"], [int(x["id"]) for x in r["data"]["list"] or []]
    assert ids() == (3, [high, later_low, low])
    assert ids(business_knowledgecate_id=str(b)) == (2, [high, later_low])
    assert ids(type="1") == (1, [low])
    assert ids(title="低", limit="1", page="2") == (2, [low])


def test_customerlist_groups_by_kind(server, db, owner):
    agent = agent_session(server, db, owner)
    robot_cate = category(server, owner, "机器人", "1")
    shared = category(server, owner, "共享", "2")
    empty_shared = category(server, owner, "空的", "2")
    personal = category(server, owner, "个人", "3")
    r1 = entry(server, owner, robot_cate, "营业时间")
    s1 = entry(server, owner, shared, "地址", sort="1")
    s2 = entry(server, owner, shared, "电话", sort="2")
    mine = entry(server, agent, personal, "我的开场白")
    theirs = entry(server, owner, personal, "店长的开场白")

    def view(who=None, **form):
        if who:
            form["token"] = who["token"]
        r = server.api("/business/knowledge/customerlist",
                       dict(business_id=owner["business_id"], **form))
        assert (r["code"], r["msg"]) == (200, "获取成功"), r
        return {k: None if v is None else [(c["title"], [int(e["id"]) for e in c["lists"] or []])
                                           for c in v]
                for k, v in r["data"].items()}

    # The sign-up category (no kind) is left out.
    assert view(agent) == {
        "cate1": [("机器人", [r1])],
        "cate2": [("共享", [s2, s1]), ("空的", [])],
        "cate3": [("个人", [mine])],
    }
    assert view(owner)["cate3"] == [("个人", [theirs])]
    # A kind or a title narrows the entries; every category stays listed.
    assert view(agent, types="2") == {
        "cate1": [("机器人", [])], "cate2": [("共享", [s2, s1]), ("空的", [])],
        "cate3": [("个人", [])]}
    assert view(agent, title="开场")["cate3"] == [("个人", [mine])]
    assert view(title="开场")["cate2"] == [("共享", []), ("空的", [])]
    assert empty_shared
    fresh = sign_up(server)
    assert server.api("/business/knowledge/customerlist", {"business_id": fresh["business_id"]}) \
        == {"code": 200, "data": {"cate1": None, "cate2": None, "cate3": None}, "msg": "获取成功"}
    assert server.api("/business/knowledge/customerlist", {})["msg"] == "business_id不存在"


def test_customerlist_shows_personal_entries_only_by_their_authors_token(server, db, owner):
    agent = agent_session(server, db, owner)
    mine = entry(server, agent, category(server, owner, "个人", "3"), "我的开场白")
    stranger = sign_up(server)

    def personal(**form):
        r = server.api("/business/knowledge/customerlist",
                       dict(business_id=owner["business_id"], **form))
        assert r["code"] == 200, r
        return [int(e["id"]) for e in r["data"]["cate3"][0]["lists"] or []]
    assert personal(token=agent["token"]) == [mine]
    # Naming the author is no proof; a stale or foreign token shows kinds 1 and 2 only.
    for form in ({}, {"business_user_id": str(agent["id"])},
                 {"token": owner["token"], "business_user_id": str(agent["id"])},
                 {"token": stranger["token"], "business_user_id": str(agent["id"])},
                 {"token": "0" * 32, "business_user_id": str(agent["id"])},
                 {"token": agent["token"] + " "}):
        assert personal(**form) == [], form


def test_category_with_entries_added_through_the_api_stays(server, owner):
    cate = category(server, owner, "有内容", "2")
    e = entry(server, owner, cate, "条目")
    assert server.api("/business/knowledgecate/del", dict(token=owner["token"], id=str(cate))) == \
        {"code": 400, "data": None, "msg": "请先删除分类内容"}
    assert server.api("/business/knowledge/del", dict(token=owner["token"], id=str(e)))["code"] == 200
    assert server.api("/business/knowledgecate/del", dict(token=owner["token"], id=str(cate))) == \
        {"code": 200, "data": None, "msg": "操作成功"}


# ---------------------------------------------------------------------------
# The robot mirror


def mirrored(db, business_id):
    return [(r["title"], r["content"], r["business_knowledge_id"]) for r in robots(db, business_id)]


def test_mirror_follows_entries_of_kind_1(server, db, owner):
    robot_cate = category(server, owner, "机器人", "1")
    shared = category(server, owner, "共享", "2")
    # Registered side work: the mirror is there when the answer is.
    e = entry(server, owner, robot_cate, "运费", content="满99包邮", title_extra="邮费|快递费")
    row = query(db, "SELECT create_time FROM business_knowledge WHERE id=%s", e)[0]
    assert mirrored(db, owner["business_id"]) == \
        [("运费", "满99包邮", e), ("邮费", "满99包邮", e), ("快递费", "满99包邮", e)]
    assert {r["create_time"] for r in robots(db, owner["business_id"])} == {row["create_time"]}
    entry(server, owner, shared, "地址")
    assert len(robots(db, owner["business_id"])) == 3

    # An edit replaces the mirror as a whole, with or without the kind named.
    old_ids = {r["id"] for r in robots(db, owner["business_id"])}
    form = dict(token=owner["token"], id=str(e), business_knowledgecate_id=str(robot_cate),
                title="运费说明", content="满199包邮", title_extra="")
    assert server.api("/business/knowledge/edit", form)["code"] == 200
    assert mirrored(db, owner["business_id"]) == [("运费说明", "满199包邮", e)]
    assert not old_ids & {r["id"] for r in robots(db, owner["business_id"])}

    # An entry that stops being of kind 1 leaves the robot.
    assert server.api("/business/knowledge/edit", dict(form, type="2"))["code"] == 200
    assert robots(db, owner["business_id"]) == ()
    assert server.api("/business/knowledge/edit", dict(form, type="1", title_extra="a||b"))["code"] \
        == 200
    assert [t for t, _, _ in mirrored(db, owner["business_id"])] == ["运费说明", "a", "", "b"]
    assert server.api("/business/knowledge/del", dict(token=owner["token"], id=str(e)))["code"] == 200
    assert robots(db, owner["business_id"]) == ()


def test_mirror_stays_inside_the_tenant(server, db, owner):
    other = sign_up(server)
    theirs = entry(server, other, category(server, other, "机器人", "1"), "营业时间")
    mine_cate = category(server, owner, "机器人", "1")
    mine = entry(server, owner, mine_cate, "营业时间")
    # A direct robot entry of the owner is never touched by the mirror.
    assert server.api("/chat/robot/add", dict(token=owner["token"], title="直接", content="x"))[
        "code"] == 200
    # Naming another tenant's entry in a delete or an edit touches none of its robot entries.
    assert server.api("/business/knowledge/del",
                      dict(token=owner["token"], id=f"{mine},{theirs}"))["code"] == 200
    assert server.api("/business/knowledge/edit", dict(
        token=owner["token"], id=str(theirs), business_knowledgecate_id=str(mine_cate),
        title="抢", content="抢", type="1"))["code"] == 200
    assert mirrored(db, other["business_id"]) == [("营业时间", "答案", theirs)]
    assert [t for t, _, _ in mirrored(db, owner["business_id"])] == ["直接"]


# ---------------------------------------------------------------------------
# The robot's answers change with the entries (the same index answers the
# robot engine)


def search(server, business_id, keywords):
    r = server.api("/chat/robot/search", {"business_id": business_id, "keywords": keywords})
    assert (r["code"], r["msg"]) == (200, "获取成功"), r
    return r["data"]


def test_answers_follow_knowledge_changes(server, owner):
    cate = category(server, owner, "机器人", "1")
    bid = owner["business_id"]
    assert search(server, bid, "请问营业时间是几点") is None
    e = entry(server, owner, cate, "营业时间", content="九点到六点")
    found = search(server, bid, "请问营业时间是几点？")
    assert (found["title"], found["content"], found["business_knowledge_id"]) == \
        ("营业时间", "九点到六点", str(e))
    form = dict(token=owner["token"], id=str(e), business_knowledgecate_id=str(cate),
                title="营业时间", content="全天营业", title_extra="几点开门")
    assert server.api("/business/knowledge/edit", form)["code"] == 200
    assert search(server, bid, "营业时间")["content"] == "全天营业"
    assert search(server, bid, "你们几点开门")["content"] == "全天营业"
    assert server.api("/business/knowledge/del", dict(token=owner["token"], id=str(e)))["code"] == 200
    assert search(server, bid, "营业时间") is None
