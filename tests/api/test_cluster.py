"""Several processes behind one load balancer, joined through Redis into one hub:
any action may land on any process and still sees, binds and reaches the pages
of all of them; a killed process's pages leave the shared presence; a Redis
outage leaves every process serving its own pages until it is back."""
import json
import threading
import time

import pytest
import websocket

from cluster import NODE_TTL_S, RedisServer, alive, kill, redis_conf
from conftest import free_port, query, wait_until
from test_conversation import Page, Tenant
from test_health import sample


@pytest.fixture
def redis():
    r = RedisServer("redis").start()
    yield r
    r.stop()


@pytest.fixture
def cluster(make_server, redis):
    """cluster(n) starts n processes on the one database and the one Redis."""
    return lambda n=2: [make_server(f"node{i}", **redis_conf(redis)) for i in range(n)]


@pytest.fixture
def opened():
    """page(server) opens a /ws page there; all are closed at the end."""
    pages = []

    def page(server):
        p = Page(server)
        pages.append(p)
        return p

    yield page
    for p in pages:
        try:
            p.close()
        except OSError:
            pass


def bind_agent(via, page, agent):
    r = via.api("/business/user/bindws", dict(client_id=page.client_id, myid=agent["id"],
                                              my_type=1, token=agent["token"]))
    assert r["code"] == 200, r


def bind_visitor(via, page, v):
    r = via.api("/business/user/bindws", dict(client_id=page.client_id, myid=v["id"], my_type=2,
                                              visiter_token=v["visiter_token"]))
    assert r["code"] == 200, r


def send(via, t, v, vpage, agent, apage, message="你好"):
    """The visitor writes to the agent."""
    return via.api("/chat/message/sendcustomer", dict(
        client_id=vpage.client_id, visiter_id=v["id"], visiter_token=v["visiter_token"],
        business_user_id=agent["id"], party_client_id=apage.client_id,
        business_chat_id=t.config, message=message))


def reply(via, agent, apage, v, vpage, message="您好"):
    """The agent writes to the visitor."""
    return via.api("/chat/message/sendvisite", dict(
        token=agent["token"], client_id=apage.client_id, party_client_id=vpage.client_id,
        visiter_id=v["id"], message=message))


def expect(page, type_, where=lambda frame: True, timeout=20):
    """The next frame of that type that also passes `where`; others are kept.
    The keep-alive pings would keep a plain read waiting for ever."""
    for i, f in enumerate(page.backlog):
        if f["type"] == type_ and where(f):
            return page.backlog.pop(i)
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            f = json.loads(page.ws.recv())
        except websocket.WebSocketTimeoutException:
            continue
        if f["type"] == "ping":
            continue
        if f["type"] == type_ and where(f):
            return f
        page.backlog.append(f)
    raise AssertionError(f"no {type_} frame came to {page.client_id}; read meanwhile: "
                         f"{page.backlog}")


def about(v, page=None):
    """Notices whose client record names the visitor (and that page of it)."""
    def match(f):
        record = json.loads(f["clientid"])
        return record.get("id") == str(v["id"]) and (
            page is None or record.get("party_client_id") == page.client_id)
    return match


def text(message):
    return lambda f: f["message"] == message


def say(page, type_, message):
    """A frame the page itself sends, as the browser does."""
    page.ws.send(json.dumps({"type": type_, "message": json.dumps(message)}))


def assert_closed(page):
    with pytest.raises(Exception):
        while True:
            page.next_frame()


def no_second(page, type_, v):
    """No further notice of that type about the visitor came before the frames
    read since (call after a sentinel push has been read on the page)."""
    assert [f for f in page.backlog if f["type"] == type_ and about(v)(f)] == []


