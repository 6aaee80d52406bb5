#!/usr/bin/python3
"""Reads one received message (the bytes as the SMTP peer saved them) with
Python's email package (policy=default), as a receiving mail program would, and
prints what it understood as one JSON object:

    subject, body (decoded text), content_type, charset, mime_version,
    from_name, from_addr, to (addresses), date (ISO 8601 with offset, or null),
    message_id, defects (names of every defect found), longest_line (bytes)

Used by tests/integration/mail_test.cpp; the API tests parse in-process.
"""
import email
import email.policy
import json
import sys


def main():
    raw = open(sys.argv[1], "rb").read()
    m = email.message_from_bytes(raw, policy=email.policy.default)
    defects = [type(d).__name__ for d in m.defects]
    for name in m.keys():
        defects += [f"{name}:{type(d).__name__}" for d in m[name].defects]
    date = m["Date"]
    sender = m["From"].addresses[0] if m["From"] and m["From"].addresses else None
    out = {
        "subject": str(m["Subject"]) if m["Subject"] is not None else None,
        "body": m.get_content() if not m.is_multipart() else None,
        "content_type": m.get_content_type(),
        "charset": m.get_content_charset(),
        "mime_version": str(m["MIME-Version"]) if m["MIME-Version"] else None,
        "from_name": sender.display_name if sender else None,
        "from_addr": sender.addr_spec if sender else None,
        "to": [a.addr_spec for a in m["To"].addresses] if m["To"] else [],
        "date": date.datetime.isoformat() if date is not None and date.datetime else None,
        "message_id": str(m["Message-ID"]) if m["Message-ID"] else None,
        "defects": defects,
        "longest_line": max(len(line) for line in raw.split(b"\r\n")),
    }
    print(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    main()
