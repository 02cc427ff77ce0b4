#!/usr/bin/python3
"""Loopback SMTP servers for the notifier's tests (aiosmtpd).

Usage: smtp_server.py FOLDER. Makes a self-signed certificate in FOLDER with openssl, starts the
listeners below on free loopback ports and prints one JSON line with their ports, then serves
until stdin closes. Every accepted message is parsed with Python's email package and written to
FOLDER/mail-N.json (envelope, headers, the parts' types and decoded texts).

  starttls  plain, offers STARTTLS, AUTH after TLS only
  tls       implicit TLS, AUTH
  plain     on 127.0.0.2, no STARTTLS, AUTH refused (the server insists on TLS)
  localauth no STARTTLS, AUTH allowed without TLS (for the local-machine rule)
  drop      greets, then closes the connection at the first command
  reject    refuses every recipient
Credentials: user "mailer", password "p@ss word".
"""
import asyncio
import email
import hashlib
import email.policy
import json
import os
import socket
import ssl
import subprocess
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, SMTP

folder = sys.argv[1]
cert = os.path.join(folder, "cert.pem")
key = os.path.join(folder, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                "-keyout", key, "-out", cert], check=True, capture_output=True)
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
counter = [0]
lock = threading.Lock()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = mechanism == "PLAIN" and auth_data.login == b"mailer" and auth_data.password == b"p@ss word"
    return AuthResult(success=ok, handled=False)


class Handler:
    def __init__(self, name, reject=False):
        self.name = name
        self.reject = reject

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.reject:
            return "550 5.1.1 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        parts = []
        for p in msg.walk():
            item = {"type": p.get_content_type(), "related_type": p.get_param("type") if p.is_multipart() else None}
            if not p.is_multipart():
                payload = p.get_content()
                item["text"] = payload if isinstance(payload, str) else None
                item["size"] = len(payload)
                item["cid"] = p.get("Content-ID")
                item["cte"] = p.get("Content-Transfer-Encoding")
                item["disposition"] = p.get_content_disposition()
                item["filename"] = p.get_filename()
                item["charset"] = p.get_content_charset()
                if not isinstance(payload, str):
                    item["sha256"] = hashlib.sha256(payload).hexdigest()
            parts.append(item)
        out = {
            "listener": self.name,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None,
            "authenticated": bool(session.authenticated),
            "headers": {k: str(v) for k, v in msg.items()},
            "defects": [str(d) for d in msg.defects],
            "parts": parts,
        }
        with lock:
            counter[0] += 1
            path = os.path.join(folder, "mail-%d.json" % counter[0])
        with open(path + ".tmp", "w") as f:
            json.dump(out, f)
        os.rename(path + ".tmp", path)
        return "250 Message accepted"


ports = {}
controllers = []


def start(name, host="127.0.0.1", **kw):
    port = free_port()
    reject = kw.pop("reject", False)
    c = Controller(Handler(name, reject), hostname=host, port=port,
                   authenticator=authenticator, **kw)
    c.start()
    controllers.append(c)
    ports[name] = port


start("starttls", tls_context=ctx, require_starttls=False, auth_require_tls=True)
# Implicit TLS: the controller wraps the listening socket.
port = free_port()
c = Controller(Handler("tls"), hostname="127.0.0.1", port=port, ssl_context=ctx,
               authenticator=authenticator, auth_require_tls=False)
c.start()
controllers.append(c)
ports["tls"] = port
# On 127.0.0.2: a loopback address that the client does not count as the local machine.
start("plain", host="127.0.0.2", auth_require_tls=True)
start("localauth", auth_require_tls=False)
start("reject", auth_require_tls=False, reject=True)


def dropper(sock):
    while True:
        conn, _ = sock.accept()
        conn.sendall(b"220 localhost ESMTP\r\n")
        try:
            conn.recv(1024)
        finally:
            conn.close()


d = socket.socket()
d.bind(("127.0.0.1", 0))
d.listen(8)
ports["drop"] = d.getsockname()[1]
threading.Thread(target=dropper, args=(d,), daemon=True).start()

print(json.dumps(ports), flush=True)
sys.stdin.read()
for c in controllers:
    c.stop()
