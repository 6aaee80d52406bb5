"""Several build/velinor processes joined into one hub through a Redis of their own.

`RedisServer` runs redis-server on a free port of the worker's range, without
persistence, under $VELINOR_VAR (never the system service); it can be stopped,
frozen and started again on the same port. `cluster(n)` starts n servers on the
worker's one database and that Redis, each on its own port, with
`hub_engine = redis` and a short `hub_node_ttl_s`; `kill` ends one with SIGKILL,
as a crash would, so it leaves its presence behind in Redis.
"""
import shutil
import signal
import socket
import subprocess
import time

from conftest import VAR, free_port

# Short, so that a killed process's pages leave the shared presence quickly.
NODE_TTL_S = 2


class RedisServer:
    # The processes reach it the way a deployment does: with a password and a
    # database other than 0, both given in the address.
    PASSWORD = "redis-test-password"
    DB = 3

    def __init__(self, name):
        self.dir = VAR / name
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        self.port = free_port()
        self.proc = None

    def url(self, password=None):
        return f"redis://:{password or self.PASSWORD}@127.0.0.1:{self.port}/{self.DB}"

    def start(self):
        """Starts it (again, on the same port) and waits until it answers."""
        log = open(self.dir / "redis.log", "ab")
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1",
             "--requirepass", self.PASSWORD, "--save", "", "--appendonly", "no",
             "--dir", str(self.dir), "--daemonize", "no"],
            stdout=log, stderr=subprocess.STDOUT)
        log.close()
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("redis-server exited: " + self.log())
            if self.answers():
                return self
            time.sleep(0.05)
        raise RuntimeError("redis-server did not start: " + self.log())

    def answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                s.sendall(f"AUTH {self.PASSWORD}\r\nPING\r\n".encode())
                got = b""
                while b"PONG" not in got:
                    chunk = s.recv(64)
                    if not chunk:
                        return False
                    got += chunk
                return True
        except OSError:
            return False

    def stop(self):
        """Ends it; nothing it held survives (no persistence)."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)  # a frozen one cannot act on SIGTERM
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def freeze(self):
        """Stops it answering while its connections stay open, as a hung host would."""
        self.proc.send_signal(signal.SIGSTOP)

    def thaw(self):
        self.proc.send_signal(signal.SIGCONT)

    def log(self):
        path = self.dir / "redis.log"
        return path.read_text(errors="replace") if path.exists() else ""


def redis_conf(redis, **conf):
    """The settings that join a server to the others through this Redis."""
    return dict({"hub_engine": "redis", "redis_url": redis.url(),
                 "hub_node_ttl_s": str(NODE_TTL_S)}, **conf)


def kill(server):
    """SIGKILL: no orderly stop, nothing taken out of Redis."""
    server.proc.kill()
    server.proc.wait()


def alive(server):
    return server.proc.poll() is None
