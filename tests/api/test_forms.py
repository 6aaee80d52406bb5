"""Navigation tabs and quick questions, leave-message fields and templates, and
the leave messages themselves: what each adds to the shared resource shape
(tested over all resources in test_resources.py)."""
import json

import pytest

from conftest import add_visiter, query, sign_up, visiter_token

OK = {"code": 200, "data": None, "msg": "操作成功"}


def refused(msg, code=400):
    return {"code": code, "data": None, "msg": msg}


@pytest.fixture
def owner(server):
    return sign_up(server)


def add(server, who, resource, **form):
    r = server.api(f"/business/{resource}/add", dict(form, token=who["token"]))
    assert (r["code"], r["msg"]) == (200, "操作成功"), r
    return r["data"]["id"]


def insert(db, table, **cols):
    names = ", ".join(f"`{k}`" for k in cols)
    with db.cursor() as c:
        c.execute(f"INSERT INTO {table} ({names}) VALUES ({', '.join(['%s'] * len(cols))})",
                  list(cols.values()))
        return c.lastrowid


# ---------------------------------------------------------------------------
# Navigation tabs and quick questions


@pytest.mark.parametrize("form, msg", [
    ({"types": "3"}, "请填写链接"),
    ({"types": "3", "url": "0"}, "请填写链接"),
    ({"types": "4", "url": "https://a.example"}, "请填写内容"),
    ({"types": "3", "url": "https://a.example"}, None),
    ({"types": "4", "content": "营业时间"}, None),
    ({"types": "1"}, None),
])
def test_tab_kind_needs_its_link_or_content(server, db, owner, form, msg):
    r = server.api("/business/navigation/add", dict(form, token=owner["token"], title="标签"))
    if msg:
        assert r == refused(msg)
        assert query(db, "SELECT id FROM business_navigation WHERE business_id=%s",
                     owner["business_id"]) == ()
    else:
        assert (r["code"], r["msg"]) == (200, "操作成功")
        # Edit makes no such test.
        assert server.api("/business/navigation/edit", dict(
            token=owner["token"], id=r["data"]["id"], title="标签", types="3", url="")) == OK


@pytest.mark.parametrize("form, msg", [
    ({}, "类型不能为空"),
    ({"types": "2"}, "请填写链接"),
    ({"types": "2", "content": "答"}, "请填写链接"),
    ({"types": "1", "url": "https://a.example"}, "响应内容不能为空"),
    ({"types": "1", "content": "答"}, None),
    ({"types": "2", "url": "https://a.example"}, None),
])
def test_question_kind_needs_its_link_or_content(server, owner, form, msg):
    r = server.api("/business/question/add",
                   dict(form, token=owner["token"], title="问题", business_navigation_id="5"))
    if msg:
        assert r == refused(msg)
    else:
        assert (r["code"], r["msg"]) == (200, "操作成功")


def test_tab_with_questions_stays(server, db, owner):
    other = sign_up(server)
    tab = add(server, owner, "navigation", title="常见问题")
    empty = add(server, owner, "navigation", title="空")
    question = add(server, owner, "question", title="怎么退货", types="1", content="七天",
                   business_navigation_id=str(tab), status="0")
    # Another tenant's question naming our tab neither blocks nor is touched.
    stray = add(server, other, "question", title="外人", types="1", content="x",
                business_navigation_id=str(empty))

    def delete(ids):
        return server.api("/business/navigation/del", {"token": owner["token"], "id": ids})
    for ids in (str(tab), f"{empty},{tab}"):
        assert delete(ids) == refused("请先删除该Tab的快捷内容")
    assert len(query(db, "SELECT id FROM business_navigation WHERE id IN (%s,%s)", (tab, empty))) == 2
    assert delete(str(empty)) == OK
    assert server.api("/business/question/del", {"token": owner["token"], "id": question}) == OK
    assert delete(str(tab)) == OK
    assert list(query(db, "SELECT id FROM business_question WHERE id=%s", stray)) == [{"id": stray}]


