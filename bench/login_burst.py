#!/usr/bin/env python3
"""A burst of log-ins at once against a running server: what it answered, how
long the burst took, how long each log-in waited for its answer, and how far the server's resident memory rose while the
Argon2id checks (64 MiB each) ran.

    bench/login_burst.py --url http://127.0.0.1:PORT --pid PID --user NAME --password PW [--count 200]

One log-in comes first (it also replaces a legacy MD5 hash by Argon2id, so
every log-in of the burst checks an Argon2id hash). The peak is the kernel's
high-water mark (VmHWM), reset just before the burst through
/proc/PID/clear_refs; where that is refused, VmRSS sampled every 2 ms.

Prints key=value lines, for bench/run's table:
    count=  ok=  busy=  other=  seconds=  answer_p50_s=  answer_p99_s=
    rss_before_mib=  rss_peak_mib=  rise_mib=  peak_source=

A log-in's time to answer runs from the burst's release (every thread leaves
the barrier then) to its answer, busy or not: it includes waiting for a
connection to be accepted and for a place at the password hash.
"""
import argparse
import threading
import time

import requests

BUSY = {"code": 400, "data": None, "msg": "服务繁忙，请稍后再试"}


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def reset_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def quantile(ordered, p):
    """Nearest rank, as the load clients take it."""
    return ordered[min(len(ordered) - 1, int(p * (len(ordered) - 1) + 0.5))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--count", type=int, default=200)
    args = ap.parse_args()
    form = dict(username=args.user, password=args.password)
    login = args.url + "/business/user/login"

    first = requests.post(login, data=form, timeout=120).json()
    if first.get("code") != 200:
        raise SystemExit(f"login_burst: the first log-in failed: {first}")

    answers = [None] * args.count
    answered_at = [None] * args.count
    start = threading.Barrier(args.count + 1)

    def one(i):
        with requests.Session() as s:
            start.wait()
            try:
                answers[i] = s.post(login, data=form, timeout=600).json()
            except (requests.RequestException, ValueError) as e:
                answers[i] = {"error": str(e)}
            answered_at[i] = time.monotonic()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(args.count)]
    for t in threads:
        t.start()
    time.sleep(0.5)  # every thread at the barrier before the clock starts
    before = status_kib(args.pid, "VmRSS")
    hwm = reset_peak(args.pid)
    sampled = before
    done = threading.Event()

    def sample():
        nonlocal sampled
        while not done.is_set():
            sampled = max(sampled, status_kib(args.pid, "VmRSS"))
            time.sleep(0.002)

    sampler = threading.Thread(target=sample)
    sampler.start()
    t0 = time.monotonic()
    start.wait()
    for t in threads:
        t.join()
    seconds = time.monotonic() - t0
    done.set()
    sampler.join()
    peak = max(sampled, status_kib(args.pid, "VmHWM")) if hwm else sampled

    ok = sum(1 for a in answers if (a.get("code"), a.get("msg")) == (200, "登录成功"))
    busy = sum(1 for a in answers if a == BUSY)
    waits = sorted(t - t0 for t in answered_at)
    print(f"count={args.count}")
    print(f"ok={ok}")
    print(f"busy={busy}")
    print(f"other={args.count - ok - busy}")
    print(f"seconds={seconds:.2f}")
    print(f"answer_p50_s={quantile(waits, 0.50):.2f}")
    print(f"answer_p99_s={quantile(waits, 0.99):.2f}")
    print(f"rss_before_mib={before / 1024:.1f}")
    print(f"rss_peak_mib={peak / 1024:.1f}")
    print(f"rise_mib={(peak - before) / 1024:.1f}")
    print(f"peak_source={'VmHWM' if hwm else 'sampled'}")


if __name__ == "__main__":
    main()
