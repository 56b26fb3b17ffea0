#!/usr/bin/env python3
"""A remote WebRTC peer for the interop tests, built on aiortc.

Talks JSON lines: it writes {"type": "offer"|"answer", "sdp": ...} and events
{"event": "open"|"closed"|"message-count", ...} to stdout and reads the other side's
description from stdin. On its data channel it echoes every message back unchanged; the text
"send-big:N" makes it send one binary message of N bytes (byte i = i % 251); the text "close"
makes it close the channel.

Usage: aiortc_peer.py offer|answer
"""
import asyncio
import json
import sys

import aioice.ice
import netifaces
from aiortc import RTCPeerConnection, RTCSessionDescription


class _InterfacesThatMayVanish:
    """netifaces as aioice sees it, where an interface gone between the listing and its query
    has no addresses: the suite's other tests create and remove network interfaces (their
    namespaces' veth pairs) while this peer gathers its candidates, and such an interface ended
    the gathering with a ValueError."""

    def __getattr__(self, name):
        return getattr(netifaces, name)

    @staticmethod
    def ifaddresses(interface):
        try:
            return netifaces.ifaddresses(interface)
        except ValueError:
            return {}


aioice.ice.netifaces = _InterfacesThatMayVanish()


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_message():
    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    if not line:
        return None  # the test closed our stdin: time to go
    return json.loads(line)


def serve(channel, done):
    @channel.on("open")
    def on_open():
        emit({"event": "open", "label": channel.label})

    @channel.on("close")
    def on_close():
        emit({"event": "closed"})
        done.set()

    @channel.on("message")
    def on_message(message):
        if isinstance(message, str):
            if message.startswith("send-big:"):
                size = int(message.split(":", 1)[1])
                channel.send(bytes(i % 251 for i in range(size)))
                return
            if message == "close":
                channel.close()
                return
        channel.send(message)

    if channel.readyState == "open":
        emit({"event": "open", "label": channel.label})


async def main(role):
    pc = RTCPeerConnection()
    done = asyncio.Event()

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState in ("failed", "closed"):
            emit({"event": "connection", "state": pc.connectionState})
            done.set()

    if role == "offer":
        channel = pc.createDataChannel("halvo-msg-v1")
        serve(channel, done)
        await pc.setLocalDescription(await pc.createOffer())
        emit({"type": "offer", "sdp": pc.localDescription.sdp})
        answer = await read_message()
        if answer is None:
            return
        await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], "answer"))
    else:
        @pc.on("datachannel")
        def on_datachannel(channel):
            serve(channel, done)

        offer = await read_message()
        if offer is None:
            return
        await pc.setRemoteDescription(RTCSessionDescription(offer["sdp"], "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        emit({"type": "answer", "sdp": pc.localDescription.sdp})

    stdin_closed = asyncio.ensure_future(read_message())
    waiter = asyncio.ensure_future(done.wait())
    await asyncio.wait([stdin_closed, waiter], return_when=asyncio.FIRST_COMPLETED)
    await asyncio.sleep(0.2)
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
