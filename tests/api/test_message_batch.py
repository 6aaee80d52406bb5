"""Messages sent at the same moment are stored together, a transaction per
batch: a message the database refuses fails alone, every answer names its own
stored message, each sender's messages keep their order, and a message is
pushed only once it is stored."""
import concurrent.futures
import json
import secrets

import pytest

from conftest import query
# `pages`: the conversation tests' fixture that closes the pages a test opened.
from test_conversation import Tenant, execute, pages  # noqa: F401


@pytest.fixture
def refused_word(db):
    """A message text the database refuses to store (a trigger), for this test only."""
    word = "refused-" + secrets.token_hex(4)
    execute(db, "DROP TRIGGER IF EXISTS refuse_message")
    execute(db, "CREATE TRIGGER refuse_message BEFORE INSERT ON chat_message FOR EACH ROW "
                f"IF NEW.message = '{word}' THEN SIGNAL SQLSTATE '45000' "
                "SET MESSAGE_TEXT = 'refused by test trigger'; END IF")
    yield word
    execute(db, "DROP TRIGGER IF EXISTS refuse_message")


def test_refused_message_fails_alone_among_concurrent_sends(server, db, pages, refused_word):
    t = Tenant(server, db)
    apage = t.agent_page(t.a1)
    pages.append(apage)
    visitors = []
    for _ in range(4):
        v = t.visitor()
        vpage = t.visitor_page(v)
        pages.append(vpage)
        visitors.append((v, vpage))

    # Each visitor sends its messages in order (one waits for the answer of
    # the one before), all visitors at once.
    def send_all(n, v, vpage):
        answers = []
        for i in range(5):
            body = refused_word if (n, i) == (2, 2) else f"v{n}-{i}"
            answers.append((body, t.send(v, vpage, t.a1, message=body)))
        return answers

    with concurrent.futures.ThreadPoolExecutor(len(visitors)) as ex:
        results = list(ex.map(lambda a: send_all(*a), [(n, v, p) for n, (v, p) in
                                                       enumerate(visitors)]))

    stored = {}
    for (v, _), answers in zip(visitors, results):
        ids = []
        for body, r in answers:
            if body == refused_word:
                assert (r["code"], r["msg"]) == (400, "服务繁忙，请稍后再试"), r
                continue
            assert r["code"] == 200, r
            ids.append(r["data"]["message_id"])
            stored[r["data"]["message_id"]] = body
        # A sender's messages are stored in the order it sent them.
        assert ids == sorted(ids)
        rows = query(db, "SELECT id, message FROM chat_message WHERE send_id=%s AND "
                         "receive_type=1 ORDER BY id", (v["id"],))
        assert [r["id"] for r in rows] == ids
        row = query(db, "SELECT unread, message FROM chat_visiter WHERE id=%s", (v["id"],))[0]
        assert row["unread"] == len(ids)
        assert json.loads(row["message"])["id"] == str(ids[-1])

    # Every answer names its own message; the refused one is nowhere.
    rows = query(db, "SELECT id, message FROM chat_message WHERE business_id=%s", (t.id,))
    assert {r["id"]: r["message"] for r in rows} == stored
    # The agent's page was pushed exactly the stored messages, each under its id.
    pushed = {}
    for _ in stored:
        f = apage.expect("text")
        pushed[int(json.loads(f["clientid"])["message_id"])] = f["message"]
    assert pushed == stored
    day = query(db, "SELECT visiter_sums FROM statistics_chat WHERE business_id=%s", (t.id,))
    assert day[0]["visiter_sums"] == len(stored) + 1  # a refused attempt counts too