def test_conversation_across_two_processes(cluster, db, opened):
    n1, n2 = cluster()
    t = Tenant(n1, db)
    # Each page is bound through the process that does not hold it.
    a1 = opened(n2)
    bind_agent(n1, a1, t.a1)
    a2 = opened(n1)
    bind_agent(n2, a2, t.a2)

    # Both processes offer both agents, each with the page it really has.
    v = t.visitor()
    form = dict(business_id=t.id, visiter_id=v["id"], visiter_token=v["visiter_token"],
                config_id=t.config)
    agents = {(str(t.a1["id"]), a1.client_id), (str(t.a2["id"]), a2.client_id)}
    for node in (n1, n2):
        seen = set()
        for _ in range(40):
            d = node.api("/chat/message/getcustomer", form)["data"]
            seen.add((d["business_user_id"], d["party_client_id"]))
            if seen == agents:
                break
        assert seen == agents, node.port

    vp = opened(n1)
    bind_visitor(n2, vp, v)
    for page in (a1, a2):
        expect(page, "visiter_join", about(v, vp))

    # Messages both ways, each sent through a process that holds only one end.
    r = send(n2, t, v, vp, t.a1, a1, message="跨进程你好")
    assert (r["code"], r["msg"]) == (200, "发送成功"), r
    push = expect(a1, "text")
    assert push["message"] == "跨进程你好"
    assert json.loads(push["clientid"])["party_client_id"] == vp.client_id
    assert reply(n1, t.a1, a1, v, vp, message="收到")["code"] == 200
    assert expect(vp, "text")["message"] == "收到"

    # Typing notices cross too, with the sender's own client id.
    notice = {"business_user_id": str(t.a1["id"]), "visiter_id": v["id"]}
    say(vp, "inputing", dict(notice, source="visiter"))
    assert expect(a1, "inputing")["clientid"] == vp.client_id
    say(a1, "inputing", dict(notice, source="business"))
    assert expect(vp, "inputing")["clientid"] == a1.client_id

    # Hand-over to the agent whose page is on the other process.
    r = n2.api("/business/user/choosecustomer", dict(token=t.a1["token"], visiter_id=v["id"],
                                                     business_user_id=t.a2["id"]))
    assert (r["code"], r["msg"]) == (200, "切换成功"), r
    handed = expect(vp, "choose_customer")
    assert handed["message"] == "当前a2昵称为您服务"
    assert json.loads(handed["clientid"])["party_client_id"] == a2.client_id
    for page in (a1, a2):
        assert expect(page, "choose_customer")["message"] == "切换客服服务"

    # The new agent asks for a rating; the visitor answers through the other process.
    r = n2.api("/chat/comment/pushcomment", dict(token=t.a2["token"], client_id=a2.client_id,
                                                 party_client_id=vp.client_id, visiter_id=v["id"]))
    assert r["code"] == 200, r
    comment = r["data"]["message_id"]
    prompt = expect(vp, "comment")
    assert json.loads(prompt["clientid"]) == {"comment_id": str(comment),
                                              "party_client_id": a2.client_id}
    r = n1.api("/chat/comment/comment", dict(client_id=vp.client_id, party_client_id=a2.client_id,
                                             comment_id=comment, score=5, visiter_id=v["id"],
                                             visiter_token=v["visiter_token"]))
    assert (r["code"], r["msg"]) == (200, "评论成功"), r

    # The first agent's page leaves its process: the other one stops offering it.
    a1.close()
    assert wait_until(lambda: send(n1, t, v, vp, t.a1, a1)["msg"] == "当前客服不在线")

    # The visitor closes through the process that does not hold its page: the
    # page is closed and the remaining agent told, once.
    r = n2.api("/chat/message/close", dict(myid=v["id"], my_type=2, myclientid=vp.client_id,
                                           visiter_token=v["visiter_token"]))
    assert (r["code"], r["msg"]) == (200, "关闭成功"), r
    level = expect(a2, "visiter_level", about(v))
    assert json.loads(level["message"])["id"] == str(v["id"])
    assert_closed(vp)
    time.sleep(1)  # room for a second notice, were one coming
    sentinel = t.visitor()
    bind_visitor(n2, opened(n1), sentinel)
    expect(a2, "visiter_join", about(sentinel))
    no_second(a2, "visiter_level", v)


