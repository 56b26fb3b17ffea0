"""A minimal client of the program's loopback IPC WebSocket (RFC 6455), standard library only.

It starts `halvo --halvo-serve` on a data folder, reads the URL with the per-run token from
its first line of output, and sends calls {"id", "cmd", "args"} whose answers it matches by id.
"""

import base64
import ctypes
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import urllib.parse


_CLONE_NEWNET = 0x40000000


def in_netns(name, action):
    """Runs action() with this thread in the network namespace `name` (from `ip netns add`),
    then returns to the thread's own namespace. A socket keeps the namespace it was made in."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        if libc.setns(target, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns into " + name)
        try:
            return action()
        finally:
            if libc.setns(own, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(target)


class Closed(Exception):
    """The server sent a close frame (or the connection ended)."""


class Program:
    """The program on `data_dir`; with `netns`, started in that network namespace, and its
    clients connect to the loopback interface there."""

    def __init__(self, binary, data_dir, netns=None, env=None, log=None):
        """`env`: variables set for the program on top of this process's; `log`: a file the
        program's log lines are appended to as well."""
        self.netns = netns
        environment = dict(os.environ)
        environment.pop("DISPLAY", None)
        environment.pop("WAYLAND_DISPLAY", None)
        environment["HALVO_LOG"] = environment.get("HALVO_LOG", "warn")
        environment.update(env or {})
        command = [binary, "--halvo-serve", "--halvo-data-dir", data_dir]
        if netns:
            command = ["ip", "netns", "exec", netns] + command
        self.log = open(log, "a") if log else None
        self.process = subprocess.Popen(
            command,
            stdout=subprocess.PIPE, env=environment, text=True)
        # Log lines may come before the URL (HALVO_LOG=debug); they are passed on to stderr, and
        # so is everything after it, so that the pipe never fills and stops the program.
        self.url = ""
        for line in self.process.stdout:
            if line.startswith("http://127.0.0.1:"):
                self.url = line.strip()
                break
            self._keep(line)
            sys.stderr.write(line)
        if not self.url:
            self.process.kill()
            raise RuntimeError("no URL from the program")
        threading.Thread(target=self._drain, daemon=True).start()
        parsed = urllib.parse.urlparse(self.url)
        self.port = parsed.port
        self.token = urllib.parse.parse_qs(parsed.query)["t"][0]

    def _keep(self, line):
        if self.log:
            self.log.write(line)
            self.log.flush()

    def _drain(self):
        tag = "[%s] " % (self.netns or "here")
        for line in self.process.stdout:
            self._keep(line)
            sys.stderr.write(tag + line)

    def connect(self):
        if self.netns:
            return in_netns(self.netns, lambda: Client(self.port, self.token))
        return Client(self.port, self.token)

    def wait(self, timeout=30):
        return self.process.wait(timeout=timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Client:
    def __init__(self, port, token):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (
            "GET /ipc?t=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
            "Origin: http://127.0.0.1:%d\r\n\r\n" % (token, port, key, port))
        self.sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("handshake refused")
            head += chunk
        status, _, rest = head.partition(b"\r\n\r\n")
        if b" 101 " not in status.split(b"\r\n")[0]:
            raise RuntimeError("handshake refused: %r" % status)
        self.buffer = rest
        self.next_id = 1
        self.pending = {}

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Closed()
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def send_text(self, text):
        payload = text.encode()
        header = bytes([0x81])
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", n)
        # One big-integer XOR instead of a loop per byte: uploads send megabytes per frame.
        key = (mask * (n // 4 + 1))[:n]
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
        self.sock.sendall(header + mask + masked)

    def receive(self):
        """The next text message; raises Closed on a close frame."""
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            payload = self._read(n)
            opcode = b0 & 0x0F
            if opcode == 0x8:
                # Answer the close frame as a browser does, then report it.
                try:
                    self.sock.sendall(bytes([0x88, 0x80]) + os.urandom(4))
                    self.sock.close()
                except OSError:
                    pass
                raise Closed()
            if opcode in (0x9, 0xA):
                continue
            message += payload
            if b0 & 0x80:
                return message.decode()

    def call(self, cmd, args=None):
        """(ok, value or error) of one call."""
        call_id = self.next_id
        self.next_id += 1
        self.send_text(json.dumps({"id": call_id, "cmd": cmd, "args": args or {}}))
        return self.answer(call_id)

    def must(self, cmd, args=None):
        """The value of a call that has to succeed; RuntimeError with the error otherwise."""
        ok, value = self.call(cmd, args)
        if not ok:
            raise RuntimeError("%s failed: %r" % (cmd, value))
        return value

    def answer(self, call_id):
        while call_id not in self.pending:
            message = json.loads(self.receive())
            if "id" in message:
                self.pending[message["id"]] = message
        message = self.pending.pop(call_id)
        return message["ok"], message["value"] if message["ok"] else message["error"]
