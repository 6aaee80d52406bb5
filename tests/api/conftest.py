"""Runs build/velinor against the private test MariaDB (scripts/test starts it).

Each server gets a run directory with its own conf/app.conf and links to the
repository's static/ and data/, and is stopped when its fixture ends.

Under pytest-xdist (-n) every worker is a test run of its own on the one
MariaDB: its own database (the configured name with the worker's name added,
made afresh from db/schema.sql when the worker starts), its own folder under
$VELINOR_VAR for servers and the mail peer, and its own range of ports.
"""
import email
import email.policy
import hashlib
import hmac
import itertools
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import threading
import time

import pymysql
import pytest
import requests
import websocket

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("VELINOR_BINARY", ROOT / "build" / "velinor"))
RUN_VAR = pathlib.Path(os.environ.get("VELINOR_VAR", ROOT / "var" / "test"))
DB_SOCKET = os.environ.get("VELINOR_TEST_DB_SOCKET", str(RUN_VAR / "mysql" / "mysqld.sock"))
# "gw0", "gw1", ... in an xdist worker; empty in a plain run.
WORKER = os.environ.get("PYTEST_XDIST_WORKER", "")
VAR = RUN_VAR / WORKER if WORKER else RUN_VAR
DB_NAME = os.environ.get("VELINOR_DB_NAME", "velinor_test") + (f"_{WORKER}" if WORKER else "")


def pytest_configure(config):
    if WORKER:
        fresh_database(DB_NAME)


def fresh_database(name):
    """Makes the database anew from the schema, as scripts/db does for the main one."""
    conn = pymysql.connect(unix_socket=DB_SOCKET, user="root", charset="utf8mb4", autocommit=True)
    with conn.cursor() as c:
        c.execute(f"DROP DATABASE IF EXISTS `{name}`")
        c.execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci")
    conn.close()
    with open(ROOT / "db" / "schema.sql", "rb") as schema:
        subprocess.run(["mariadb", "--no-defaults", f"--socket={DB_SOCKET}", "-uroot", name],
                       stdin=schema, check=True)


# Servers listen on ports below the kernel's range for outgoing connections,
# so that no client socket takes one between its choice and the server's bind;
# each worker has a range of its own.
PORTS_PER_WORKER = 400
_first_port = 20000 + PORTS_PER_WORKER * (int(WORKER[2:]) if WORKER.startswith("gw") else 0)
_next_port = itertools.count()
_port_lock = threading.Lock()


def free_port():
    """A port of this worker's range that nothing is bound to right now."""
    with _port_lock:
        for _ in range(PORTS_PER_WORKER):
            port = _first_port + next(_next_port) % PORTS_PER_WORKER
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
    raise RuntimeError(f"no free port in {_first_port}..{_first_port + PORTS_PER_WORKER - 1}")


BASE_CONF = {
    "runmode": "prod",
    "logfile": "log/velinor.log",
    "managerurl": "http://127.0.0.1/manager",
    "mobileurl": "http://127.0.0.1/mobile",
    "db_socket": DB_SOCKET,
    "db_name": DB_NAME,
    "db_user": "root",
    "aes_key": "1234567890123456",
    "aes_text": "123456",
    "secret_key": "test-secret-key",
    "sidework_wait_ms": "5000",
    # The shared server sees every test's log-ins and codes from one address;
    # tests of the limits start servers of their own with small ones.
    "login_fail_limit": "100000",
    "login_fail_ip_limit": "100000",
    "signups_per_ip_hour": "100000",
    "mail_codes_per_ip_hour": "100000",
    "mail_code_interval_s": "0",
    # Tests that race many sign-ups or log-ins are about the race, not about a
    # busy answer: every hash waits its turn (the bound has a test of its own).
    "password_hash_wait_ms": "600000",
}


