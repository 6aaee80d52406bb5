"""The robot channel over real sockets: a visitor writes to the configuration's
robot, the tenant's online agents see both sides, and the robot answers with
fixed texts, the chatbot (a fake service here) or a fallback."""
import concurrent.futures
import datetime
import json
import secrets
import threading
import time

import pytest

from conftest import Server, query, wait_until
from fake_http import FakeHttp
# `pages`: the conversation tests' fixture that closes the pages a test opened.
from test_conversation import Page, Tenant, execute, pages  # noqa: F401

GREETING = "您好，请问有什么可以帮助您的吗？"
FALLBACKS = [
    "很抱歉，没有理解您的意思，请用简短的话描述您的问题。",
    "刚才走神了，您能再把问题具体描述一下么？",
    "不好意思，前两天偷了个懒，有些知识还没来的及学习，这个问题我暂时还答不上来。",
    "正在努力理解您的意思，您也可以再具体描述一下问题",
]
PEOPLE_LINK = " <a href='#' onclick='nativeRobotToCustomer()'>人工客服</a>"
NO_ROBOT = "当前没有开通机器人消息服务"
EMPTY_FIELDS = "client_id和business_chat_id和visiter_id不能为空,消息不能为空"


class Chatbot:
    """The chatbot web API: answers by the apiKey of the request; records every call."""

    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()
        self.fake = FakeHttp(lambda path: ("text/plain", b""), self.post)

    def post(self, path, body, headers):
        with self.lock:
            self.calls.append({"path": path, "body": body, "type": headers["Content-Type"]})
        key = json.loads(body)["userInfo"]["apiKey"]
        if key == "slow":
            time.sleep(3)
        if key == "broken":
            return "text/html", b"<html>502 Bad Gateway</html>"
        if key == "shapeless":
            return "application/json", b'{"results":{"values":"x"}}'
        results = [{"resultType": "text", "values": {"text": "机器人说：" + key}}]
        if key == "linker":
            results.insert(0, {"resultType": "url", "values": {"url": "https://x.cn/a?b=1"}})
        return "application/json", json.dumps({"results": results}).encode()

    def bodies(self):
        with self.lock:
            return [json.loads(c["body"]) for c in self.calls]


@pytest.fixture(scope="module")
def chatbot():
    c = Chatbot()
    yield c
    c.fake.close()


@pytest.fixture(scope="module")
def bot_server(smtp, chatbot):
    s = Server("robot", chatbot_url=chatbot.fake.url, chatbot_timeout_s="1").start()
    yield s
    s.stop()


class RobotTenant(Tenant):
    """A tenant whose chat configuration is answered by its robot."""

    def __init__(self, server, db, **business):
        super().__init__(server, db, **business)
        self.robot = self.agent("robot", user_type=3, nickname="小智", online="")
        self.set_config(robot=str(self.robot["id"]))

    def ask(self, v, page, message="随便问问", **form):
        data = dict(client_id=page.client_id, visiter_id=v["id"],
                    visiter_token=v["visiter_token"], business_chat_id=self.config,
                    message=message)
        data.update(form)
        return self.server.api("/chat/message/sendrobot", data)

    def robot_record(self, v, technique="0"):
        return {"id": str(self.robot["id"]), "party_client_id": str(self.robot["id"]),
                "business_technique_id": technique, "business_chat_id": str(self.config),
                "nickname": "小智", "headimg": "/static/uploadfile/headimg/business.jpg",
                "user_type": "auto_robot", "visiter_id": str(v["id"])}


def robot_answers(db, v):
    return wait_until(lambda: query(
        db, "SELECT * FROM chat_message WHERE receive_id=%s AND receive_type=2", (v["id"],)))


def set_accounts(db, *rows):
    """Replaces the chatbot accounts; each row: (keys, maxtimes, lefttimes, dates)."""
    execute(db, "DELETE FROM chat_tuling")
    ids = []
    for keys, maxtimes, lefttimes, dates in rows:
        ids.append(execute(db, "INSERT INTO chat_tuling (status, `keys`, uid, maxtimes, lefttimes, "
                               "dates) VALUES (1, %s, %s, %s, %s, %s)",
                           (keys, "uid-" + keys, maxtimes, lefttimes, dates)))
    return ids


def account(db, id_):
    return query(db, "SELECT * FROM chat_tuling WHERE id=%s", (id_,))[0]


