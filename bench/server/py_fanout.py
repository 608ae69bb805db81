#!/usr/bin/python3
"""The same quote fan-out written the way a user would with Python's websockets package:
one asyncio server, a set of keys per page, and a producer that sends each quote to
every page subscribed to its key. Driven by fanout_bench over stdin:
  run MODE SECONDS KEYS   (MODE "rate" = 1,000 quotes/s, "sat" = as fast as it goes)
It prints "port N" once listening and "done QUOTES" after each run.

  py_fanout.py [asyncio|uvloop]   the event loop (default asyncio)"""
import asyncio
import json
import logging
import sys
import time

import websockets

pages = {}  # websocket -> set of keys


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


async def handler(ws, path=None):
    subs = set()
    pages[ws] = subs
    try:
        async for message in ws:
            try:
                req = json.loads(message)
            except ValueError:
                await ws.send(compact({"error": "bad json", "ok": False}))
                continue
            if req.get("op") == "sub":
                subs.add(req.get("key"))
            await ws.send(compact({"id": req.get("id"), "ok": True}))
    finally:
        pages.pop(ws, None)


async def produce(mode, seconds, keys):
    names = [f"MT5:K{i}" for i in range(keys)]
    start = time.monotonic()
    sent = 0
    next_at = start
    while time.monotonic() - start < seconds:
        if mode == "rate":
            next_at += 0.001
            delay = next_at - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
        key = names[sent % keys]
        text = compact({"ask": 1.25, "bid": 1.2, "ev": "q", "key": key, "t": time.monotonic_ns()})
        for ws, subs in list(pages.items()):
            if key in subs:
                try:
                    await ws.send(text)
                except websockets.ConnectionClosed:
                    pass
        sent += 1
    return sent


async def main():
    # A client that leaves between runs is normal here.
    logging.getLogger("websockets").setLevel(logging.CRITICAL)
    loop = asyncio.get_running_loop()
    async with websockets.serve(handler, "127.0.0.1", 0, max_queue=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(f"port {port}", flush=True)
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            parts = line.split()
            if parts and parts[0] == "run":
                sent = await produce(parts[1], float(parts[2]), int(parts[3]))
                print(f"done {sent}", flush=True)


if len(sys.argv) > 1 and sys.argv[1] == "uvloop":
    import uvloop

    uvloop.install()
asyncio.run(main())
