"""Back-office resources: the shared add / edit / delete / list / detail shape, run
as one table over every resource, then what is particular to each."""
from dataclasses import dataclass, field

import pytest

from conftest import add_agent, add_visiter, query, sign_up


@dataclass
class Res:
    path: str                 # route prefix
    table: str
    required: list            # Add's required fields with their messages, in order
    edit_required: list       # Edit's, before id
    dup_msg: str
    title: str = "title"      # the column named by the title filter
    extra: dict = field(default_factory=dict)  # values that make a valid Add beyond the title
    ordered: bool = True      # lists "id desc"
    detail: bool = True
    status_filter: bool = True  # lists filter by status

    def form(self, title, **more):
        return dict(self.extra, **{self.title: title}, **more)

    def __str__(self):
        return self.path.strip("/").split("/")[1]


RESOURCES = [
    Res("/chat/visitergroup/", "chat_visiter_group", [("title", "名称不能为空")],
        [("title", "名称不能为空")], "标题已存在"),
    Res("/business/knowledgecate/", "business_knowledgecate",
        [("title", "分类不能为空"), ("type", "类型不能为空")], [("title", "分类不能为空")],
        "分类已存在", extra={"type": "2"}, ordered=False, detail=False, status_filter=False),
    Res("/business/chat/", "business_chat", [("web_title", "名称不能为空")],
        [("web_title", "名称不能为空")], "名称已存在", title="web_title", status_filter=False),
    Res("/business/technique/", "business_technique",
        [("title", "名称不能为空"), ("business_user_ids", "请分配技能组客服")],
        [("title", "名称不能为空"), ("business_user_ids", "请分配技能组客服")], "标题已存在",
        extra={"business_user_ids": "1"}),
    Res("/business/navigation/", "business_navigation", [("title", "名称不能为空")],
        [("title", "名称不能为空")], "标题已存在"),
    Res("/business/question/", "business_question",
        [("title", "标题不能为空"), ("types", "类型不能为空"),
         ("business_navigation_id", "导航分类不能为空,无请添加")],
        [("title", "名称不能为空")], "标题已存在",
        extra={"types": "1", "business_navigation_id": "1", "content": "回答"}),
    Res("/business/fields/", "business_fields",
        [("title", "字段标题不能为空"), ("types", "字段类型不能为空")],
        [("title", "字段标题不能为空"), ("types", "字段类型不能为空")], "字段名称已存在",
        extra={"types": "text"}),
    Res("/business/msgtpl/", "business_msgtpl",
        [("title", "模板名称不能为空"), ("fields_ids", "模板字段不能为空")],
        [("title", "模板名称不能为空"), ("fields_ids", "模板字段不能为空")], "模板名称已存在",
        extra={"fields_ids": "1"}),
    Res("/chat/robot/", "chat_robot", [("title", "名称不能为空"), ("content", "内容不能为空")],
        [("title", "名称不能为空"), ("content", "内容不能为空")], "名称已存在",
        extra={"content": "答案"}, status_filter=False),
]


@pytest.fixture(params=RESOURCES, ids=str)
def res(request):
    return request.param


@pytest.fixture
def owner(server):
    return sign_up(server)


def call(server, res, action, **form):
    return server.api(res.path + action, form)


def add(server, res, who, title, **more):
    r = call(server, res, "add", token=who["token"], **res.form(title, **more))
    assert (r["code"], r["msg"]) == (200, "操作成功"), r
    return r["data"]["id"]


def rows(db, res, business_id, **where):
    cond = "".join(f" AND `{k}`=%s" for k in where)
    return query(db, f"SELECT * FROM {res.table} WHERE business_id=%s{cond} ORDER BY id",
                 [business_id, *where.values()])


# ---------------------------------------------------------------------------
# The shared shape, over every resource


@pytest.mark.parametrize("action", ["add", "edit", "del"])
def test_writes_need_an_agent(server, res, action):
    assert call(server, res, action, title="x") == {"code": 300, "data": None, "msg": "token不存在"}
    assert call(server, res, action, token="0" * 32, title="x") == \
        {"code": 300, "data": None, "msg": "登录已过期"}