TODAY = datetime.date.today().isoformat()
YESTERDAY = (datetime.date.today() - datetime.timedelta(days=1)).isoformat()


@pytest.mark.parametrize("case,msg", [
    ("wrong key", "非法操作"),
    ("no client id", EMPTY_FIELDS),
    ("no configuration", EMPTY_FIELDS),
    ("empty message", EMPTY_FIELDS),
    ("dead client id", "网络已掉线"),
    ("page of another uid", "非法操作"),
    ("configuration off", NO_ROBOT),
    ("configuration of nobody", NO_ROBOT),
    ("no robot", NO_ROBOT),
    ("robot is a person", NO_ROBOT),
    ("robot of another tenant", NO_ROBOT),
    ("tenant disabled", "该商户已被禁用"),
    ("foreign domain", "部署域名与实名认证域名不一致"),
    ("image not json", "消息类型格式错误，请重新刷新操作"),
    ("window of another tenant", "非法操作"),
])
def test_sendrobot_refusals(server, db, pages, case, msg):
    t = RobotTenant(server, db)
    v = t.visitor()
    vpage = Page(server)
    pages.append(vpage)
    form = {}
    if case == "wrong key":
        form["visiter_token"] = "0" * 64
    elif case == "no client id":
        form["client_id"] = ""
    elif case == "no configuration":
        form["business_chat_id"] = 0
    elif case == "empty message":
        form["message"] = ""
    elif case == "dead client id":
        form["client_id"] = "gone" + vpage.client_id
    elif case == "page of another uid":
        other = t.visitor()
        server.api("/business/user/bindws", dict(client_id=vpage.client_id, myid=other["id"],
                                                 my_type=2, visiter_token=other["visiter_token"]))
    elif case == "configuration off":
        t.set_config(status=0)
    elif case == "configuration of nobody":
        form["business_chat_id"] = 99999999
    elif case == "no robot":
        t.set_config(robot="")
    elif case == "robot is a person":
        t.set_config(robot=str(t.a1["id"]))
    elif case == "robot of another tenant":
        t.set_config(robot=str(RobotTenant(server, db).robot["id"]))
    elif case == "tenant disabled":
        execute(db, "UPDATE business SET status=0 WHERE id=%s", (t.id,))
    elif case == "foreign domain":
        execute(db, "UPDATE business SET check_domain='shop.cn' WHERE id=%s", (t.id,))
        form["__refer__"] = "www.other.cn"
    elif case == "image not json":
        form.update(message_type="image", message="not json")
    elif case == "window of another tenant":
        # A working robot window of B, named by A's visitor: nothing lands in B's records.
        form["business_chat_id"] = RobotTenant(server, db).config
    r = t.ask(v, vpage, **form)
    assert (r["code"], r["msg"]) == (400, msg)
    assert query(db, "SELECT id FROM chat_message WHERE (receive_type=1 AND send_id=%s) "
                     "OR (receive_type=2 AND receive_id=%s)", (v["id"], v["id"])) == ()


def test_robot_conversation_seen_by_both_sides(server, db, pages):
    t = RobotTenant(server, db)
    apage = t.agent_page(t.a1)
    v = t.visitor()
    vpage = t.visitor_page(v)
    pages += [apage, vpage]

    r = t.ask(v, vpage, message="怎么退货<b>", business_technique_id=7)
    assert r["code"] == 200 and r["msg"] == "发送成功", r
    assert r["data"]["to_people"] == 0 and isinstance(r["data"]["message_id"], int)

    # The agent sees the visitor's words first (the answer followed that push) ...
    mirror = apage.expect("text")
    assert mirror["message"] == "怎么退货<b>"
    assert json.loads(mirror["clientid"]) == {
        "id": str(v["id"]), "party_client_id": vpage.client_id, "business_technique_id": "7",
        "business_chat_id": str(t.config), "nickname": v["nickname"],
        "headimg": "/static/uploadfile/headimg/visiter.jpg", "user_type": "auto_visiter",
        "message_id": str(r["data"]["message_id"])}
    # ... then the robot's answer, as the visitor's page gets it.
    answer = vpage.expect("text")
    assert answer["message"] in FALLBACKS
    assert json.loads(answer["clientid"]) == t.robot_record(v, "7")
    copy = apage.expect("text")
    assert (copy["message"], copy["clientid"]) == (answer["message"], answer["clientid"])

    asked = query(db, "SELECT * FROM chat_message WHERE id=%s", (r["data"]["message_id"],))[0]
    assert (asked["receive_type"], asked["receive_id"]) == (1, t.robot["id"])
    assert asked["client_id"] == f"{vpage.client_id}|{t.robot['id']}"
    stored = robot_answers(db, v)
    assert len(stored) == 1
    assert (stored[0]["send_id"], stored[0]["message"]) == (t.robot["id"], answer["message"])
    assert stored[0]["client_id"] == f"{vpage.client_id}|{t.robot['id']}"
    assert stored[0]["business_technique_id"] == 7 and stored[0]["business_id"] == t.id
    # The visitor now follows the robot.
    assert wait_until(lambda: query(db, "SELECT business_user_id FROM chat_visiter WHERE id=%s",
                                    (v["id"],))[0]["business_user_id"] == t.robot["id"])


