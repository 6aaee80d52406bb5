#!/usr/bin/env python3
"""Reliability checks: the server under chat load while things go wrong.

    bench/reliability.py [--quick] [--only outage,freeze,restart,slow,soak] [--no-build]
                         [--pairs 100] [--rate 200] [--soak-minutes 30]
                         [--outage-seconds 20] [--slow-messages 1000]
                         [--slow-message-bytes 60000] [--var var/reliability]
    bench/run --only reliability [--quick]

  outage   the database stopped for ~20 s and started again under chat load:
           every message answered 200 is stored, the outage is answered as a
           failure, the server stays up and the chat resumes
  freeze   the database stopped dead (SIGSTOP) for ~20 s, its connections left
           open, under chat load: the same, and every message answered 200
           reached the other side's page, which stayed connected
  restart  the server killed (SIGKILL), restarted; stopped (SIGTERM), restarted:
           the pages reconnect with back-off and bind again, the chat resumes,
           and no message answered 200 is lost
  slow     a page that binds and never reads while large messages are pushed
           to it: the server's memory stays bounded, the page is closed as a
           slow consumer, the other pages go on as before
  soak     a steady chat load for --soak-minutes with the server's RSS sampled
           every 10 s: first, last, max and the slope after warm-up

The load is what the pages do: each visitor arrives (getvisiter), both sides
hold a /ws page that binds on every "join" and reconnects with growing
back-off after any loss (web-ui/src/shared/socket.js), and sends carry a
client message id and are tried again, with the same id, after a network
error or a busy answer (web-ui/src/shared/api.js). A message whose tries all
failed is sent again, still with its id, once its page is bound (the pages'
"send again"). Every answer is recorded; afterwards the database must hold
every message answered 200, under the id it was answered with.

Everything runs on a private MariaDB under var/reliability (bench/seed, as
bench/run seeds its own; the agents' session tokens are set straight in it)
and on ports 30500-30599, apart from the test and bench defaults. --quick shortens every phase (for trying the script). Exits
non-zero when a check fails.
"""
import argparse
import base64
import collections
import json
import os
import pathlib
import random
import secrets
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

import pymysql
import requests
import websocket

ROOT = pathlib.Path(__file__).resolve().parents[1]
VAR = ROOT / "var" / "reliability"
BINARY = ROOT / "build" / "velinor"
DB_NAME = "velinor_bench"
PORTS = range(30500, 30600)
SECRET = "bench-secret-key"  # bench/rundir's secret_key
BUSY = "服务繁忙，请稍后再试"
REQUEST_TIMEOUT = 30  # an answer later than this counts as a hang
KEEPALIVE_GRACE = 35  # a page that hears nothing for this long drops the line
ENV = dict(os.environ, VELINOR_VAR=str(VAR), VELINOR_DB_NAME=DB_NAME)

T0 = time.monotonic()


def say(*args):
    print(f"[{time.monotonic() - T0:6.0f}s]", *args, flush=True)


def now():
    return time.monotonic()


# --- the database ----------------------------------------------------------


class Database:
    def __init__(self, seeded):
        self.socket = subprocess.run([str(ROOT / "bench" / "seed"), str(seeded)], env=ENV,
                                     cwd=ROOT, check=True, capture_output=True,
                                     text=True).stdout.strip().splitlines()[-1]

    def stop(self):
        subprocess.run([str(ROOT / "scripts" / "db"), "stop"], env=ENV, cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)

    def start(self):
        subprocess.run([str(ROOT / "scripts" / "db"), "start"], env=ENV, cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)

    def connect(self):
        return pymysql.connect(unix_socket=self.socket, user="root", database=DB_NAME,
                               charset="utf8mb4", autocommit=True)

    def query(self, sql, args=None):
        conn = self.connect()
        try:
            with conn.cursor() as c:
                c.execute(sql, args)
                return c.fetchall()
        finally:
            conn.close()


# --- the server ------------------------------------------------------------


def free_port():
    for port in PORTS:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free port in {PORTS.start}..{PORTS.stop - 1}")


SERVERS = []  # every server started, stopped when the script ends


class Server:
    """build/velinor in a run directory of bench/rundir; restarts keep the port,
    which the pages reconnect to."""

    def __init__(self, name, db, *conf):
        self.dir = VAR / "run" / name
        self.port = free_port()
        subprocess.run([str(ROOT / "bench" / "rundir"), str(self.dir), str(self.port), db.socket,
                        *conf], env=ENV, check=True)
        self.base = f"http://127.0.0.1:{self.port}"
        self.ws_url = f"ws://127.0.0.1:{self.port}/ws"
        self.proc = None
        self.starts = 0
        SERVERS.append(self)

    def start(self):
        self.starts += 1
        out = open(self.dir / f"stdout.{self.starts}.txt", "wb")
        self.proc = subprocess.Popen([str(BINARY)], cwd=self.dir, stdout=out,
                                     stderr=subprocess.STDOUT)
        out.close()
        deadline = now() + 60
        while now() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited at start ({self.proc.returncode})")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not start")

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def rss_mib(self):
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) / 1024
        except OSError:
            pass
        return None

    def stop(self):
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def log(self):
        p = self.dir / "log" / "velinor.log"
        return p.read_text(errors="replace") if p.exists() else ""


# --- what a page does ------------------------------------------------------


class NetworkError(Exception):
    pass


def call(session, server, path, form, timeout=REQUEST_TIMEOUT):
    """One form POST; the envelope, or NetworkError as the pages' fetch sees it."""
    try:
        r = session.post(server.base + path, data=form, timeout=timeout)
    except requests.Timeout as e:
        raise NetworkError("timeout") from e
    except requests.RequestException as e:
        raise NetworkError("network") from e
    if r.status_code != 200:
        raise NetworkError(f"HTTP {r.status_code}")
    try:
        return r.json()
    except ValueError as e:
        raise NetworkError("not JSON") from e