def listens(pid, port):
    """Whether the process holds a listening TCP socket on the port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = pathlib.Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if f[3] == "0A" and int(f[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(f"socket:[{f[9]}]")
    if not inodes:
        return False
    fds = pathlib.Path(f"/proc/{pid}/fd")
    try:
        return any(os.readlink(fd) in inodes for fd in fds.iterdir() if fd.is_symlink())
    except OSError:  # the process just ended, or one of its fds closed meanwhile
        return False


class Server:
    def __init__(self, name, ip_data=None, **conf):
        self.dir = VAR / "run" / name
        shutil.rmtree(self.dir, ignore_errors=True)
        (self.dir / "conf").mkdir(parents=True)
        (self.dir / "data").symlink_to(ROOT / "data")
        self.link_static(ip_data)
        self.conf = conf
        self.out_path = self.dir / "stdout.txt"
        self.proc = None
        self.started = False
        self.listen_on(free_port())

    def link_static(self, ip_data):
        """A static folder of links to the repository's, but with the range file
        the test asks for (none by default): the one scripts/run builds would
        otherwise place the tests' addresses wherever it says."""
        static = self.dir / "static"
        static.mkdir()
        # Uploads land in the repository's folder, as they would without the links.
        (ROOT / "static" / "uploadfile").mkdir(parents=True, exist_ok=True)
        for entry in os.listdir(ROOT / "static"):
            if entry != "ip.data":
                (static / entry).symlink_to(ROOT / "static" / entry)
        if ip_data is not None:
            (static / "ip.data").symlink_to(pathlib.Path(ip_data).resolve())

    def empty_static(self):
        """An empty static folder of its own in place of the links, for tests
        that look at everything stored there."""
        shutil.rmtree(self.dir / "static")
        (self.dir / "static").mkdir()

    def listen_on(self, port):
        self.port = port
        settings = dict(BASE_CONF, HTTPAddr="127.0.0.1", HTTPPort=str(self.port))
        settings.update(self.conf)
        lines = [f"{k} = {v}" for k, v in settings.items() if v is not None]
        (self.dir / "conf" / "app.conf").write_text("\n".join(lines) + "\n")
        self.base = f"http://127.0.0.1:{self.port}"
        self.ws_base = f"ws://127.0.0.1:{self.port}"

    def start(self, preexec_fn=None):
        # Another test run on this machine may have taken the port since it was
        # chosen: a first start moves to another one. A restart keeps its port,
        # which the pages it served reconnect to.
        for _ in range(5):
            try:
                return self._start(preexec_fn)
            except RuntimeError:
                if self.started or "in use" not in self.stdout():
                    raise
                self.listen_on(free_port())
        return self._start(preexec_fn)

    def _start(self, preexec_fn):
        out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([str(BINARY)], cwd=self.dir, stdout=out,
                                     stderr=subprocess.STDOUT, preexec_fn=preexec_fn)
        out.close()
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited: " + self.stdout())
            # Its own listener, not another program's on the same port.
            if listens(self.proc.pid, self.port):
                self.started = True
                return self
            time.sleep(0.05)
        raise RuntimeError("server did not start: " + self.stdout())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def stdout(self):
        return self.out_path.read_text(errors="replace") if self.out_path.exists() else ""

    def url(self, path):
        return self.base + path

    # How long a request may take before the test gives up on it. Log-ins and
    # sign-ups hash passwords on purpose slowly; on a machine busy with other
    # work, and with the tests spread over several workers, that alone has
    # taken over ten seconds.
    TIMEOUT = 30

    def get(self, path, **kw):
        return requests.get(self.url(path), timeout=kw.pop("timeout", self.TIMEOUT), **kw)

    def post(self, path, data=None, **kw):
        return requests.post(self.url(path), data=data, timeout=kw.pop("timeout", self.TIMEOUT), **kw)

    def api(self, path, data=None, **kw):
        """POSTs a form and returns the decoded envelope."""
        r = self.post(path, data=data, **kw)
        assert r.status_code == 200, r.text
        return r.json()


