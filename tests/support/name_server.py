#!/usr/bin/python3
"""A DNS server on loopback that knows one made-up name, for ss-server's -d: a page under that name
is reached only through the tunnel, whose far side resolves it here. Prints "PORT <n>" once
listening (the kernel picks the port), then "ASKED <name> <type>" for every question.

  name_server.py NAME ADDRESS     answers NAME's A question with ADDRESS (IPv4); other types of
                                  NAME get an empty answer, every other name NXDOMAIN
"""
import socket
import struct
import sys

TYPE_A = 1
NXDOMAIN = 3


def say(line):
    print(line, flush=True)


def read_question(packet):
    labels, offset = [], 12
    while packet[offset]:
        length = packet[offset]
        labels.append(packet[offset + 1:offset + 1 + length].decode("ascii", "replace"))
        offset += 1 + length
    qtype, _ = struct.unpack("!HH", packet[offset + 1:offset + 5])
    return ".".join(labels).lower(), qtype, packet[12:offset + 5]


def answer(packet, name, address):
    asked, qtype, question = read_question(packet)
    say(f"ASKED {asked} {qtype}")
    ident = packet[:2]
    flags = 0x8180  # a response, recursion desired and available
    records = b""
    if asked != name:
        flags |= NXDOMAIN
    elif qtype == TYPE_A:
        records = b"\xc0\x0c" + struct.pack("!HHIH", TYPE_A, 1, 60, 4) + socket.inet_aton(address)
    return ident + struct.pack("!HHHHH", flags, 1, 1 if records else 0, 0, 0) + question + records


def main():
    name, address = sys.argv[1].lower().rstrip("."), sys.argv[2]
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    say(f"PORT {server.getsockname()[1]}")
    while True:
        packet, client = server.recvfrom(4096)
        try:
            server.sendto(answer(packet, name, address), client)
        except (IndexError, struct.error):
            say("UNREADABLE")


if __name__ == "__main__":
    main()
