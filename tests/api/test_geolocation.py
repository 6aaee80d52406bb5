"""Geolocation through /home/index/test: the range file, the three web services
(played by one small fake on 127.0.0.1) and the final clean-up of the names."""
import ipaddress
import json
import time
import urllib.parse

import pytest

from fake_http import FakeHttp

from conftest import query, wait_until
from test_conversation import Tenant, pages  # noqa: F401 (a fixture)

SAMPLE = "114.114.114.114"  # the address the action looks up
KEY = "secret-access-key"


class FakeIpServices:
    """Answers the three services' paths; `answers` maps a path to
    (content type, body bytes). Every request is recorded as (path, query)."""

    def __init__(self):
        self.answers = {}
        self.requests = []
        self.site = FakeHttp(self.answer)
        self.url = self.site.url

    def answer(self, path):
        url = urllib.parse.urlsplit(path)
        self.requests.append((url.path, dict(urllib.parse.parse_qsl(url.query))))
        return self.answers.get(url.path, ("text/plain", b""))

    def json1(self, obj):
        self.answers["/outGetIpInfo"] = ("application/json", json.dumps(obj).encode())

    def json2(self, obj):
        text = json.dumps(obj, ensure_ascii=False)
        self.answers["/ipJson.jsp"] = ("text/html; charset=GBK", text.encode("gbk"))

    def page3(self, location):
        html = f"<html><body><p>您查询的IP：{SAMPLE}</p><p>所在地理位置：<code>{location}</code></p>" \
               f"<p>另一个：<code>忽略</code></p></body></html>"
        self.answers["/"] = ("text/html; charset=utf-8", html.encode())

    def paths(self):
        return [p for p, _ in self.requests]

    def close(self):
        self.site.close()


@pytest.fixture
def fake():
    f = FakeIpServices()
    yield f
    f.close()


def services(fake, *which):
    """Settings pointing the chosen services (1, 2, 3) at the fake."""
    return {"ipservice1_url": fake.url if 1 in which else "",
            "ipservice1_key": KEY,
            "ipservice2_url": fake.url if 2 in which else "",
            "ipservice3_url": fake.url if 3 in which else ""}


def run_test_action(s):
    """Calls the action; returns province, city and the detail text it printed."""
    before = len(s.stdout())
    r = s.get("/home/index/test")
    assert r.status_code == 500
    printed = s.stdout()[before:].splitlines()
    assert len(printed) == 1, printed
    province, city, detail = printed[0].split(" ", 2)
    return province, city, detail


def wait_for_log(s, text):
    log = s.dir / "log" / "velinor.log"
    for _ in range(50):
        if log.exists() and text in log.read_text():
            break
        time.sleep(0.1)
    return log.read_text() if log.exists() else ""


def test_first_service_answers(make_server, fake):
    fake.json1({"code": 0, "data": {"region": "广东省", "city": "深圳市", "isp": "电信"}})
    s = make_server("geo1", **services(fake, 1, 2, 3))
    province, city, detail = run_test_action(s)
    assert (province, city) == ("广东", "深圳")
    assert json.loads(detail) == {"region": "广东省", "city": "深圳市", "isp": "电信"}
    assert fake.requests == [("/outGetIpInfo", {"ip": SAMPLE, "accessKey": KEY})]
    # Answers are remembered per address.
    assert run_test_action(s)[:2] == ("广东", "深圳")
    assert len(fake.requests) == 1


def test_gbk_service_after_unusable_first(make_server, fake):
    fake.answers["/outGetIpInfo"] = ("text/html", b"<html>busy</html>")
    fake.json2({"ip": SAMPLE, "pro": "宁夏回族自治区", "city": "银川市", "addr": "宁夏银川 电信"})
    s = make_server("geo2", **services(fake, 1, 2, 3))
    province, city, detail = run_test_action(s)
    assert (province, city) == ("宁夏", "银川")
    assert json.loads(detail)["addr"] == "宁夏银川 电信"
    assert fake.requests[1] == ("/ipJson.jsp", {"ip": SAMPLE, "json": "true"})
    assert fake.paths() == ["/outGetIpInfo", "/ipJson.jsp"]
    log = wait_for_log(s, "ip-address-error")
    assert "ip-address-error" in log and "/outGetIpInfo" in log
    assert KEY not in log


