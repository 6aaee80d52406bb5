#!/usr/bin/env python3
"""Lighthouse's accessibility score of the workbench's pages: the log-in form,
then, logged in, the chat section and every section the navigation offers
(the back office's included), each at its own address (/manager#section).

Lighthouse (bench/lighthouse/, pinned in its lock file) audits one headless
Debian chromium that this script starts. The log-in form is audited first,
with nothing stored; then the script logs in through that browser's page (over
the DevTools protocol), and Lighthouse audits the same browser with its
storage kept, so every later page opens logged in.

    bench/a11y.py --server http://127.0.0.1:PORT --user NAME --password PW
                  [--form-factors desktop,mobile] [--only login,auth] [--fill]
                  [--verbose] [--reports DIR]

--fill first adds a row to a few of the tenant's resources (through the
APIs, as that user), so that the lists are audited with rows in them.

Prints key=value lines, one per page and form factor, the score 0-100:
    login.desktop=100  chats.desktop=100  configs.desktop=98 …  min=…
and on stderr, for each audit that did not pass, a line starting with "#"
that names it and the first elements it found (--verbose: every element).
"""
import argparse
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import websocket  # python3-websocket (scripts/setup installs it for the tests)

HERE = pathlib.Path(__file__).resolve().parent
LIGHTHOUSE = HERE / "lighthouse" / "node_modules" / ".bin" / "lighthouse"
CHROMIUM = "/usr/bin/chromium"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_json(url, method="GET"):
    req = urllib.request.Request(url, method=method)
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read().decode())


def post_form(url, form):
    data = urllib.parse.urlencode(form).encode()
    with urllib.request.urlopen(urllib.request.Request(url, data=data), timeout=60) as r:
        return json.loads(r.read().decode())


class Chromium:
    """One headless chromium with a profile of its own and its DevTools port open."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="velinor-a11y-")
        self.port = free_port()
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--lang=zh-CN", f"--user-data-dir={self.profile}", f"--remote-debugging-port={self.port}",
             "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while True:
            try:
                get_json(self.devtools("/json/version"))
                return
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)

    def devtools(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def open(self, url):
        return Tab(self, get_json(self.devtools("/json/new?" + urllib.parse.quote(url, safe="")), method="PUT"))

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        subprocess.run(["rm", "-rf", self.profile], check=False)


class Tab:
    """A page of the browser spoken to over the DevTools protocol."""

    def __init__(self, browser, target):
        self.browser = browser
        self.id = target["id"]
        self.ws = websocket.create_connection(target["webSocketDebuggerUrl"], timeout=30)
        self.seq = 0

    def eval(self, expression):
        self.seq += 1
        self.ws.send(json.dumps({"id": self.seq, "method": "Runtime.evaluate",
                                 "params": {"expression": expression, "returnByValue": True,
                                            "awaitPromise": True}}))
        while True:
            answer = json.loads(self.ws.recv())
            if answer.get("id") == self.seq:
                result = answer.get("result", {})
                if "exceptionDetails" in result:
                    raise RuntimeError(result["exceptionDetails"])
                return result.get("result", {}).get("value")

    def until(self, expression, what, timeout=30):
        deadline = time.time() + timeout
        while True:
            value = self.eval(expression)
            if value:
                return value
            if time.time() > deadline:
                raise SystemExit(f"a11y: timed out waiting for {what}")
            time.sleep(0.2)

    def close(self):
        self.ws.close()
        urllib.request.urlopen(self.browser.devtools(f"/json/close/{self.id}"), timeout=10).read()


LOG_IN = """(() => {
  const form = document.querySelector('.wb-login');
  for (const [name, value] of [['username', %s], ['password', %s]]) {
    const input = form.querySelector(`[name=${name}]`);
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }
  // Sent as the page's own handler takes it: the seeded bench names are no
  // e-mail addresses, which the field's own check would stop.
  form.dispatchEvent(new Event('submit', { cancelable: true }));
  return true;
})()"""

SECTIONS = "[...document.querySelectorAll('.wb-nav button[data-section]')].map((b) => b.dataset.section)"


def log_in(browser, server, user, password):
    """Logs in through the page; the session stays in the browser's storage.
    Returns the sections the navigation offers once the back office is in."""
    tab = browser.open(server + "/manager")
    try:
        tab.until("!!document.querySelector('.wb-login')", "the log-in form")
        tab.eval(LOG_IN % (json.dumps(user), json.dumps(password)))
        tab.until("!!document.querySelector('.wb-conn[data-state=online]')", "the workbench online", timeout=120)
        # The back office's sections join the navigation when their list arrives.
        tab.until(f"{SECTIONS}.length > 2", "the back office's sections")
        return tab.eval(SECTIONS)
    finally:
        tab.close()


def fill(server, user, password):
    """A row in a few of the tenant's resources, so that lists have rows to audit."""
    me = post_form(server + "/business/user/login", {"username": user, "password": password})["data"]
    stamp = time.strftime("%H%M%S")
    for path, form in (
        ("/business/knowledgecate/add", {"title": "售后 " + stamp, "type": "1"}),
        ("/business/navigation/add", {"title": "常见问题 " + stamp, "types": "1", "sort": "1", "status": "1"}),
        ("/business/fields/add", {"title": "电话 " + stamp, "types": "text", "status": "1"}),
        ("/chat/visitergroup/add", {"title": "老客户 " + stamp}),
        ("/admin/donate/addfeedback", {"title": "建议 " + stamp, "content": "希望增加夜间模式"}),
    ):
        r = post_form(server + path, dict(form, token=me["token"], business_id=me["business_id"]))
        if r.get("code") != 200:
            print(f"# fill {path}: {r.get('msg')}", file=sys.stderr)