def test_pushes_to_another_process_arrive_in_the_order_they_were_sent(cluster, db, opened):
    n1, n2 = cluster()
    t = Tenant(n1, db)
    a1, vp = opened(n2), opened(n1)
    v = t.visitor()
    bind_agent(n2, a1, t.a1)
    bind_visitor(n1, vp, v)
    # Each side's requests land on its own page's process; the pushes cross.
    asked = [f"第{i}条" for i in range(30)]
    for m in asked:
        assert send(n1, t, v, vp, t.a1, a1, message=m)["code"] == 200
        assert reply(n2, t.a1, a1, v, vp, message="回" + m)["code"] == 200
    assert [expect(a1, "text")["message"] for _ in asked] == asked
    assert [expect(vp, "text")["message"] for _ in asked] == ["回" + m for m in asked]


def test_killed_process_leaves_the_presence_and_its_pages_carry_on_elsewhere(cluster, db,
                                                                             opened):
    doomed, n1, n2 = cluster(3)
    t = Tenant(n1, db)
    a3 = t.agent("a3")
    pa1, pa2, pa3 = opened(n1), opened(n2), opened(doomed)
    bind_agent(n1, pa1, t.a1)
    bind_agent(n2, pa2, t.a2)
    bind_agent(doomed, pa3, a3)
    v, w = t.visitor(), t.visitor()
    vp, wp = opened(doomed), opened(n1)
    bind_visitor(doomed, vp, v)
    bind_visitor(n1, wp, w)
    assert send(n1, t, v, vp, t.a1, pa1)["code"] == 200
    assert send(n2, t, w, wp, a3, pa3)["code"] == 200

    kill(doomed)
    # Its visitor and its agent are soon offline to both survivors.
    ttl_bound = NODE_TTL_S + 20
    assert wait_until(lambda: reply(n1, t.a1, pa1, v, vp)["msg"] == "当前游客不在线",
                      timeout=ttl_bound)
    assert wait_until(lambda: send(n2, t, w, wp, a3, pa3)["msg"] == "当前客服不在线",
                      timeout=ttl_bound)

    # Each agent, whichever survivor holds its page, hears of the departure once.
    for page in (pa1, pa2):
        level = expect(page, "visiter_level", about(v), timeout=ttl_bound)
        assert json.loads(level["clientid"]) == {"id": str(v["id"]),
                                                 "party_client_id": vp.client_id}
    assert wait_until(lambda: query(db, "SELECT online FROM chat_visiter WHERE id=%s",
                                    (v["id"],))[0]["online"] == 0)
    time.sleep(NODE_TTL_S + 1)  # room for the other survivor's notice, were one coming
    for page, agent in ((pa1, t.a1), (pa2, t.a2)):
        assert send(n2, t, w, wp, agent, page, message="sentinel")["code"] == 200
        expect(page, "text", text("sentinel"))
        no_second(page, "visiter_level", v)

    # The pages reconnect to the survivors, through either, and carry on.
    vp2, pa3b = opened(n1), opened(n2)
    bind_visitor(n2, vp2, v)
    bind_agent(n1, pa3b, a3)
    for page in (pa1, pa2):
        expect(page, "visiter_join", about(v, vp2))
    assert send(n1, t, v, vp2, a3, pa3b, message="我回来了")["code"] == 200
    assert expect(pa3b, "text", text("我回来了"))
    assert reply(n2, a3, pa3b, v, vp2, message="欢迎回来")["code"] == 200
    assert expect(vp2, "text", text("欢迎回来"))
    assert alive(n1) and alive(n2)