def test_reads_need_a_tenant(server, res):
    for action in ["lists"] + (["detail"] if res.detail else []):
        assert call(server, res, action, id="1") == \
            {"code": 400, "data": None, "msg": "business_id不存在"}


def test_add_reports_the_first_missing_field(server, db, owner, res):
    before = rows(db, res, owner["business_id"])
    # What a valid row needs beyond the required fields (a question's answer).
    required = {name for name, _ in res.required}
    form = {"token": owner["token"], **{k: v for k, v in res.extra.items() if k not in required}}
    for name, msg in res.required:
        # Blank text is missing too.
        for blank in ("", "   "):
            assert call(server, res, "add", **form, **{name: blank}) == \
                {"code": 400, "data": None, "msg": msg}
        form[name] = "1" if name != res.title else "有效名称"
    assert rows(db, res, owner["business_id"]) == before
    assert call(server, res, "add", **form)["code"] == 200


def test_add_writes_only_its_columns_in_the_callers_tenant(server, db, owner, res):
    other = sign_up(server)
    form = [("token", owner["token"]), ("token", "f" * 32), ("business_id", other["business_id"]),
            ("id", "987654"), ("create_time", "2000-01-01 00:00:00"), ("no_such_column", "1"),
            ("page", "3"), *res.form("写入测试").items()]
    r = server.api(res.path + "add", form)
    assert (r["code"], r["msg"]) == (200, "操作成功")
    new_id = r["data"]["id"]
    assert isinstance(new_id, int) and new_id != 987654
    row = query(db, f"SELECT * FROM {res.table} WHERE id=%s", new_id)[0]
    assert str(row["business_id"]) == owner["business_id"]
    assert row[res.title] == "写入测试"
    assert row["create_time"] != "2000-01-01 00:00:00" and len(row["create_time"]) == 19
    assert rows(db, res, other["business_id"], **{res.title: "写入测试"}) == ()


def test_duplicates_are_refused_within_the_tenant_only(server, db, owner, res):
    add(server, res, owner, "重名")
    r = call(server, res, "add", token=owner["token"], **res.form("重名"))
    assert r == {"code": 400, "data": None, "msg": res.dup_msg}
    assert len(rows(db, res, owner["business_id"], **{res.title: "重名"})) == 1
    add(server, res, sign_up(server), "重名")


def test_edit(server, db, owner, res):
    other = sign_up(server)
    mine = add(server, res, owner, "旧名")
    theirs = add(server, res, other, "别人的")
    add(server, res, owner, "已有")

    form = {"token": owner["token"], "id": str(mine)}
    for name, msg in res.edit_required:
        assert call(server, res, "edit", **form, **{name: "  "}) == \
            {"code": 400, "data": None, "msg": msg}
        form[name] = res.extra.get(name, "新名")
    for bad in ("", "0", "abc"):
        assert call(server, res, "edit", **dict(form, id=bad)) == \
            {"code": 400, "data": None, "msg": "ID不能为空"}

    # No duplicate check on Edit; a business_id sent does not move the row.
    r = call(server, res, "edit", **dict(form, **{res.title: "已有"},
                                         business_id=other["business_id"],
                                         create_time="2000-01-01 00:00:00"))
    assert r == {"code": 200, "data": None, "msg": "操作成功"}
    row = query(db, f"SELECT * FROM {res.table} WHERE id=%s", mine)[0]
    assert (row[res.title], str(row["business_id"])) == ("已有", owner["business_id"])
    assert row["create_time"] != "2000-01-01 00:00:00"

    # Another tenant's row and a row that does not exist: 200, nothing changes.
    for target in (theirs, 99999999):
        r = call(server, res, "edit", **dict(form, id=str(target), **{res.title: "抢走"}))
        assert r == {"code": 200, "data": None, "msg": "操作成功"}
    assert query(db, f"SELECT {res.title} AS t FROM {res.table} WHERE id=%s", theirs)[0]["t"] == "别人的"


