#!/usr/bin/python3
"""Servers on loopback for the HTTP proxy front's tests. Prints "PORT <n>" once listening, then
serves until killed.

  far_side.py http DIR     a web server for DIR (many clients at once); a POST gets its body back
  far_side.py echo         sends back every byte it reads, until the client's FIN
  far_side.py socks MODE   a SOCKS5 server standing in for ss-local; prints "REQUEST <hex>" with the
                           CONNECT request it got. MODE:
      silent            reads, never answers
      hang-up           closes after the greeting, without a reply
      no-method         accepts no authentication method
      refuse            answers the CONNECT with "connection refused"
      client-fin-first  succeeds, reads to the client's FIN, then answers what it got and closes
      far-fin-first     succeeds, sends a line and its FIN, then reads to the client's FIN and
                        prints "RECEIVED <text>"
      answer-at-end     succeeds, then stays silent until what it has read ends with "END";
                        then answers HTTP/1.1 200 with the body "ok" and closes
      flood-then-reset  succeeds, sends a response head and body bytes until nothing more has gone
                        for 1 s (no one reads them), then resets the connection and prints "RESET"
"""
import functools
import http.server
import select
import socket
import socketserver
import struct
import sys


def say(line):
    print(line, flush=True)


def read_exactly(connection, size):
    data = b""
    while len(data) < size:
        chunk = connection.recv(size - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_to_end(connection):
    data = b""
    while chunk := connection.recv(65536):
        data += chunk
    return data


def answer_at_end(connection):
    received = b""
    while not received.endswith(b"END"):
        chunk = connection.recv(65536)
        if not chunk:
            return
        received += chunk
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")


def flood_then_reset(connection):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n")
    connection.setblocking(False)
    chunk = b"x" * 65536
    while select.select([], [connection], [], 1.0)[1]:
        try:
            connection.send(chunk)
        except BlockingIOError:
            pass
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()
    say("RESET")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 1024


class Web(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024


class Quiet(http.server.SimpleHTTPRequestHandler):
    """Files for GET; a POST gets its own body back, streamed while it comes. HTTP/1.1, so that a
    client's "Expect: 100-continue" gets its interim answer."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *arguments):
        pass

    def do_POST(self):
        left = int(self.headers["Content-Length"])
        self.send_response(200)
        self.send_header("Content-Length", str(left))
        self.end_headers()
        while left:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                break
            self.wfile.write(chunk)
            left -= len(chunk)


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while chunk := self.request.recv(65536):
            self.request.sendall(chunk)


class Socks(socketserver.BaseRequestHandler):
    mode = "silent"

    def handle(self):
        connection = self.request
        try:
            greeting = read_exactly(connection, 2)
            read_exactly(connection, greeting[1])
            if self.mode == "hang-up":
                return
            if self.mode == "no-method":
                connection.sendall(b"\x05\xff")
                return
            if self.mode == "silent":
                read_to_end(connection)
                return
            connection.sendall(b"\x05\x00")
            head = read_exactly(connection, 4)
            if head[3] == 3:  # a name: its length, then the name
                address = read_exactly(connection, 1)
                address += read_exactly(connection, address[0])
            else:
                address = read_exactly(connection, 4 if head[3] == 1 else 16)
            port = read_exactly(connection, 2)
            say("REQUEST " + (head + address + port).hex())
            code = b"\x05" if self.mode == "refuse" else b"\x00"
            connection.sendall(b"\x05" + code + b"\x00\x01\x00\x00\x00\x00\x00\x00")
            if self.mode == "client-fin-first":
                received = read_to_end(connection)
                connection.sendall(b"far side received: " + received)
            elif self.mode == "far-fin-first":
                connection.sendall(b"hello from the far side\n")
                connection.shutdown(socket.SHUT_WR)
                say("RECEIVED " + read_to_end(connection).decode())
            elif self.mode == "answer-at-end":
                answer_at_end(connection)
            elif self.mode == "flood-then-reset":
                flood_then_reset(connection)
        except (EOFError, ConnectionError):
            pass


def main():
    role = sys.argv[1]
    if role == "http":
        handler = functools.partial(Quiet, directory=sys.argv[2])
        server = Web(("127.0.0.1", 0), handler)
    elif role == "echo":
        server = Server(("127.0.0.1", 0), Echo)
    else:
        Socks.mode = sys.argv[2]
        server = Server(("127.0.0.1", 0), Socks)
    say(f"PORT {server.server_address[1]}")
    server.serve_forever()


if __name__ == "__main__":
    main()