class Page(threading.Thread):
    """A page's /ws line: binds on every join, records the chat pushes it hears,
    reconnects with growing back-off (half to all of min(15 s, 2^n s))."""

    def __init__(self, server, bind_form, on_push=None):
        super().__init__(daemon=True)
        self.server, self.bind_form, self.on_push = server, bind_form, on_push
        self.session = requests.Session()
        self.client_id = ""
        self.bound = threading.Event()
        self.stopped = False
        self.ws = None
        self.attempt = 0
        self.joins = 0
        self.losses = 0  # lines lost after their join
        self.failed_connects = 0
        self.bind_refusals = collections.Counter()

    def run(self):
        while not self.stopped:
            joined_before = self.joins
            try:
                # A browser checks UTF-8 natively; websocket-client's check is
                # Python code, slow enough to make this page a slow consumer.
                self.ws = websocket.create_connection(self.server.ws_url, timeout=10,
                                                      skip_utf8_validation=True)
                self.ws.settimeout(KEEPALIVE_GRACE)
                self.serve()
            except (OSError, websocket.WebSocketException, NetworkError, ValueError):
                pass
            self.bound.clear()
            self.client_id = ""
            if self.ws is not None:
                try:
                    self.ws.close(timeout=1)
                except Exception:  # noqa: BLE001 (the line is gone either way)
                    pass
            if self.stopped:
                break
            if joined_before == self.joins:
                self.failed_connects += 1
            else:
                self.losses += 1
            base = min(15.0, 2.0 ** self.attempt)
            self.attempt += 1
            time.sleep(base / 2 + random.random() * base / 2)

    def serve(self):
        while not self.stopped:
            frame = json.loads(self.ws.recv())
            if not isinstance(frame, dict):
                continue
            kind = frame.get("type")
            if kind == "join" and not self.client_id:
                self.client_id = frame["clientid"]
                self.attempt = 0
                self.joins += 1
                self.bind()
            elif kind in ("text", "image", "file") and self.on_push:
                self.on_push(frame.get("message", ""))

    def bind(self):
        # A page whose bind fails for want of the network drops its line and
        # reconnects. A refusal (busy) would leave a page unbound with its error
        # shown; this page asks again instead, as the page's user would by
        # reloading it.
        while not self.stopped:
            env = call(self.session, self.server, "/business/user/bindws",
                       dict(self.bind_form, client_id=self.client_id))
            if env.get("code") == 200:
                self.bound.set()
                return
            self.bind_refusals[f"{env.get('code')} {env.get('msg')}"] += 1
            time.sleep(1 + random.random())

    def stop(self):
        self.stopped = True
        if self.ws is not None:
            try:
                self.ws.close(timeout=1)
            except Exception:  # noqa: BLE001
                pass


class Message:
    __slots__ = ("lane", "seq", "cmid", "body", "created", "acked_at", "message_id", "ids",
                 "tries", "pushed")

    def __init__(self, lane, seq, cmid, body):
        self.lane, self.seq, self.cmid, self.body = lane, seq, cmid, body
        self.created = now()
        self.acked_at = None
        self.message_id = None
        self.ids = set()  # every message_id it was answered with
        self.tries = []  # (start, end, outcome, start on the wall clock)
        self.pushed = []  # when the other side's page heard it


class Lane(threading.Thread):
    """One side of a pair sending at a fixed pace: one message at a time, each
    tried as the pages try it until it is answered 200 (or the run ends)."""

    def __init__(self, load, pair, side, interval):
        super().__init__(daemon=True)
        self.load, self.pair, self.side, self.interval = load, pair, side, interval
        self.session = requests.Session()
        self.messages = []
        self.waiting_for_page = 0.0

    def page(self):
        return self.pair.vpage if self.side == "v" else self.pair.apage

    def form(self, m):
        p = self.pair
        common = dict(client_msg_id=m.cmid, message=m.body, message_type="text", source_id="1")
        if self.side == "v":
            return dict(common, client_id=p.vpage.client_id, visiter_id=p.visitor_id,
                        visiter_token=p.visitor_token, business_user_id=p.n,
                        party_client_id=p.apage.client_id or str(p.n), business_chat_id=p.n)
        return dict(common, token=p.token, client_id=p.apage.client_id,
                    party_client_id=p.vpage.client_id or "gone", visiter_id=p.visitor_id)

    def path(self):
        return "/chat/message/sendcustomer" if self.side == "v" else "/chat/message/sendvisite"

    def run(self):
        load = self.load
        slot = now() + random.random() * self.interval
        seq = 0
        while not load.stopping.is_set():
            wait = slot - now()
            if wait > 0 and load.stopping.wait(wait):
                break
            # No catching up on slots missed while a message was held up.
            slot = max(slot + self.interval, now())
            page = self.page()
            if not page.bound.is_set():
                t = now()
                page.bound.wait(1)
                self.waiting_for_page += now() - t
                continue
            seq += 1
            m = load.new_message(self, seq)
            self.messages.append(m)
            self.deliver(m)

    def deliver(self, m):
        load = self.load
        while True:
            if self.send_tries(m):
                return
            # Every try failed: the page offers "send again", which its user
            # takes once the page is connected again.
            deadline = load.drain_deadline
            if deadline is not None and now() > deadline:
                return
            page = self.page()
            while not page.bound.wait(0.5):
                if load.drain_deadline is not None and now() > load.drain_deadline:
                    return
            time.sleep(1 + random.random())

    def send_tries(self, m, tries=4, delay=0.5):
        """The pages' sendMessage: the same fields again after a network error or
        a busy answer, waiting twice as long each time. True once answered 200."""
        for attempt in range(1, tries + 1):
            t, wall = now(), time.time()
            try:
                env = call(self.session, self.load.server, self.path(), self.form(m))
                code, msg = env.get("code"), env.get("msg")
                if code == 200:
                    outcome = "ok"
                    mid = env["data"]["message_id"]
                    m.ids.add(mid)
                    if m.message_id is None:
                        m.message_id, m.acked_at = mid, now()
                else:
                    outcome = "busy" if msg == BUSY else f"{code} {msg}"
            except NetworkError as e:
                outcome = str(e)
            m.tries.append((t, now(), outcome, wall))
            if outcome == "ok":
                return True
            if outcome not in ("busy", "network", "timeout") and not outcome.startswith("HTTP"):
                return False  # a refusal: trying the same again cannot change it
            if attempt < tries:
                time.sleep(delay * 2 ** (attempt - 1))
        return False


