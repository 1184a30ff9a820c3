#!/usr/bin/env python3
"""A stand-in for the download site, for the engine's update tests.

Serves HTTPS on 127.0.0.1 with the certificate the test made. GET /PATH answers the file
--dir/site/PATH (404 when there is none); GET /PATH.sig answers the detached signature of that
file, made on the spot with the update test key (--key, the base64 seed). The test steers the
signatures through --dir/switches.json, read on every request; each list names file paths:
  "unsigned": [...]    no signature (404)
  "other_key": [...]   signed with a key made for the purpose
  "garbage": [...]     a signature text that is not base64
Every request is appended to --dir/requests.log; --dir/ready appears once it listens.
"""
import base64
import http.server
import json
import os

import tls_site
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        with open(os.path.join(self.server.folder, "requests.log"), "a") as f:
            f.write("%s %s\n" % (self.command, self.path))

    def answer(self, status, data, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def switches(self):
        try:
            with open(os.path.join(self.server.folder, "switches.json")) as f:
                value = json.load(f)
        except (OSError, ValueError):
            return {}
        return value if isinstance(value, dict) else {}

    def file_bytes(self, path):
        site = os.path.realpath(os.path.join(self.server.folder, "site"))
        target = os.path.realpath(os.path.join(site, path.lstrip("/")))
        if not target.startswith(site + os.sep) or not os.path.isfile(target):
            return None
        with open(target, "rb") as f:
            return f.read()

    def do_GET(self):
        path = self.path.split("?")[0]
        signed = path[:-len(".sig")] if path.endswith(".sig") else None
        data = self.file_bytes(signed or path)
        if data is None:
            return self.answer(404, b"not here\n", "text/plain")
        if signed is None:
            return self.answer(200, data)
        switches = self.switches()
        if signed in switches.get("unsigned", []):
            return self.answer(404, b"not here\n", "text/plain")
        if signed in switches.get("garbage", []):
            return self.answer(200, b"this is no signature\n", "text/plain")
        key = Ed25519PrivateKey.generate() if signed in switches.get("other_key", []) \
            else self.server.key
        text = base64.b64encode(key.sign(data)) + b"\n"
        return self.answer(200, text, "text/plain")


def main():
    parser = tls_site.argument_parser("--tls-key")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--key", required=True, help="file holding the base64 Ed25519 seed")
    args = parser.parse_args()
    with open(args.key) as f:
        key = Ed25519PrivateKey.from_private_bytes(base64.b64decode(f.read().strip()))
    tls_site.serve(Handler, args.port, args.cert, args.tls_key, os.path.join(args.dir, "ready"),
                   folder=args.dir, key=key)


if __name__ == "__main__":
    main()
