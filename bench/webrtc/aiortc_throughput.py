#!/usr/bin/env python3
"""Baseline for the data-channel benchmark: two aiortc peers in one process on this machine.

Sends TOTAL bytes in 61440-byte binary messages from one peer to the other over an ordered,
reliable channel and prints the seconds from the first send to the last message received.

Usage: aiortc_throughput.py TOTAL_BYTES
"""
import asyncio
import sys
import time

from aiortc import RTCPeerConnection

MESSAGE = 61440


async def main(total):
    a = RTCPeerConnection()
    b = RTCPeerConnection()
    channel = a.createDataChannel("halvo-msg-v1")
    opened = asyncio.Event()
    finished = asyncio.Event()
    received = 0

    @b.on("datachannel")
    def on_datachannel(remote):
        @remote.on("message")
        def on_message(message):
            nonlocal received
            received += len(message)
            if received >= total:
                finished.set()

    @channel.on("open")
    def on_open():
        opened.set()

    await a.setLocalDescription(await a.createOffer())
    await b.setRemoteDescription(a.localDescription)
    await b.setLocalDescription(await b.createAnswer())
    await a.setRemoteDescription(b.localDescription)
    await opened.wait()

    payload = bytes(MESSAGE)
    start = time.perf_counter()
    sent = 0
    while sent < total:
        channel.send(payload)
        sent += MESSAGE
        if channel.bufferedAmount > 4 * 1024 * 1024:
            await asyncio.sleep(0)
            while channel.bufferedAmount > 1024 * 1024:
                await asyncio.sleep(0.001)
    await finished.wait()
    print(f"{time.perf_counter() - start:.6f}", flush=True)
    await a.close()
    await b.close()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
