"""Robot entries (/chat/robot/): the back-office shape, the search from the
tenant's own entries, and the robot search service when `roboturl` names one."""
import json
import threading
import urllib.parse

import pytest

from conftest import query, sign_up, wait_until
from fake_http import FakeHttp


@pytest.fixture
def owner(server):
    return sign_up(server)


def add(server, who, title, content="答案"):
    r = server.api("/chat/robot/add", dict(token=who["token"], title=title, content=content))
    assert (r["code"], r["msg"]) == (200, "操作成功"), r
    return r["data"]["id"]


def test_robot_entries_follow_the_back_office_shape(server, db, owner):
    other = sign_up(server)
    for form, msg in [(dict(title=" ", content="x"), "名称不能为空"),
                      (dict(title="x", content=""), "内容不能为空"),
                      (dict(content=""), "名称不能为空")]:
        assert server.api("/chat/robot/add", dict(token=owner["token"], **form)) == \
            {"code": 400, "data": None, "msg": msg}
        assert server.api("/chat/robot/edit", dict(token=owner["token"], id="1", **form)) == \
            {"code": 400, "data": None, "msg": msg}
    assert server.api("/chat/robot/edit", dict(token=owner["token"], title="x", content="y")) == \
        {"code": 400, "data": None, "msg": "ID不能为空"}

    mine = add(server, owner, "营业时间", "九点")
    theirs = add(server, other, "营业时间", "十点")  # duplicates are per tenant
    assert server.api("/chat/robot/add", dict(token=owner["token"], title="营业时间", content="z")) \
        == {"code": 400, "data": None, "msg": "名称已存在"}
    # A written business_knowledge_id would make the mirror take the row over.
    second = server.api("/chat/robot/add", dict(token=owner["token"], title="地址", content="上海",
                                                business_knowledge_id="5"))["data"]["id"]
    assert query(db, "SELECT business_knowledge_id FROM chat_robot WHERE id=%s", second)[0][
        "business_knowledge_id"] is None

    # Another tenant's rows are not reached by edit or delete.
    assert server.api("/chat/robot/edit", dict(token=owner["token"], id=str(theirs), title="抢",
                                               content="抢"))["code"] == 200
    assert server.api("/chat/robot/del", dict(token=owner["token"], id=f"{second},{theirs}"))[
        "code"] == 200
    assert [(r["id"], r["title"], r["content"]) for r in query(
        db, "SELECT * FROM chat_robot WHERE id IN (%s,%s,%s) ORDER BY id", (mine, theirs, second))] \
        == [(mine, "营业时间", "九点"), (theirs, "营业时间", "十点")]

    r = server.api("/chat/robot/lists", dict(business_id=owner["business_id"], title="营业"))
    assert (r["data"]["count"], [x["id"] for x in r["data"]["list"]]) == (1, [str(mine)])
    r = server.api("/chat/robot/detail", dict(business_id=owner["business_id"], id=str(theirs)))
    assert r == {"code": 200, "data": {}, "msg": "获取成功"}


def search(server, business_id, keywords):
    return server.api("/chat/robot/search", {"business_id": business_id, "keywords": keywords})


def test_search_from_the_tenants_entries(server, owner):
    other = sign_up(server)
    bid = owner["business_id"]
    add(server, owner, "怎么申请退款", "订单页点申请退款")
    hours = add(server, owner, "营业时间", "九点到六点")
    add(server, other, "Reset password", "别人的答案")
    assert search(server, bid, "") == {"code": 400, "data": None, "msg": "关键词不能为空"}
    assert search(server, bid, " \n")["msg"] == "关键词不能为空"
    assert search(server, "", "营业时间")["msg"] == "business_id不存在"

    r = search(server, bid, "你好，请问你们的营业时间是？")
    assert (r["code"], r["msg"], r["data"]["id"], r["data"]["content"]) == \
        (200, "获取成功", str(hours), "九点到六点")
    assert search(server, bid, "今天天气不错")["data"] is None
    # Another tenant's entries are not the tenant's answers.
    assert search(server, bid, "reset my password")["data"] is None
    assert search(server, other["business_id"], "How to reset my password")["data"]["content"] == \
        "别人的答案"

    # Writes through the back office reach the answers at once.
    assert server.api("/chat/robot/edit", dict(token=owner["token"], id=str(hours),
                                               title="营业时间", content="全天"))["code"] == 200
    assert search(server, bid, "营业时间")["data"]["content"] == "全天"
    assert server.api("/chat/robot/del", dict(token=owner["token"], id=str(hours)))["code"] == 200
    assert search(server, bid, "营业时间")["data"] is None
    add(server, owner, "营业时间", "新的")
    assert search(server, bid, "营业时间")["data"]["content"] == "新的"