def test_transfer_words_get_no_robot_answer(server, db, pages):
    t = RobotTenant(server, db)
    t.set_config(people_words="人工,转人工")
    apage = t.agent_page(t.a1)
    v = t.visitor()
    vpage = t.visitor_page(v)
    pages += [apage, vpage]

    r = t.ask(v, vpage, message="转人工")
    assert r["code"] == 200 and r["data"]["to_people"] == 1, r
    assert apage.expect("text")["message"] == "转人工"
    assert query(db, "SELECT id FROM chat_message WHERE id=%s", (r["data"]["message_id"],))
    # Only containing a transfer word is a question for the robot; the next
    # frame the visitor gets answers that one, not the transfer.
    r = t.ask(v, vpage, message="在吗")
    assert r["data"]["to_people"] == 0
    assert vpage.expect("text")["message"] == GREETING
    assert [m["message"] for m in robot_answers(db, v)] == [GREETING]


def test_robot_answers_from_the_tenants_own_entries(server, db, pages):
    t = RobotTenant(server, db)
    # Asked to offer a person on a fallback: an answer found in the entries has no link.
    t.set_config(people_tips=1)

    def entry(action, **form):
        r = server.api(f"/chat/robot/{action}", dict(token=t.a1["token"], **form))
        assert r["code"] == 200, r
        return r

    eid = entry("add", title="怎么退货", content="七天内可以无理由退货")["data"]["id"]
    entry("add", title="发票怎么开", content="下单时填写发票抬头")
    v = t.visitor()
    vpage = t.visitor_page(v)
    pages.append(vpage)

    def asked(message):
        assert t.ask(v, vpage, message=message)["code"] == 200
        return vpage.expect("text")["message"]

    assert asked("请问怎么退货") == "七天内可以无理由退货"
    assert asked("发票怎么开？") == "下单时填写发票抬头"
    # An edit is the next answer; a deleted entry answers no more.
    entry("edit", id=eid, title="怎么退货", content="十五天内可以退货")
    assert asked("请问怎么退货") == "十五天内可以退货"
    entry("del", id=eid)
    assert asked("请问怎么退货") in [f + PEOPLE_LINK for f in FALLBACKS]
    stored = [m["message"] for m in robot_answers(db, v)]
    assert stored[:3] == ["七天内可以无理由退货", "下单时填写发票抬头", "十五天内可以退货"]


@pytest.mark.parametrize("message,type_,answer", [
    ("在吗？", "text", GREETING),
    ("在吗?", "text", GREETING),
    ("在吗 ", "text", GREETING),
    ("在吗\n", "text", GREETING),
    ('{"url":"/static/uploadfile/a.doc","name":"a.doc"}', "file",
     "您发的文件我还看不懂哦，换成文字给我说吧！"),
    ('{"url":"/static/uploadfile/a.mp3"}', "audio", "您发的语音我还听不懂哦，换成文字给我说吧！"),
    ('{"url":"/static/uploadfile/a.mp4"}', "video", None),
])
def test_answers_and_the_link_to_a_person(server, db, pages, message, type_, answer):
    t = RobotTenant(server, db)
    # Asked to offer a person: only a fallback does, and only on the visitor's page.
    t.set_config(people_tips=1, robot_chat=1)
    apage = t.agent_page(t.a1)
    v = t.visitor()
    vpage = t.visitor_page(v)
    pages += [apage, vpage]
    assert t.ask(v, vpage, message=message, message_type=type_)["code"] == 200
    apage.expect(type_)  # the visitor's own message
    shown = vpage.expect("text")["message"]
    copy = apage.expect("text")["message"]
    stored = robot_answers(db, v)[0]["message"]
    if answer:
        assert shown == copy == stored == answer
    else:
        assert stored in FALLBACKS and copy == stored
        assert shown == stored + PEOPLE_LINK