class SmtpPeer:
    """tests/support/smtp_server.py: STARTTLS + AUTH PLAIN, each accepted mail saved."""

    USER = "service@velinor.test"
    PASSWORD = "smtp-test-password"

    def __init__(self, name):
        self.dir = VAR / name
        shutil.rmtree(self.dir, ignore_errors=True)
        self.mail_dir = self.dir / "mail"
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT / "tests" / "support" / "smtp_server.py"),
             "--dir", str(self.mail_dir), "--cert-dir", str(self.dir),
             "--user", self.USER, "--password", self.PASSWORD],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.isdigit():
            self.stop()
            raise RuntimeError("smtp_server.py did not start")
        self.port = int(line)

    def conf(self):
        """The settings that make a server mail through this peer."""
        return {"smtp_host": "localhost", "smtp_port": str(self.port), "smtp_user": self.USER,
                "smtp_password": self.PASSWORD, "smtp_cafile": str(self.dir / "cert.pem")}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)

    def messages(self, to=None):
        """Received mails, oldest first: {"mail_from", "rcpt_tos", "data"} (data as
        text as it came), with what a mail program reads of it: "message" (Python's
        email package, policy=default), its decoded "subject" and "body"."""
        out = []
        for f in sorted(self.mail_dir.glob("*.json")):
            env = json.loads(f.read_text())
            raw = (self.mail_dir / env["data_file"]).read_bytes()
            env["data"] = raw.decode("utf-8", "replace")
            env["message"] = email.message_from_bytes(raw, policy=email.policy.default)
            env["subject"] = str(env["message"]["Subject"])
            env["body"] = env["message"].get_content()
            if to is None or to in env["rcpt_tos"]:
                out.append(env)
        return out

    def wait_for(self, to, count=1, timeout=15):
        """Waits until `count` mails to the address have arrived and returns them."""
        deadline = time.time() + timeout
        while True:
            got = self.messages(to)
            if len(got) >= count or time.time() > deadline:
                return got
            time.sleep(0.05)


def assert_well_formed(mail, content_type):
    """The headers a receiving server checks, and a body of the given type that
    the email package read without complaint."""
    m = mail["message"]
    assert m["MIME-Version"] == "1.0"
    assert m.get_content_type() == content_type and m.get_content_charset() == "utf-8"
    assert m["Date"].datetime.tzinfo is not None, m["Date"]
    assert re.fullmatch(r"<[^<>@\s]+@velinor\.test>", m["Message-ID"]), m["Message-ID"]
    assert m["From"].addresses[0].display_name == "Velinor智能客服平台"
    assert m["From"].addresses[0].addr_spec == SmtpPeer.USER
    assert not m.defects and not [h for h in m.keys() if m[h].defects], mail["data"]


@pytest.fixture(scope="session")
def smtp():
    peer = SmtpPeer("smtp")
    BASE_CONF.update(peer.conf())
    yield peer
    peer.stop()


@pytest.fixture(scope="session")
def server(smtp):
    s = Server("main").start()
    yield s
    s.stop()


@pytest.fixture
def make_server(smtp):
    started = []

    def make(name, **conf):
        s = Server(name, **conf).start()
        started.append(s)
        return s

    yield make
    for s in started:
        s.stop()


@pytest.fixture(scope="session")
def db():
    conn = pymysql.connect(unix_socket=DB_SOCKET, user="root", database=DB_NAME,
                           charset="utf8mb4", autocommit=True)
    yield conn
    conn.close()


def query(conn, sql, args=None):
    with conn.cursor(pymysql.cursors.DictCursor) as c:
        c.execute(sql, args)
        return c.fetchall()


def wait_until(check, timeout=10):
    """Polls check() until it gives something true; returns its last value."""
    deadline = time.time() + timeout
    while True:
        value = check()
        if value or time.time() > deadline:
            return value
        time.sleep(0.05)


_unique = itertools.count(1)


def unique_email(prefix="owner"):
    return f"{prefix}{os.getpid()}x{next(_unique)}@velinor.test"


def store_code(email, code="246810"):
    """A code for the address as if it had been mailed (on a connection of its
    own, so that threads may sign up at once)."""
    conn = pymysql.connect(unix_socket=DB_SOCKET, user="root", database=DB_NAME,
                           charset="utf8mb4", autocommit=True)
    try:
        return give_code(conn, email, code)
    finally:
        conn.close()


def register(server, username, password="secret-pw", business_name="测试公司", **extra):
    """Signs a tenant up through /register with a code stored for the address;
    returns the envelope."""
    form = dict(act="reg", username=username, password=password,
                business_name=business_name, **extra)
    form.setdefault("code", store_code(username))
    # Password hashing is meant to be slow; many at once on a busy machine more so.
    return server.api("/register", form, timeout=120)