def audit(browser, url, form_factor, workdir, name):
    """Lighthouse's accessibility run of one address in the running browser,
    its storage kept. Returns the score and the audits that did not pass."""
    out = pathlib.Path(workdir) / f"{name}.{form_factor}.json"
    flags = [f"--port={browser.port}", "--hostname=127.0.0.1", "--disable-storage-reset", "--only-categories=accessibility",
             "--output=json", f"--output-path={out}", "--quiet", "--max-wait-for-load=30000"]
    if form_factor == "desktop":
        flags.append("--preset=desktop")
    env = dict(os.environ, CHROME_PATH=CHROMIUM)
    subprocess.run([str(LIGHTHOUSE), url, *flags], check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    report = json.loads(out.read_text())
    category = report["categories"]["accessibility"]
    failed = []
    for ref in category["auditRefs"]:
        a = report["audits"][ref["id"]]
        if ref["weight"] and a["score"] is not None and a["score"] < 1:
            items = (a.get("details") or {}).get("items") or []
            nodes = [(i.get("node") or {}).get("snippet", "") for i in items]
            failed.append((ref["id"], ref["weight"], a["title"], nodes))
    return round(category["score"] * 100), failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True, help="a running Velinor, e.g. http://127.0.0.1:8080")
    ap.add_argument("--user", required=True, help="an owner's log-in name (the owner sees every section)")
    ap.add_argument("--password", required=True)
    ap.add_argument("--form-factors", default="desktop,mobile")
    ap.add_argument("--fill", action="store_true")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--only", help="these pages only (comma separated: login, chats, configs ...)")
    ap.add_argument("--reports", help="keep each page's Lighthouse report (JSON) in this folder")
    args = ap.parse_args()
    if not LIGHTHOUSE.exists():
        sys.exit("a11y: lighthouse is not installed (npm ci in bench/lighthouse)")
    server = args.server.rstrip("/")
    factors = [f for f in args.form_factors.split(",") if f]
    if args.fill:
        fill(server, args.user, args.password)

    reports = args.reports
    if reports:
        pathlib.Path(reports).mkdir(parents=True, exist_ok=True)
    browser = Chromium()
    scores = {}
    try:
        with tempfile.TemporaryDirectory() as tmp:
            wanted = set(args.only.split(",")) if args.only else None
            if not wanted or "login" in wanted:
                for f in factors:
                    scores[f"login.{f}"] = audit(browser, server + "/manager", f, reports or tmp, "login")
            sections = log_in(browser, server, args.user, args.password)
            for name in sections:
                if wanted and name not in wanted:
                    continue
                url = f"{server}/manager#{name}"
                for f in factors:
                    scores[f"{name}.{f}"] = audit(browser, url, f, reports or tmp, name)
    finally:
        browser.close()

    for key, (score, failed) in scores.items():
        print(f"{key}={score}")
        for audit_id, weight, title, nodes in failed:
            shown = nodes if args.verbose else nodes[:3]
            print(f"#   {key}: {audit_id} (weight {weight}) {title}: {len(nodes)} element(s)", file=sys.stderr)
            for n in shown:
                print(f"#     {n}", file=sys.stderr)
    print(f"min={min(s for s, _ in scores.values())}")


if __name__ == "__main__":
    main()
