#!/usr/bin/python3
"""Floods the presence port with datagrams, as a hostile host on the network would.

    /usr/bin/python3 tests/sim/flood.py --kind spoofed --rate 1000 --seconds 10

Kinds: `spoofed` (well-formed announces, each with a random hardware address, host
name and 10.x.y.z address) and `garbage` (random bytes of random length). Sends to
255.255.255.255:2405. Run it only inside a lab namespace whose desk refuses 10.0.0.0/8
(`Desk.refuse_forged_addresses`), since the app probes every address it is told.
Prints "sent N" at the end.
"""

import argparse
import os
import random
import socket
import time

from board_sim import announce_bytes

PORT = 2405


def spoofed_announce(rng):
    address = f"10.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}"
    return announce_bytes(f"forged-{rng.randrange(10**6)}", "Quorvane One", "1.2.0", address,
                          bytes(rng.randrange(256) for _ in range(6)))


def garbage(rng):
    return os.urandom(rng.randrange(1, 1025))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kind", choices=("spoofed", "garbage"), required=True)
    parser.add_argument("--rate", type=int, default=1000, help="datagrams per second")
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    rng = random.Random(0x2405)
    make = spoofed_announce if args.kind == "spoofed" else garbage
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    start, sent, tick = time.monotonic(), 0, 0.01
    while (elapsed := time.monotonic() - start) < args.seconds:
        due = int(elapsed * args.rate) + 1
        while sent < due:
            try:
                sock.sendto(make(rng), ("255.255.255.255", PORT))
            except OSError:
                pass  # a full send queue drops the datagram, as a real flood would lose some
            sent += 1
        time.sleep(tick)
    print(f"sent {sent}", flush=True)


if __name__ == "__main__":
    main()
