"""The tenant's statistics reports on a small seeded tenant, with exact figures."""
import datetime

import pytest

from conftest import add_visiter
from test_conversation import Tenant, execute

D1, D2, D3 = "2024-03-01", "2024-03-02", "2024-03-03"


def seed_chat_days(db, tenant_id, days):
    for dates, visiter_sums, business_sums, new_visiter, old_visiter in days:
        execute(db, "INSERT INTO statistics_chat (business_id, dates, visiter_sums, business_sums, "
                    "new_visiter, old_visiter) VALUES (%s, %s, %s, %s, %s, %s)",
                (tenant_id, dates, visiter_sums, business_sums, new_visiter, old_visiter))


def seed_city(db, tenant_id, rows):
    for province, city, dates, times, visits, chats, score, times_rated in rows:
        execute(db, "INSERT INTO statistics_city (business_id, province, city, dates, times, "
                    "visiter_sums, chat_sums, comment_score, comment_times) "
                    "VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s)",
                (tenant_id, province, city, dates, times, visits, chats, score, times_rated))


@pytest.fixture
def tenant(server, db):
    return Tenant(server, db)


def report(server, tenant, action, **form):
    r = server.api("/business/statistics/" + action, dict(token=tenant.a1["token"], **form))
    assert (r["code"], r["msg"]) == (200, "获取成功"), r
    return r["data"]


def test_province_shares(server, db, tenant):
    assert report(server, tenant, "province") is None
    for province in ("浙江", "江苏", "广东"):
        add_visiter(db, tenant.id, province=province)
    rows = report(server, tenant, "province")
    assert sorted((r["province"], r["sums"], r["rate"]) for r in rows) == [
        ("广东", "1", "33.3 %"), ("江苏", "1", "33.3 %"), ("浙江", "1", "33.3 %")]
    # Visitors nobody could place count, as one province of their own after the others.
    for _ in range(3):
        add_visiter(db, tenant.id, province="")
    rows = report(server, tenant, "province")
    assert sorted((r["province"], r["sums"], r["rate"]) for r in rows[:3]) == [
        ("广东", "1", "16.7 %"), ("江苏", "1", "16.7 %"), ("浙江", "1", "16.7 %")]
    assert rows[3] == {"province": "未知", "sums": "3", "rate": "50.0 %"}


def test_chatsums_ranges(server, db, tenant):
    seed_chat_days(db, tenant.id, [(D1, 1, 10, 1, 0), (D2, 2, 20, 0, 2), (D3, 4, 40, 3, 1)])

    def sums(**form):
        data = report(server, tenant, "chatsums", **form)
        days = sorted(r["dates"] for r in data["list"] or [])
        return days, [data[k] for k in ("visiter_sums", "business_sums", "new_visiter",
                                        "old_visiter")]

    assert sums(start_date=D1, end_date=D2) == ([D1, D2], [3, 30, 1, 2])
    assert sums(start_date=D2) == ([D2], [2, 20, 0, 2])
    assert sums(end_date=D3) == ([D3], [4, 40, 3, 1])
    assert sums() == ([D1, D2, D3], [7, 70, 4, 3])
    assert sums(start_date="2023-01-01", end_date="2023-01-02") == ([], [0, 0, 0, 0])


def test_citychat_grouping_order_and_rate(server, db, tenant):
    seed_city(db, tenant.id, [
        ("浙江", "杭州", D1, "09", 2, 5, 9, 2),
        ("浙江", "杭州", D2, "10", 1, 1, 3, 1),
        ("浙江", "宁波", D1, "09", 4, 3, 0, 0),
        ("江苏", "南京", D1, "11", 1, 7, 5, 1),
    ])

    def city(**form):
        return report(server, tenant, "citychat", **form)["list"]

    by_chats = city()
    assert [(r["city"], r["chat_sums"], r["visiter_sums"]) for r in by_chats] == [
        ("南京", "7", "1"), ("杭州", "6", "3"), ("宁波", "3", "4")]
    # 12 points of the best possible 15; a group nobody rated has no rate and sorts last.
    by_rate = city(order=3)
    assert [(r["city"], r["rate"]) for r in by_rate] == [
        ("南京", "1.0000"), ("杭州", "0.8000"), ("宁波", "")]
    assert [r["city"] for r in city(order=2)] == ["宁波", "杭州", "南京"]
    by_province = city(group="province")
    assert [(r["province"], r["chat_sums"]) for r in by_province] == [("浙江", "9"), ("江苏", "7")]
    assert [(r["dates"], r["chat_sums"]) for r in city(group="province,dates", province="浙江")] == [
        (D1, "8"), (D2, "1")]
    # An unknown grouping column groups by city; names never reach the SQL as written.
    assert len(city(group="city`;drop table x")) == 3
    assert [r["city"] for r in city(dates=D1, times="09")] == ["杭州", "宁波"]
    # The statistics page's date range: both ends included; one end alone is that day.
    assert [(r["city"], r["chat_sums"]) for r in city(start_date=D2, end_date=D3)] == [("杭州", "1")]
    assert [(r["city"], r["chat_sums"]) for r in city(end_date=D1)] == [
        ("南京", "7"), ("杭州", "5"), ("宁波", "3")]
    assert [r["city"] for r in city(limit=1, page=2)] == ["杭州"]
    assert city(page=-3, limit=0)[0]["city"] == "南京"


