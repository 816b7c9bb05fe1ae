#!/usr/bin/python3
"""Registers a _whisper._tcp service with python3-zeroconf until stdin closes.

Usage: zc_register.py INSTANCE PORT ADDRESS [TXT...]
"""
import asyncio
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def main():
    instance, port, address = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    props = {}
    for kv in sys.argv[4:]:
        k, _, v = kv.partition("=")
        props[k] = v
    info = ServiceInfo("_whisper._tcp.local.", f"{instance}._whisper._tcp.local.",
                       addresses=[socket.inet_aton(address)], port=port, properties=props,
                       server="zcpeer.local.")
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    zc.register_service(info)
    print(f"{time.monotonic():.6f}\tregistered", flush=True)
    sys.stdin.read()
    # Zeroconf.unregister_service only schedules the goodbye broadcast; a close()
    # right after it can cancel that task before the first goodbye leaves (seen
    # on a loaded machine). Wait for the broadcast itself before closing.
    scheduled = asyncio.run_coroutine_threadsafe(zc.async_unregister_service(info), zc.loop).result(10)
    asyncio.run_coroutine_threadsafe(_finish(scheduled), zc.loop).result(10)
    print(f"{time.monotonic():.6f}\tunregistered", flush=True)
    zc.close()


async def _finish(task):
    await task


if __name__ == "__main__":
    main()