@pytest.mark.parametrize("outage", ["stopped", "frozen"])
def test_redis_outage_under_traffic(cluster, redis, db, opened, outage):
    n1, n2 = cluster()
    t = Tenant(n1, db)
    a1, a2 = opened(n1), opened(n2)
    bind_agent(n1, a1, t.a1)
    bind_agent(n2, a2, t.a2)
    # v talks with a1 on its own process; w with a2 on the other one.
    v, w = t.visitor(), t.visitor()
    vp, wp = opened(n1), opened(n1)
    bind_visitor(n1, vp, v)
    bind_visitor(n1, wp, w)
    assert send(n1, t, w, wp, t.a2, a2, message="before")["code"] == 200
    expect(a2, "text", text("before"))
    for node in (n1, n2):
        text_ = node.get("/metrics").text
        assert (sample(text_, "velinor_redis_up"),
                sample(text_, "velinor_redis_outages_total")) == (1, 0)

    # The local conversation goes on, one message after another, all along.
    stop, failures, sent = threading.Event(), [], [0]

    def local_traffic():
        while not stop.is_set():
            message = f"local{sent[0]}"
            try:
                r = send(n1, t, v, vp, t.a1, a1, message=message)
                if r["code"] != 200:
                    failures.append(r)
                else:
                    expect(a1, "text", text(message))
            except Exception as e:  # a refused or lost request, or a push that never came
                failures.append(repr(e))
            sent[0] += 1

    traffic = threading.Thread(target=local_traffic)
    traffic.start()
    try:
        redis.stop() if outage == "stopped" else redis.freeze()
        for node in (n1, n2):
            assert wait_until(lambda: node.get("/readyz").status_code == 503, timeout=30)
            r = node.get("/readyz")
            assert (r.status_code, r.text) == (503, "redis\n")
            assert node.get("/healthz").status_code == 200
            assert sample(node.get("/metrics").text, "velinor_redis_up") == 0
        assert reply(n1, t.a1, a1, v, vp, message="还在")["code"] == 200
        assert expect(vp, "text", text("还在"))
        during = sent[0]

        redis.start() if outage == "stopped" else redis.thaw()
        for node in (n1, n2):
            assert wait_until(lambda: node.get("/readyz").status_code == 200, timeout=60)
            # The engine's own connection comes back after its back-off.
            assert wait_until(lambda: sample(node.get("/metrics").text, "velinor_redis_up") == 1,
                              timeout=60)
            assert sample(node.get("/metrics").text, "velinor_redis_outages_total") == 1
        # Across the processes again, with the bindings made before the outage.
        assert wait_until(lambda: send(n1, t, w, wp, t.a2, a2, message="after")["code"] == 200,
                          timeout=30)
        expect(a2, "text", text("after"))
        assert wait_until(lambda: reply(n2, t.a2, a2, w, wp, message="back")["code"] == 200,
                          timeout=30)
        expect(wp, "text", text("back"))
    finally:
        stop.set()
        traffic.join(60)
    assert failures == [] and sent[0] > during > 0
    for node in (n1, n2):
        assert alive(node)
        log = (node.dir / "log" / "velinor.log").read_text(errors="replace")
        assert "redis" in log.lower()
        assert RedisServer.PASSWORD not in log and RedisServer.PASSWORD not in node.stdout()


@pytest.mark.parametrize("case", ["nothing listens", "wrong password"])
def test_a_process_without_redis_starts_and_serves_its_own_pages(make_server, redis, db, opened,
                                                                 case):
    url = (redis.url(password="not-the-password") if case == "wrong password"
           else f"redis://127.0.0.1:{free_port()}/0")
    s = make_server("lone", **redis_conf(redis, redis_url=url))
    assert wait_until(lambda: s.get("/readyz").status_code == 503)
    assert s.get("/readyz").text == "redis\n"
    assert sample(s.get("/metrics").text, "velinor_redis_up") == 0
    t = Tenant(s, db)
    a1, vp = opened(s), opened(s)
    bind_agent(s, a1, t.a1)
    v = t.visitor()
    bind_visitor(s, vp, v)
    assert send(s, t, v, vp, t.a1, a1, message="本地")["code"] == 200
    expect(a1, "text", text("本地"))
    assert alive(s)
    assert "not-the-password" not in (s.dir / "log" / "velinor.log").read_text(errors="replace")


def test_the_memory_engine_shows_no_redis_figures(server):
    assert "velinor_redis_" not in server.get("/metrics").text
