#!/usr/bin/env python3
"""A small HTTP/1.1 server with the answers the client tests need.

Usage: http_cases.py PORT. Prints "ready" once it listens, and one line per
upload it captured ("captured BYTES nonzero COUNT") or left unread
("stalled BYTES": what had arrived after three seconds).
"""
import fcntl
import socket
import struct
import sys
import termios
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MiB = 1 << 20


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self, status, data=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/data":
            self.body(200, b"x" * MiB)
        elif path == "/404":
            self.body(404, b"no\n")
        elif path == "/redirect-same":
            self.body(302, b"", [("Location", "/data")])
        elif path == "/redirect-other":
            self.body(302, b"", [("Location", "http://127.0.0.1:%s/1M" % query)])
        elif path == "/loop":
            self.body(302, b"", [("Location", "/loop")])
        elif path == "/early":
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n")
            self.body(200, b"y" * 1000)
        elif path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", str(100 * MiB))
            self.end_headers()
            try:
                for _ in range(600):
                    self.wfile.write(b"s" * 65536)
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", str(MiB))
            self.end_headers()
            self.wfile.write(b"z" * 100000)
            self.wfile.flush()
            self.close_connection = True
        elif path == "/nolength":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"n" * MiB)
            self.wfile.flush()
            self.close_connection = True
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for size in (1, 1000, 65536, 300000):
                self.wfile.write(b"%x;ext=1\r\n" % size + b"c" * size + b"\r\n")
            self.wfile.write(b"0\r\nTrailer: x\r\n\r\n")
        elif path == "/huge-length":
            # A length no signed 64-bit count holds.
            self.send_response(200)
            self.send_header("Content-Length", "9223372036854775808")
            self.end_headers()
            self.wfile.write(b"h" * 1000)
            self.wfile.flush()
            self.close_connection = True
        elif path == "/hang":
            # The answer never comes (within the tests' time).
            time.sleep(30)
            self.body(200, b"late")
        elif path == "/reset":
            # An abortive close: the client sees a reset, not an end.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
        else:
            self.body(404, b"unknown\n")

    def do_POST(self):
        if self.path == "/post-stall":
            # Reads nothing of the body: the client's bytes pile up in the
            # socket buffers, and what arrived stays countable here.
            time.sleep(3)
            buffered = len(self.rfile.peek())
            queued = struct.unpack("i", fcntl.ioctl(self.connection, termios.FIONREAD, b"\0\0\0\0"))[0]
            print("stalled %d" % (buffered + queued), flush=True)
            self.close_connection = True
            return
        total = 0
        nonzero = 0
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                left = size
                while left:
                    data = self.rfile.read(min(left, MiB))
                    if not data:
                        break
                    left -= len(data)
                    total += len(data)
                    nonzero += len(data) - data.count(0)
                self.rfile.readline()
        else:
            length = int(self.headers.get("Content-Length", "0"))
            data = self.rfile.read(length)
            total = len(data)
            nonzero = total - data.count(0)
        print("captured %d nonzero %d" % (total, nonzero), flush=True)
        if self.path == "/post-slow-answer":
            time.sleep(1)
        self.body(200 if self.path != "/post-404" else 404, b"ok\n")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
