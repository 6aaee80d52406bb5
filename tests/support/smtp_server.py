#!/usr/bin/python3
"""A local SMTP peer for tests and development: STARTTLS, AUTH PLAIN, a mail catcher.

Every accepted message is saved in --dir as two files named after the time of
arrival: <stem>.eml holds the DATA bytes as received (dot-unstuffed) and
<stem>.json the envelope: {"mail_from", "rcpt_tos", "login", "data_file"}. The
JSON file is written last (atomically), so a reader that sees it may read the
.eml. Every AUTH command a client sends is appended to <dir>/auth.jsonl as
{"mechanism", "tls", "success"} (never the credentials), which lets tests see
whether a client tried to log in at all.

The self-signed certificate (CN localhost, SAN localhost and 127.0.0.1) is made
at start in --cert-dir as cert.pem/key.pem; clients trust it by using cert.pem
as their CA file. When ready, the listening port is printed alone on one line.

Modes: --no-starttls offers no STARTTLS (so AUTH is never offered, as AUTH
needs TLS); --no-auth offers no AUTH, refuses AUTH commands and accepts mail
from anyone. Otherwise mail is accepted only after a successful AUTH.

Run with /usr/bin/python3 (Debian's python3-aiosmtpd); stops on SIGTERM/SIGINT.
"""
import argparse
import asyncio
import json
import logging
import os
import pathlib
import signal
import ssl
import subprocess
import sys
import time
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, syntax


def make_certificate(cert_dir):
    cert_dir.mkdir(parents=True, exist_ok=True)
    cert, key = cert_dir / "cert.pem", cert_dir / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "3650", "-keyout", str(key), "-out", str(cert),
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def write_atomically(path, data):
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


class Catcher:
    """aiosmtpd handler: stores each message in the mail directory."""

    def __init__(self, directory, no_auth):
        self.dir = directory
        self.no_auth = no_auth
        self.seq = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.no_auth:
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses

    async def handle_DATA(self, server, session, envelope):
        self.seq += 1
        stem = f"{time.time_ns()}-{self.seq:06d}"
        write_atomically(self.dir / f"{stem}.eml", envelope.original_content)
        auth = session.auth_data
        login = auth.login.decode("utf-8", "replace") if isinstance(auth, LoginPassword) else None
        record = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                  "login": login, "data_file": f"{stem}.eml"}
        write_atomically(self.dir / f"{stem}.json", json.dumps(record).encode())
        return "250 OK"


class RecordingSMTP(SMTP):
    """Records every AUTH command (and refuses them all in no-auth mode)."""

    def __init__(self, handler, *, no_auth, auth_log, **kwargs):
        super().__init__(handler, **kwargs)
        self._no_auth = no_auth
        self._auth_log = auth_log

    def _record_auth(self, mechanism, success):
        entry = {"mechanism": mechanism, "tls": self._tls_protocol is not None, "success": success}
        with open(self._auth_log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    @syntax("AUTH <mechanism>")
    async def smtp_AUTH(self, arg):
        mechanism = arg.split()[0].upper() if arg else ""
        if self._no_auth:
            self._record_auth(mechanism, False)
            return await self.push("502 5.5.1 AUTH not available")
        await super().smtp_AUTH(arg)
        self._record_auth(mechanism, bool(self.session.authenticated))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--dir", default="mail", help="where received messages are saved")
    parser.add_argument("--user", default="service@velinor.test")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--cert-dir", help="where cert.pem/key.pem are made (default: --dir)")
    parser.add_argument("--no-starttls", action="store_true", help="offer no STARTTLS")
    parser.add_argument("--no-auth", action="store_true", help="offer no AUTH, accept any mail")
    parser.add_argument("--verbose", action="store_true",
                        help="log the SMTP dialogue to stderr (aiosmtpd masks AUTH lines)")
    args = parser.parse_args()
    # aiosmtpd itself still fills the deprecated Session.login_data.
    warnings.filterwarnings("ignore", message="Session.login_data is deprecated")
    if args.verbose:
        logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)

    mail_dir = pathlib.Path(args.dir)
    mail_dir.mkdir(parents=True, exist_ok=True)
    user, password = args.user.encode(), args.password.encode()

    tls_context = None
    if not args.no_starttls:
        cert, key = make_certificate(pathlib.Path(args.cert_dir or args.dir))
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(str(cert), str(key))

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "PLAIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login == user and auth_data.password == password)
        # handled=False: let aiosmtpd answer 235 or 535 itself.
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    handler = Catcher(mail_dir, args.no_auth)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return RecordingSMTP(
            handler, no_auth=args.no_auth, auth_log=mail_dir / "auth.jsonl",
            hostname="localhost", tls_context=tls_context,
            authenticator=authenticator, auth_required=not args.no_auth,
            auth_require_tls=True, auth_exclude_mechanism=["LOGIN"], loop=loop)

    server = loop.run_until_complete(loop.create_server(factory, host=args.host, port=args.port))
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    print(server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()
        loop.run_until_complete(server.wait_closed())
        loop.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
