#!/usr/bin/python3
"""A datagram through a SOCKS5 proxy's UDP ASSOCIATE to a UDP echo server of its own on loopback,
and its echo back. Prints "ECHOED <text>" and ends with 0 when the echo came, 1 otherwise.

  udp_through_socks.py SOCKS_PORT
"""
import socket
import struct
import sys
import threading


def echo(server):
    while True:
        data, client = server.recvfrom(65536)
        server.sendto(data, client)


def read_exactly(connection, size):
    data = b""
    while len(data) < size:
        chunk = connection.recv(size - len(data))
        if not chunk:
            raise EOFError("the proxy closed the connection")
        data += chunk
    return data


def associate(socks_port):
    control = socket.create_connection(("127.0.0.1", socks_port), timeout=60)
    control.sendall(b"\x05\x01\x00")
    if read_exactly(control, 2) != b"\x05\x00":
        raise RuntimeError("the proxy wants authentication")
    control.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("0.0.0.0") + struct.pack("!H", 0))
    head = read_exactly(control, 4)
    if head[1] != 0:
        raise RuntimeError(f"UDP ASSOCIATE refused with code {head[1]}")
    size = {1: 4, 4: 16}.get(head[3])
    if size is None:
        raise RuntimeError(f"address type {head[3]} in the answer")
    address = read_exactly(control, size)
    port, = struct.unpack("!H", read_exactly(control, 2))
    family = socket.AF_INET if size == 4 else socket.AF_INET6
    return control, (socket.inet_ntop(family, address), port)


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    threading.Thread(target=echo, args=(server,), daemon=True).start()
    control, relay = associate(int(sys.argv[1]))
    text = b"vexmora-datagram"
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(60)
    header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", server.getsockname()[1])
    client.sendto(header + text, relay)
    answer, _ = client.recvfrom(65536)
    control.close()
    if not answer.endswith(text):
        print(f"NOT ECHOED {answer!r}", flush=True)
        return 1
    print(f"ECHOED {text.decode()}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
