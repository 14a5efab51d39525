#!/usr/bin/env python3
"""A relay service for the relay client's tests, on Debian's python3-websockets.

Serves wss:// on a loopback port with the given certificate, pairs hosts with
guests as the relay's messages say, and forwards each guest's bytes to the
host's data connection for it. One --fault switch changes one behaviour.
Prints the port on the first line of standard output, writes one JSON line per
event to --log, and stops when its standard input ends.
"""

import argparse
import asyncio
import json
import os
import ssl
import struct
import sys
import time

import websockets

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--fault", default="")
args = parser.parse_args()
fault = args.fault
log_file = open(args.log, "a", encoding="utf-8")

TOKEN = "t" * 64
rooms = {}     # room -> control connection of its host
waiting = {}   # guest id -> future of the host's data connection
next_id = [0]


def log(event, **fields):
    fields["event"] = event
    log_file.write(json.dumps(fields, ensure_ascii=False) + "\n")
    log_file.flush()


def masked_text(payload):
    """A text frame masked as only a client may send one."""
    key = os.urandom(4)
    data = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    if len(data) < 126:
        head = struct.pack("!BB", 0x81, 0x80 | len(data))
    else:
        head = struct.pack("!BBH", 0x81, 0x80 | 126, len(data))
    return head + key + data


async def forward(source, target, name):
    try:
        async for message in source:
            await target.send(message)
    except websockets.ConnectionClosed:
        pass
    log("closed", side=name)
    try:
        await target.close()
    except websockets.ConnectionClosed:
        pass  # the other side went first, without its close frame


async def created(ws, message):
    expires = int(time.time()) + 3600
    answer = {"type": "created", "room": "room-1", "token": TOKEN, "expires": expires,
              "region": "test"}
    if fault == "ping_first":
        await ws.ping()
        await asyncio.sleep(0.3)
    if fault == "binary_created":
        await ws.send(json.dumps({"type": "created"}).encode())
        return False
    if fault == "masked_created":
        ws.transport.write(masked_text(json.dumps(answer).encode()))
        await asyncio.sleep(0.3)
        return False
    if fault == "masked_then_hold":
        # The client's close frame is never read, so never answered; the
        # connection stands until the client ends it or the fake stops.
        ws.transport.write(masked_text(json.dumps(answer).encode()))
        ws.transport.pause_reading()
        log("held")
        await ws.wait_closed()
        return False
    if fault == "close_then_drop":
        # The close frame, then the TCP connection dropped without the TLS
        # session's end or the client's answer.
        ws.transport.write(struct.pack("!BBH", 0x88, 2, 1000))
        await ws.drain()
        ws.transport.abort()
        return False
    if fault == "expires_fraction":
        answer["expires"] = 1.5
    if fault == "expires_negative":
        answer["expires"] = -1
    if fault == "token_number":
        answer["token"] = 5
    if fault == "error_bare":
        answer = {"type": "error"}
    if fault == "error_message":
        answer = {"type": "error", "message": "房间已满"}
    if fault == "large_reply":
        answer["padding"] = "x" * 5000
    await ws.send(json.dumps(answer))
    return answer.get("type") == "created"


async def host_control(ws, message):
    log("create", message=message)
    if not await created(ws, message):
        await asyncio.sleep(0.3)
        return
    rooms["room-1"] = ws
    if fault == "unknown_type":
        await ws.send(json.dumps({"type": "hello"}))
    if fault == "not_json":
        await ws.send("not json")
    if fault == "flood":
        for _ in range(8):
            next_id[0] += 1
            await ws.send(json.dumps({"type": "connect", "id": next_id[0], "key": "k"}))
    try:
        async for extra in ws:
            log("control", message=extra if isinstance(extra, str) else "binary")
    except websockets.ConnectionClosed:
        pass
    log("control_closed", code=ws.close_code)
    rooms.pop("room-1", None)


async def guest(ws, message):
    log("join", message=message)
    control = rooms.get(message.get("room"))
    if control is None or message.get("token") != TOKEN:
        await ws.send(json.dumps({"type": "error", "message": "房间不存在"}))
        return
    next_id[0] += 1
    guest_id = next_id[0]
    arrived = asyncio.get_running_loop().create_future()
    waiting[guest_id] = arrived
    connect = {"type": "connect", "id": guest_id, "key": "k%d" % guest_id}
    if fault == "connect_without_id":
        del connect["id"]
        waiting[None] = arrived
    await control.send(json.dumps(connect))
    try:
        host_side, done = await asyncio.wait_for(arrived, 5)
    except asyncio.TimeoutError:
        waiting.pop(connect.get("id"), None)
        await ws.send(json.dumps({"type": "error", "message": "房主未响应"}))
        return
    # The host's data connection waits for this guest's end, however the
    # guest's connection ends: the server cannot stop while it waits.
    try:
        await ws.send(json.dumps({"type": "joined"}))
        if fault == "text_on_data":
            await ws.send(json.dumps({"type": "note"}))
        await asyncio.gather(forward(ws, host_side, "guest"), forward(host_side, ws, "host"))
    finally:
        done.set_result(None)


async def host_data(ws, message):
    log("host_data", message=message)
    arrived = waiting.pop(message.get("id"), None)
    if arrived is None:
        return
    done = asyncio.get_running_loop().create_future()
    arrived.set_result((ws, done))
    await done


async def serve(ws, path):
    try:
        first = await ws.recv()
    except websockets.ConnectionClosed:
        return
    if not isinstance(first, str):
        return
    message = json.loads(first)
    kind = message.get("type")
    if kind == "create":
        await host_control(ws, message)
    elif kind == "check":
        log("check", message=message)
        if fault == "check_error":
            await ws.send(json.dumps({"type": "error", "message": "房间已关闭"}))
        else:
            await ws.send(json.dumps({"type": "ok"}))
        try:
            await ws.wait_closed()
        finally:
            log("check_closed", code=ws.close_code)
    elif kind == "join":
        await guest(ws, message)
    elif kind == "host_data":
        await host_data(ws, message)


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    # A connection that does not answer the fake's close at its stop is
    # dropped after a second, so the fake stops at once.
    async with websockets.serve(serve, "127.0.0.1", 0, ssl=context, max_size=65536,
                                close_timeout=1) as server:
        port = server.sockets[0].getsockname()[1]
        sys.stdout.write("%d\n" % port)
        sys.stdout.flush()
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
