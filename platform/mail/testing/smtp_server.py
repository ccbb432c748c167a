#!/usr/bin/env python3
"""A real SMTP server on 127.0.0.1 for the tests (Debian's python3-aiosmtpd).

    smtp_server.py MODE DIR

prints the port it listens on as its first line, then serves until its standard input closes
(the test that started it ended). MODE is one of
    accept   every message is taken (250) and written to DIR: N.eml as received, and N.json
             with what Python's email parser reads of it (envelope, headers decoded, the text
             part, and each attachment saved beside it as N.K.bin); but a recipient at the
             domain refused.example is refused as in refuse mode
    refuse   every recipient is refused: 550 5.1.1 <addr>: Recipient address rejected
    silent   connections are taken and never answered (no greeting)
    auth     as accept, but a login is required first (AUTH PLAIN or LOGIN, offered without
             TLS): the user "clerk" with the password "s3cret pass" passes, anything else gets
             535 5.7.8 Authentication credentials invalid
"""
import json
import logging
import os
import socket
import sys
import threading
import warnings
from email import message_from_bytes, policy

# The test's own output stays clean: aiosmtpd warns (rightly, elsewhere) of AUTH without TLS.
warnings.simplefilter("ignore")
logging.getLogger("mail.log").setLevel(logging.ERROR)

mode, out_dir = sys.argv[1], sys.argv[2]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if mode == "refuse" or address.endswith("@refused.example"):
            return f"550 5.1.1 <{address}>: Recipient address rejected: User unknown"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        n = self.count
        raw = envelope.original_content or envelope.content
        with open(os.path.join(out_dir, f"{n}.eml"), "wb") as f:
            f.write(raw)
        msg = message_from_bytes(raw, policy=policy.default)
        body = msg.get_body(preferencelist=("plain",))
        attachments = []
        for k, part in enumerate(msg.iter_attachments()):
            path = os.path.join(out_dir, f"{n}.{k}.bin")
            with open(path, "wb") as f:
                f.write(part.get_content())
            attachments.append({"filename": part.get_filename(),
                                "content_type": part.get_content_type(), "path": path})
        summary = {
            "envelope_from": envelope.mail_from,
            "envelope_to": envelope.rcpt_tos,
            "from": str(msg["From"]),
            "to": str(msg["To"]),
            "to_addresses": [a.addr_spec for a in msg["To"].addresses],
            "to_names": [a.display_name for a in msg["To"].addresses],
            "subject": str(msg["Subject"]),
            "date": str(msg["Date"]),
            "message_id": str(msg["Message-ID"]),
            "defects": [type(d).__name__ for d in msg.defects],
            "text": body.get_content() if body is not None else None,
            "attachments": attachments,
        }
        # Written under a temporary name first, so a reader never sees half a file.
        tmp = os.path.join(out_dir, f"{n}.json.tmp")
        with open(tmp, "w") as f:
            json.dump(summary, f)
        os.rename(tmp, os.path.join(out_dir, f"{n}.json"))
        return "250 OK: queued"


def wait_for_stdin_to_close():
    sys.stdin.read()


if mode == "silent":
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    held = []

    def take():
        while True:
            conn, _ = listener.accept()
            held.append(conn)

    threading.Thread(target=take, daemon=True).start()
    wait_for_stdin_to_close()
else:
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == b"clerk"
              and auth_data.password == b"s3cret pass")
        return AuthResult(success=ok, handled=False)

    port = free_port()
    options = {}
    if mode == "auth":
        options = {"authenticator": authenticator, "auth_required": True,
                   "auth_require_tls": False}
    controller = Controller(Handler(), hostname="127.0.0.1", port=port, **options)
    controller.start()
    print(port, flush=True)
    wait_for_stdin_to_close()
    controller.stop()
