"""Sends tried again under the same client message id: stored once, answered as
the first time and pushed again under the stored message's id (the first try
may have been cut off before its push); the ids a sender may give; and the visitor row
written before the answers that change it."""
import json

import pytest

from conftest import query
# `pages`: the conversation tests' fixture that closes the pages a test opened.
from test_conversation import Tenant, pages  # noqa: F401
from test_robot import RobotTenant

BAD_ID = {"code": 400, "data": None, "msg": "client_msg_id格式不正确"}


class Chat:
    """A visitor and an agent with their pages open; either side sends."""

    def __init__(self, server, db, pages, tenant=None):
        self.t = tenant or Tenant(server, db)
        self.v = self.t.visitor()
        self.apage, self.vpage = self.t.agent_page(self.t.a1), self.t.visitor_page(self.v)
        pages += [self.apage, self.vpage]

    def send(self, side, **form):
        if side == "visitor":
            return self.t.send(self.v, self.vpage, self.t.a1, **form)
        return self.t.reply(self.t.a1, self.apage, self.v, self.vpage, **form)

    def sender(self, side):
        """(send_id, receive_type) of that side's messages."""
        return (self.v["id"], 1) if side == "visitor" else (self.t.a1["id"], 2)

    def receiver_page(self, side):
        return self.apage if side == "visitor" else self.vpage


def stored(db, send_id, receive_type):
    return query(db, "SELECT * FROM chat_message WHERE send_id=%s AND receive_type=%s "
                     "ORDER BY id", (send_id, receive_type))


def unread(db, visitor_id):
    return query(db, "SELECT unread FROM chat_visiter WHERE id=%s", (visitor_id,))[0]["unread"]


@pytest.mark.parametrize("side", ["visitor", "agent"])
def test_same_id_stores_once_and_pushes_under_its_id(server, db, pages, side):
    c = Chat(server, db, pages)
    first = c.send(side, message="一", client_msg_id="m-1")
    assert first["code"] == 200, first
    again = c.send(side, message="一", client_msg_id="m-1")
    assert again == first
    rows = stored(db, *c.sender(side))
    assert [(r["id"], r["message"], r["client_msg_id"]) for r in rows] == \
        [(first["data"]["message_id"], "一", "m-1")]
    # Counted once, at once: the answer followed the visitor row's write.
    assert unread(db, c.v["id"]) == 1

    # Without an id, sends work as before: each one is a message of its own.
    assert c.send(side, message="二")["code"] == 200
    assert c.send(side, message="二")["code"] == 200
    assert [r["message"] for r in stored(db, *c.sender(side))] == ["一", "二", "二"]
    assert unread(db, c.v["id"]) == 3
    # The other side was pushed the repeated message twice, both times under
    # the stored id, by which its pages show it once; every push names its
    # message.
    page = c.receiver_page(side)
    frames = [page.expect("text") for _ in range(4)]
    assert [(f["message"], json.loads(f["clientid"])["message_id"]) for f in frames[:2]] == \
        [("一", str(first["data"]["message_id"]))] * 2
    ids = [json.loads(f["clientid"])["message_id"] for f in frames[2:]]
    assert ids == [str(r["id"]) for r in stored(db, *c.sender(side))[1:]]


def test_ids_are_per_sender(server, db, pages):
    c = Chat(server, db, pages)
    other = Chat(server, db, pages, tenant=c.t)
    answers = [c.send("visitor", client_msg_id="same"), c.send("agent", client_msg_id="same"),
               other.send("visitor", client_msg_id="same")]
    assert [a["code"] for a in answers] == [200, 200, 200]
    assert len({a["data"]["message_id"] for a in answers}) == 3
    for chat, side in [(c, "visitor"), (c, "agent"), (other, "visitor")]:
        assert [r["client_msg_id"] for r in stored(db, *chat.sender(side))] == ["same"]


@pytest.mark.parametrize("client_msg_id,code", [
    ("x" * 64, 200),
    ("A-z_09", 200),
    ("x" * 65, 400),
    ("a b", 400),
    ("a.b", 400),
    ("a/b", 400),
    ("a;b", 400),
    ("汉字", 400),
])
@pytest.mark.parametrize("side", ["visitor", "agent"])
def test_id_form(server, db, pages, side, client_msg_id, code):
    c = Chat(server, db, pages)
    r = c.send(side, client_msg_id=client_msg_id)
    if code == 400:
        assert r == BAD_ID
        assert len(stored(db, *c.sender(side))) == 0
    else:
        assert r["code"] == 200, r
        assert [x["client_msg_id"] for x in stored(db, *c.sender(side))] == [client_msg_id]


def test_retry_after_the_page_dropped_answers_the_stored_message(server, db, pages):
    c = Chat(server, db, pages)
    first = c.send("visitor", client_msg_id="lost-answer")
    assert first["code"] == 200
    c.vpage.close()
    # The answer was lost with the page; the try again finds the message.
    assert c.send("visitor", client_msg_id="lost-answer") == first
    # A new message from the dead page is still refused.
    assert c.send("visitor", client_msg_id="new-one")["code"] == 302
    assert len(stored(db, *c.sender("visitor"))) == 1


def test_robot_question_repeated_is_stored_once(server, db, pages):
    t = RobotTenant(server, db)
    t.set_config(people_words="转人工")
    v = t.visitor()
    vpage = t.visitor_page(v)
    pages.append(vpage)
    for message, to_people in [("转人工", 1), ("在吗", 0)]:
        first = t.ask(v, vpage, message=message, client_msg_id="q-" + str(to_people))
        assert first["code"] == 200 and first["data"]["to_people"] == to_people, first
        assert t.ask(v, vpage, message=message, client_msg_id="q-" + str(to_people)) == first
    assert [r["message"] for r in stored(db, v["id"], 1)] == ["转人工", "在吗"]


def test_read_answers_after_its_write(server, db, pages):
    c = Chat(server, db, pages)
    assert c.send("visitor")["code"] == 200
    assert unread(db, c.v["id"]) == 1
    r = server.api("/chat/message/read", dict(visiter_id=c.v["id"], token=c.t.a1["token"]))
    assert (r["code"], r["msg"]) == (200, "更新成功")
    assert unread(db, c.v["id"]) == 0
