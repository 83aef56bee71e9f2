#!/usr/bin/env python3
"""A SOCKS4/4a/5 proxy for tests that records what each client asked for.

Usage: socks_recorder.py PORT LOG

Each connection adds one line to LOG: "<socks4|socks4a|socks5> <name|address> <host>:<port>
[user=<name>]". Every target, name or address, is reached at 127.0.0.1 (tests only
use loopback servers), then bytes are relayed both ways.
"""
import socket
import socketserver
import struct
import sys
import threading

LOG_LOCK = threading.Lock()


def record(path, line):
    with LOG_LOCK, open(path, "a", encoding="utf-8") as f:
        f.write(line + "\n")


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("client closed")
        data += chunk
    return data


def read_until_nul(sock):
    data = b""
    while True:
        c = read_exact(sock, 1)
        if c == b"\0":
            return data
        data += c
        if len(data) > 1024:
            raise ConnectionError("field too long")


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        try:
            version = read_exact(client, 1)[0]
            if version == 4:
                self.socks4(client)
            elif version == 5:
                self.socks5(client)
        except (OSError, ConnectionError):
            pass

    def connect(self, port):
        return socket.create_connection(("127.0.0.1", port), timeout=10)

    def socks4(self, client):
        cmd, port = struct.unpack(">BH", read_exact(client, 3))
        ip = read_exact(client, 4)
        user = read_until_nul(client).decode("utf-8", "replace")
        if ip[:3] == b"\0\0\0" and ip[3] != 0:
            host = read_until_nul(client).decode("utf-8", "replace")
            line = f"socks4a name {host}:{port}"
        else:
            line = f"socks4 address {socket.inet_ntoa(ip)}:{port}"
        if user:
            line += f" user={user}"
        record(self.server.log_path, line)
        upstream = self.connect(port)
        client.sendall(b"\0\x5a" + b"\0" * 6)
        relay(client, upstream)

    def socks5(self, client):
        methods = read_exact(client, read_exact(client, 1)[0])
        user = ""
        if 2 in methods:
            client.sendall(b"\x05\x02")
            read_exact(client, 1)
            user = read_exact(client, read_exact(client, 1)[0]).decode("utf-8", "replace")
            read_exact(client, read_exact(client, 1)[0])
            client.sendall(b"\x01\x00")
        else:
            client.sendall(b"\x05\x00")
        _, cmd, _, atyp = read_exact(client, 4)
        if atyp == 1:
            host, kind = socket.inet_ntoa(read_exact(client, 4)), "address"
        elif atyp == 3:
            host, kind = read_exact(client, read_exact(client, 1)[0]).decode("utf-8", "replace"), "name"
        else:
            host, kind = socket.inet_ntop(socket.AF_INET6, read_exact(client, 16)), "address"
        port = struct.unpack(">H", read_exact(client, 2))[0]
        line = f"socks5 {kind} {host}:{port}"
        if user:
            line += f" user={user}"
        record(self.server.log_path, line)
        upstream = self.connect(port)
        client.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
        relay(client, upstream)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port, log_path = int(sys.argv[1]), sys.argv[2]
    open(log_path, "a").close()
    server = Server(("127.0.0.1", port), Handler)
    server.log_path = log_path
    server.serve_forever()


if __name__ == "__main__":
    main()
