"""The statistics page, used as a tenant's agent uses it: visitors whose
addresses the range file places chat with an agent, earlier days lie in the
counters, and the page shows for the chosen days what the statistics actions
answer, sorts the city table by a click on a column head and hands each report
over as CSV."""
import csv
import datetime
import io
import ipaddress
import time

from browser import _browser_pool, browsers  # noqa: F401  (fixtures)
from conftest import agent_session, query, sign_up, wait_until
from test_conversation import Page, execute
from test_office import open_section
from test_pages import log_in_workbench

PLACES = [  # range, province and city as the range file writes them
    ("198.51.100.0", "198.51.100.255", "广东省", "深圳市"),
    ("203.0.113.0", "203.0.113.127", "浙江省", "杭州市"),
    ("203.0.113.128", "203.0.113.255", "浙江省", "宁波市"),
    ("192.0.2.0", "192.0.2.255", "江苏省", "南京市"),
]
# Visitors by address, with the messages each sends; 100.64.0.1 is in no range.
VISITS = [("198.51.100.7", 4), ("198.51.100.8", 1), ("203.0.113.5", 2), ("203.0.113.200", 3),
          ("192.0.2.9", 1), ("100.64.0.1", 2)]


def ip_data(path):
    path.write_text("".join(f"{int(ipaddress.IPv4Address(a))}\t{int(ipaddress.IPv4Address(b))}\t{p}\t{c}\n"
                            for a, b, p, c in PLACES), encoding="utf-8")
    return path


def day(offset):
    return (datetime.date.today() + datetime.timedelta(days=offset)).isoformat()


def chat(s, owner, agent, address, messages, pages):
    """A visitor from that address writes to the agent, who answers once."""
    v = s.api("/chat/message/getvisiter", {"business_id": owner["business_id"],
                                           "config_id": owner["business_chat_id"]},
              headers={"X-Forwarded-For": address})["data"]
    vpage = Page(s)
    pages.append(vpage)
    r = s.api("/business/user/bindws", dict(client_id=vpage.client_id, myid=v["id"], my_type=2,
                                            visiter_token=v["visiter_token"]))
    assert r["code"] == 200, r
    for n in range(messages):
        r = s.api("/chat/message/sendcustomer", dict(
            client_id=vpage.client_id, visiter_id=v["id"], visiter_token=v["visiter_token"],
            business_user_id=agent["id"], party_client_id="", business_chat_id=owner["business_chat_id"],
            message=f"第{n}条"))
        assert r["code"] == 200, r
    r = s.api("/chat/message/sendvisite", dict(token=agent["token"], client_id=agent["page"].client_id,
                                               party_client_id=vpage.client_id, visiter_id=v["id"],
                                               message="您好"))
    assert r["code"] == 200, r
    return v


def cells(b, css):
    """The text of every cell of every row of the tables found, as the page
    has them (hidden tables for screen readers included)."""
    return b.js("return [...document.querySelectorAll(arguments[0])].map(tr =>"
                " [...tr.children].map(c => c.textContent.trim()))", css)


def downloaded(folder, prefix):
    def done():
        names = [p for p in folder.iterdir() if p.name.startswith(prefix) and p.suffix == ".csv"]
        return names[0] if names else None
    path = wait_until(done)
    assert path, f"no {prefix}*.csv in {folder}"
    # The browser writes under another name and renames when complete.
    return path.read_bytes().decode("utf-8")


def csv_rows(text):
    assert text.startswith("\ufeff") and "\r\n" in text
    return list(csv.reader(io.StringIO(text[1:], newline="")))