def test_tabs_listed_by_a_list_of_kinds(server, owner):
    ids = {t: add(server, owner, "navigation", title=f"种类{t}", types=t, url="u", content="c")
           for t in ("1", "3", "4")}
    r = server.api("/business/navigation/lists",
                   {"business_id": owner["business_id"], "types": "1,3"})
    assert [int(row["id"]) for row in r["data"]["list"]] == [ids["3"], ids["1"]]
    assert r["data"]["count"] == 2


def listnavitgation(server, business_id):
    r = server.api("/business/navigation/listnavitgation", {"business_id": business_id})
    assert (r["code"], r["msg"]) == (200, "获取成功"), r
    return r["data"]["list"]


def test_visitor_tabs_with_their_questions(server, db, owner):
    other = sign_up(server)
    biz = owner["business_id"]
    assert server.api("/business/navigation/listnavitgation", {}) == refused("business_id不存在")
    assert listnavitgation(server, biz) is None

    late = add(server, owner, "navigation", title="后", sort="9", status="1")
    early = add(server, owner, "navigation", title="前", sort="1", status="1")
    add(server, owner, "navigation", title="隐藏", sort="0", status="0")
    # No tab has a question: no tab carries the key.
    assert [(t["id"], "questions" in t) for t in listnavitgation(server, biz)] == \
        [(str(early), False), (str(late), False)]

    shown = add(server, owner, "question", title="问一", types="1", content="答一",
                business_navigation_id=str(early), status="1")
    hidden = add(server, owner, "question", title="问二", types="2", url="https://a.example",
                 business_navigation_id=str(early), status="0")
    add(server, other, "question", title="冒充", types="2", url="https://evil.example",
        business_navigation_id=str(early))
    tabs = listnavitgation(server, biz)
    assert [t["id"] for t in tabs] == [str(early), str(late)]
    assert [(q["id"], q["content"]) for q in tabs[0]["questions"]] == \
        [(str(shown), "答一"), (str(hidden), "")]
    assert tabs[1]["questions"] is None
    assert all(isinstance(v, str) for k, v in tabs[0].items() if k != "questions")
    # The other tenant sees its own (no active tab).
    assert listnavitgation(server, other["business_id"]) is None


def test_questions_listed_with_their_tab(server, db, owner):
    other = sign_up(server)
    tab = add(server, owner, "navigation", title="售后")
    gone = add(server, owner, "navigation", title="将删除")
    theirs = add(server, other, "navigation", title="别人的标签")

    def question(title, nav):
        return add(server, owner, "question", title=title, types="1", content="答",
                   business_navigation_id=str(nav))
    with_tab = question("有标签", tab)
    orphan = question("无标签", gone)
    foreign = question("别人标签", theirs)
    with db.cursor() as c:
        c.execute("DELETE FROM business_navigation WHERE id=%s", gone)

    def listed(**form):
        r = server.api("/business/question/lists", dict(form, business_id=owner["business_id"]))
        return {int(row["id"]): row for row in r["data"]["list"] or []}
    rows = listed()
    assert (rows[with_tab]["navigation_id"], rows[with_tab]["navigation_title"]) == (str(tab), "售后")
    for q in (orphan, foreign):
        assert rows[q]["navigation"] is None
        assert "navigation_id" not in rows[q] and "navigation_title" not in rows[q]
    # A page without any existing tab stays as stored.
    assert set(listed(business_navigation_id=str(gone))[orphan]) == \
        set(query(db, "SELECT * FROM business_question WHERE id=%s", orphan)[0])
    assert list(listed(business_navigation_id=str(tab))) == [with_tab]


# ---------------------------------------------------------------------------
# Fields and templates


