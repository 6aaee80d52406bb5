"""The range file static/ip.data: scripts/make_ip_data's conversion of the
IP-to-region database, read by the server to place new visitors; and one
check on the file scripts/test built from the pinned package."""
import importlib.machinery
import importlib.util
import ipaddress
import os
import struct

import pytest

from conftest import ROOT
from test_conversation import Tenant


def load_converter():
    path = str(ROOT / "scripts" / "make_ip_data")
    loader = importlib.machinery.SourceFileLoader("make_ip_data", path)
    found = importlib.util.spec_from_loader("make_ip_data", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


make_ip_data = load_converter()


def number(address):
    return int(ipaddress.IPv4Address(address))


def database(segments):
    """A database in the package's layout holding these (first, last, region) ranges."""
    data = bytearray(8)
    pointers = []
    for _, _, region in segments:
        raw = struct.pack("<I", 7) + region.encode()
        pointers.append(len(data) | (len(raw) << 24))
        data += raw
    first = len(data)
    for (a, b, _), pointer in zip(segments, pointers):
        data += struct.pack("<III", number(a), number(b), pointer)
    struct.pack_into("<II", data, 0, first, len(data) - 12)
    return bytes(data)


SEGMENTS = [
    ("0.0.0.0", "0.255.255.255", "0|0|0|内网IP|内网IP"),
    ("1.0.1.0", "1.0.1.255", "中国|0|福建省|福州市|电信"),
    ("1.0.2.0", "1.0.3.255", "中国|0|福建省|福州市|联通"),  # joined with the one before
    ("1.0.4.0", "1.0.4.255", "中国|0|广东省|0|移动"),
    ("1.0.5.0", "1.0.5.255", "中国|0|0|0|0"),
    ("1.0.6.0", "1.0.6.255", "美国|0|加利福尼亚|洛杉矶|Level3"),
    ("1.0.7.0", "1.0.7.255", "中国|0|香港|0|0"),
    ("1.0.8.0", "1.0.8.255", "中国|0|广西壮族自治区|南宁市|电信"),
    ("10.0.0.0", "10.255.255.255", "0|0|0|内网IP|内网IP"),
    ("11.0.0.0", "11.0.0.255", "0|0|0|0|0"),
]


def test_conversion_keeps_places_only():
    assert list(make_ip_data.lines(database(SEGMENTS))) == [
        f"{number('1.0.1.0')}\t{number('1.0.3.255')}\t福建\t福州\n",
        f"{number('1.0.4.0')}\t{number('1.0.4.255')}\t广东\t\n",
        f"{number('1.0.6.0')}\t{number('1.0.6.255')}\t美国\t\n",
        f"{number('1.0.7.0')}\t{number('1.0.7.255')}\t香港\t\n",
        f"{number('1.0.8.0')}\t{number('1.0.8.255')}\t广西\t南宁\n",
    ]


def test_conversion_refuses_overlaps_and_what_is_no_database():
    overlapping = [("1.0.2.0", "1.0.2.255", "中国|0|福建省|福州市|电信"),
                   ("1.0.2.128", "1.0.3.255", "中国|0|广东省|广州市|电信")]
    for data in (database(overlapping), b"\xff" * 64):
        with pytest.raises(ValueError):
            list(make_ip_data.lines(data))


@pytest.fixture
def visitor_place(db):
    """Places a new visitor from the address on the server; gives the province
    and city stored on it."""
    def ask(server, address):
        t = Tenant(server, db)
        r = server.api("/chat/message/getvisiter", {"business_id": t.id, "config_id": t.config},
                       headers={"X-Forwarded-For": address})
        assert r["code"] == 200, r
        return r["data"]["province"], r["data"]["ip_addr"]
    return ask


def test_new_visitors_are_placed_by_the_converted_file(make_server, visitor_place, tmp_path):
    path = tmp_path / "ip.data"
    path.write_text("".join(make_ip_data.lines(database(SEGMENTS))), encoding="utf-8")
    s = make_server("ipdata", ip_data=path)
    assert {a: visitor_place(s, a) for a in ("1.0.2.7", "1.0.4.1", "1.0.6.9", "1.0.7.1", "1.0.8.8",
                                              "1.0.5.1", "10.1.2.3")} == {
        "1.0.2.7": ("福建", "福州"),
        "1.0.4.1": ("广东", "广东"),
        "1.0.6.9": ("美国", "美国"),
        "1.0.7.1": ("香港", "香港"),
        "1.0.8.8": ("广西", "南宁"),
        "1.0.5.1": ("", ""),   # the database knows nothing of it: unknown, not some place
        "10.1.2.3": ("", ""),
    }


def test_the_built_file_places_known_addresses(make_server, visitor_place):
    built = ROOT / "static" / "ip.data"
    if not built.exists():
        if os.environ.get("VELINOR_REQUIRE_PAGES") == "1":
            pytest.fail("static/ip.data is missing: scripts/test builds it (scripts/make_ip_data)")
        pytest.skip("static/ip.data is not built (scripts/make_ip_data)")
    s = make_server("ipdata-built", ip_data=built)
    assert {a: visitor_place(s, a) for a in KNOWN} == KNOWN


# Addresses whose place is public knowledge (well-known public resolvers), and
# ones that belong to no place.
KNOWN = {
    "114.114.114.114": ("江苏", "南京"),
    "202.96.128.86": ("广东", "广州"),
    "61.139.2.69": ("四川", "成都"),
    "8.8.8.8": ("美国", "美国"),
    "192.168.1.1": ("", ""),
}