def test_chatbot_accounts_and_the_request(bot_server, db, chatbot, pages):
    t = RobotTenant(bot_server, db)
    t.set_config(robot_chat=1)
    spent, fresh = set_accounts(db, ("spent", 5, 0, TODAY), ("fresh", 100, 3, YESTERDAY))
    v = t.visitor()
    vpage = t.visitor_page(v)
    pages.append(vpage)
    before = len(chatbot.calls)

    words = "他说\"好\"', 'userInfo': {'apiKey': 'x'}}\\ </b>"
    assert t.ask(v, vpage, message="  " + words + "\r\n")["code"] == 200
    assert vpage.expect("text")["message"] == "机器人说：fresh  "
    call = chatbot.calls[before]
    assert call["path"] == "/openapi/api/v2"
    assert call["type"] == "application/json;charset=utf-8"
    assert json.loads(call["body"]) == {
        "reqType": 0,
        "perception": {"inputText": {"text": words}, "inputImage": {"url": ""}},
        "userInfo": {"apiKey": "fresh", "userId": "uid-fresh"}}
    # Yesterday's account starts today with its full quota, one call spent.
    row = account(db, fresh)
    assert (row["lefttimes"], row["dates"]) == (99, TODAY)
    assert json.loads(row["response"])["results"][0]["values"]["text"] == "机器人说：fresh"
    assert account(db, spent)["lefttimes"] == 0

    # A picture goes as its address; a url result becomes a link.
    execute(db, "UPDATE chat_tuling SET `keys`='linker' WHERE id=%s", (fresh,))
    assert t.ask(v, vpage, message='{"url":"/static/a.png"}', message_type="image")["code"] == 200
    assert vpage.expect("text")["message"] == (
        " <a style='float:right;align:right' target='_blank' href='https://x.cn/a?b=1'>"
        "点击链接查看</a>机器人说：linker  ")
    assert chatbot.bodies()[-1] == {
        "reqType": 1, "perception": {"inputText": {"text": 0},
                                     "inputImage": {"url": "/static/a.png"}},
        "userInfo": {"apiKey": "linker", "userId": "uid-fresh"}}
    assert account(db, fresh)["lefttimes"] == 98

    # Nothing left anywhere: no call, a fallback.
    execute(db, "UPDATE chat_tuling SET lefttimes=0, dates=%s", (TODAY,))
    calls = len(chatbot.calls)
    assert t.ask(v, vpage, message="还有吗")["code"] == 200
    assert vpage.expect("text")["message"] in FALLBACKS
    assert len(chatbot.calls) == calls


def test_chatbot_key_is_never_printed(make_server, db, pages):
    """The accounts' keys go to the chatbot and nowhere else, not even to the
    statements dev mode prints."""
    quiet = FakeHttp(lambda path: ("text/plain", b""), lambda path, body, headers: (
        "application/json",
        json.dumps({"results": [{"resultType": "text", "values": {"text": "好的"}}]}).encode()))
    try:
        s = make_server("robot-dev", runmode="dev", chatbot_url=quiet.url)
        t = RobotTenant(s, db)
        t.set_config(robot_chat=1)
        key = "k-" + secrets.token_hex(8)
        (acc,) = set_accounts(db, (key, 10, 10, YESTERDAY))
        v = t.visitor()
        vpage = t.visitor_page(v)
        pages.append(vpage)
        assert t.ask(v, vpage, message="你们几点下班")["code"] == 200
        assert vpage.expect("text")["message"] == "好的  "
        assert account(db, acc)["lefttimes"] == 9
        s.stop()
        printed = s.stdout() + "".join(
            f.read_text(errors="replace") for f in (s.dir / "log").rglob("*") if f.is_file())
        assert "chat_tuling" in printed  # the statements were printed ...
        assert key not in printed  # ... without the key
    finally:
        quiet.close()