def sign_up(server, username=None, password="secret-pw", business_name="测试公司", **extra):
    """Signs a tenant up through /register and logs its owner in.

    Returns the log-in row (id, business_id, token, ... of the owner) with the
    password it was given under "plain_password".
    """
    username = username or unique_email()
    r = register(server, username, password, business_name, **extra)
    assert r["code"] == 200, r
    return log_in(server, username, password)


def log_in(server, username, password, **form):
    r = server.api("/business/user/login", dict(username=username, password=password, **form))
    assert r["code"] == 200, r
    return dict(r["data"], plain_password=password)


def built(source):
    """The address of a module of the pages' build by its source path
    (src/shared/richtext.js): built files are named by their content."""
    manifest = json.loads((ROOT / "static" / "app" / ".vite" / "manifest.json").read_text())
    return "/static/app/" + manifest[source]["file"]


def page_files(server, path, suffix):
    """The built files a page names (scripts, styles) that end in suffix."""
    return re.findall(r'(?:src|href)="(/static/app/assets/[^"]+' + re.escape(suffix) + ')"',
                      server.get(path).text)


def visiter_token(visiter_id):
    """The key a visitor's page shows for its visitor id."""
    return hmac.new(BASE_CONF["secret_key"].encode(), str(visiter_id).encode(),
                    hashlib.sha256).hexdigest()


class Page:
    """One browser page's WebSocket at /ws; knows its client id from the join frame."""

    def __init__(self, server, **options):
        # options: websocket.create_connection's (origin=, header=[...]); the
        # client sends the server's own address as Origin unless told otherwise.
        self.ws = websocket.create_connection(server.ws_base + "/ws", timeout=5, **options)
        join = self.recv("join")
        self.client_id = join["clientid"]

    def recv(self, type_):
        """The next frame of that type (keep-alive pings and other types skipped)."""
        while True:
            frame = json.loads(self.ws.recv())
            if frame["type"] == type_:
                return frame

    def send(self, type_, message):
        if not isinstance(message, str):
            message = json.dumps(message)
        self.ws.send(json.dumps({"type": type_, "message": message}))

    def close(self):
        self.ws.close()


@pytest.fixture
def pages(server):
    """Opens pages on the shared server; closes them at the end of the test."""
    opened = []

    def open_page(**options):
        p = Page(server, **options)
        opened.append(p)
        return p

    yield open_page
    for p in opened:
        p.close()


def add_visiter(conn, business_id, **cols):
    """A chat_visiter row of the tenant; returns its id."""
    cols = dict({"business_id": business_id, "nickname": "访客", "status": 1}, **cols)
    names = ", ".join(f"`{k}`" for k in cols)
    marks = ", ".join(["%s"] * len(cols))
    with conn.cursor() as c:
        c.execute(f"INSERT INTO chat_visiter ({names}) VALUES ({marks})", list(cols.values()))
        return c.lastrowid


def confirm_mailbox(db, config_id, email):
    """Marks the address confirmed as the offline mailbox of the configuration,
    as its holder's code would (tests of the confirmation itself use the code)."""
    with db.cursor() as c:
        c.execute("INSERT INTO business_chat_mailbox (business_chat_id, business_id, email, confirmed) "
                  "SELECT id, business_id, %s, 1 FROM business_chat WHERE id=%s "
                  "ON DUPLICATE KEY UPDATE email=VALUES(email), confirmed=1, code_digest=''",
                  (email, config_id))


def give_code(db, email, code="246810"):
    with db.cursor() as c:
        c.execute("INSERT INTO email_code (email, code, status) VALUES (%s, %s, 1)", (email, code))
    return code


def add_agent(server, db, owner, username=None, password="agent-pw", **form):
    """Adds a human agent with a fresh code; returns the new row."""
    username = username or unique_email("agent")
    code = give_code(db, username)
    r = server.api("/business/user/adduserinfo", dict(
        token=owner["token"], username=username, password=password, repassword=password,
        code=code, **form))
    assert r == {"code": 200, "data": None, "msg": "添加成功"}, r
    return query(db, "SELECT * FROM business_user WHERE username=%s", username)[0]


def agent_session(server, db, owner, **form):
    """A logged-in agent (not the owner) of the owner's tenant."""
    row = add_agent(server, db, owner, **form)
    return log_in(server, row["username"], "agent-pw")
