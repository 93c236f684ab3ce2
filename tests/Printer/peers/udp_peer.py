#!/usr/bin/python3
"""A printer's query port: answers the first datagram that reaches 192.168.77.2:52700 (or --bind).

    udp_peer.py --mode twice|empty|silent|spoof [--bind 192.168.77.2] [--other 192.168.77.3]

    twice   answers "first", then "second"
    empty   answers with an empty datagram
    silent  answers nothing
    spoof   first sends "from-other-address" from <other>:52700 and "from-other-port" from
            <bind>:52701 to the query's sender, then, a moment later, "real" from <bind>:52700
Lines on stdout: "listening", "query <hex of the datagram>", "answered", then it waits until stopped.
"""

import argparse
import signal
import socket
import sys
import time

PORT = 52700


def say(text):
    print(text, flush=True)


def bound(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    return sock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True, choices=["twice", "empty", "silent", "spoof"])
    parser.add_argument("--bind", default="192.168.77.2")
    parser.add_argument("--other", default="192.168.77.3")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    server = bound(args.bind, PORT)
    others = []
    if args.mode == "spoof":
        others = [(bound(args.other, PORT), b"from-other-address"), (bound(args.bind, PORT + 1), b"from-other-port")]
    say("listening")

    data, sender = server.recvfrom(65536)
    say("query " + data.hex())
    if args.mode == "twice":
        server.sendto(b"first", sender)
        server.sendto(b"second", sender)
    elif args.mode == "empty":
        server.sendto(b"", sender)
    elif args.mode == "spoof":
        for sock, text in others:
            sock.sendto(text, sender)
        # Long enough for the strangers' datagrams to be through first.
        time.sleep(0.3)
        server.sendto(b"real", sender)
    say("answered")
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