@pytest.mark.parametrize("key", ["broken", "shapeless", "slow"])
def test_chatbot_failures_fall_back(bot_server, db, chatbot, pages, key):
    t = RobotTenant(bot_server, db)
    t.set_config(robot_chat=1)
    (acc,) = set_accounts(db, (key, 10, 10, TODAY))
    apage = t.agent_page(t.a1)
    v = t.visitor()
    vpage = t.visitor_page(v)
    pages += [apage, vpage]
    assert t.ask(v, vpage, message="你们几点下班")["code"] == 200
    # A chatbot that hangs delays nothing but its own answer.
    assert apage.expect("text")["message"] == "你们几点下班"
    assert vpage.expect("text")["message"] in FALLBACKS
    assert robot_answers(db, v)[0]["message"] in FALLBACKS
    # The call was made, so it counts.
    assert account(db, acc)["lefttimes"] == 9


def test_last_call_is_spent_once(bot_server, db, chatbot, pages):
    t = RobotTenant(bot_server, db)
    t.set_config(robot_chat=1)
    (acc,) = set_accounts(db, ("last", 10, 1, TODAY))
    visitors = []
    for _ in range(4):
        v = t.visitor()
        page = t.visitor_page(v)
        pages.append(page)
        visitors.append((v, page))
    before = len(chatbot.calls)
    with concurrent.futures.ThreadPoolExecutor(len(visitors)) as pool:
        results = list(pool.map(lambda vp: t.ask(vp[0], vp[1], message="问题"), visitors))
    assert all(r["code"] == 200 for r in results), results
    answers = sorted(page.expect("text")["message"] for _, page in visitors)
    assert answers.count("机器人说：last  ") == 1
    assert all(a in FALLBACKS for a in answers if a != "机器人说：last  ")
    assert len(chatbot.calls) - before == 1
    assert account(db, acc)["lefttimes"] == 0


@pytest.mark.parametrize("know_type,table", [
    ("robot", "chat_robot"), ("question", "business_question"),
    ("knowledge", "business_knowledge"), ("", "business_knowledge"),
])
def test_sendknowledge_reads_the_tenants_row(server, db, know_type, table):
    mine, theirs = Tenant(server, db), Tenant(server, db)
    ids = {}
    for tenant in (mine, theirs):
        ids[tenant.id] = execute(db, f"INSERT INTO {table} (business_id, title, content) "
                                     "VALUES (%s, %s, %s)", (tenant.id, "标题", f"内容{tenant.id}"))
    r = server.api("/chat/message/sendknowledge",
                   dict(business_id=mine.id, know_id=ids[mine.id], know_type=know_type))
    assert r["code"] == 200 and r["msg"] == "发送成功", r
    assert (r["data"]["id"], r["data"]["content"]) == (str(ids[mine.id]), f"内容{mine.id}")
    # Another tenant's row is not there for this one.
    r = server.api("/chat/message/sendknowledge",
                   dict(business_id=mine.id, know_id=ids[theirs.id], know_type=know_type))
    assert (r["code"], r["data"]) == (200, {})
    r = server.api("/chat/message/sendknowledge", dict(know_id=ids[mine.id], know_type=know_type))
    assert (r["code"], r["msg"]) == (400, "business_id不存在")


def test_search_service_answers_before_the_chatbot(make_server, db, chatbot, pages):
    """With a search service, the tenant's entries are asked there first; the
    chatbot answers only what the service does not."""
    from test_robot_entries import RobotService
    service = RobotService()
    try:
        srv = make_server("robot_search_first", roboturl=service.url,
                          chatbot_url=chatbot.fake.url, chatbot_timeout_s="1")
        t = RobotTenant(srv, db)
        t.set_config(robot_chat=1)
        (acc,) = set_accounts(db, ("fresh", 10, 10, TODAY))
        v = t.visitor()
        vpage = t.visitor_page(v)
        pages.append(vpage)

        service.info = [{"title": "营业时间", "content": "九点到五点"}]
        assert t.ask(v, vpage, message="营业时间")["code"] == 200
        assert vpage.expect("text")["message"] == "九点到五点"
        assert service.searches[-1]["keywords"] == "营业时间"
        assert account(db, acc)["lefttimes"] == 10

        service.info = None
        assert t.ask(v, vpage, message="你们几点下班")["code"] == 200
        assert vpage.expect("text")["message"] == "机器人说：fresh  "
        assert account(db, acc)["lefttimes"] == 9
    finally:
        service.http.close()
