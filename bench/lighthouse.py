#!/usr/bin/env python3
"""What the embed script costs a tenant's page: Lighthouse (bench/lighthouse/,
pinned in its own lock file) drives Debian's chromium over one plain page
served twice from a local site, once as it is and once with the embed script
of a running Velinor in it. The two are scored in interleaved runs; each
keeps its median.

    bench/lighthouse.py --server http://127.0.0.1:PORT [--runs 5]

Prints key=value lines for bench/run's table:
    plain=…  embed=…  drop=…  (performance scores, 0-100)
    plain_tbt_ms=…  embed_tbt_ms=…  plain_bytes=…  embed_bytes=…  …
    embed_script_ms=… (the embed script's main-thread work)  benchmark_index=…
"""
import argparse
import http.server
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading

HERE = pathlib.Path(__file__).resolve().parent
LIGHTHOUSE = HERE / "lighthouse" / "node_modules" / ".bin" / "lighthouse"
CONFIG = HERE / "lighthouse" / "config.js"
CHROMIUM = "/usr/bin/chromium"

# A small shop page: text, a list, no script of its own.
PAGE = """<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="description" content="A plain shop page, scored with and without the chat button.">
<title>Shop</title>
<style>body {{ font: 16px/1.5 sans-serif; max-width: 40em; margin: 2em auto; padding: 0 1em; color: #222; }}</style>
</head><body>
<h1>A plain shop</h1>
<p>We sell tea, cups and small things for the kitchen. Orders placed before noon leave the same day.</p>
<ul><li>Green tea, 100 g</li><li>Black tea, 100 g</li><li>Two cups</li></ul>
<p>Questions? Our agents answer in the chat.</p>
{embed}
</body></html>"""
EMBED = ('<script src="{server}/static/app/embed.js" data-business-id="{business}" '
         'data-config-id="{config}" async></script>')

METRICS = {  # audit id -> short name
    "first-contentful-paint": "fcp_ms",
    "largest-contentful-paint": "lcp_ms",
    "total-blocking-time": "tbt_ms",
    "cumulative-layout-shift": "cls",
    "speed-index": "si_ms",
    "total-byte-weight": "bytes",
}


def serve(pages):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = pages.get(self.path)
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body or b"")))
            self.end_headers()
            self.wfile.write(body or b"")

        def log_message(self, *args):
            pass

    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    return site


def score(url, workdir):
    out = pathlib.Path(workdir) / "report.json"
    env = dict(os.environ, CHROME_PATH=CHROMIUM)
    subprocess.run([str(LIGHTHOUSE), url, "--quiet", f"--config-path={CONFIG}",
                    "--output=json", f"--output-path={out}",
                    "--chrome-flags=--headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage"],
                   check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    report = json.loads(out.read_text())
    got = {"score": round(report["categories"]["performance"]["score"] * 100),
           "benchmark_index": report["environment"]["benchmarkIndex"]}
    for audit, name in METRICS.items():
        got[name] = report["audits"][audit]["numericValue"]
    # The embed script's own main-thread time (evaluation and what it runs),
    # the part of the cost that the host's load does not blur.
    items = (report["audits"]["bootup-time"].get("details") or {}).get("items") or []
    got["script_ms"] = sum(i["total"] for i in items if "/static/app/embed.js" in i["url"])
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True, help="a running Velinor, e.g. http://127.0.0.1:8080")
    ap.add_argument("--business", default="1")
    ap.add_argument("--config", default="1")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    if not LIGHTHOUSE.exists():
        sys.exit("lighthouse: not installed (npm ci in bench/lighthouse)")

    embed = EMBED.format(server=args.server.rstrip("/"), business=args.business, config=args.config)
    site = serve({"/plain.html": PAGE.format(embed="").encode(),
                  "/embed.html": PAGE.format(embed=embed).encode()})
    base = f"http://127.0.0.1:{site.server_address[1]}"
    runs = {"plain": [], "embed": []}
    try:
        with tempfile.TemporaryDirectory() as tmp:
            for _ in range(args.runs):
                for name in runs:  # interleaved: the host's speed drifts
                    runs[name].append(score(f"{base}/{name}.html", tmp))
    finally:
        site.shutdown()

    med = {name: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for name, rs in runs.items()}
    print(f"plain={med['plain']['score']:g}")
    print(f"embed={med['embed']['score']:g}")
    print(f"drop={med['plain']['score'] - med['embed']['score']:g}")
    print("scores_plain=" + ",".join(str(r["score"]) for r in runs["plain"]))
    print("scores_embed=" + ",".join(str(r["score"]) for r in runs["embed"]))
    print(f"benchmark_index={statistics.median(r['benchmark_index'] for rs in runs.values() for r in rs):.0f}")
    for name in runs:
        for k, v in med[name].items():
            if k in ("score", "benchmark_index") or (k == "script_ms" and name == "plain"):
                continue
            print(f"{name}_{k}={v:.3f}" if k == "cls" else f"{name}_{k}={v:.0f}")


if __name__ == "__main__":
    main()
