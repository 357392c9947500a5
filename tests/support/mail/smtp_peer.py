#!/usr/bin/python3
"""An SMTP server with implicit TLS for the mail tests: records every login attempt and every
message it accepts as JSON lines, and prints READY once it listens.

usage: smtp_peer.py --port N --cert CERT --key KEY --user U --password P --record FILE
                   [--hold-seconds S]

With --hold-seconds, a message is recorded as soon as its data has arrived and its final "250"
is sent only S seconds later: the window in which a sender cannot know the mail has gone.
"""
import argparse
import asyncio
import email
import email.policy
import json
import signal
import ssl
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def main():
    # The AUTH-without-STARTTLS warning: the connection is TLS from the first byte.
    warnings.filterwarnings("ignore")
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--hold-seconds", type=float, default=0)
    args = ap.parse_args()
    lock = threading.Lock()

    def record(entry):
        with lock, open(args.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def authenticator(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            record({"event": "auth", "mechanism": mechanism, "ok": False})
            return AuthResult(success=False, handled=False)
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        ok = login == args.user and password == args.password
        record({"event": "auth", "mechanism": mechanism, "login": login,
                "password": password, "ok": ok})
        return AuthResult(success=ok, handled=False)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            raw = envelope.content if isinstance(envelope.content, bytes) else envelope.content.encode()
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            headers = {}
            for name in ("From", "To", "Cc", "Bcc", "Subject", "Message-ID", "Date",
                         "In-Reply-To", "References", "MIME-Version", "Content-Type"):
                value = msg.get(name)
                if value is not None:
                    headers[name] = str(value)
            record({
                "event": "data",
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "headers": headers,
                "header_names": list(msg.keys()),
                "charset": msg.get_content_charset(),
                "content_type": msg.get_content_type(),
                "body": msg.get_content(),
                "raw": raw.decode("utf-8", "replace"),
            })
            if args.hold_seconds > 0:
                await asyncio.sleep(args.hold_seconds)
            return "250 OK"

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    # aiosmtpd 1.4 refuses AUTH unless it negotiated STARTTLS itself; the socket is TLS from
    # the first byte here, so that check is switched off.
    controller = Controller(Handler(), hostname="127.0.0.1", port=args.port, ssl_context=context,
                            authenticator=authenticator, auth_required=True,
                            auth_require_tls=False)
    controller.start()
    print("READY", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    done.wait()
    controller.stop()


if __name__ == "__main__":
    main()
