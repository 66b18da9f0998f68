"""Sends command-line bridge requests from several processes at once: each
line read from standard input is one request, sent by a process of its own
(u32 little-endian length, then the bytes, as one frame); all processes are
started before any connects. Prints each reply on its own line, in the order
of the requests.

Usage: cli_bridge_ask.py SOCKET < requests
"""
import multiprocessing
import sys
import time

from cli_bridge_client import ask as ask_once


def ask(args):
    path, request, barrier = args
    barrier.wait()
    # Past its connection cap the application closes a connection unread:
    # such a request was never seen and is sent again.
    for _ in range(200):
        try:
            return ask_once(path, request)
        except (ConnectionResetError, BrokenPipeError, EOFError):
            time.sleep(0.05)
    return ask_once(path, request)


def run(path, request, barrier, queue, index):
    queue.put((index, ask((path, request, barrier))))


def main():
    path = sys.argv[1]
    requests = [l for l in sys.stdin.buffer.read().split(b"\n") if l]
    barrier = multiprocessing.Barrier(len(requests))
    queue = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=run, args=(path, r, barrier, queue, i)) for i, r in enumerate(requests)]
    for p in procs:
        p.start()
    replies = dict(queue.get(timeout=60) for _ in procs)
    for p in procs:
        p.join()
    for i in range(len(requests)):
        sys.stdout.buffer.write(replies[i] + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