@pytest.mark.parametrize("types, extra, msg", [
    ("select", None, "请填写选择字段值"),
    ("select", "0", "请填写选择字段值"),
    ("radio", "", "请填写选择字段值"),
    ("checkbox", "A|B", None),
    ("text", None, None),
])
def test_choice_fields_need_their_choices(server, owner, types, extra, msg):
    form = {"token": owner["token"], "title": "字段", "types": types}
    if extra is not None:
        form["extra"] = extra
    r = server.api("/business/fields/add", form)
    assert r == refused(msg) if msg else r["code"] == 200
    # Edit holds to the same rule.
    target = r["data"]["id"] if r["code"] == 200 else 1
    r = server.api("/business/fields/edit", dict(form, id=str(target)))
    assert r == (refused(msg) if msg else OK)


@pytest.fixture(scope="module")
def form_of(server):
    """A tenant's template: name (required text), phone (text), likes
    (checkbox A|B|C), an inactive field and another tenant's field. Shared by
    the tests below."""
    owner, other = sign_up(server), sign_up(server)
    f = {
        "name": add(server, owner, "fields", title="姓名", types="text", isneed="1"),
        "phone": add(server, owner, "fields", title="电话", types="text", isneed="0"),
        "likes": add(server, owner, "fields", title="爱好", types="checkbox", extra="A|B|C"),
        "off": add(server, owner, "fields", title="停用", types="text", status="0"),
        "foreign": add(server, other, "fields", title="外来", types="text"),
    }
    ids = ",".join(str(f[k]) for k in ("name", "phone", "likes", "off", "foreign"))
    tpl = add(server, owner, "msgtpl", title="留言表", fields_ids=ids)
    return {"id": tpl, "fields": f, "fields_ids": ids, "owner": owner, "other": other}


def test_template_detail_offers_its_active_fields(server, form_of):
    owner = form_of["owner"]
    r = server.api("/business/msgtpl/detail", {"business_id": owner["business_id"],
                                                "id": form_of["id"]})
    assert (r["code"], r["msg"], r["data"]["title"], r["data"]["fields_ids"]) == \
        (200, "获取成功", "留言表", form_of["fields_ids"])
    f = form_of["fields"]
    assert sorted(int(x["id"]) for x in r["data"]["fields_ids_list"]) == \
        sorted([f["name"], f["phone"], f["likes"]])
    # A template whose fields are all inactive offers null.
    only_off = add(server, owner, "msgtpl", title="空表", fields_ids=str(f["off"]))
    r = server.api("/business/msgtpl/detail", {"business_id": owner["business_id"], "id": only_off})
    assert r["data"]["fields_ids_list"] is None
    # Another tenant reads nothing of it.
    r = server.api("/business/msgtpl/detail", {"business_id": form_of["other"]["business_id"],
                                                "id": form_of["id"]})
    assert r == {"code": 200, "data": {}, "msg": "获取成功"}


# ---------------------------------------------------------------------------
# Leave messages: the visitor's submission


def submit(server, visiter, business_id, msgtpl_id, content, key=""):
    """A visitor's submission; a field given as None is left out."""
    form = {"visiter_id": str(visiter), "business_id": business_id, "msgtpl_id": str(msgtpl_id),
            "visiter_token": visiter_token(visiter) if key == "" else key,
            "content": content if isinstance(content, str) else json.dumps(content)}
    return server.api("/chat/leavemsg/add", {k: v for k, v in form.items() if v is not None})


def stored(db, business_id):
    return query(db, "SELECT * FROM chat_leavemsg WHERE business_id=%s ORDER BY id", business_id)


