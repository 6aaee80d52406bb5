"""Runs build/velinor against the private test MariaDB (scripts/test starts it).

Each server gets a run directory with its own conf/app.conf and links to the
repository's static/ and views/, and is stopped when its fixture ends.
"""
import os
import pathlib
import shutil
import socket
import subprocess
import time

import pymysql
import pytest
import requests

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = ROOT / "build" / "velinor"
VAR = pathlib.Path(os.environ.get("VELINOR_VAR", ROOT / "var" / "test"))
DB_SOCKET = os.environ.get("VELINOR_TEST_DB_SOCKET", str(VAR / "mysql" / "mysqld.sock"))
DB_NAME = os.environ.get("VELINOR_DB_NAME", "velinor_test")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
}


class Server:
    def __init__(self, name, **conf):
        self.dir = VAR / "run" / name
        shutil.rmtree(self.dir, ignore_errors=True)
        (self.dir / "conf").mkdir(parents=True)
        for d in ("static", "views"):
            (self.dir / d).symlink_to(ROOT / d)
        self.port = free_port()
        settings = dict(BASE_CONF, HTTPAddr="127.0.0.1", HTTPPort=str(self.port))
        settings.update(conf)
        lines = [f"{k} = {v}" for k, v in settings.items() if v is not None]
        (self.dir / "conf" / "app.conf").write_text("\n".join(lines) + "\n")
        self.out_path = self.dir / "stdout.txt"
        self.base = f"http://127.0.0.1:{self.port}"
        self.ws_base = f"ws://127.0.0.1:{self.port}"
        self.proc = None

    def start(self):
        out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([str(BINARY)], cwd=self.dir, stdout=out,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited: " + self.stdout())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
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

    def get(self, path, **kw):
        return requests.get(self.url(path), timeout=kw.pop("timeout", 10), **kw)

    def post(self, path, data=None, **kw):
        return requests.post(self.url(path), data=data, timeout=kw.pop("timeout", 10), **kw)

    def api(self, path, data=None, **kw):
        """POSTs a form and returns the decoded envelope."""
        r = self.post(path, data=data, **kw)
        assert r.status_code == 200, r.text
        return r.json()


@pytest.fixture(scope="session")
def server():
    s = Server("main").start()
    yield s
    s.stop()


@pytest.fixture
def make_server():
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
