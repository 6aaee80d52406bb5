"""The message records page: the tenant's messages found by each filter, a
message's conversation, and deletion, checked against the database."""
import json

from browser import _browser_pool, browsers  # noqa: F401  (fixtures)
from conftest import add_agent, add_visiter, query, sign_up
from test_office import delete_row, open_section, row_ids, shots
from test_office_visitors import add_message, search
from test_pages import HOSTILE, log_in_workbench, no_script_ran

RECORDS = "[data-resource='records']"


def test_message_records_filters_transcript_and_delete(server, db, browsers):
    owner = sign_up(server)
    bid = owner["business_id"]
    me = {"id": owner["id"], "nickname": owner["nickname"]}
    other = add_agent(server, db, owner, nickname="小张")
    li = {"nickname": "小李" + HOSTILE[1]}
    li["id"] = add_visiter(db, bid, nickname=li["nickname"], update_time=1700000000)
    wang = {"nickname": "老王"}
    wang["id"] = add_visiter(db, bid, nickname="老王", update_time=1700000000)
    m1 = add_message(db, bid, li, me, True, "我要退货" + HOSTILE[0], "2026-03-01 10:00:00", source="2")
    m2 = add_message(db, bid, li, me, False, "好的" + HOSTILE[2], "2026-03-01 23:30:00", source="2")
    m3 = add_message(db, bid, wang, other, True, json.dumps({"url": "/static/x.png", "name": "单据.png"}),
                     "2026-03-02 09:00:00", kind="image")
    m4 = add_message(db, bid, li, me, True, "还在吗", "2026-03-03 08:00:00")

    b = log_in_workbench(browsers, server, owner)
    open_section(b, "records")
    b.wait(lambda: row_ids(b, RECORDS), equals=[m4, m3, m2, m1], what="newest first")
    assert b.texts(f"{RECORDS} tr[data-id='{m3}'] td[data-col='message']") == ["[图片] 单据.png"]

    cases = [
        (dict(visiter_nickname=li["nickname"]), [m4, m2, m1]),
        (dict(visiter_nickname="", business_user_id=str(other["id"])), [m3]),
        (dict(business_user_id="", source_id="2", message_type="text"), [m2, m1]),
        (dict(source_id="", message_type="image"), [m3]),
        # Whole days: the end day's late evening is inside.
        (dict(message_type="", start_time="2026-03-01", end_time="2026-03-01"), [m2, m1]),
        (dict(start_time="2026-03-02", end_time=""), [m4, m3]),
        (dict(start_time="", message="退货"), [m1]),
    ]
    b.until(f"{RECORDS} .of-filters [name='business_user_id'] option[value='{other['id']}']", what="agent filter")
    for filters, expected in cases:
        search(b, RECORDS, **filters)
        b.wait(lambda: row_ids(b, RECORDS), equals=expected, what=f"records for {filters}")

    # The conversation the message belongs to, oldest first, the message marked.
    b.click(f"{RECORDS} tr[data-id='{m1}'] .of-view")
    b.wait(lambda: b.attrs(".of-transcript li", "data-id"), equals=[m1, m2, m4], what="the transcript")
    assert b.attrs(".of-transcript li.of-marked", "data-id") == [m1]
    shots(b, "records")
    b.click(".of-talk-close")

    search(b, RECORDS, message="")
    delete_row(b, m2, RECORDS)
    b.until(f"{RECORDS} .of-notice", text="已删除")
    assert query(db, "SELECT deletes FROM chat_message WHERE id=%s", (m2,)) == [{"deletes": 1}]
    b.wait(lambda: row_ids(b, RECORDS), equals=[m4, m3, m1], what="the deleted one gone")
    no_script_ran(b)