def test_submission_stores_one_answer_per_field(server, db, form_of):
    owner = form_of["owner"]
    visiter = add_visiter(db, owner["business_id"], nickname="小张")
    tpl, f = form_of["id"], form_of["fields"]
    content = [
        {"key": f"{tpl}_{f['name']}", "val": "张三"},
        {"key": f"{tpl}_{f['name']}", "val": "张<三>"},   # the last text answer wins
        {"key": f"{tpl}_{f['name']}", "val": ""},         # an empty one does not count
        {"key": f"{tpl}_{f['likes']}_2", "val": "C"},
        {"key": f"{tpl}_{f['likes']}_0", "val": "A"},
        {"key": f"{tpl}_{f['likes']}_3", "val": "D"},     # no fourth choice
        {"key": f"{tpl}_{f['likes']}_1", "val": "0"},     # empty by the system's rule
        {"key": f"{tpl}_{f['off']}", "val": "停用的"},
        {"key": f"{tpl}_{f['foreign']}", "val": "外来的"},
        {"key": 7, "val": "键不是文本"},
    ]
    r = submit(server, visiter, owner["business_id"], tpl, content)
    assert (r["code"], r["msg"]) == (200, "提交成功")
    row = stored(db, owner["business_id"])[-1]
    assert row["id"] == r["data"]["id"]
    assert json.loads(row["content"]) == [
        {"key": "姓名", "val": "张<三>"}, {"key": "电话", "val": ""}, {"key": "爱好", "val": "C,A"}]
    assert "\\u003c" in row["content"] and "<" not in row["content"]
    assert (row["msgtpl_title"], row["visiter_nickname"], row["visiter_id"], row["deletes"],
            row["read"], len(row["create_time"])) == ("留言表", "小张", visiter, 0, 0, 19)


@pytest.mark.parametrize("case, msg", [
    ("no business_id", "business_id不存在"),
    ("blank business_id", "business_id不能为空"),
    ("no msgtpl_id", "msgtpl_id不能为空"),
    ("no content", "内容不能为空"),
    ("no template", "留言字段不存在"),
    ("another tenant's template", "留言字段不存在"),
    ("empty array", "留言内容不存在"),
    ("not json", "留言内容不存在"),
    ("empty object", "留言内容不存在"),
    ("object", "留言内容格式错误"),
    ("element not an object", "留言内容格式错误"),
    ("answer not a text", "留言内容格式错误"),
    ("required left empty", "姓名必填"),
    ("no visitor key", "非法操作"),
    ("another visitor's key", "非法操作"),
    ("visitor of another tenant", "非法操作"),
    ("no visitor", "非法操作"),
])
def test_submission_refusals_store_nothing(server, db, form_of, case, msg):
    biz, tpl, f = form_of["owner"]["business_id"], form_of["id"], form_of["fields"]
    visiter = add_visiter(db, biz)
    good = [{"key": f"{tpl}_{f['name']}", "val": "张三"}]
    args = dict(visiter=visiter, business_id=biz, msgtpl_id=tpl, content=good)
    if case == "no business_id":
        args["business_id"] = None
    elif case == "blank business_id":
        args["business_id"] = "  "
    elif case == "no msgtpl_id":
        args["msgtpl_id"] = ""
    elif case == "no content":
        args["content"] = ""
    elif case == "no template":
        args["msgtpl_id"] = 99999999
    elif case == "another tenant's template":
        args["msgtpl_id"] = add(server, form_of["other"], "msgtpl", title="他们的",
                                fields_ids=str(f["foreign"]))
    elif case == "empty array":
        args["content"] = []
    elif case == "not json":
        args["content"] = "姓名=张三"
    elif case == "empty object":
        args["content"] = {}
    elif case == "object":
        args["content"] = {"key": f"{tpl}_{f['name']}", "val": "张三"}
    elif case == "element not an object":
        args["content"] = good + ["张三"]
    elif case == "answer not a text":
        args["content"] = [{"key": f"{tpl}_{f['name']}", "val": 5}]
    elif case == "required left empty":
        args["content"] = [{"key": f"{tpl}_{f['name']}", "val": ""},
                           {"key": f"{tpl}_{f['phone']}", "val": "123"}]
    elif case == "no visitor key":
        args["key"] = None
    elif case == "another visitor's key":
        args["key"] = visiter_token(visiter + 1)
    elif case == "visitor of another tenant":
        args["visiter"] = add_visiter(db, form_of["other"]["business_id"])
    elif case == "no visitor":
        args["visiter"] = 0
    before = len(stored(db, biz))
    assert submit(server, **args) == refused(msg)
    assert len(stored(db, biz)) == before


# ---------------------------------------------------------------------------
# Leave messages: the back office


