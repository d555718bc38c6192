#!/usr/bin/python3
"""The AI service stand-in: a scriptable TLS WebSocket peer for the studio's device link.

Commands arrive as JSON lines on standard input, reports leave as JSON lines on standard
output (see README.md). The public port is a plain TCP listener that sees every connection
before TLS, so it can stall a handshake, stop reading or cut a connection; the WebSocket
servers behind it (one per certificate) hold the TLS end.
"""
import argparse
import asyncio
import base64
import http
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading

import websockets
import websockets.legacy.framing
import websockets.legacy.server
import websockets.utils

from sync_client import sync_project

LEAVES = ("localhost", "other.test")


def make_certificates(folder):
    """A throw-away CA and one leaf per name of LEAVES, signed by it."""

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=AI stand-in test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name in LEAVES:
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n" % name)
        openssl("req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".crt", "-days", "2", "-extfile", name + ".ext")
    return os.path.join(folder, "ca.crt")


def report(event):
    sys.stdout.write(json.dumps(event, ensure_ascii=True, separators=(",", ":")) + "\n")
    sys.stdout.flush()


class Conn:
    def __init__(self, number, writer):
        self.number = number
        self.writer = writer          # the client's side of the public port
        self.upstream = None          # the writer towards the TLS WebSocket server
        self.ws = None
        self.reading = asyncio.Event()
        self.reading.set()
        self.pending = {}             # request id -> future of the answer, for the sync client


class StandIn:
    def __init__(self, folder):
        self.folder = folder
        self.conns = {}
        self.by_upstream_port = {}
        self.count = 0
        self.stall = False
        self.refuse = False
        self.leaf = "localhost"
        self.auto = None              # the message sent in answer to every hello
        self.quiet = False            # count messages instead of reporting them
        self.messages = 0
        self.internal = {}

    async def start(self, port):
        for name in LEAVES:
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(os.path.join(self.folder, name + ".crt"),
                                os.path.join(self.folder, name + ".key"))
            stand_in = self

            class Protocol(websockets.legacy.server.WebSocketServerProtocol):
                async def process_request(self, path, headers):
                    conn = stand_in.conn_of(self)
                    report({"event": "upgrade", "conn": conn.number if conn else 0, "path": path,
                            "headers": [[k, v] for k, v in headers.raw_items()]})
                    if stand_in.refuse:
                        return http.HTTPStatus.FORBIDDEN, [], b"refused by the stand-in\n"
                    return None

                # A paired run sends thousands of small frames a second: their header fields
                # come from a buffer of the socket's bytes, not from one stream read each.
                frame_bytes = None
                frame_at = 0
                greeted = False               # the connection's first message was taken

                async def read_frame(self, max_size):
                    return await websockets.legacy.framing.Frame.read(
                        self.read_exactly, mask=True, max_size=max_size, extensions=self.extensions)

                async def read_message(self):
                    # While quiet, once the hello is taken, the text frames waiting in the buffer
                    # are counted where they lie, unread; the first frame of another kind, and
                    # every frame while the sync client waits for an answer, go on below.
                    while stand_in.quiet and self.greeted and not stand_in.conn_has_pending(self):
                        counted, blocked = self.count_events()
                        stand_in.messages += counted
                        if blocked or not await self.fill():
                            break
                    # A whole masked text or binary frame, the studio's every message, is taken
                    # here; anything else (control frames, fragments) by the library.
                    head = await self.read_exactly(2)
                    opcode = head[0] & 0x0F
                    if head[0] & 0xF0 != 0x80 or opcode not in (1, 2) or not head[1] & 0x80:
                        self.frame_at -= 2
                        return await super().read_message()
                    length = head[1] & 0x7F
                    if length == 126:
                        length = int.from_bytes(await self.read_exactly(2), "big")
                    elif length == 127:
                        length = int.from_bytes(await self.read_exactly(8), "big")
                    rest = await self.read_exactly(4 + length)
                    data = websockets.utils.apply_mask(rest[4:], rest[:4])
                    return data.decode() if opcode == 1 else data

                async def fill(self):
                    # More of the socket's bytes into the buffer; False at its end.
                    if self.frame_bytes is None:
                        self.frame_bytes = bytearray()
                    more = await self.reader.read(1 << 16)
                    if not more:
                        return False
                    del self.frame_bytes[:self.frame_at]
                    self.frame_at = 0
                    self.frame_bytes += more
                    return True

                async def read_exactly(self, n):
                    if self.frame_bytes is None:
                        self.frame_bytes = bytearray()
                    while len(self.frame_bytes) - self.frame_at < n:
                        if not await self.fill():
                            raise asyncio.IncompleteReadError(bytes(self.frame_bytes[self.frame_at:]), n)
                    start = self.frame_at
                    self.frame_at = start + n
                    return bytes(self.frame_bytes[start:start + n])

                def count_events(self):
                    # Counts the whole masked text frames at the front of the buffer. Returns
                    # the count and whether it stopped at a frame of another kind (False: it
                    # ran out of bytes). A paired run sends hundreds of thousands of frames of
                    # one size, which shares the studio's cores in a benchmark: a run of frames
                    # whose headers match the first one's is checked by slicing every header
                    # byte at once, not frame by frame.
                    buf = self.frame_bytes
                    if buf is None:
                        return 0, False
                    at, end, counted, blocked = self.frame_at, len(buf), 0, False
                    while end - at >= 2:
                        b1 = buf[at + 1]
                        if buf[at] != 0x81 or b1 < 0x80:
                            blocked = True
                            break
                        length, head = b1 - 0x80, 2
                        if length == 126:
                            head = 4
                        elif length == 127:
                            head = 10
                        if end - at < head:
                            break
                        if head > 2:
                            length = int.from_bytes(buf[at + 2:at + head], "big")
                        size = head + 4 + length
                        if end - at < size:
                            break
                        run = (end - at) // size
                        while run > 1:
                            stop = at + run * size
                            if all(buf[at + j:stop:size] == buf[at + j:at + j + 1] * run for j in range(head)):
                                break
                            run //= 2
                        at += run * size
                        counted += run
                    self.frame_at = at
                    return counted, blocked

            server = await websockets.serve(self.serve_ws, "127.0.0.1", 0, ssl=ctx,
                                            create_protocol=Protocol, max_size=None,
                                            max_queue=None, ping_interval=None,
                                            compression=None, read_limit=1 << 20,
                                            write_limit=1 << 20)
            self.internal[name] = server.sockets[0].getsockname()[1]
        public = await asyncio.start_server(self.serve_tcp, "127.0.0.1", port)
        return public.sockets[0].getsockname()[1]

    def conn_has_pending(self, protocol):
        conn = self.conn_of(protocol)
        return conn is None or bool(conn.pending)

    def conn_of(self, protocol):
        peer = protocol.transport.get_extra_info("peername")
        return self.by_upstream_port.get(peer[1]) if peer else None

    async def serve_tcp(self, reader, writer):
        self.count += 1
        conn = Conn(self.count, writer)
        self.conns[conn.number] = conn
        report({"event": "tcp", "conn": conn.number})
        try:
            if self.stall:
                # Takes the client's hello and never answers it.
                while await reader.read(65536):
                    pass
                return
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.internal[self.leaf])
            conn.upstream = up_writer
            self.by_upstream_port[up_writer.get_extra_info("sockname")[1]] = conn

            async def client_to_server():
                while True:
                    await conn.reading.wait()
                    data = await reader.read(65536)
                    if not data:
                        break
                    up_writer.write(data)
                    await up_writer.drain()
                up_writer.close()

            async def server_to_client():
                while True:
                    data = await up_reader.read(65536)
                    if not data:
                        break
                    writer.write(data)
                    await writer.drain()
                writer.close()

            tasks = [asyncio.ensure_future(client_to_server()), asyncio.ensure_future(server_to_client())]
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
            for t in tasks:
                t.cancel()
            up_writer.close()
        except (ConnectionError, OSError, asyncio.CancelledError):
            pass
        finally:
            writer.close()
            report({"event": "closed", "conn": conn.number})

    async def serve_ws(self, ws, path):
        conn = self.conn_of(ws)
        if conn is None:
            return
        conn.ws = ws
        try:
            async for message in ws:
                ws.greeted = True
                self.messages += 1
                if isinstance(message, str) and conn.pending and self.take_answer(conn, message):
                    continue
                if not self.quiet:
                    event = {"event": "message", "conn": conn.number, "binary": isinstance(message, bytes)}
                    if isinstance(message, bytes):
                        event["data"] = base64.b64encode(message).decode()
                    else:
                        event["text"] = message
                    report(event)
                # Only a hello is answered: most messages need no parsing to tell.
                if self.auto is not None and isinstance(message, str) and '"pair.' in message:
                    try:
                        hello = json.loads(message)
                    except ValueError:
                        continue
                    if isinstance(hello, dict) and hello.get("type") in ("pair.claim", "pair.resume"):
                        await ws.send(json.dumps(self.auto))
        except websockets.ConnectionClosed:
            pass
        finally:
            report({"event": "ws_closed", "conn": conn.number, "code": ws.close_code})

    @staticmethod
    def take_answer(conn, message):
        """Hands an answer to the sync client that waits for it; False for anything else."""
        try:
            body = json.loads(message)
        except ValueError:
            return False
        if not isinstance(body, dict) or body.get("type") != "rpc.response":
            return False
        future = conn.pending.pop(body.get("id"), None)
        if future is None:
            return False
        if not future.done():
            future.set_result(body)
        return True

    def pick(self, cmd, need_ws=True):
        number = cmd.get("conn")
        if number is None:
            live = [c for c in self.conns.values() if (c.ws is not None or not need_ws)]
            if not live:
                raise ValueError("no connection")
            return live[-1]
        conn = self.conns.get(number)
        if conn is None or (need_ws and conn.ws is None):
            raise ValueError("no such connection: %s" % number)
        return conn

    async def command(self, cmd):
        kind = cmd.get("cmd")
        if kind == "set":
            for key in ("stall", "refuse", "leaf", "auto", "quiet"):
                if key in cmd:
                    setattr(self, key, cmd[key])
        elif kind == "send":
            conn = self.pick(cmd)
            if "text" in cmd:
                payload = cmd["text"]
            else:
                obj = dict(cmd["json"])
                if "size" in cmd:
                    obj["pad"] = ""
                    base = len(json.dumps(obj, separators=(",", ":")).encode())
                    obj["pad"] = "x" * (cmd["size"] - base)
                payload = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
            data = payload.encode() if cmd.get("binary") else payload
            parts = int(cmd.get("fragments", 1))
            if parts > 1:
                step = -(-len(data) // parts)
                await conn.ws.send([data[i:i + step] for i in range(0, len(data), step)])
            else:
                await conn.ws.send(data)
        elif kind == "request":
            conn = self.pick(cmd)
            message = {"type": "rpc.request", "id": cmd["id"], "method": cmd["method"]}
            if "params" in cmd:
                message["params"] = cmd["params"]
            await conn.ws.send(json.dumps(message, separators=(",", ":"), ensure_ascii=False))
        elif kind == "abort":
            conn = self.pick(cmd, need_ws=False)
            sock = conn.writer.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.writer.transport.abort()
        elif kind == "close":
            await self.pick(cmd).ws.close()
        elif kind == "stop_reading":
            self.pick(cmd, need_ws=False).reading.clear()
        elif kind == "resume_reading":
            self.pick(cmd, need_ws=False).reading.set()
        elif kind == "sync":
            return await sync_project(self.pick(cmd), cmd)
        elif kind == "stats":
            return {"messages": self.messages, "connections": self.count}
        else:
            raise ValueError("unknown command: %s" % kind)
        return {}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dir", help="folder for the certificates (default: a temporary one, removed at exit)")
    args = parser.parse_args()
    own = args.dir is None
    folder = tempfile.mkdtemp(prefix="ai-standin-") if own else args.dir
    if not own:
        os.makedirs(folder, exist_ok=True)
    try:
        ca = make_certificates(folder)
        asyncio.run(run(folder, ca, args.port))
    finally:
        if own:
            shutil.rmtree(folder, ignore_errors=True)


async def run(folder, ca, port):
    loop = asyncio.get_running_loop()
    stand_in = StandIn(folder)
    public_port = await stand_in.start(port)
    lines = asyncio.Queue()

    def read_stdin():
        for line in sys.stdin:
            loop.call_soon_threadsafe(lines.put_nowait, line)
        loop.call_soon_threadsafe(lines.put_nowait, None)

    threading.Thread(target=read_stdin, daemon=True).start()
    report({"event": "ready", "port": public_port, "ca": ca, "dir": folder})
    while True:
        line = await lines.get()
        if line is None:
            break
        if not line.strip():
            continue
        cmd = {}
        try:
            cmd = json.loads(line)
            result = await stand_in.command(cmd)
            report({"event": "done", "seq": cmd.get("seq"), **result})
        except Exception as e:  # every failure of a command is reported, never fatal
            report({"event": "error", "seq": cmd.get("seq") if isinstance(cmd, dict) else None,
                    "message": "%s: %s" % (type(e).__name__, e)})


if __name__ == "__main__":
    main()
