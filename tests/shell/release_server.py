#!/usr/bin/python3
"""An HTTPS server on 127.0.0.1 with a CA of its own, standing in for the
maker's web host in the update-check tests.

    release_server.py WORKDIR PRODUCT_PAGE_URL

Prints one JSON line {"pid", "port", "wrong_port", "ca", "log"} and serves
until killed. "port" has a certificate for 127.0.0.1 signed by the CA;
"wrong_port" one for another host name, signed by the same CA. The first path
component picks the answer (the rest is /wickerfrond/release.json):
  /ok          a valid release document (0.4.0)
  /size16384   a valid document of exactly 16,384 bytes
  /size16385   the same grown by one byte
  /redirect    301 to /ok/wickerfrond/release.json
  /missing     404
  /drip        200 with a long body sent a few bytes at a time
  /redirect-big  302 to /ok/... with a 20,000-byte body
  /error-big     500 with a 20,000-byte body
  /error-stream  503 with a 40,000-byte body and no length, then the close
Each request is logged as a JSON line (path, user agent, cache-control,
protocol) to the log file.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

WORK, PAGE = sys.argv[1], sys.argv[2]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_certs():
    ca_key, ca = f"{WORK}/ca.key", f"{WORK}/ca.pem"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
            "-subj", "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    pairs = {}
    for name, san in (("good", "IP:127.0.0.1"), ("wrong", "DNS:wrong.example")):
        key, csr, cert, ext = (f"{WORK}/{name}.key", f"{WORK}/{name}.csr", f"{WORK}/{name}.pem",
                               f"{WORK}/{name}.ext")
        with open(ext, "w") as f:
            f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={name}")
        openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                "-days", "2", "-extfile", ext)
        pairs[name] = (cert, key)
    return ca, pairs


def document(size=None):
    body = {"version": "0.4.0", "published": True, "download_url": PAGE}
    text = json.dumps(body, separators=(",", ":"))
    if size is None:
        return text.encode()
    # An unknown key pads the document to the exact size.
    base = len(text) + len(',"pad":""')
    padded = dict(body, pad="x" * (size - base))
    out = json.dumps(padded, separators=(",", ":")).encode()
    assert len(out) == size, (len(out), size)
    return out


LOG = f"{WORK}/requests.log"
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(LOG, "a") as f:
            f.write(json.dumps({"path": self.path, "agent": self.headers.get("User-Agent"),
                                "cache": self.headers.get("Cache-Control"),
                                "protocol": self.request_version}) + "\n")
        mode = self.path.split("/")[1]
        if not self.path.endswith("/wickerfrond/release.json"):
            mode = "missing"
        if mode == "ok":
            self.answer(200, document())
        elif mode == "size16384":
            self.answer(200, document(16384))
        elif mode == "size16385":
            self.answer(200, document(16385))
        elif mode == "redirect":
            self.send_response(301)
            self.send_header("Location", "/ok/wickerfrond/release.json")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif mode == "redirect-big":
            self.answer(302, b"<p>moved</p>" * 2000, [("Location", "/ok/wickerfrond/release.json")])
        elif mode == "error-big":
            self.answer(500, b"x" * 20000)
        elif mode == "error-stream":
            self.send_response(503)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                self.wfile.write(b"y" * 40000)
            except OSError:
                pass
        elif mode == "drip":
            self.send_response(200)
            self.send_header("Content-Length", "2000")
            self.end_headers()
            try:
                for _ in range(400):
                    self.wfile.write(b"     ")
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
        else:
            self.answer(404, b"not here")

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve(cert, key):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    ca, pairs = make_certs()
    port = serve(*pairs["good"])
    wrong_port = serve(*pairs["wrong"])
    print(json.dumps({"pid": os.getpid(), "port": port, "wrong_port": wrong_port, "ca": ca, "log": LOG}), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