def test_del_takes_a_list_of_ids_inside_the_tenant(server, db, owner, res):
    other = sign_up(server)
    a, b, keep = (add(server, res, owner, f"删{i}") for i in range(3))
    theirs = add(server, res, other, "别人的")
    assert call(server, res, "del", token=owner["token"]) == \
        {"code": 400, "data": None, "msg": "ID不能为空"}
    r = call(server, res, "del", token=owner["token"], id=f"{a},{b},{theirs}")
    assert r == {"code": 200, "data": None, "msg": "操作成功"}
    left = {row["id"] for row in query(db, f"SELECT id FROM {res.table} WHERE id IN (%s,%s,%s,%s)",
                                       (a, b, keep, theirs))}
    assert left == {keep, theirs}


def test_lists_pages_counts_and_filters(server, db, owner, res):
    # A fresh tenant may hold rows of its sign-up: the filter on a prefix of
    # our own keeps those out of the figures.
    ids = [add(server, res, owner, f"分页{i:02d}", status="1" if i % 2 else "0")
           for i in range(25)]
    add(server, res, sign_up(server), "分页99")
    base = {"business_id": owner["business_id"], "title": "分页"}

    r = call(server, res, "lists", **base, page="2", limit="10")
    assert (r["code"], r["msg"]) == (200, "获取成功")
    assert r["data"]["count"] == 25
    got = [int(row["id"]) for row in r["data"]["list"]]
    if res.ordered:
        assert got == sorted(ids, reverse=True)[10:20]
    else:
        assert len(got) == 10 and set(got) <= set(ids)
    assert all(isinstance(v, str) for v in r["data"]["list"][0].values())

    # Page and limit below 1 read as 1 and 10.
    r = call(server, res, "lists", **base, page="-3", limit="0")
    assert len(r["data"]["list"]) == 10 and r["data"]["count"] == 25

    # A filter present but empty does not filter; "0" does.
    assert call(server, res, "lists", **base, status="")["data"]["count"] == 25
    assert call(server, res, "lists", **base, status="0")["data"]["count"] == \
        (13 if res.status_filter else 25)
    assert call(server, res, "lists", business_id=owner["business_id"], title="")["data"]["count"] \
        == len(rows(db, res, owner["business_id"]))

    r = call(server, res, "lists", business_id=owner["business_id"], title="没有这种名字")
    assert r == {"code": 200, "data": {"count": 0, "list": None}, "msg": "获取成功"}


def test_detail(server, owner, res):
    if not res.detail:
        assert server.post(res.path + "detail", {"business_id": owner["business_id"]}).status_code == 404
        return
    mine = add(server, res, owner, "详情")
    theirs = add(server, res, sign_up(server), "详情")
    r = call(server, res, "detail", business_id=owner["business_id"], id=str(mine))
    assert (r["code"], r["msg"], r["data"]["id"], r["data"][res.title]) == \
        (200, "获取成功", str(mine), "详情")
    for id_ in (theirs, 99999999):
        assert call(server, res, "detail", business_id=owner["business_id"], id=str(id_)) == \
            {"code": 200, "data": {}, "msg": "获取成功"}


# ---------------------------------------------------------------------------
# Visitor groups

GROUPS = RESOURCES[0]


def test_deleting_a_group_detaches_its_visitors(server, db, owner):
    other = sign_up(server)
    group = add(server, GROUPS, owner, "老客户")
    kept = add(server, GROUPS, owner, "新客户")
    in_group = add_visiter(db, owner["business_id"], chat_visiter_group_id=group)
    in_kept = add_visiter(db, owner["business_id"], chat_visiter_group_id=kept)
    # Another tenant's visitor that names the same group id by accident.
    stranger = add_visiter(db, other["business_id"], chat_visiter_group_id=group)
    assert call(server, GROUPS, "del", token=owner["token"], id=str(group))["code"] == 200

    def group_of(v):
        return query(db, "SELECT chat_visiter_group_id AS g FROM chat_visiter WHERE id=%s", v)[0]["g"]
    assert (group_of(in_group), group_of(in_kept), group_of(stranger)) == (0, kept, group)


# ---------------------------------------------------------------------------
# Knowledge categories

CATES = RESOURCES[1]