def test_statistics_page(make_server, db, browsers, tmp_path):
    s = make_server("stats", ip_data=ip_data(tmp_path / "ip.data"))
    owner = sign_up(s)
    bid = owner["business_id"]
    agent = agent_session(s, db, owner)
    # A nickname a spreadsheet would run as a formula.
    formula = '=HYPERLINK("http://x")'
    execute(db, "UPDATE business_user SET nickname=%s WHERE id=%s", (formula, agent["id"]))
    pages = []
    try:
        agent["page"] = Page(s)
        pages.append(agent["page"])
        r = s.api("/business/user/bindws", dict(client_id=agent["page"].client_id, myid=agent["id"],
                                                my_type=1, token=agent["token"]))
        assert r["code"] == 200, r
        visitors = [chat(s, owner, agent, address, n, pages) for address, n in VISITS]
        assert [(v["province"], v["ip_addr"]) for v in visitors] == [
            ("广东", "深圳"), ("广东", "深圳"), ("浙江", "杭州"), ("浙江", "宁波"), ("江苏", "南京"), ("", "")]
        # The per-city counters are side work nobody waits for; the unplaced visitor counts too.
        wait_until(lambda: query(db, "SELECT SUM(chat_sums) AS n FROM statistics_city WHERE business_id=%s",
                                 (bid,))[0]["n"] == 13)
        # Earlier days: some within the range, with ratings that change the order; one before it.
        for dates, counts in [(day(-2), (5, 7, 2, 3, 2)), (day(-3), (1, 0, 0, 1, 0)), (day(-9), (50, 50, 50, 0, 9))]:
            execute(db, "INSERT INTO statistics_chat (business_id, dates, visiter_sums, business_sums, new_visiter, "
                        "old_visiter, vister) VALUES (%s, %s, %s, %s, %s, %s, %s)", (bid, dates, *counts))
        for province, city, dates, counts in [
                ("江苏", "南京", day(-2), (6, 5, 10, 2)), ("浙江", "杭州", day(-3), (3, 2, 3, 1)),
                ("浙江", "宁波", day(-1), (0, 0, 2, 1)), ("广东", "深圳", day(-9), (90, 90, 5, 1))]:
            execute(db, "INSERT INTO statistics_city (business_id, province, city, dates, times, visiter_sums, "
                        "chat_sums, comment_score, comment_times) VALUES (%s, %s, %s, %s, '10', %s, %s, %s, %s)",
                    (bid, province, city, dates, *counts))

        def report(action, **form):
            r = s.api("/business/statistics/" + action, dict(token=agent["token"], **form))
            assert r["code"] == 200, r
            return r["data"]

        b = log_in_workbench(browsers, s, owner)
        folder = tmp_path / "downloads"
        folder.mkdir()
        b.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(folder)})
        open_section(b, "stats")
        start, end = day(-3), day(0)
        b.js("for (const [n, v] of arguments[0]) { const e = document.querySelector(`.of-st-range [name='${n}']`);"
             "e.value = v; e.dispatchEvent(new Event('input', { bubbles: true })); }",
             [["start_date", start], ["end_date", end]])
        b.click(".of-st-apply")
        b.until(".of-st-daily .of-st-head .wb-muted", text=f"{start} 至 {end}")

        # The overview's figures.
        index = report("indexcount")
        today = index["towday_chat"]
        want = [str(x) for x in (index["visiter_sum"], index["visiter_chat_sums"], index["business_chat_sums"],
                                 today["vister"], today["visiter_sums"], today["business_sums"])]
        assert want == ["6", "69", "63", "6", "13", "6"]
        b.wait(lambda: b.texts(".of-st-figures dd"), equals=want, what="the overview's figures")

        # Every day of the range, those without traffic as 0, and the range's totals.
        sums = report("chatsums", start_date=start, end_date=end)
        days = day_rows(sums, start, end)
        assert days[1] == [day(-2), "5", "7", "2", "3", "2"] and days[2][1:] == ["0"] * 5
        b.wait(lambda: cells(b, ".of-st-days tbody tr"), equals=days, what="the daily table")
        totals = [str(sums[k]) for k in COUNTERS[:4]] + [str(sum(int(r[5]) for r in days))]
        assert totals == ["19", "13", "15", "4", "8"]
        assert b.texts(".of-st-totals dd") == totals
        assert b.all(".of-st-daily canvas"), "the daily lines are drawn"

        # Visitors by province, the most first, the unplaced ones last.
        answer = report("province")
        provinces = sorted(answer[:-1], key=lambda r: -int(r["sums"])) + answer[-1:]
        assert [(r["province"], r["sums"]) for r in provinces] in (
            [("广东", "2"), ("浙江", "2"), ("江苏", "1"), ("未知", "1")],
            [("浙江", "2"), ("广东", "2"), ("江苏", "1"), ("未知", "1")])
        b.wait(lambda: cells(b, ".of-st-province-table tbody tr"),
               equals=[[r["province"], r["sums"], r["rate"]] for r in provinces], what="the province table")
        assert b.all(".of-st-provinces canvas"), "the province bars are drawn"

        # The city table of the range in each of the server's orders, after a click on the column head.
        def cities(order):
            return report("citychat", group="province,city", order=order, start_date=start, end_date=end)["list"]

        assert [(r["city"], r["visiter_sums"], r["chat_sums"]) for r in cities(1)] == [
            ("南京", "7", "6"), ("深圳", "2", "5"), ("杭州", "4", "4"), ("宁波", "1", "3"), ("未知", "1", "2")]
        b.wait(lambda: cells(b, ".of-st-city-table tbody tr"), equals=[shown(r) for r in cities(1)],
               what="the city table")
        assert cells(b, ".of-st-city-table tbody tr")[0] == ["江苏", "南京", "7", "6", "2", "100.0%"]
        for column, order, first in (("visiter_sums", 2, ["南京", "杭州", "深圳", "宁波", "未知"]),
                                     ("rate", 3, ["南京", "杭州", "宁波", "深圳", "未知"]),
                                     ("chat_sums", 1, ["南京", "深圳", "杭州", "宁波", "未知"])):
            b.click(f".of-st-sort[data-sort='{column}']")
            want = [shown(r) for r in cities(order)]
            assert [r[1] for r in want] == first
            b.wait(lambda: cells(b, ".of-st-city-table tbody tr"), equals=want, what=f"the city table by {column}")
            assert b.attrs(f".of-st-city-table th[data-col='{column}']", "aria-sort") == ["descending"]

        # The agents on duty, the one chatting among them.
        online = {r["id"]: r for r in report("onlinevisiter")["list"]}
        assert online[str(agent["id"])]["online"] == "1"
        b.wait(lambda: len(cells(b, ".of-st-agents tbody tr")), equals=len(online), what="every account listed")
        for i, (name, state) in {str(agent["id"]): (formula, "在线"),
                                 str(owner["id"]): (owner["nickname"] or owner["username"], "在线")}.items():
            assert cells(b, f".of-st-agents tbody tr[data-id='{i}']") == [[name, state, online[i]["visiter_sums"]]]
        phone_shots(b, "stats")

        # Exports: what the page shows; the formula written as text.
        b.click(".of-st-cities .of-st-csv")
        assert csv_rows(downloaded(folder, "stats-cities-")) == [
            ["省份", "城市", "访问次数", "访客消息", "评价次数", "满意度", "评分合计"]] + [
            shown(r) + [r["comment_score"]] for r in cities(1)]
        b.click(".of-st-daily .of-st-csv")
        assert csv_rows(downloaded(folder, "stats-daily-")) == [
            ["日期", "访客消息", "客服消息", "新访客消息", "老访客消息", "新访客"]] + days + [["合计"] + totals]
        b.click(".of-st-online .of-st-csv")
        agents = {r[1]: r for r in csv_rows(downloaded(folder, "stats-agents-"))}
        assert agents[str(agent["id"])] == ["'" + formula, str(agent["id"]), "在线", online[str(agent["id"])]["visiter_sums"]]
        b.click(".of-st-provinces .of-st-csv")
        assert csv_rows(downloaded(folder, "stats-provinces-"))[1:] == [[r["province"], r["sums"], r["rate"]]
                                                                         for r in provinces]
    finally:
        for p in pages:
            p.close()


