#!/usr/bin/python3
"""Advertises a crowd of web servers over mDNS, as a busy network would.

    /usr/bin/python3 tests/sim/mdns_flood.py --interface 198.51.100.20 --count 1000

Registers `--count` services `_http._tcp` (instances flood-0 ... flood-N) with one
python-zeroconf responder bound to `--interface`; each has its own host name
(flood-N.local.), a TXT record and an A record. The addresses are counted up from
`--first` (default 198.18.0.10) and are meant to be held by nobody, so whoever checks
them over HTTP waits for its own time limit. Every address must lie in a lab range.
Run it only inside a lab namespace whose link carries `--interface`.

Prints "ready N" (N services registered) once every registration is done, then
answers queries until a signal ends it (no goodbye packets).
"""

import argparse
import asyncio
import ipaddress
import socket

HTTP_SERVICE = "_http._tcp.local."
LAB_RANGES = [ipaddress.IPv4Network(n) for n in ("198.51.100.0/24", "203.0.113.0/24", "198.18.0.0/15")]
# Registrations run this many at a time, one group every PAUSE seconds: each sends two
# announcements a second apart, and the lab's avahi-daemon drops what comes beyond 1,000
# packets a second (its rate limit), so the services reach it at about 400 packets a second.
AT_ONCE = 50
PAUSE = 0.25


def silent_addresses(first, count):
    """`count` host addresses from `first` on, skipping .0 and .255 of every /24."""
    out, address = [], ipaddress.IPv4Address(first)
    while len(out) < count:
        if int(address) & 0xFF not in (0, 255):
            if not any(address in n for n in LAB_RANGES):
                raise SystemExit(f"mdns_flood: {address} is outside the lab ranges")
            out.append(str(address))
        address += 1
    return out


async def advertise(interface, addresses):
    from zeroconf import IPVersion
    from zeroconf.asyncio import AsyncServiceInfo, AsyncZeroconf
    zc = AsyncZeroconf(interfaces=[interface], ip_version=IPVersion.V4Only)
    infos = [AsyncServiceInfo(HTTP_SERVICE, f"flood-{i}.{HTTP_SERVICE}", addresses=[socket.inet_aton(a)],
                              port=80, properties={"path": "/", "n": str(i)}, server=f"flood-{i}.local.")
             for i, a in enumerate(addresses)]
    for start in range(0, len(infos), AT_ONCE):
        # The names are this process's alone: registered without first probing for a
        # conflict (three queries a quarter of a second apart for each).
        await asyncio.gather(*(zc.async_register_service(info, cooperating_responders=True)
                               for info in infos[start:start + AT_ONCE]))
        await asyncio.sleep(PAUSE)
    print(f"ready {len(infos)}", flush=True)
    # Ended by a signal, without goodbye packets: like a crowd of devices switched off.
    await asyncio.Event().wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--interface", required=True, help="the lab address to advertise from")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--first", default="198.18.0.10", help="the first advertised address")
    args = parser.parse_args()
    if not any(ipaddress.IPv4Address(args.interface) in n for n in LAB_RANGES):
        raise SystemExit(f"mdns_flood: {args.interface} is outside the lab ranges")
    asyncio.run(advertise(args.interface, silent_addresses(args.first, args.count)))


if __name__ == "__main__":
    main()
