#!/usr/bin/env python3
"""A download site for tests: serves a folder over HTTPS on 127.0.0.1 with the certificate the
test made, notes every requested path (one line each) in --requests, and creates --ready once
it listens."""
import argparse
import functools
import http.server
import ssl


def main():
    parser = argparse.ArgumentParser()
    for name in ("--root", "--cert", "--key", "--requests", "--ready"):
        parser.add_argument(name, required=True)
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def do_GET(self):
            with open(args.requests, "a", encoding="utf-8") as log:
                log.write(self.path + "\n")
            super().do_GET()

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", args.port), functools.partial(Handler, directory=args.root))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    open(args.ready, "w", encoding="utf-8").close()
    server.serve_forever()


if __name__ == "__main__":
    main()
