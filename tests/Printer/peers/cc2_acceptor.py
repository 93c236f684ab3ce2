#!/usr/bin/python3
"""A Centauri Carbon 2 upload endpoint: HTTP/1.1 keep-alive "PUT /upload" parts, each written into
--out at the offset its Content-Range names.

    cc2_acceptor.py --out FILE --mode MODE [--at N] [--bind 192.168.77.2] [--port 80]

    accept        every part: 200 {"error_code":0}, connection kept
    refuse-body   part N: 500 with "Content-Length: 10" and 10 body bytes
    refuse-open   part N: 500 with no length and no body, the connection kept open
    refuse-close  part N: 500 announcing 10 body bytes, then the connection closed
    close-after   part N: 200 {"error_code":0} with "Connection: close", then closed
    silent        part N: no answer at all, the connection kept open

Parts before N (default 1) are accepted. Each answer goes out once the part's body has been read
whole. Lines on stdout: "listening",
"accepted", "head <n> <Content-Range value>", "part <n> <first>-<last>/<size>", "answered <n>",
"silent <n>", "bad range ...", "closed" (the client ended the connection or this side closed it).
"""

import argparse
import os
import re
import signal
import socket
import sys
import time

ACCEPTED = b'{"error_code":0}'


def say(text):
    print(text, flush=True)


class Connection:
    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def _more(self):
        try:
            data = self.conn.recv(65536)
        except (ConnectionResetError, OSError):
            data = b""
        self.buffer += data
        return bool(data)

    def head(self):
        while b"\r\n\r\n" not in self.buffer:
            if not self._more():
                return None
        end = self.buffer.index(b"\r\n\r\n") + 4
        head, self.buffer = self.buffer[:end], self.buffer[end:]
        return head.decode("latin-1")

    def body(self, length):
        while len(self.buffer) < length:
            if not self._more():
                return None
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return body

    def until_closed(self):
        while self._more():
            self.buffer = b""


def header(head, name):
    match = re.search(r"\r\n" + name + r":\s*([^\r]*)", head, re.IGNORECASE)
    return match.group(1).strip() if match else None


def response(status, body, extra=""):
    reason = {200: "OK", 500: "Internal Server Error"}[status]
    return (f"HTTP/1.1 {status} {reason}\r\n{extra}").encode() + b"\r\n" + body


def serve(conn, args, out):
    link = Connection(conn)
    part = 0
    while True:
        head = link.head()
        if head is None:
            return
        part += 1
        content_range = header(head, "content-range")
        say(f"head {part} {content_range}")
        match = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", content_range or "")
        length = int(header(head, "content-length") or "0")
        body = link.body(length)
        if body is None:
            return
        # A missing or wrong range is the client's fault: said, rather than the peer dying on it.
        first, last, size = (int(x) for x in match.groups()) if match else (0, -1, 0)
        if match is None or last - first + 1 != length:
            say(f"bad range {content_range} for {length} bytes")
            return
        os.pwrite(out, body, first)
        say(f"part {part} {first}-{last}/{size}")

        mode = args.mode if part == args.at else "accept"
        if mode == "accept":
            conn.sendall(response(200, ACCEPTED, f"Content-Type: application/json\r\nContent-Length: {len(ACCEPTED)}\r\n"))
        elif mode == "refuse-body":
            conn.sendall(response(500, b"0123456789", "Content-Length: 10\r\n"))
        elif mode == "refuse-open":
            conn.sendall(response(500, b""))
            say(f"answered {part}")
            link.until_closed()
            return
        elif mode == "refuse-close":
            conn.sendall(response(500, b"", "Content-Length: 10\r\n"))
            say(f"answered {part}")
            return
        elif mode == "silent":
            say(f"silent {part}")
            link.until_closed()
            return
        elif mode == "close-after":
            conn.sendall(response(200, ACCEPTED, f"Connection: close\r\nContent-Length: {len(ACCEPTED)}\r\n"))
            say(f"answered {part}")
            return
        say(f"answered {part}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--mode", required=True,
                        choices=["accept", "refuse-body", "refuse-open", "refuse-close", "close-after", "silent"])
    parser.add_argument("--at", type=int, default=1)
    parser.add_argument("--bind", default="192.168.77.2")
    parser.add_argument("--port", type=int, default=80)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    out = os.open(args.out, os.O_RDWR | os.O_CREAT, 0o600)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.bind, args.port))
    server.listen(4)
    say("listening")
    while True:
        conn, _ = server.accept()
        say("accepted")
        try:
            serve(conn, args, out)
        finally:
            conn.close()
            say("closed")


if __name__ == "__main__":
    main()
