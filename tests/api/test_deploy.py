"""The deployment samples under deploy/ as an operator would use them: the
systemd unit verified, the nginx site checked and run in front of the server
with a self-signed certificate, and the logrotate rules applied."""
import json
import os
import re
import subprocess

import pytest
import requests
import websocket

from conftest import BINARY, ROOT, VAR, free_port, query, sign_up, wait_until

DEPLOY = ROOT / "deploy"


def test_the_unit_verifies():
    unit = VAR / "deploy" / "velinor.service"
    unit.parent.mkdir(parents=True, exist_ok=True)
    # Installed, the program is /opt/velinor/velinor; here it is the build's.
    unit.write_text((DEPLOY / "velinor.service").read_text()
                    .replace("/opt/velinor/velinor", str(BINARY)))
    r = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True)
    assert r.returncode == 0 and not r.stderr.strip(), r.stderr
    text = unit.read_text()
    for line in ("ProtectSystem=strict", "NoNewPrivileges=yes", "KillSignal=SIGTERM",
                 "Restart=on-failure", "User=velinor"):
        assert line in text.splitlines(), line
    assert int(re.search(r"^LimitNOFILE=(\d+)$", text, re.M).group(1)) >= 100000


def test_logrotate_compresses_only_the_days_the_server_finished(tmp_path):
    logs = tmp_path / "log"
    logs.mkdir()
    (logs / "velinor.log").write_text("today\n")
    (logs / "velinor.2026-01-02.001.log").write_text("a finished day\n")
    conf = tmp_path / "velinor"
    conf.write_text((DEPLOY / "logrotate-velinor").read_text()
                    .replace("/var/log/velinor", str(logs))
                    .replace("su velinor velinor", "su root root"))
    r = subprocess.run(["logrotate", "-f", "-s", str(tmp_path / "state"), str(conf)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in logs.iterdir()) == [
        "velinor.2026-01-02.001.log.1.gz", "velinor.log"]
    assert (logs / "velinor.log").read_text() == "today\n"


@pytest.fixture
def nginx(make_server, tmp_path):
    """The sample site in front of a server, on free ports, with a
    self-signed certificate for localhost."""
    server = make_server("behind-nginx")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    http_port, https_port = free_port(), free_port()
    site = (DEPLOY / "nginx" / "velinor.conf").read_text()
    for old, new in [
        ("listen 80;", f"listen 127.0.0.1:{http_port};"),
        ("listen 443 ssl http2;", f"listen 127.0.0.1:{https_port} ssl http2;"),
        ("server_name chat.example.com;", "server_name localhost;"),
        ("/etc/ssl/velinor/fullchain.pem", str(cert)),
        ("/etc/ssl/velinor/privkey.pem", str(key)),
        ("server 127.0.0.1:8080", f"server 127.0.0.1:{server.port}"),
        ("/opt/velinor/static/", str(ROOT / "static") + "/"),
        ("/var/lib/velinor/uploadfile/", str(ROOT / "static" / "uploadfile") + "/"),
    ]:
        assert old in site, old
        site = site.replace(old, new)
    # This machine may have no IPv6; the test listens on loopback only.
    site = "\n".join(l for l in site.splitlines() if "listen [::]" not in l)
    (tmp_path / "site.conf").write_text(site)
    temp = " ".join(f"{k}_temp_path {tmp_path / k};" for k in
                    ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    main = tmp_path / "nginx.conf"
    main.write_text(f"""
{"user root;" if os.geteuid() == 0 else ""}
worker_processes 1;
pid {tmp_path / "nginx.pid"};
error_log {tmp_path / "error.log"};
events {{ worker_connections 256; }}
http {{
    include /etc/nginx/mime.types;
    access_log off;
    {temp}
    include {tmp_path / "site.conf"};
}}
""")
    check = subprocess.run(["nginx", "-t", "-p", str(tmp_path), "-c", str(main)],
                           capture_output=True, text=True)
    assert check.returncode == 0, check.stderr
    proc = subprocess.Popen(["nginx", "-p", str(tmp_path), "-c", str(main), "-g", "daemon off;"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    base = f"https://localhost:{https_port}"
    assert wait_until(lambda: _answers(base + "/healthz", cert)), (tmp_path / "error.log").read_text()
    yield dict(server=server, base=base, ws=f"wss://localhost:{https_port}/ws", cert=str(cert),
               http=f"http://127.0.0.1:{http_port}")
    proc.terminate()
    proc.wait(10)


def _answers(url, cert):
    try:
        return requests.get(url, verify=cert, timeout=2).status_code == 200
    except requests.RequestException:
        return False


class Through:
    """The server as a browser reaches it: through nginx, over TLS."""

    def __init__(self, nginx):
        self.base, self.cert = nginx["base"], nginx["cert"]

    def api(self, path, data=None, **kw):
        kw.setdefault("timeout", 120)
        r = requests.post(self.base + path, data=data, verify=self.cert, **kw)
        assert r.status_code == 200, r.text
        return r.json()


def _page(nginx):
    ws = websocket.create_connection(nginx["ws"], timeout=10, sslopt={"ca_certs": nginx["cert"]},
                                     origin=nginx["base"])
    join = json.loads(ws.recv())
    assert join["type"] == "join"
    return ws, join["clientid"]


def _frame(ws, type_):
    while True:
        f = json.loads(ws.recv())
        if f["type"] == type_:
            return f


def test_a_conversation_through_the_sample_site(nginx, db):
    site = Through(nginx)
    owner = sign_up(site)
    agent_ws, agent_client = _page(nginx)
    r = site.api("/business/user/bindws", dict(client_id=agent_client, myid=owner["id"],
                                               my_type=1, token=owner["token"]))
    assert r["code"] == 200, r
    config = query(db, "SELECT id FROM business_chat WHERE business_id=%s",
                   (owner["business_id"],))[0]["id"]
    v = site.api("/chat/message/getvisiter",
                 dict(business_id=owner["business_id"], config_id=config))["data"]
    visitor_ws, visitor_client = _page(nginx)
    r = site.api("/business/user/bindws", dict(client_id=visitor_client, myid=v["id"], my_type=2,
                                               visiter_token=v["visiter_token"]))
    assert r["code"] == 200, r
    r = site.api("/chat/message/sendcustomer", dict(
        client_id=visitor_client, visiter_id=v["id"], visiter_token=v["visiter_token"],
        business_user_id=owner["id"], business_chat_id=config, message="经由nginx"))
    assert r["code"] == 200, r
    push = _frame(agent_ws, "text")
    assert push["message"] == "经由nginx"
    assert json.loads(push["clientid"])["message_id"] == str(r["data"]["message_id"])
    agent_ws.close()
    visitor_ws.close()


def test_the_site_serves_pages_files_and_refuses_what_it_should(nginx):
    cert, base = nginx["cert"], nginx["base"]
    # Plain HTTP goes to HTTPS.
    r = requests.get(nginx["http"] + "/manager", allow_redirects=False, timeout=10)
    assert r.status_code == 301 and r.headers["Location"].startswith("https://")
    # The pages come from the server, their hashed files from nginx, kept for good.
    page = requests.get(base + "/manager", verify=cert, timeout=10)
    assert page.status_code == 200 and "no-cache" in page.headers["Cache-Control"]
    asset = re.search(r'src="(/static/app/assets/[^"]+\.js)"', page.text).group(1)
    r = requests.get(base + asset, verify=cert, timeout=10)
    assert r.status_code == 200
    assert r.headers["Cache-Control"] == "public, max-age=31536000, immutable"
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    # An upload that is no picture is a download, never a page of this origin.
    name = f"deploy-{os.getpid()}.txt"
    target = ROOT / "static" / "uploadfile" / name
    target.write_text("<script>alert(1)</script>")
    try:
        r = requests.get(base + "/static/uploadfile/" + name, verify=cert, timeout=10)
        assert r.status_code == 200
        assert r.headers["Content-Disposition"] == "attachment"
        assert "sandbox" in r.headers["Content-Security-Policy"]
        assert r.headers["X-Content-Type-Options"] == "nosniff"
    finally:
        target.unlink()
    # The process's numbers are for this machine only: nginx passes the
    # client's address, which the server checks as well.
    assert requests.get(base + "/metrics", verify=cert, timeout=10).status_code == 200
    # A client that names another address is taken at its word, and refused.
    r = requests.get(base + "/metrics", verify=cert, timeout=10,
                     headers={"X-Forwarded-For": "203.0.113.7"})
    assert r.status_code == 403