class RobotService:
    """The robot search service: answers searches with `info` and records the
    rows it is told of."""

    def __init__(self):
        self.info = None
        self.searches = []
        self.told = []
        self.lock = threading.Lock()
        self.http = FakeHttp(self.answer, self.on_post)
        self.url = self.http.url + "/robot/api?v=1"

    def answer(self, path):
        query_ = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query, keep_blank_values=True)
        with self.lock:
            self.searches.append({k: v[-1] for k, v in query_.items()})
        return "application/json", json.dumps({"code": 1, "info": self.info}).encode()

    def on_post(self, path, body, headers):
        form = urllib.parse.parse_qs(body.decode(), keep_blank_values=True)
        with self.lock:
            self.told.append({k: v[-1] for k, v in form.items()})
        return "application/json", b"{}"

    def told_of(self, count):
        return wait_until(lambda: len(self.told) >= count and list(self.told))


@pytest.fixture
def service():
    s = RobotService()
    yield s
    s.http.close()


def test_search_asks_the_service(make_server, service):
    srv = make_server("robot_service", roboturl=service.url)
    owner = sign_up(srv)
    service.info = [{"title": "营业时间", "content": "九点"}]
    # The words travel as one value, line breaks removed, whatever they hold.
    r = search(srv, owner["business_id"], "营业\r\n时间&business_id=1&act=del")
    assert r == {"code": 200, "data": [{"content": "九点", "title": "营业时间"}], "msg": "获取成功"}
    assert service.searches[-1] == {"v": "1", "keywords": "营业时间&business_id=1&act=del",
                                    "business_id": owner["business_id"], "act": "search"}
    service.info = None
    assert search(srv, owner["business_id"], "x") == {"code": 200, "data": None, "msg": "获取成功"}


def test_robot_writes_are_told_to_the_service(make_server, service, db):
    srv = make_server("robot_service_sync", roboturl=service.url)
    owner = sign_up(srv)
    bid = owner["business_id"]
    first = add(srv, owner, "营业时间", "九点")
    second = add(srv, owner, "地址", "上海")
    assert srv.api("/chat/robot/edit", dict(token=owner["token"], id=str(first), title="营业时间",
                                            content="十点"))["code"] == 200
    assert srv.api("/chat/robot/del", dict(token=owner["token"], id=f"{first},{second}"))["code"] \
        == 200
    told = service.told_of(5)
    # The outbound pool may deliver out of order; each message stands alone.
    assert sorted((t["act"], t["id"], t["title"], t["content"], t["business_id"]) for t in told) \
        == sorted([("add", str(first), "营业时间", "九点", bid), ("add", str(second), "地址", "上海", bid),
                   ("update", str(first), "营业时间", "十点", bid),
                   ("del", str(first), "营业时间", "十点", bid), ("del", str(second), "地址", "上海", bid)])

    # The mirror: "add" for each new row, "del" for each removed one.
    cate = srv.api("/business/knowledgecate/add", dict(token=owner["token"], title="机器人",
                                                       type="1"))["data"]["id"]
    e = srv.api("/business/knowledge/add", dict(
        token=owner["token"], business_knowledgecate_id=str(cate), title="运费", content="包邮",
        title_extra="邮费"))["data"]["id"]
    rows = query(db, "SELECT id FROM chat_robot WHERE business_knowledge_id=%s", e)
    assert srv.api("/business/knowledge/del", dict(token=owner["token"], id=str(e)))["code"] == 200
    told = service.told_of(9)[5:]
    assert sorted((t["act"], t["id"]) for t in told) == \
        sorted([(act, str(r["id"])) for r in rows for act in ("add", "del")])


def test_the_service_failing_is_answered_as_a_failure(make_server):
    down = FakeHttp(lambda path: ("text/html", b"<html>busy</html>"))
    srv = make_server("robot_service_down", roboturl=down.url)
    owner = sign_up(srv)
    try:
        assert search(srv, owner["business_id"], "营业时间") == \
            {"code": 400, "data": None, "msg": "机器人搜索服务无应答"}
        # Robot entries are written all the same when the service cannot be told.
        add(srv, owner, "营业时间")
    finally:
        down.close()