@pytest.mark.parametrize("location,want", [
    ("广西壮族自治区南宁市 电信", ("广西", "南宁")),
    ("北京市 联通", ("北京", "北京")),
    ("新疆维吾尔自治区乌鲁木齐市 移动", ("新疆", "乌鲁木齐")),
])
def test_page_service_last(make_server, fake, location, want):
    fake.json1({"data": {"region": "", "city": ""}})
    fake.json2({"pro": "", "city": "", "err": "noprovince"})
    fake.page3(location)
    s = make_server("geo3", **services(fake, 1, 2, 3))
    province, city, detail = run_test_action(s)
    assert (province, city) == want
    # The page gives names only; the detail stays the last JSON answer.
    assert json.loads(detail)["err"] == "noprovince"
    assert fake.paths() == ["/outGetIpInfo", "/ipJson.jsp", "/"]
    assert fake.requests[2][1] == {"ip": SAMPLE}


def test_page_without_city_and_no_answers_place_nowhere(make_server, fake):
    fake.page3("美国 加利福尼亚州")
    s = make_server("geo4", **services(fake, 3))
    assert run_test_action(s) == ("", "", "null")
    assert "ip-address-error" in wait_for_log(s, "ip-address-error")
    # Not remembered: the next lookup asks again.
    run_test_action(s)
    assert fake.paths() == ["/", "/"]


def test_unreachable_services_place_nowhere(make_server, fake):
    url = fake.url
    fake.close()  # nothing listens there any more
    s = make_server("geo5", ipservice1_url=url, ipservice2_url=url, ipservice3_url=url)
    assert run_test_action(s) == ("", "", "null")


def test_unplaced_visitor_is_stored_and_counted_as_unknown(server, db, pages):
    """No source knows the address: the visitor keeps an empty place, and its
    messages count under the unknown place of the city table, never under a
    real one."""
    t = Tenant(server, db)
    v = t.visitor()
    assert (v["province"], v["ip_addr"]) == ("", "")
    apage, vpage = t.agent_page(t.a1), t.visitor_page(v)
    pages += [apage, vpage]
    assert t.send(v, vpage, t.a1)["code"] == 200
    rows = wait_until(lambda: query(db, "SELECT province, city, chat_sums FROM statistics_city "
                                        "WHERE business_id=%s", (t.id,)))
    assert [(r["province"], r["city"], r["chat_sums"]) for r in rows] == [("", "", 1)]
    r = server.api("/business/statistics/citychat", {"token": t.a1["token"]})
    assert [(c["province"], c["city"], c["chat_sums"]) for c in r["data"]["list"]] == [
        ("未知", "未知", "1")]
    r = server.api("/business/statistics/province", {"token": t.a1["token"]})
    assert r["data"] == [{"province": "未知", "sums": "1", "rate": "100.0 %"}]


def ip_data_line(first, last, data):
    return f"{int(ipaddress.IPv4Address(first))}\t{int(ipaddress.IPv4Address(last))}\t{data}\n"


def test_range_file_is_asked_first(make_server, fake, tmp_path):
    fake.json1({"data": {"region": "广东省", "city": "深圳市"}})
    ip_data = tmp_path / "ip.data"
    ip_data.write_text(
        ip_data_line("1.0.0.0", "1.0.0.255", "福建省\t厦门市") +
        ip_data_line("114.114.114.0", "114.114.114.114", "江苏省\t南京市\t114DNS") +
        ip_data_line("114.114.114.115", "114.114.114.255", "浙江省\t杭州市"), encoding="utf-8")
    s = make_server("geofile", ip_data=ip_data, **services(fake, 1, 2, 3))
    assert run_test_action(s) == ("江苏", "南京", "江苏省\t南京市\t114DNS")
    assert fake.requests == []
