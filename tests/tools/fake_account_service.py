#!/usr/bin/env python3
"""A stand-in for the account service and the sign-in providers, for the engine's tests.

Serves HTTPS on 127.0.0.1 with the certificate the test made. Everything it keeps (its
token-signing key, devices, e-mailed codes) lives in --dir, so an engine restarted in a new
network namespace meets the same service. The test steers it through --dir/switches.json,
read on every request:
  "refuse": {"/path": [status, "error text"]}  answer that path with that status
  "cut": ["/path", ...]                          close the connection without an answer
  "renew_401": true                              renewal says this computer is signed out
  "provider_email": "..."                        the address the providers' ID tokens carry
Tokens carry iat/exp from the clock the engine reads (--clock-file: seconds added to now).
"""
import base64
import hashlib
import http.server
import json
import os
import secrets
import time
import urllib.parse

import tls_site
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (Ed25519PrivateKey,
                                                               Ed25519PublicKey)

TOKEN_TTL = 600


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Store:
    def __init__(self, folder, clock_file, issuer):
        self.folder = folder
        self.clock_file = clock_file
        self.issuer = issuer
        key_path = os.path.join(folder, "signing-key.pem")
        if os.path.exists(key_path):
            with open(key_path, "rb") as f:
                self.key = serialization.load_pem_private_key(f.read(), None)
        else:
            self.key = Ed25519PrivateKey.generate()
            with open(key_path, "wb") as f:
                f.write(self.key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        self.kid = "k1"

    def path(self, name):
        return os.path.join(self.folder, name)

    def load(self, name, default):
        try:
            with open(self.path(name)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return default

    def save(self, name, value):
        tmp = self.path(name + ".tmp")
        with open(tmp, "w") as f:
            json.dump(value, f)
        os.replace(tmp, self.path(name))

    def now(self):
        try:
            with open(self.clock_file) as f:
                return int(time.time()) + int(f.read().strip())
        except (OSError, ValueError):
            return int(time.time())

    def public_x(self):
        return b64url(self.key.public_key().public_bytes(serialization.Encoding.Raw,
                                                         serialization.PublicFormat.Raw))

    def token(self, device, account):
        now = self.now()
        header = {"alg": "EdDSA", "kid": self.kid, "typ": "JWT"}
        payload = {"iss": self.issuer, "sub": account, "dev": device, "app": "veldrune",
                   "iat": now, "exp": now + TOKEN_TTL}
        signed = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(payload).encode())
        return signed + "." + b64url(self.key.sign(signed.encode()))

    def claims(self, token):
        """The payload of a token this service issued and that is still good, else None."""
        try:
            head, body, sig = token.split(".")
            self.key.public_key().verify(unb64url(sig), (head + "." + body).encode())
            payload = json.loads(unb64url(body))
        except (ValueError, InvalidSignature):
            return None
        if payload.get("exp", 0) < self.now():
            return None
        if payload.get("dev") not in self.load("devices.json", {}):
            return None
        return payload

    def new_device(self, pub, email):
        try:
            if len(unb64url(pub)) != 32:
                return None
        except ValueError:
            return None
        devices = self.load("devices.json", {})
        device = "d-" + secrets.token_hex(6)
        account = "a-" + hashlib.sha256(email.encode()).hexdigest()[:12]
        devices[device] = {"pub": pub, "account": account, "email": email}
        self.save("devices.json", devices)
        return {"token": self.token(device, account), "device": device, "account": account}


def looks_like_email(text):
    local, at, domain = text.partition("@")
    return bool(local) and at == "@" and "." in domain and not any(c.isspace() for c in text)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        with open(self.server.store.path("requests.log"), "a") as f:
            f.write("%s %s\n" % (self.command, self.path.split("?")[0]))

    def send(self, status, body=None, location=None):
        data = json.dumps(body if body is not None else {}).encode()
        self.send_response(status)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if self.headers.get("Content-Type", "").startswith("application/x-www-form-urlencoded"):
            return dict(urllib.parse.parse_qsl(raw.decode()))
        try:
            value = json.loads(raw or b"{}")
        except ValueError:
            return {}
        return value if isinstance(value, dict) else {}

    def bearer(self):
        auth = self.headers.get("Authorization", "")
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else ""

    def handle_any(self):
        store = self.server.store
        switches = store.load("switches.json", {})
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        query = dict(urllib.parse.parse_qsl(url.query))
        if path in switches.get("cut", []):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        body = self.body()
        refused = switches.get("refuse", {}).get(path)
        if refused:
            return self.send(refused[0], {"error": refused[1]})
        route = (self.command, path)
        if route == ("GET", "/.well-known/jwks.json"):
            return self.send(200, {"keys": [{"kty": "OKP", "crv": "Ed25519", "kid": store.kid,
                                             "x": store.public_x()}]})
        if route == ("POST", "/v1/app/email/code"):
            email = str(body.get("email", ""))
            if not looks_like_email(email):
                return self.send(400, {"error": "Enter your e-mail address, like name@example.com."})
            codes = store.load("codes.json", {})
            codes[email] = str(secrets.randbelow(900000) + 100000)
            store.save("codes.json", codes)
            return self.send(200, {})
        if route == ("POST", "/v1/app/email/signin"):
            email = str(body.get("email", ""))
            code = store.load("codes.json", {}).get(email)
            if body.get("app") != "veldrune" or code is None or body.get("code") != code:
                return self.send(400, {"error": "That code isn't right. Check the e-mail and try again."})
            reply = store.new_device(str(body.get("pub", "")), email)
            return self.send(200, reply) if reply else self.send(400, {"error": "bad key"})
        if route == ("POST", "/v1/app/signin"):
            issued = store.load("id_tokens.json", {})
            email = issued.get(str(body.get("id_token", "")))
            if body.get("app") != "veldrune" or email is None:
                return self.send(401, {"error": "That sign-in didn't come from us."})
            store.save("last_signin.json", {k: v for k, v in body.items() if k != "id_token"})
            reply = store.new_device(str(body.get("pub", "")), email)
            return self.send(200, reply) if reply else self.send(400, {"error": "bad key"})
        if route == ("POST", "/v1/app/token/challenge"):
            devices = store.load("devices.json", {})
            device = devices.get(str(body.get("dev", "")))
            if device is None or switches.get("renew_401"):
                return self.send(401, {"error": "unknown device"})
            device["challenge"] = secrets.token_urlsafe(24)
            store.save("devices.json", devices)
            return self.send(200, {"challenge": device["challenge"]})
        if route == ("POST", "/v1/app/token"):
            devices = store.load("devices.json", {})
            dev = str(body.get("dev", ""))
            device = devices.get(dev)
            if device is None or switches.get("renew_401") or not device.get("challenge") \
                    or body.get("challenge") != device["challenge"]:
                return self.send(401, {"error": "unknown device"})
            try:
                Ed25519PublicKey.from_public_bytes(unb64url(device["pub"])).verify(
                    unb64url(str(body.get("sig", ""))),
                    ("halvek-renew|" + device["challenge"]).encode())
            except (ValueError, InvalidSignature):
                return self.send(401, {"error": "bad signature"})
            device["challenge"] = ""
            store.save("devices.json", devices)
            return self.send(200, {"token": store.token(dev, device["account"])})
        if route == ("GET", "/v1/app/apple/return"):
            # Apple's answer goes back to the listener whose port leads the state.
            port = query.get("state", "").split(".")[0]
            return self.send(302, {}, "http://127.0.0.1:%s/?%s" % (port, url.query))
        if path.startswith("/v1/app/"):
            claims = store.claims(self.bearer())
            if claims is None:
                return self.send(401, {"error": "signed out"})
            return self.account_route(store, route, claims, body)
        return self.provider_route(store, switches, route, query, body)

    def account_route(self, store, route, claims, body):
        devices = store.load("devices.json", {})
        email = devices[claims["dev"]]["email"]
        levels = store.load("levels.json", {})
        if route == ("GET", "/v1/app/me"):
            return self.send(200, {"emails": [{"address": email}]})
        if route == ("GET", "/v1/app/emails"):
            return self.send(200, {"level": levels.get(claims["sub"])})
        if route == ("POST", "/v1/app/emails"):
            levels[claims["sub"]] = body.get("level")
            store.save("levels.json", levels)
            return self.send(200, {"level": body.get("level")})
        if route == ("DELETE", "/v1/app/device"):
            devices.pop(claims["dev"])
            store.save("devices.json", devices)
            return self.send(200, {})
        if route == ("DELETE", "/v1/app/me"):
            devices = {d: v for d, v in devices.items() if v["account"] != claims["sub"]}
            store.save("devices.json", devices)
            return self.send(200, {})
        return self.send(404, {"error": "no such page"})

    def provider_route(self, store, switches, route, query, body):
        method, path = route
        provider = path.strip("/").split("/")[0]
        if method == "GET" and path.endswith("/authorize") and provider in ("google", "microsoft"):
            if switches.get("provider_error"):
                target = {"error": switches["provider_error"], "state": query.get("state", "")}
            else:
                code = secrets.token_urlsafe(16)
                grants = store.load("grants.json", {})
                grants[code] = {k: query.get(k, "") for k in
                                ("client_id", "redirect_uri", "code_challenge",
                                 "code_challenge_method", "scope")}
                store.save("grants.json", grants)
                target = {"code": code, "state": query.get("state", "")}
            location = query.get("redirect_uri", "") + "?" + urllib.parse.urlencode(target)
            return self.send(302, {}, location)
        if route == ("GET", "/apple/authorize"):
            # Apple posts its answer to the return page; a redirect carries it here.
            target = {"state": query.get("state", "")}
            if switches.get("provider_error"):
                target["error"] = switches["provider_error"]
            else:
                target["code"] = "apple-code"
                target["id_token"] = self.issue_id_token(store, switches, query.get("client_id"))
            location = query.get("redirect_uri", "") + "?" + urllib.parse.urlencode(target)
            return self.send(302, {}, location)
        if method == "POST" and path.endswith("/token") and provider in ("google", "microsoft"):
            grants = store.load("grants.json", {})
            grant = grants.pop(str(body.get("code", "")), None)
            store.save("grants.json", grants)
            verifier = str(body.get("code_verifier", ""))
            challenge = b64url(hashlib.sha256(verifier.encode()).digest())
            secret_ok = provider != "google" or body.get("client_secret") == "test-google-secret"
            if (grant is None or body.get("grant_type") != "authorization_code"
                    or grant["code_challenge_method"] != "S256"
                    or grant["code_challenge"] != challenge
                    or grant["redirect_uri"] != body.get("redirect_uri")
                    or grant["client_id"] != body.get("client_id") or not secret_ok):
                return self.send(400, {"error": "invalid_grant",
                                       "error_description": "The code didn't check out."})
            return self.send(200, {"id_token": self.issue_id_token(store, switches,
                                                                   grant["client_id"]),
                                   "token_type": "Bearer"})
        return self.send(404, {"error": "no such page"})

    def issue_id_token(self, store, switches, audience):
        email = switches.get("provider_email", "pat@example.com")
        payload = b64url(json.dumps({"email": email, "aud": audience}).encode())
        id_token = b64url(b'{"alg":"none"}') + "." + payload + ".x"
        issued = store.load("id_tokens.json", {})
        issued[id_token] = email
        store.save("id_tokens.json", issued)
        return id_token

    do_GET = do_POST = do_DELETE = handle_any


def main():
    parser = tls_site.argument_parser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--issuer", required=True)
    parser.add_argument("--clock-file", default="")
    args = parser.parse_args()
    tls_site.serve(Handler, args.port, args.cert, args.key, os.path.join(args.dir, "ready"),
                   store=Store(args.dir, args.clock_file, args.issuer))


if __name__ == "__main__":
    main()
