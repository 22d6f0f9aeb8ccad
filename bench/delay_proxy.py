#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that holds every chunk a fixed time before passing it on, in each
direction, keeping the order: a stand-in for a network with a round trip of twice the delay.

Whatever arrives is sent on `delay` after it arrived, however much is already waiting, so a client
that keeps several commands in flight pays the delay once per round trip, not once per command.
Each direction holds at most `--max-held` chunks (of up to 64 kB); when that much waits, reading
from that side pauses until the oldest chunk has gone out.

Usage: bench/delay_proxy.py --target PORT [--listen PORT] [--delay-ms 5]
Prints "listening on PORT" once the port is open, then runs until it is ended (SIGTERM/SIGINT).
"""
import argparse
import asyncio
import signal
import socket
import sys

CHUNK = 65536
TIMER_SLACK = 0.0015


async def until(loop, due):
    """Waits until the loop's clock reaches `due`. The loop's own timers wake up to a millisecond
    late (the poll timeout is rounded up to whole milliseconds), so the last stretch is spent
    yielding to the other connections instead."""
    wait = due - loop.time()
    if wait > TIMER_SLACK:
        await asyncio.sleep(wait - TIMER_SLACK)
    while loop.time() < due:
        await asyncio.sleep(0)


async def pump(reader, writer, delay, max_held):
    """Copies `reader` to `writer`, each chunk `delay` seconds after it was read; at the end of
    the input the other side's writing half is closed once everything held has gone out."""
    loop = asyncio.get_running_loop()
    held = asyncio.Queue(max_held)

    async def send():
        while True:
            due, data = await held.get()
            await until(loop, due)
            if data is None:
                break
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    sender = asyncio.create_task(send())
    try:
        while True:
            try:
                data = await reader.read(CHUNK)
            except (ConnectionError, OSError):
                data = b""  # a reset ends the input as a close does: what is held still goes out
            await held.put((loop.time() + delay, data or None))
            if not data:
                break
        await sender
    except (ConnectionError, OSError):
        pass
    finally:
        sender.cancel()


async def serve_one(client_r, client_w, target, delay, max_held):
    try:
        server_r, server_w = await asyncio.open_connection("127.0.0.1", target)
    except OSError:
        client_w.close()
        return
    for sock in (client_w, server_w):
        raw = sock.get_extra_info("socket")
        if raw is not None:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # Each direction runs until its input ends; the end is passed on like the data.
    try:
        await asyncio.gather(pump(client_r, server_w, delay, max_held),
                             pump(server_r, client_w, delay, max_held))
    except asyncio.CancelledError:
        pass  # the proxy is ending
    for w in (client_w, server_w):
        w.close()


async def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--target", type=int, required=True, help="port on 127.0.0.1 to pass to")
    ap.add_argument("--listen", type=int, default=0, help="port to listen on (0: a free one)")
    ap.add_argument("--delay-ms", type=float, default=5.0, help="delay each way")
    ap.add_argument("--max-held", type=int, default=1024, help="chunks held per direction")
    a = ap.parse_args()
    delay = a.delay_ms / 1000.0
    server = await asyncio.start_server(
        lambda r, w: serve_one(r, w, a.target, delay, a.max_held), "127.0.0.1", a.listen)
    port = server.sockets[0].getsockname()[1]
    print(f"listening on {port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