class Pair:
    def __init__(self, load, n):
        self.load, self.n = load, n
        self.token = agent_token(n)
        self.visitor_id = None
        self.visitor_token = None
        self.apage = self.vpage = None

    def arrive(self):
        s = requests.Session()
        for attempt in range(10):
            try:
                env = call(s, self.load.server, "/chat/message/getvisiter",
                           dict(business_id=self.n, config_id=self.n, visiter_id=0))
                if env.get("code") == 200:
                    self.visitor_id = env["data"]["id"]
                    self.visitor_token = env["data"]["visiter_token"]
                    break
            except NetworkError:
                pass
            time.sleep(min(15, 2 ** attempt))
        else:
            raise RuntimeError(f"pair {self.n}: getvisiter failed")
        server = self.load.server
        self.apage = Page(server, dict(myid=self.n, my_type=1, token=self.token),
                          lambda body: self.load.heard(body))
        self.vpage = Page(server, dict(myid=self.visitor_id, my_type=2,
                                       visiter_token=self.visitor_token),
                          lambda body: self.load.heard(body))
        self.apage.start()
        self.vpage.start()


# Session tokens of the seeded agents, set straight in the database: log-ins
# check Argon2id hashes, which take minutes for a hundred agents on a busy host
# and are not what these checks are about.
TOKENS = {}


def agent_token(n):
    return TOKENS[n]


class Load:
    """`pairs` visitor/agent pairs (seeded tenants first..first+pairs-1), each
    side sending `rate / (2 * pairs)` messages a second."""

    def __init__(self, server, pairs, rate, first=1):
        self.server = server
        self.run_id = "".join(random.choice("abcdefghjkmnpqrstuvwxyz") for _ in range(6))
        self.pairs = [Pair(self, first + i) for i in range(pairs)]
        self.interval = 2 * pairs / rate
        self.lanes = []
        self.stopping = threading.Event()
        self.drain_deadline = None
        self.lock = threading.Lock()
        self.by_body = {}

    def new_message(self, lane, seq):
        side = lane.side
        n = lane.pair.n
        m = Message(lane, seq, f"{self.run_id}-{n}{side}{seq}", f"rel {self.run_id} {n} {side} {seq}")
        with self.lock:
            self.by_body[m.body] = m
        return m

    def heard(self, body):
        with self.lock:
            m = self.by_body.get(body)
        if m is not None:
            m.pushed.append(now())

    def start(self, ready_timeout=300):
        say(f"  load {self.run_id}: {len(self.pairs)} pairs, "
            f"{2 * len(self.pairs) / self.interval:.0f} messages/s")
        for p in self.pairs:
            p.arrive()
        deadline = now() + ready_timeout
        for p in self.pairs:
            for page in (p.apage, p.vpage):
                if not page.bound.wait(max(0.1, deadline - now())):
                    raise RuntimeError(f"pair {p.n}: page not bound: {dict(page.bind_refusals)}")
        for p in self.pairs:
            for side in ("v", "a"):
                lane = Lane(self, p, side, self.interval)
                self.lanes.append(lane)
                lane.start()

    def stop(self, drain=60):
        """No new messages; the ones in hand get `drain` seconds to go through."""
        self.drain_deadline = now() + drain
        self.stopping.set()
        for lane in self.lanes:
            lane.join(drain + REQUEST_TIMEOUT + 30)
        time.sleep(2)  # the last pushes
        for p in self.pairs:
            p.apage.stop()
            p.vpage.stop()

    def messages(self):
        return [m for lane in self.lanes for m in lane.messages]

    def tries(self):
        return [t for m in self.messages() for t in m.tries]

    def verify(self, db):
        """Every message answered 200 against the database."""
        rows = db.query("SELECT id, message, client_msg_id, create_time FROM chat_message "
                        "WHERE client_msg_id LIKE %s", (self.run_id + "-%",))
        by_cmid = collections.defaultdict(list)
        created = {}
        for rid, body, cmid, ctime in rows:
            by_cmid[cmid].append((rid, body))
            created[rid] = time.mktime(time.strptime(ctime, "%Y-%m-%d %H:%M:%S"))
        out = collections.Counter()
        lost = []
        for m in self.messages():
            stored = by_cmid.get(m.cmid, [])
            out["messages"] += 1
            if len(stored) > 1:
                out["stored_twice"] += 1
            if m.message_id is None:
                out["never_acked"] += 1
                if stored:
                    out["stored_not_acked"] += 1
                continue
            out["acked"] += 1
            if len(m.ids) > 1:
                out["acked_with_two_ids"] += 1
            if not any(rid == m.message_id and body == m.body for rid, body in stored):
                out["acked_lost"] += 1
                lost.append(m)
                continue
            # Stored by an earlier try than the one answered 200 (its row is older
            # than that try by more than the column's second): that try's answer
            # said otherwise. A network error there is a lost answer; "busy" or
            # another refusal would be a failure answered for a stored message.
            ok_wall = next(t[3] for t in m.tries if t[2] == "ok")
            row = created[m.message_id]
            if row < int(ok_wall) - 1:
                out["stored_by_earlier_try"] += 1
                # One of the tries begun before the row was made (the column keeps
                # whole seconds) stored it. When one of them went without an
                # answer, that answer was lost; when all were answered with a
                # refusal, a failure was answered for a message that was stored.
                before = [t for t in m.tries if t[3] < row + 1]
                if before and all(t[2] not in ("ok", "network", "timeout") for t in before):
                    out["stored_though_refused"] += 1
                    if out["stored_though_refused"] <= 5:
                        say(f"    stored though refused: {m.body}, row of "
                            f"{time.strftime('%H:%M:%S', time.localtime(row))}, tries " + ", ".join(
                                f"{time.strftime('%H:%M:%S', time.localtime(t[3]))} "
                                f"+{t[1] - t[0]:.1f}s {t[2]}" for t in m.tries))
        return out, lost


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


