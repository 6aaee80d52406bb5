"""Ratings over real sockets: the agent asks, the visitor's page gets the
prompt and answers once, and the score reaches the city statistics once."""
import concurrent.futures
import json

import pytest

from conftest import add_visiter, query, visiter_token, wait_until
from test_conversation import Page, Tenant


class Chat:
    """A tenant, one of its agents on a page, and a located visitor on a page
    who has written once (so the city slot of the chat exists)."""

    def __init__(self, server, db, tenant):
        self.server, self.db, self.tenant = server, db, tenant
        vid = add_visiter(db, tenant.id, province="浙江", ip_addr="杭州")
        self.visitor = {"id": vid, "visiter_token": visiter_token(vid)}
        self.agent = tenant.a1
        self.apage = tenant.agent_page(self.agent)
        self.vpage = tenant.visitor_page(self.visitor)
        r = tenant.send(self.visitor, self.vpage, self.agent, party_client_id=self.apage.client_id)
        assert r["code"] == 200, r

    def push(self, **form):
        data = dict(token=self.agent["token"], client_id=self.apage.client_id,
                    party_client_id=self.vpage.client_id, visiter_id=self.visitor["id"])
        data.update(form)
        return self.server.api("/chat/comment/pushcomment", data)

    def answer(self, comment, score, **form):
        data = dict(client_id=self.vpage.client_id, party_client_id=self.apage.client_id,
                    comment_id=comment, score=score, visiter_id=self.visitor["id"],
                    visiter_token=self.visitor["visiter_token"])
        data.update(form)
        return self.server.api("/chat/comment/comment", data)

    def city(self):
        rows = query(self.db, "SELECT comment_times, comment_score FROM statistics_city "
                              "WHERE business_id=%s", self.tenant.id)
        return rows[0] if rows else None

    def close(self):
        self.apage.close()
        self.vpage.close()


@pytest.fixture
def chat(server, db):
    c = Chat(server, db, Tenant(server, db))
    assert wait_until(c.city), "the visitor's message made no city slot"
    yield c
    c.close()


def test_rating_round_trip(chat, db):
    r = chat.push()
    assert r["code"] == 200 and r["msg"] == "发送成功", r
    comment_id = r["data"]["message_id"]

    prompt = chat.vpage.expect("comment")
    assert prompt["message"] == "请对我们的服务器进行评价，最高5分"
    assert json.loads(prompt["clientid"]) == {"comment_id": str(comment_id),
                                              "party_client_id": chat.apage.client_id}
    row = query(db, "SELECT * FROM chat_comment WHERE id=%s", comment_id)[0]
    # The agent names the pair party first; the row holds it in the visitor's order.
    assert row["client_id"] == chat.vpage.client_id + "|" + chat.apage.client_id
    assert (row["score"], row["business_id"], row["business_user_id"], row["visiter_id"]) == \
        (0, chat.tenant.id, chat.agent["id"], chat.visitor["id"])

    assert chat.push() == {"code": 400, "data": None, "msg": "当前聊天已推送评价"}
    assert len(query(db, "SELECT id FROM chat_comment WHERE client_id=%s", row["client_id"])) == 1

    assert chat.answer(comment_id, 4) == {"code": 200, "data": None, "msg": "评论成功"}
    assert chat.answer(comment_id, 5) == {"code": 400, "data": None, "msg": "您已经评论过了"}
    assert query(db, "SELECT score FROM chat_comment WHERE id=%s", comment_id)[0]["score"] == 4
    assert wait_until(lambda: chat.city()["comment_times"] == 1)
    assert chat.city() == {"comment_times": 1, "comment_score": 4}


@pytest.mark.parametrize("score,code,msg", [
    ("0", 400, "score错误"), ("6", 400, "score错误"), ("abc", 400, "score错误"),
    ("1", 200, "评论成功"), ("5", 200, "评论成功"),
])
def test_score_range(chat, score, code, msg):
    comment_id = chat.push()["data"]["message_id"]
    assert chat.answer(comment_id, score) == {"code": code, "data": None, "msg": msg}


def test_concurrent_answers_count_once(chat, db):
    comment_id = chat.push()["data"]["message_id"]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda s: chat.answer(comment_id, s), [5, 4, 3, 2, 1, 5, 4, 3]))
    assert sorted(a["msg"] for a in answers) == ["您已经评论过了"] * 7 + ["评论成功"]
    winner = [5, 4, 3, 2, 1, 5, 4, 3][[a["code"] for a in answers].index(200)]
    assert query(db, "SELECT score FROM chat_comment WHERE id=%s", comment_id)[0]["score"] == winner
    assert wait_until(lambda: chat.city()["comment_times"] >= 1)
    # Side work that would count a second time has had time to land.
    assert not wait_until(lambda: chat.city()["comment_times"] > 1, timeout=1)
    assert chat.city() == {"comment_times": 1, "comment_score": winner}


def test_pushcomment_refusals(server, db, chat):
    other = Tenant(server, db)
    stranger = add_visiter(db, other.id)
    offline = add_visiter(db, chat.tenant.id)
    cases = [
        (dict(token=""), 300, "token不存在"),
        (dict(party_client_id=""), 400, "client_id和party_client_id不能为空"),
        (dict(visiter_id="0"), 400, "网络ID或访客ID或客服ID不能为空"),
        (dict(visiter_id=stranger), 400, "非法操作"),
        # Another agent's page is not the caller's connection.
        (dict(token=chat.tenant.a2["token"]), 400, "非法操作"),
        (dict(client_id="no-such-client"), 400, "网络已掉线"),
        (dict(visiter_id=offline), 400, "当前游客不在线"),
    ]
    for form, code, msg in cases:
        assert chat.push(**form) == {"code": code, "data": None, "msg": msg}, form
    assert query(db, "SELECT id FROM chat_comment WHERE business_user_id IN (%s, %s)",
                 (chat.agent["id"], chat.tenant.a2["id"])) == ()


def test_comment_refusals(chat):
    comment_id = chat.push()["data"]["message_id"]
    cases = [
        (dict(visiter_token="0" * 64), "非法操作"),
        (dict(visiter_id="0", visiter_token=""), "非法操作"),
        (dict(client_id=""), "client_id和party_client_id不能为空"),
        (dict(comment_id="0"), "comment_id或visiter_idD不能为空"),
        # The pair in the agent's order names no request of this visitor.
        (dict(client_id=chat.apage.client_id, party_client_id=chat.vpage.client_id),
         "您已经评论过了"),
        (dict(comment_id=comment_id + 1000), "您已经评论过了"),
    ]
    for form, msg in cases:
        assert chat.answer(comment_id, 3, **form) == {"code": 400, "data": None, "msg": msg}, form
    assert chat.answer(comment_id, 3)["code"] == 200