def test_category_duplicates_compare_every_posted_column(server, owner):
    add(server, CATES, owner, "售后", pid="0")
    r = call(server, CATES, "add", token=owner["token"], title="售后", type="2", pid="0")
    assert (r["code"], r["msg"]) == (400, "分类已存在")
    add(server, CATES, owner, "售后", pid="7")
    add(server, CATES, owner, "售后", type="3", pid="0")


def test_category_with_children_or_entries_stays(server, db, owner):
    other = sign_up(server)
    parent = add(server, CATES, owner, "父类")
    child = add(server, CATES, owner, "子类", pid=str(parent))
    with db.cursor() as c:
        for cate in (parent, child):
            c.execute("INSERT INTO business_knowledge (business_id, business_knowledgecate_id, title)"
                      " VALUES (%s, %s, '条目')", (owner["business_id"], cate))

    def delete(ids, who=owner):
        return call(server, CATES, "del", token=who["token"], id=ids)
    # The sub-category test comes first; any listed id counts.
    assert delete(str(parent))["msg"] == "请先删除子分类"
    assert delete(f"{child},{parent}")["msg"] == "请先删除子分类"
    assert delete(str(child)) == {"code": 400, "data": None, "msg": "请先删除分类内容"}
    # Rows of another tenant neither block nor get deleted.
    theirs = add(server, CATES, other, "别人的")
    with db.cursor() as c:
        c.execute("DELETE FROM business_knowledge WHERE business_knowledgecate_id=%s", child)
        c.execute("INSERT INTO business_knowledgecate (business_id, pid, title) VALUES (%s,%s,'x')",
                  (other["business_id"], child))
    assert delete(f"{child},{theirs}")["code"] == 200
    assert list(query(db, "SELECT id FROM business_knowledgecate WHERE id IN (%s,%s)", (child, theirs))) \
        == [{"id": theirs}]


# ---------------------------------------------------------------------------
# Chat-window configurations

CHATS = RESOURCES[2]


def test_chat_detail_without_id_answers_the_first_configuration(server, db, owner):
    first = rows(db, CHATS, owner["business_id"])[0]
    add(server, CHATS, owner, "第二个窗口")
    for form in ({}, {"id": "0"}, {"id": ""}):
        r = call(server, CHATS, "detail", business_id=owner["business_id"], **form)
        assert (r["code"], r["data"]["id"], r["data"]["web_title"]) == \
            (200, str(first["id"]), first["web_title"])
    # A tenant without configurations gets an empty object.
    call(server, CHATS, "del", token=owner["token"],
         id=",".join(str(row["id"]) for row in rows(db, CHATS, owner["business_id"])))
    assert call(server, CHATS, "detail", business_id=owner["business_id"])["data"] == {}


def test_chat_mailbox_is_read_by_the_tenants_agents_only(server, db, owner):
    """The window reads its configuration by tenant id; the offline mailbox in
    it is answered only to an agent of that tenant."""
    agent = add_agent(server, db, owner)
    agent_token = server.api("/business/user/login", dict(username=agent["username"],
                                                          password="agent-pw"))["data"]["token"]
    stranger = sign_up(server)
    config = rows(db, CHATS, owner["business_id"])[0]
    address = owner["username"]
    assert config["unline_email"] == address

    def reads(**form):
        form["business_id"] = owner["business_id"]
        detail = call(server, CHATS, "detail", id=config["id"], **form)
        listed = call(server, CHATS, "lists", **form)
        assert detail["code"] == listed["code"] == 200, (detail, listed)
        assert detail["data"]["web_title"] == config["web_title"]
        return [detail["data"]] + listed["data"]["list"]

    for form in ({}, {"token": stranger["token"]}, {"token": "0" * 32},
                 {"token": owner["token"] + "x"}):
        answered = reads(**form)
        assert all("unline_email" not in row for row in answered), form
        assert address not in str(answered)
    for token in (owner["token"], agent_token):
        assert all(row["unline_email"] == address for row in reads(token=token))


def test_chat_configuration_fields_are_written(server, db, owner):
    form = dict(welcome="欢迎", customer_distribute="3", unline_type="4",
                unline_email="a@velinor.test", robot="12", robot_chat="1",
                people_words="人工,客服", people_auto="0", status="0")
    new_id = add(server, CHATS, owner, "完整配置", **form)
    row = query(db, "SELECT * FROM business_chat WHERE id=%s", new_id)[0]
    assert {k: str(row[k]) for k in form} == form