def outcomes(tries, start=None, end=None):
    c = collections.Counter()
    for t0, t1, outcome, _ in tries:
        if (start is None or t0 >= start) and (end is None or t0 < end):
            c[outcome] += 1
    return c


def resumed(load, since):
    """Seconds from `since` until the first answer 200 after it, and until every
    lane has had one (None when some lane never had one)."""
    firsts = []
    for lane in load.lanes:
        oks = [t[1] for m in lane.messages for t in m.tries if t[2] == "ok" and t[1] >= since]
        firsts.append(min(oks) - since if oks else None)
    got = [f for f in firsts if f is not None]
    first = min(got) if got else None
    every = max(firsts) if got and len(got) == len(firsts) else None
    return first, every


class RssSampler(threading.Thread):
    def __init__(self, server, period):
        super().__init__(daemon=True)
        self.server, self.period = server, period
        self.samples = []  # (t, MiB)
        self.loads = []  # (t, the host's 1-minute load average)
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            rss = self.server.rss_mib()
            if rss is not None:
                self.samples.append((now(), rss))
            self.loads.append((now(), os.getloadavg()[0]))
            self.halt.wait(self.period)

    def stop(self):
        self.halt.set()
        self.join()


# --- the report --------------------------------------------------------------


class Report:
    def __init__(self):
        self.rows = []
        self.failed = []

    def figure(self, check, name, value):
        self.rows.append((check, name, value, ""))
        say(f"  {name}: {value}")

    def verdict(self, check, name, value, ok):
        self.rows.append((check, name, value, "met" if ok else "FAILED"))
        say(f"  {name}: {value} -> {'met' if ok else 'FAILED'}")
        if not ok:
            self.failed.append(f"{check}: {name}")

    def print(self):
        print()
        print(f"Velinor reliability checks — {time.strftime('%Y-%m-%d %H:%M')}, "
              f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
        print(f"{'check':9} {'figure':58} {'value':>26}   verdict")
        for check, name, value, verdict in self.rows:
            print(f"{check:9} {name:58} {str(value):>26}   {verdict}")
        print()
        print("all checks met" if not self.failed else "FAILED: " + "; ".join(self.failed))


def fmt(counter):
    return ", ".join(f"{k}: {v}" for k, v in sorted(counter.items(), key=lambda kv: -kv[1])) or "-"


def s(x, digits=1):
    return "-" if x is None else f"{x:.{digits}f}"


def acks_report(rep, check, load, db, what="acknowledged (200) messages missing in the database"):
    v, lost = load.verify(db)
    rep.figure(check, "messages sent / acknowledged / never acknowledged",
               f"{v['messages']} / {v['acked']} / {v['never_acked']}")
    rep.verdict(check, what, v["acked_lost"], v["acked_lost"] == 0)
    rep.verdict(check, "one message answered with two ids, or stored twice",
                v["acked_with_two_ids"] + v["stored_twice"],
                v["acked_with_two_ids"] + v["stored_twice"] == 0)
    # A try whose commit went out but whose answer never came back cannot know
    # the outcome: it answers busy, and the page's try again under the same id
    # finds the stored message. Counted, not judged.
    rep.figure(check, "stored by an earlier try than the one answered 200 / by one answered busy",
               f"{v['stored_by_earlier_try']} / {v['stored_though_refused']}")
    if v["stored_not_acked"]:
        rep.figure(check, "stored though never answered 200", v["stored_not_acked"])
    for m in lost[:10]:
        say(f"    lost: {m.body} id {m.message_id} tries {m.tries}")
    return v, lost


# --- 1. the database stopped and started ------------------------------------


def check_outage(args, db, rep):
    say(f"outage: the database stopped for {args.outage:.0f} s and started under chat load")
    server = Server("outage", db).start()
    sampler = RssSampler(server, 1)
    sampler.start()
    load = Load(server, args.pairs, args.rate)
    load.start()
    time.sleep(args.warm)
    say("  stopping MariaDB")
    t_stop = now()
    db.stop()
    t_down = now()
    time.sleep(max(0, args.outage - (now() - t_down)))
    say("  starting MariaDB")
    t_start = now()
    db.start()
    t_up = now()
    time.sleep(args.after)
    alive_during = server.alive()
    load.stop(drain=args.drain)
    sampler.stop()
    alive = server.alive() and alive_during

    rep.figure("outage", "database stopping / down / starting (s)",
               f"{t_down - t_stop:.1f} / {t_start - t_down:.1f} / {t_up - t_start:.1f}")
    rep.verdict("outage", "server still running", "yes" if alive else "no", alive)
    tries = load.tries()
    for what, a, b in (("stopping", t_stop, t_down), ("down", t_down, t_start),
                       ("starting", t_start, t_up)):
        rep.figure("outage", f"answers to tries begun while the database was {what}",
                   fmt(outcomes(tries, a, b)))
    down_ok = outcomes(tries, t_down, t_start)["ok"]
    rep.verdict("outage", "answered 200 while the database was down", down_ok, down_ok == 0)
    busy_times = [t[1] - t[0] for t in tries if t[2] == "busy"]
    rep.figure("outage", "time to a busy answer p50 / p99 / max (s)",
               f"{s(percentile(busy_times, 0.5), 3)} / {s(percentile(busy_times, 0.99), 3)} / "
               f"{s(max(busy_times) if busy_times else None, 3)}")
    hung = sum(n for o, n in outcomes(load.tries()).items() if o == "timeout")
    rep.verdict("outage", f"tries with no answer within {REQUEST_TIMEOUT} s (hangs)", hung, hung == 0)
    bad = sum(n for o, n in outcomes(load.tries()).items() if o.startswith("HTTP"))
    rep.verdict("outage", "answers other than the envelope (HTTP 5xx)", bad, bad == 0)
    first, every = resumed(load, t_up)
    rep.verdict("outage", "after the restart: first 200 / every lane's first 200 (s)",
                f"{s(first)} / {s(every)}", every is not None)
    v, _ = acks_report(rep, "outage", load, db)
    missed = sum(1 for m in load.messages() if m.message_id is not None and not m.pushed)
    rep.verdict("outage", "acknowledged but never pushed (the pages stayed connected)", missed,
                missed == 0)
    losses = sum(p.apage.losses + p.vpage.losses for p in load.pairs)
    rep.figure("outage", "page connections lost", losses)
    rep.figure("outage", "server RSS first / max / last (MiB)", rss_summary(sampler.samples))
    server.stop()
    return v


def rss_summary(samples):
    if not samples:
        return "-"
    vals = [r for _, r in samples]
    return f"{vals[0]:.1f} / {max(vals):.1f} / {vals[-1]:.1f}"


# --- 1b. the database frozen ---------------------------------------------------


def check_freeze(args, db, rep):
    """Not asked for by the outage check, which stops MariaDB cleanly (its
    connections close at once): here it stops answering with every connection
    left open, as a stalled host or disk would."""
    say(f"freeze: the database stopped dead (SIGSTOP) for {args.outage:.0f} s under chat load")
    server = Server("freeze", db).start()
    load = Load(server, args.pairs, args.rate)
    load.start()
    time.sleep(args.warm)
    pid = int((VAR / "mysql" / "mysqld.pid").read_text())
    say(f"  SIGSTOP to MariaDB at {time.strftime('%H:%M:%S')}")
    t_freeze = now()
    os.kill(pid, signal.SIGSTOP)
    try:
        time.sleep(args.outage)
    finally:
        os.kill(pid, signal.SIGCONT)
    t_thaw = now()
    say(f"  SIGCONT at {time.strftime('%H:%M:%S')}")
    time.sleep(args.after)
    alive = server.alive()
    load.stop(drain=args.drain)
    tries = load.tries()
    rep.verdict("freeze", "server still running", "yes" if alive else "no", alive)
    rep.figure("freeze", "answers to tries begun while the database was frozen",
               fmt(outcomes(tries, t_freeze, t_thaw)))
    by = collections.defaultdict(list)
    for t in tries:
        if t_freeze <= t[0] < t_thaw:
            by[t[2]].append(t[1] - t[0])
    rep.figure("freeze", "their time to an answer, p50 / max (s)", "; ".join(
        f"{o}: {s(percentile(v, 0.5))} / {s(max(v))}" for o, v in sorted(by.items())))
    # When the answers came, relative to the freeze.
    ends = collections.Counter(int((t[1] - t_freeze) // 5) * 5 for t in tries
                               if t_freeze <= t[1] and t[0] < t_thaw)
    rep.figure("freeze", "answers to those tries by 5 s after the SIGSTOP",
               " ".join(f"{k}s:{v}" for k, v in sorted(ends.items())))
    hung = sum(n for o, n in outcomes(tries).items() if o == "timeout")
    rep.verdict("freeze", f"tries with no answer within {REQUEST_TIMEOUT} s (hangs)", hung,
                hung == 0)
    first, every = resumed(load, t_thaw)
    rep.verdict("freeze", "after the thaw: first 200 / every lane's first 200 (s)",
                f"{s(first)} / {s(every)}", every is not None)
    acks_report(rep, "freeze", load, db)
    losses = sum(p.apage.losses + p.vpage.losses for p in load.pairs)
    rep.figure("freeze", "page connections lost", losses)
    unheard = [m for m in load.messages() if m.message_id is not None and not m.pushed]
    rep.verdict("freeze", "acknowledged but never pushed (the pages stayed connected)",
                len(unheard), not unheard)
    for m in unheard[:5]:
        say(f"    never pushed: {m.body} id {m.message_id}, tries " + ", ".join(
            f"{time.strftime('%H:%M:%S', time.localtime(t[3]))} +{t[1] - t[0]:.1f}s {t[2]}"
            for t in m.tries))
    server.stop()


# --- 2. the server killed and restarted -------------------------------------


def check_restart(args, db, rep):
    say("restart: the server killed (SIGKILL) and stopped (SIGTERM) under chat load")
    server = Server("restart", db).start()
    load = Load(server, args.pairs, args.rate)
    load.start()
    time.sleep(args.warm)
    marks = {}
    for how in ("SIGKILL", "SIGTERM"):
        say(f"  {how}")
        t_sig = now()
        server.proc.send_signal(signal.SIGKILL if how == "SIGKILL" else signal.SIGTERM)
        try:
            rc = server.proc.wait(60)
        except subprocess.TimeoutExpired:
            rc = None
        t_exit = now()
        time.sleep(args.down)
        server.start()
        t_up = now()
        # The pages are back once each has joined and bound again.
        pages = [pg for p in load.pairs for pg in (p.apage, p.vpage)]
        deadline = now() + 120
        while now() < deadline and not all(pg.bound.is_set() and pg.joins >= server.starts
                                           for pg in pages):
            time.sleep(0.2)
        t_pages = now()
        back = sum(1 for pg in pages if pg.bound.is_set() and pg.joins >= server.starts)
        time.sleep(args.after)
        marks[how] = (t_sig, t_exit, rc, t_up, t_pages, back, len(pages))
    load.stop(drain=args.drain)

    for how, (t_sig, t_exit, rc, t_up, t_pages, back, n_pages) in marks.items():
        if how == "SIGTERM":
            rep.verdict("restart", "SIGTERM: exit status / seconds to exit",
                        f"{rc} / {t_exit - t_sig:.1f}", rc == 0)
        rep.verdict("restart", f"{how}: pages joined and bound again / seconds after restart",
                    f"{back}/{n_pages} / {t_pages - t_up:.1f}", back == n_pages)
        first, every = resumed(load, t_up)
        rep.verdict("restart", f"{how}: first 200 / every lane's first 200 (s after restart)",
                    f"{s(first)} / {s(every)}", every is not None)
        # Tries on the way when the signal came: with SIGTERM the server answers
        # what it has read; a try whose request it had not read yet meets a
        # closed connection and goes again.
        inflight = collections.Counter(
            t[2] for m in load.messages() for t in m.tries if t[0] < t_sig < t[1])
        rep.figure("restart", f"{how}: answers to tries in flight at the signal", fmt(inflight))
        before = [m for m in load.messages() if m.acked_at is not None and m.acked_at < t_sig]
        rep.figure("restart", f"{how}: messages answered 200 before the signal", len(before))
    v, lost = acks_report(rep, "restart", load, db)
    lost_term = [m for m in lost if marks["SIGKILL"][0] <= m.acked_at < marks["SIGTERM"][0]]
    rep.verdict("restart", "  of them answered between the SIGKILL and the SIGTERM",
                len(lost_term), not lost_term)
    hung = sum(n for o, n in outcomes(load.tries()).items() if o == "timeout")
    rep.verdict("restart", f"tries with no answer within {REQUEST_TIMEOUT} s (hangs)", hung, hung == 0)
    losses = sum(p.apage.losses + p.vpage.losses for p in load.pairs)
    failed = sum(p.apage.failed_connects + p.vpage.failed_connects for p in load.pairs)
    rep.figure("restart", "page lines lost / connection attempts refused (both restarts)",
               f"{losses} / {failed}")
    server.stop()


# --- 3. a page that never reads ---------------------------------------------


class DeafPage:
    """A /ws client that takes its join frame, binds, and never reads again.
    Its receive buffer is small, so the server's backlog for it builds at once."""

    def __init__(self, server, bind_form):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", server.port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.recv_some()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(f"no upgrade: {head[:200]!r}")
        while True:
            frame = json.loads(self.frame())
            if frame.get("type") == "join":
                self.client_id = frame["clientid"]
                break
        env = call(requests.Session(), server, "/business/user/bindws",
                   dict(bind_form, client_id=self.client_id))
        if env.get("code") != 200:
            raise RuntimeError(f"deaf page not bound: {env}")

    def recv_some(self):
        data = self.sock.recv(65536)
        if not data:
            raise RuntimeError("closed")
        return data

    def need(self, n):
        while len(self.buf) < n:
            self.buf += self.recv_some()

    def frame(self):
        self.need(2)
        length = self.buf[1] & 0x7F
        head = 2
        if length == 126:
            self.need(4)
            length = struct.unpack("!H", self.buf[2:4])[0]
            head = 4
        elif length == 127:
            self.need(10)
            length = struct.unpack("!Q", self.buf[2:10])[0]
            head = 10
        self.need(head + length)
        payload = self.buf[head:head + length]
        self.buf = self.buf[head + length:]
        return payload

    def read_to_end(self, timeout):
        """Reads what the server sent until it closes the connection: the bytes
        read, and whether it ended (False: still open after `timeout`)."""
        got = len(self.buf)
        deadline = now() + timeout
        self.sock.settimeout(1)
        while now() < deadline:
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                return got, True
            if not data:
                return got, True
            got += len(data)
        return got, False


def flood_run(args, db, deaf_page):
    """A fresh server, control chat on tenants 1..k, and agent k+1 with a reading
    page (and, when `deaf_page`, a deaf one beside it) flooded by its visitor
    with large messages. Returns what was seen."""
    r = {}
    server = Server("slow-deaf" if deaf_page else "slow-base", db).start()
    control = Load(server, args.slow_control_pairs, args.slow_control_rate, first=1)
    control.start()
    n = args.slow_control_pairs + 1
    target = Pair(control, n)
    target.arrive()
    for pg in (target.apage, target.vpage):
        if not pg.bound.wait(60):
            raise RuntimeError("flooded pair's pages not bound")
    heard = set()
    target.apage.on_push = lambda body: heard.add(body[:12])
    deaf = None
    if deaf_page:
        deaf = DeafPage(server, dict(myid=n, my_type=1, token=agent_token(n)))
        say(f"  deaf page {deaf.client_id} bound as agent {n}, a reading page beside it")
    else:
        say(f"  agent {n} with a reading page only (the baseline)")
    time.sleep(args.warm)
    t_flood = now()
    r["rss_before"] = server.rss_mib()
    sampler = RssSampler(server, 0.1)
    sampler.start()

    results = collections.Counter()
    pad = "x" * args.slow_message_bytes
    todo = iter(range(args.slow_messages))
    lock = threading.Lock()
    answer_times = []
    acked = set()

    def flood():
        sess = requests.Session()
        while True:
            with lock:
                i = next(todo, None)
            if i is None:
                return
            body = f"flood {i:06d} " + pad
            t = now()
            try:
                env = call(sess, server, "/chat/message/sendcustomer", dict(
                    client_id=target.vpage.client_id, visiter_id=target.visitor_id,
                    visiter_token=target.visitor_token, business_user_id=n,
                    party_client_id=target.apage.client_id, business_chat_id=n, message=body))
                ok = env.get("code") == 200
                results["200" if ok else f"{env.get('code')} {env.get('msg')}"] += 1
                if ok:
                    acked.add(body[:12])
            except NetworkError as e:
                results[str(e)] += 1
            answer_times.append(now() - t)

    threads = [threading.Thread(target=flood) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    t_flood_end = now()
    log_line = lambda cid: f"ws client {cid} is a slow consumer" in server.log()  # noqa: E731
    if deaf:
        deadline = now() + 30
        while now() < deadline and not log_line(deaf.client_id):
            time.sleep(0.2)
    time.sleep(2)
    sampler.stop()
    r["rss_after"] = server.rss_mib()
    r["rss_peak"] = max(v for _, v in sampler.samples)
    r["rise"] = r["rss_peak"] - r["rss_before"]
    if deaf:
        r["deaf_closed"] = log_line(deaf.client_id)
        r["deaf_read"], r["deaf_ended"] = deaf.read_to_end(30)
    r["reader_closed"] = log_line(target.apage.client_id) or target.apage.losses > 0
    time.sleep(args.warm)
    control.stop(drain=args.drain)
    target.apage.stop()
    target.vpage.stop()
    r["results"], r["answer_times"] = results, answer_times
    r["heard"], r["acked"] = len(heard & acked), len(acked)

    def latency(ms):
        lat = [m.pushed[0] - m.tries[0][0] for m in ms if m.pushed]
        return percentile(lat, 0.5), percentile(lat, 0.99), sum(1 for m in ms if not m.pushed)

    msgs = [m for m in control.messages() if m.acked_at]
    r["before"] = latency([m for m in msgs if m.created < t_flood])
    r["during"] = latency([m for m in msgs if t_flood <= m.created < t_flood_end])
    r["control_fails"] = sum(c for o, c in outcomes(control.tries()).items() if o != "ok")
    r["control"] = control
    r["alive"] = server.alive()
    server.stop()
    return r


def check_slow(args, db, rep):
    say("slow: a page that binds and never reads while messages are pushed to it")
    limit_bytes = 4 * 1024 * 1024  # ws_queue_bytes, conf/app.conf's default
    total = args.slow_messages * (args.slow_message_bytes + 60)
    rep.figure("slow", "flood: messages x bytes, from 4 senders at once",
               f"{args.slow_messages} x {args.slow_message_bytes}")
    base = flood_run(args, db, deaf_page=False)
    deaf = flood_run(args, db, deaf_page=True)
    for name, r in (("reading page only", base), ("with the deaf page", deaf)):
        rep.figure("slow", f"{name}: flood answers", fmt(r["results"]))
        rep.figure("slow", f"{name}: flood answer time p50 / max (s)",
                   f"{s(percentile(r['answer_times'], 0.5), 3)} / {s(max(r['answer_times']), 3)}")
        rep.figure("slow", f"{name}: server RSS before / peak / after (MiB)",
                   f"{r['rss_before']:.1f} / {r['rss_peak']:.1f} / {r['rss_after']:.1f}")
    extra = deaf["rise"] - base["rise"]
    bound = limit_bytes / 2 ** 20 + 4
    rep.verdict("slow", f"peak RSS rise, with - without deaf page (MiB; flood {total / 2**20:.0f})",
                f"{deaf['rise']:.1f} - {base['rise']:.1f} = {extra:.1f}", extra <= bound)
    rep.verdict("slow", "deaf page closed as a slow consumer (log)",
                "yes" if deaf["deaf_closed"] else "no", deaf["deaf_closed"])
    rep.verdict("slow", "deaf page's connection ended / bytes it could still read",
                f"{'yes' if deaf['deaf_ended'] else 'no'} / {deaf['deaf_read']}", deaf["deaf_ended"])
    for name, r in (("reading page only", base), ("with the deaf page", deaf)):
        rep.verdict("slow", f"{name}: reading page heard every message answered 200",
                    f"{r['heard']} / {r['acked']}",
                    r["heard"] == r["acked"] == args.slow_messages and not r["reader_closed"])
        b50, b99, bmiss = r["before"]
        d50, d99, dmiss = r["during"]
        rep.figure("slow", f"{name}: other pages' send→push p50 / p99 before, during (ms)",
                   f"{s(b50 and b50 * 1000)} / {s(b99 and b99 * 1000)}, "
                   f"{s(d50 and d50 * 1000)} / {s(d99 and d99 * 1000)}")
        rep.verdict("slow", f"{name}: other pages' failed tries / pushes missing",
                    f"{r['control_fails']} / {bmiss + dmiss}",
                    r["control_fails"] == 0 and bmiss + dmiss == 0)
        rep.verdict("slow", f"{name}: server still running", "yes" if r["alive"] else "no",
                    r["alive"])
    acks_report(rep, "slow", deaf["control"], db)


# --- 4. a long steady run ----------------------------------------------------


def slope_per_hour(samples):
    """Least-squares slope of (t, MiB), in MiB per hour."""
    if len(samples) < 3:
        return None
    ts = [t for t, _ in samples]
    rs = [r for _, r in samples]
    mt, mr = statistics.fmean(ts), statistics.fmean(rs)
    var = sum((t - mt) ** 2 for t in ts)
    return sum((t - mt) * (r - mr) for t, r in samples) / var * 3600 if var else None


def check_soak(args, db, rep):
    minutes = args.soak_minutes
    say(f"soak: {minutes} minutes of steady chat load, server RSS every {args.soak_sample} s")
    server = Server("soak", db).start()
    load = Load(server, args.pairs, args.rate)
    load.start()
    t_start = now()
    sampler = RssSampler(server, args.soak_sample)
    sampler.start()
    end = t_start + minutes * 60
    next_note = t_start + 300
    while now() < end:
        time.sleep(min(5, max(0.1, end - now())))
        if now() >= next_note and sampler.samples:
            say(f"  {(now() - t_start) / 60:.0f} min: RSS {sampler.samples[-1][1]:.1f} MiB, "
                f"{sum(len(lane.messages) for lane in load.lanes)} messages")
            next_note += 300
    sampler.stop()
    load.stop(drain=args.drain)
    samples = sampler.samples
    warm = t_start + args.soak_warmup * 60
    after = [(t, r) for t, r in samples if t >= warm]
    acked = [m for m in load.messages() if m.acked_at]
    rate = len([m for m in acked if t_start <= m.created < end]) / (end - t_start)
    rep.figure("soak", "duration (min) / RSS samples", f"{minutes} / {len(samples)}")
    rep.figure("soak", "messages answered 200 per second", f"{rate:.1f}")
    rep.figure("soak", "server RSS first / max / last (MiB)", rss_summary(samples))
    if after:
        rep.figure("soak", f"after {args.soak_warmup} min warm-up: first / max / last (MiB)",
                   rss_summary(after))
    slope = slope_per_hour(after)
    per_msg = slope * 2 ** 20 / 3600 / rate if slope is not None and rate else None
    # Flat: a leak of a byte a message would grow the RSS by ~0.7 MiB an hour at
    # 200 messages/s; allocator noise is a few MiB either way. Counted flat when the
    # slope is under 8 bytes a message (that is, under ~5.5 MiB an hour here).
    rep.verdict("soak", "slope after warm-up (MiB/hour; bytes per message)",
                f"{s(slope, 2)}; {s(per_msg, 2)}", per_msg is not None and per_msg < 8)
    lat = [m.pushed[0] - m.tries[0][0] for m in acked if m.pushed]
    rep.figure("soak", "send→push p50 / p99 (ms)",
               f"{s(percentile(lat, 0.5) * 1000)} / {s(percentile(lat, 0.99) * 1000)}" if lat else "-")
    # By stretch of the run, with the host's load beside: on a shared host the
    # latency follows the load of everybody's work, not the length of the run.
    step = max(60, minutes * 60 / 6)
    k = 0
    while t_start + k * step < end - 1:
        a, b = t_start + k * step, min(end, t_start + (k + 1) * step)
        part = [m for m in acked if a <= m.created < b]
        lat = [m.pushed[0] - m.tries[0][0] for m in part if m.pushed]
        loads = [x for t, x in sampler.loads if a <= t < b]
        rss = [r for t, r in samples if a <= t < b]
        rep.figure("soak", f"min {(a - t_start) / 60:.0f}-{(b - t_start) / 60:.0f}: msg/s, "
                           "p50 / p99 (ms), load avg, RSS (MiB)",
                   f"{len(part) / (b - a):.0f}, {s(percentile(lat, 0.5) * 1000 if lat else None, 0)} / "
                   f"{s(percentile(lat, 0.99) * 1000 if lat else None, 0)}, "
                   f"{s(statistics.fmean(loads) if loads else None)}, {s(rss[-1] if rss else None)}")
        k += 1
    fails = outcomes(load.tries())
    fails.pop("ok", None)
    rep.verdict("soak", "failed tries", fmt(fails), not fails)
    missed = sum(1 for m in acked if not m.pushed)
    rep.verdict("soak", "acknowledged but never pushed", missed, missed == 0)
    acks_report(rep, "soak", load, db)
    rep.verdict("soak", "server still running", "yes" if server.alive() else "no", server.alive())
    (VAR / "soak_rss.csv").write_text("seconds,rss_mib,load\n" + "".join(
        f"{t - t_start:.1f},{r:.2f},{x:.2f}\n" for (t, r), (_, x) in zip(samples, sampler.loads)))
    server.stop()


# --- main ----------------------------------------------------------------------


def main():
    global VAR
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", default="outage,freeze,restart,slow,soak")
    ap.add_argument("--quick", action="store_true", help="short phases, for trying the script")
    ap.add_argument("--no-build", action="store_true", help="build/velinor is built already")
    ap.add_argument("--pairs", type=int)
    ap.add_argument("--rate", type=float, help="messages a second, both sides together")
    ap.add_argument("--soak-minutes", type=float)
    ap.add_argument("--slow-messages", type=int, help="messages of the flood (default 1000)")
    ap.add_argument("--slow-message-bytes", type=int, default=60000)
    ap.add_argument("--outage-seconds", type=float, default=20,
                    help="how long the database is away in the outage and freeze checks")
    ap.add_argument("--var", default=str(VAR),
                    help="folder of the private MariaDB and the servers (default var/reliability)")
    args = ap.parse_args()
    VAR = pathlib.Path(args.var).resolve()
    ENV["VELINOR_VAR"] = str(VAR)
    q = args.quick
    args.pairs = args.pairs or (20 if q else 100)
    args.rate = args.rate or (40 if q else 200)
    args.soak_minutes = args.soak_minutes or (1.5 if q else 30)
    args.soak_warmup = 0.5 if q else 5
    args.soak_sample = 2 if q else 10
    args.warm = 5 if q else 20
    args.outage = args.outage_seconds
    args.after = 10 if q else 30
    args.down = 2
    args.drain = 60
    args.slow_control_pairs = 10
    args.slow_control_rate = 20
    args.slow_messages = args.slow_messages or (300 if q else 1000)
    only = set(args.only.split(","))

    if not args.no_build:
        say("building build/velinor")
        subprocess.run(["cmake", "-S", ".", "-B", "build", "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "build", "-j2", "--target", "velinor"], cwd=ROOT,
                       check=True, stdout=subprocess.DEVNULL)
    threading.stack_size(512 * 1024)
    # Stopped from outside (bench/run ends, a terminal closes): the servers and
    # the database are stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    VAR.mkdir(parents=True, exist_ok=True)
    say(f"private MariaDB under {VAR}, database {DB_NAME} seeded")
    seeded = max(args.pairs, args.slow_control_pairs + 1)
    db = Database(seeded)
    TOKENS.update((n, secrets.token_hex(16)) for n in range(1, seeded + 1))
    conn = db.connect()
    with conn.cursor() as c:
        c.executemany("UPDATE business_user SET token = %s WHERE id = %s",
                      [(t, n) for n, t in TOKENS.items()])
    conn.close()
    rep = Report()
    try:
        for name, fn in (("outage", check_outage), ("freeze", check_freeze),
                         ("restart", check_restart),
                         ("slow", check_slow), ("soak", check_soak)):
            if name in only:
                fn(args, db, rep)
    finally:
        for server in SERVERS:
            server.stop()
        subprocess.run([str(ROOT / "scripts" / "db"), "stop"], env=ENV, cwd=ROOT,
                       stdout=subprocess.DEVNULL)
        rep.print()
    sys.exit(1 if rep.failed else 0)


if __name__ == "__main__":
    main()
