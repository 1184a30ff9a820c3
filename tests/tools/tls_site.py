"""What the tests' HTTPS stand-ins share: the options every one takes (--port, --cert and the
TLS key), and a threaded server on 127.0.0.1 with the certificate the test made that writes
its process id to a ready file once it listens."""
import argparse
import http.server
import os
import ssl


def argument_parser(tls_key_option="--key"):
    """A parser with --port, --cert and the TLS key option; callers add their own."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument(tls_key_option, required=True)
    return parser


def serve(handler, port, cert, tls_key, ready, **attributes):
    """Serves `handler` until killed; `attributes` are set on the server for handlers to read."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    for name, value in attributes.items():
        setattr(server, name, value)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, tls_key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(ready, "w", encoding="utf-8") as f:
        f.write("%d\n" % os.getpid())
    server.serve_forever()