COUNTERS = ("visiter_sums", "business_sums", "new_visiter", "old_visiter", "vister")


def phone_shots(b, name):
    """The page at desktop size, then at a phone's width (emulated: a headless
    window does not get narrower than about 500 pixels), from the top and at
    the city table, for people to look at."""
    def both(suffix):
        b.js("document.querySelector(arguments[0].startsWith('top') ? '.of-stats' : '.of-st-cities')"
             ".scrollIntoView({ block: 'start' })", suffix)
        b.shot(f"office-{name}-{suffix}")
    both("top")
    both("cities")
    b.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                             {"width": 390, "height": 800, "deviceScaleFactor": 1, "mobile": True})
    try:
        time.sleep(0.5)  # the charts follow their boxes on the next frames
        both("top-phone")
        both("cities-phone")
    finally:
        b.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def day_rows(sums, start, end):
    """The chatsums answer as the page's daily table: every day of the range."""
    by_day = {r["dates"]: r for r in sums["list"] or []}
    first = datetime.date.fromisoformat(start)
    days = [(first + datetime.timedelta(days=i)).isoformat()
            for i in range((datetime.date.fromisoformat(end) - first).days + 1)]
    return [[d] + [str(by_day.get(d, {}).get(k) or 0) for k in COUNTERS] for d in days]


def shown(r):
    """A citychat row as the page's city table shows it."""
    rate = "—" if r["rate"] == "" else f"{float(r['rate']) * 100:.1f}%"
    return [r["province"], r["city"], r["visiter_sums"], r["chat_sums"], r["comment_times"], rate]


def test_statistics_page_refuses_a_backwards_range(server, browsers):
    owner = sign_up(server)
    b = log_in_workbench(browsers, server, owner)
    b.click('.wb-nav button[data-section="stats"]')
    b.until(".of-st-range", what="the statistics page")
    b.js("const e = document.querySelector(\".of-st-range [name='start_date']\"); e.value = '2030-01-02';"
         "e.dispatchEvent(new Event('input', { bubbles: true }));")
    b.click(".of-st-apply")
    b.until(".of-st-range-error", text="请选择开始和结束日期，开始日期不能晚于结束日期")
    # The reports keep the range they show.
    week_ago = (datetime.date.today() - datetime.timedelta(days=6)).isoformat()
    assert b.texts(".of-st-daily .of-st-head .wb-muted") == [f"{week_ago} 至 {datetime.date.today().isoformat()}"]