# ---------------------------------------------------------------------------
# Settings


def test_settings_one_row_per_tenant(server, db, owner):
    other = sign_up(server)
    detail = server.api("/business/set/detail", {"token": owner["token"]})
    assert detail == {"code": 200, "data": {}, "msg": "获取成功"}
    r = server.api("/business/set/update", {"token": owner["token"], "ips_start": "0",
                                            "ips": "10.0.0.1", "business_id": other["business_id"],
                                            "id": "424242", "create_time": "2000-01-01 00:00:00"})
    assert r == {"code": 200, "data": None, "msg": "操作成功"}
    first = query(db, "SELECT * FROM business_set WHERE business_id=%s", owner["business_id"])
    assert len(first) == 1 and first[0]["id"] != 424242
    assert first[0]["create_time"] != "2000-01-01 00:00:00"
    assert server.api("/business/set/update", {"token": owner["token"], "ips": "10.0.0.9"})["code"] \
        == 200
    again = query(db, "SELECT * FROM business_set WHERE business_id=%s", owner["business_id"])
    assert len(again) == 1
    assert (again[0]["ips"], again[0]["create_time"]) == ("10.0.0.9", first[0]["create_time"])
    assert query(db, "SELECT * FROM business_set WHERE business_id=%s", other["business_id"]) == ()
    r = server.api("/business/set/detail", {"token": owner["token"]})
    assert (r["data"]["ips"], r["data"]["business_id"]) == ("10.0.0.9", owner["business_id"])
    for action in ("update", "detail"):
        assert server.api("/business/set/" + action, {})["msg"] == "token不存在"


def test_settings_allow_list_guards_log_in(server, db, owner):
    def log_in_from(address):
        return server.api("/business/user/login",
                          {"username": owner["username"], "password": "secret-pw"},
                          headers={"X-Forwarded-For": address})
    assert server.api("/business/set/update", {"token": owner["token"], "ips_start": "1",
                                               "ips": "10.0.0.1,10.0.0.2"})["code"] == 200
    assert log_in_from("10.0.0.3")["msg"] == "您的IP:10.0.0.3 不能登录该系统"
    token = log_in_from("10.0.0.2")["data"]["token"]
    assert server.api("/business/set/update", {"token": token, "ips_start": "0"})["code"] == 200
    assert log_in_from("10.0.0.3")["code"] == 200


# ---------------------------------------------------------------------------
# Skill groups

GROUPS_OF_AGENTS = RESOURCES[3]


def test_skill_groups_carry_their_agents_names(server, db, owner):
    a = add_agent(server, db, owner, nickname="小王")
    b = add_agent(server, db, owner, nickname="小李")
    stranger = add_agent(server, db, sign_up(server), nickname="外人")
    members = f"{a['id']},{b['id']},{stranger['id']},{owner['id']}"
    add(server, GROUPS_OF_AGENTS, owner, "售前组", business_user_ids=members)
    # A deleted agent leaves an empty name in its place.
    with db.cursor() as c:
        c.execute("DELETE FROM business_user WHERE id=%s", b["id"])
    r = call(server, GROUPS_OF_AGENTS, "lists", business_id=owner["business_id"], title="售前组")
    row = r["data"]["list"][0]
    assert row["business_user_ids"] == members
    assert row["business_user_ids_text"] == f"小王,,,{owner['nickname']}"


def test_skill_groups_filtered_by_ids(server, owner):
    other = sign_up(server)
    ids = [add(server, GROUPS_OF_AGENTS, owner, f"组{i}") for i in range(3)]
    theirs = add(server, GROUPS_OF_AGENTS, other, "组9")
    r = call(server, GROUPS_OF_AGENTS, "lists", business_id=owner["business_id"],
             group_ids=f"{ids[0]},{ids[2]},{theirs}")
    assert [int(row["id"]) for row in r["data"]["list"]] == [ids[2], ids[0]]
    assert r["data"]["count"] == 2
