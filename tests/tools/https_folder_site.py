#!/usr/bin/env python3
"""A download site for tests: serves a folder over HTTPS on 127.0.0.1 with the certificate the
test made, notes every requested path (one line each) in --requests, and creates --ready once
it listens."""
import functools
import http.server

import tls_site


def main():
    parser = tls_site.argument_parser()
    for name in ("--root", "--requests", "--ready"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def do_GET(self):
            with open(args.requests, "a", encoding="utf-8") as log:
                log.write(self.path + "\n")
            super().do_GET()

        def log_message(self, *_):
            pass

    tls_site.serve(functools.partial(Handler, directory=args.root), args.port, args.cert,
                   args.key, args.ready)


if __name__ == "__main__":
    main()