@pytest.mark.parametrize("form,want", [
    ({}, ["杭州", "南京", "未知"]),
    ({"order": 2}, ["南京", "杭州", "未知"]),
    ({"order": 3}, ["南京", "杭州", "未知"]),
    ({"group": "province"}, ["浙江", "江苏", "未知"]),
    ({"group": "province,city", "order": 2}, ["南京", "杭州", "未知"]),
    ({"limit": 2, "page": 2}, ["未知"]),
])
def test_citychat_unknown_places_last(server, db, tenant, form, want):
    """The busiest, best-rated group has no place: it is shown as 未知, after
    the known places in every order and on the last page."""
    seed_city(db, tenant.id, [
        ("", "", D1, "09", 9, 9, 10, 2),
        ("浙江", "杭州", D1, "09", 3, 4, 6, 2),
        ("江苏", "南京", D1, "10", 5, 3, 9, 2),
    ])
    rows = report(server, tenant, "citychat", **form)["list"]
    key = "province" if form.get("group") == "province" else "city"
    assert [r[key] for r in rows] == want
    if want[-1] == "未知":
        assert (rows[-1]["province"], rows[-1]["city"], rows[-1]["chat_sums"]) == ("未知", "未知", "9")


def test_citychat_filters_the_unknown_place(server, db, tenant):
    seed_city(db, tenant.id, [
        ("", "", D1, "09", 2, 4, 0, 0),
        ("", "", D2, "09", 1, 1, 0, 0),
        ("浙江", "杭州", D1, "09", 3, 2, 0, 0),
    ])
    for form in ({"province": "未知"}, {"city": "未知"}):
        rows = report(server, tenant, "citychat", group="dates", **form)["list"]
        assert [(r["dates"], r["city"], r["chat_sums"]) for r in rows] == [
            (D1, "未知", "4"), (D2, "未知", "1")], form


def test_indexcount(server, db, tenant):
    empty = report(server, tenant, "indexcount")
    assert empty == {"visiter_sum": 0, "visiter_chat_sums": 0, "business_chat_sums": 0,
                     "towday_chat": {}}
    today = datetime.date.today().isoformat()
    seed_chat_days(db, tenant.id, [(D1, 1, 10, 0, 0), (today, 2, 5, 1, 1)])
    for _ in range(3):
        add_visiter(db, tenant.id)
    data = report(server, tenant, "indexcount")
    assert (data["visiter_sum"], data["visiter_chat_sums"], data["business_chat_sums"]) == (3, 3, 15)
    assert (data["towday_chat"]["dates"], data["towday_chat"]["business_sums"]) == (today, "5")


def test_onlinevisiter(server, db, tenant):
    robot = tenant.agent("robot", user_type=3)
    page = tenant.agent_page(tenant.a1)
    try:
        data = report(server, tenant, "onlinevisiter")
        rows = {r["id"]: r for r in data["list"]}
        assert rows[str(robot["id"])] == {"id": str(robot["id"]), "visiter_sums": "0",
                                          "online": "0"}
        assert rows[str(tenant.a1["id"])]["online"] == "1"
        assert set(rows) == {str(a["id"]) for a in (tenant.owner, tenant.a1, tenant.a2, robot)}
        assert data["visiter_sums"] == 0
    finally:
        page.close()


@pytest.mark.parametrize("action", ["province", "chatsums", "onlinevisiter", "citychat",
                                    "indexcount"])
def test_reports_need_an_agent(server, action):
    r = server.api("/business/statistics/" + action, {"token": "0" * 32})
    assert (r["code"], r["msg"]) == (300, "登录已过期")
