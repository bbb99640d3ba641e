#!/usr/bin/python3
"""A crowd of clients for the HTTP proxy front's tests: the programs that try to hold all of its
places. Run as another user (setpriv) it stands for another user's programs.

  front_crowd.py PORT [--tunnels N --target PORT [--busy]] [--silent N] [--ipv6]

  --tunnels N   N CONNECT tunnels through the front at PORT to 127.0.0.1:TARGET (an echo server).
                Idle by default: opened once, then silent, never opened again.
  --busy        each tunnel sends a byte a second and reads it back; a tunnel refused or closed
                is opened again at its next second.
  --silent N    N connections that never send a byte, opened again as soon as they are dropped.
  --ipv6        every connection from an IPv6 socket, to ::ffff:127.0.0.1.

Prints "READY" once every tunnel has had its answer, then every 0.2 s a line
  STATUS established=E most=M dropped=D refused=R silent=S silent_drops=X
(tunnels established now and at most at once, established ones the front closed, answers other
than 200 or closes before one; silent connections open now and dropped so far). Runs until killed.
"""
import argparse
import errno
import selectors
import socket
import sys
import time

ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"


class Crowd:
    def __init__(self, arguments):
        self.arguments = arguments
        self.selector = selectors.DefaultSelector()
        self.established = 0
        self.most = 0
        self.dropped = 0
        self.refused = 0
        self.silent_open = 0
        self.silent_drops = 0
        self.answered = 0  # tunnels that have had their first answer
        self.retry_at = []  # busy tunnels to open again: (when, ...)

    def open_socket(self):
        if self.arguments.ipv6:
            client = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            address = ("::ffff:127.0.0.1", self.arguments.port)
        else:
            client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            address = ("127.0.0.1", self.arguments.port)
        client.setblocking(False)
        try:
            client.connect(address)
        except BlockingIOError:
            pass
        return client

    # ---- silent connections

    def open_silent(self):
        client = self.open_socket()
        self.silent_open += 1
        self.selector.register(client, selectors.EVENT_READ, ("silent", None))

    def silent_readable(self, client):
        try:
            data = client.recv(4096)
        except OSError:
            data = b""
        if data:
            return  # an answer (a 503): its close follows
        self.close(client)
        self.silent_open -= 1
        self.silent_drops += 1
        self.open_silent()

    # ---- tunnels

    def open_tunnel(self):
        client = self.open_socket()
        state = {"received": b"", "up": False, "first": True, "next_ping": 0.0}
        request = "CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (
            self.arguments.target, self.arguments.target)
        state["request"] = request.encode()
        self.selector.register(client, selectors.EVENT_WRITE, ("tunnel", state))

    def tunnel_writable(self, client, state):
        try:
            client.send(state["request"])
        except OSError:
            self.tunnel_ended(client, state)
            return
        self.selector.modify(client, selectors.EVENT_READ, ("tunnel", state))

    def tunnel_readable(self, client, state):
        try:
            data = client.recv(4096)
        except OSError:
            data = b""
        if not data:
            self.tunnel_ended(client, state)
            return
        if state["up"]:
            return  # an echoed byte
        state["received"] += data
        if len(state["received"]) < len(ESTABLISHED) and ESTABLISHED.startswith(state["received"]):
            return
        if not state["received"].startswith(ESTABLISHED):
            self.tunnel_ended(client, state)
            return
        state["up"] = True
        state["next_ping"] = time.monotonic() + 1.0
        self.established += 1
        self.most = max(self.most, self.established)
        self.first_answer(state)

    def first_answer(self, state):
        if state["first"]:
            state["first"] = False
            self.answered += 1

    def tunnel_ended(self, client, state):
        self.close(client)
        if state["up"]:
            self.established -= 1
            self.dropped += 1
        else:
            self.refused += 1
            self.first_answer(state)
        if self.arguments.busy:
            self.retry_at.append(time.monotonic() + 1.0)

    def ping_busy_tunnels(self, now):
        for key in list(self.selector.get_map().values()):
            kind, state = key.data
            if kind == "tunnel" and state["up"] and now >= state["next_ping"]:
                state["next_ping"] = now + 1.0
                try:
                    key.fileobj.send(b".")
                except OSError:
                    pass  # its close comes as a read
        due = [when for when in self.retry_at if when <= now]
        self.retry_at = [when for when in self.retry_at if when > now]
        for _ in due:
            self.open_tunnel()

    # ---- the loop

    def close(self, client):
        self.selector.unregister(client)
        client.close()

    def run(self):
        for _ in range(self.arguments.tunnels):
            self.open_tunnel()
        ready = self.arguments.tunnels == 0
        if ready:
            print("READY", flush=True)
        silent_started = False
        next_status = 0.0
        while True:
            if ready and not silent_started:
                silent_started = True
                for _ in range(self.arguments.silent):
                    self.open_silent()
            for key, events in self.selector.select(timeout=0.05):
                kind, state = key.data
                if kind == "silent":
                    self.silent_readable(key.fileobj)
                elif events & selectors.EVENT_WRITE:
                    self.tunnel_writable(key.fileobj, state)
                else:
                    self.tunnel_readable(key.fileobj, state)
            now = time.monotonic()
            if not ready and self.answered >= self.arguments.tunnels:
                ready = True
                print("READY", flush=True)
            if self.arguments.busy:
                self.ping_busy_tunnels(now)
            if now >= next_status:
                next_status = now + 0.2
                print("STATUS established=%d most=%d dropped=%d refused=%d silent=%d silent_drops=%d" % (
                    self.established, self.most, self.dropped, self.refused, self.silent_open,
                    self.silent_drops), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--tunnels", type=int, default=0)
    parser.add_argument("--target", type=int, default=0)
    parser.add_argument("--busy", action="store_true")
    parser.add_argument("--silent", type=int, default=0)
    parser.add_argument("--ipv6", action="store_true")
    arguments = parser.parse_args()
    try:
        Crowd(arguments).run()
    except OSError as error:
        if error.errno == errno.EMFILE:
            sys.exit("front_crowd.py: out of descriptors; raise the limit")
        raise


if __name__ == "__main__":
    main()