def leave(db, business_id, visiter_id=0, nickname="访客", **cols):
    return insert(db, "chat_leavemsg", business_id=business_id, visiter_id=visiter_id,
                  visiter_nickname=nickname, msgtpl_title="表", content="[]",
                  create_time="2026-01-01 00:00:00", **cols)


def back_office(server, action, who, **form):
    return server.api(f"/chat/leavemsg/{action}", dict(form, token=who["token"]))


def test_leave_messages_are_private_to_the_tenants_agents(server, db, owner):
    other = sign_up(server)
    mine = leave(db, owner["business_id"])
    for action in ("lists", "detail", "del"):
        form = {"business_id": owner["business_id"], "id": str(mine)}
        assert server.api(f"/chat/leavemsg/{action}", form) == refused("token不存在", 300)
        assert server.api(f"/chat/leavemsg/{action}", dict(form, token="a" * 32)) == \
            refused("登录已过期", 300)
    # Another tenant's agent naming our tenant sees its own tenant only.
    r = back_office(server, "lists", other, business_id=owner["business_id"])
    assert r == {"code": 200, "data": {"count": 0, "list": None, "unread": 0}, "msg": "获取成功"}
    r = back_office(server, "detail", other, business_id=owner["business_id"], id=str(mine))
    assert r == {"code": 200, "data": {}, "msg": "获取成功"}
    assert back_office(server, "del", other, id=str(mine)) == refused("删除成功", 200)
    assert list(query(db, "SELECT `read`, deletes FROM chat_leavemsg WHERE id=%s", mine)) == \
        [{"read": 0, "deletes": 0}]


def test_list_read_and_delete(server, db, owner):
    biz = owner["business_id"]
    alive = add_visiter(db, biz, nickname="老王")
    gone = add_visiter(db, biz, nickname="小李")
    first = leave(db, biz, alive, "老王")
    second = leave(db, biz, gone, "小李")
    third = leave(db, biz, alive, "老王")
    leave(db, sign_up(server)["business_id"], alive, "老王")
    with db.cursor() as c:
        c.execute("DELETE FROM chat_visiter WHERE id=%s", gone)

    def lists(**form):
        r = back_office(server, "lists", owner, **form)
        assert (r["code"], r["msg"]) == (200, "获取成功")
        return r["data"]

    data = lists()
    assert [int(m["id"]) for m in data["list"]] == [third, second, first]
    assert (data["count"], data["unread"]) == (3, 3)
    assert data["list"][0]["visiters"]["nickname"] == "老王"
    assert data["list"][1]["visiters"] is None
    assert data["list"][0]["read"] == "0"

    # The first read answers the message as it was, and marks it read.
    r = back_office(server, "detail", owner, id=str(first))
    assert (r["code"], r["msg"], r["data"]["id"], r["data"]["read"]) == \
        (200, "获取成功", str(first), "0")
    assert back_office(server, "detail", owner, id=str(first))["data"]["read"] == "1"
    assert (lists()["count"], lists()["unread"]) == (3, 2)
    # The counts follow the name filter.
    data = lists(title="老", page="1", limit="1")
    assert ([int(m["id"]) for m in data["list"]], data["count"], data["unread"]) == \
        ([third], 2, 1)

    assert back_office(server, "del", owner, id=f"{second},{third}") == refused("删除成功", 200)
    data = lists()
    assert ([int(m["id"]) for m in data["list"]], data["count"], data["unread"]) == ([first], 1, 0)
    assert back_office(server, "detail", owner, id=str(third))["data"] == {}
    # Rows are kept, flagged.
    assert [r["deletes"] for r in query(
        db, "SELECT deletes FROM chat_leavemsg WHERE id IN (%s,%s) ORDER BY id", (second, third))] \
        == [1, 1]
    # A page of messages whose visitors are all gone carries no visitor key.
    only_gone = leave(db, biz, gone, "小李")
    data = lists(title="小李")
    assert [int(m["id"]) for m in data["list"]] == [only_gone]
    assert "visiters" not in data["list"][0]
