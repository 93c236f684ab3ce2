#!/usr/bin/python3
"""A printer that plays a script on the first connection it accepts: it reads what the client
sends in the amounts the script asks for, answers with fixed bytes, pauses, closes or resets.

    fixture_peer.py --bind 192.168.77.2 --port 80 --script steps.json [--record received.bin]

The script is a JSON object {"rcvbuf": bytes (optional), "steps": [...]}; each step is one of
    {"read": "head"}     until the empty line ending the request head
    {"read": "body"}     the rest of the body the head's Content-Length announced
    {"read": "eof"}      until the client stops sending
    {"read": 1234}       that many more bytes (fewer if the client stops sending)
    {"send": "text"}     the text's code points as bytes (so "\\u00ff" is the byte 0xff)
    {"pause": 0.5}       seconds
    {"close": true}      an orderly close
    {"reset": true}      a close that sends a reset instead
    {"hold": true}       keep the connection open, reading nothing, until stopped
Lines on stdout say how far it got: "listening", "accepted", "step <n>", "done".
"""

import argparse
import json
import re
import signal
import socket
import struct
import sys
import time


def say(text):
    print(text, flush=True)


class Reader:
    def __init__(self, conn, record):
        self.conn = conn
        self.record = record
        self.buffer = b""
        self.head = None
        self.body_left = 0

    def _more(self):
        try:
            data = self.conn.recv(65536)
        except ConnectionResetError:
            data = b""
        if data and self.record:
            self.record.write(data)
            self.record.flush()
        return data

    def head_(self):
        while b"\r\n\r\n" not in self.buffer:
            data = self._more()
            if not data:
                return
            self.buffer += data
        end = self.buffer.index(b"\r\n\r\n") + 4
        self.head, self.buffer = self.buffer[:end], self.buffer[end:]
        match = re.search(rb"\r\ncontent-length:\s*(\d+)", self.head, re.IGNORECASE)
        announced = int(match.group(1)) if match else 0
        taken = min(len(self.buffer), announced)
        self.buffer = self.buffer[taken:]
        self.body_left = announced - taken

    def count(self, n):
        taken = min(len(self.buffer), n)
        self.buffer = self.buffer[taken:]
        n -= taken
        self.body_left = max(0, self.body_left - taken)
        while n > 0:
            data = self._more()
            if not data:
                return
            n -= len(data)
            self.body_left = max(0, self.body_left - len(data))

    def body(self):
        self.count(self.body_left)

    def eof(self):
        self.buffer = b""
        while self._more():
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--record")
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if "rcvbuf" in script:
        # Set before listening, so the accepted connection advertises a small window from the start.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(script["rcvbuf"]))
    listener.bind((args.bind, args.port))
    listener.listen(1)
    say("listening")
    conn, _ = listener.accept()
    say("accepted")
    record = open(args.record, "wb") if args.record else None
    reader = Reader(conn, record)
    for index, step in enumerate(script["steps"]):
        say("step %d" % index)
        if "read" in step:
            what = step["read"]
            if what == "head":
                reader.head_()
            elif what == "body":
                reader.body()
            elif what == "eof":
                reader.eof()
            else:
                reader.count(int(what))
        elif "send" in step:
            try:
                conn.sendall(step["send"].encode("latin-1"))
            except OSError:
                break
        elif "pause" in step:
            time.sleep(float(step["pause"]))
        elif "close" in step:
            conn.close()
            break
        elif "reset" in step:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            break
        elif "hold" in step:
            say("holding")
            while True:
                time.sleep(3600)
    say("done")
    if record:
        record.close()
    # The test stops it.
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
