"""A small pool of worker processes for the page's solves and runs.

A solve in the native analysis stops midway only when its own process asks it
to (it polls a `cancelled` callable), so each one runs in a worker process: a
solve that a newer setting supersedes, whose page went away, or that runs past
its time is ended by ending its process, and a fresh worker takes its place. Workers are started ahead, so a request
never waits for an interpreter to start.

`Jobs` adds to the pool a slot per (tab, kind of request): a new request in
the slot supersedes the one before it, which answers `Superseded`.
"""

from __future__ import annotations

import asyncio
import contextlib
import multiprocessing
import os
import threading
import time

from tovrek_columns.console_events import deaf_children
from tovrek_columns.web.tasks import TaskFailed, serve

# A fresh interpreter per worker: forking a server with threads is unsafe.
_CONTEXT = multiprocessing.get_context("spawn")
DEFAULT_SIZE = max(2, min(4, (os.cpu_count() or 2) // 2))
POLL_SECONDS = 0.01  # how often a waiting job looks for its cancellation
QUEUE_SECONDS = 30.0  # the longest a request waits for a free worker


class Superseded(Exception):
    """A newer request of the same tab took this one's place, or its page went away."""


class Busy(Exception):
    """No worker came free in time."""


class Worker:
    def __init__(self):
        self.connection, child = _CONTEXT.Pipe()
        self.process = _CONTEXT.Process(
            target=serve, args=(child,), daemon=True, name="tovrek-columns-web-worker"
        )
        with deaf_children():
            self.process.start()
        child.close()

    @property
    def pid(self):
        return self.process.pid

    def end(self):
        """Ends the process at once, whatever it is doing."""
        with contextlib.suppress(OSError):
            self.connection.close()
        if self.process.is_alive():
            self.process.terminate()
            self.process.join(2)
            if self.process.is_alive():
                self.process.kill()
        self.process.join(2)


class Pool:
    def __init__(self, size=DEFAULT_SIZE):
        self.size = size
        self._idle = [Worker() for _ in range(size)]
        self._busy = set()
        self._lock = threading.Condition()
        self._closed = False

    def status(self) -> dict:
        with self._lock:
            return {
                "size": self.size,
                "idle": [w.pid for w in self._idle],
                "busy": [w.pid for w in self._busy],
            }

    def _take(self, cancel, deadline):
        with self._lock:
            while not self._idle:
                if self._closed:
                    raise Busy("the server is stopping")
                if cancel.is_set():
                    raise Superseded()
                if time.monotonic() > deadline:
                    raise Busy("every worker is busy; try again in a moment")
                self._lock.wait(POLL_SECONDS * 5)
            worker = self._idle.pop()
            self._busy.add(worker)
            return worker

    def _give_back(self, worker, healthy):
        if not healthy:
            worker.end()
        with self._lock:
            self._busy.discard(worker)
            if self._closed:
                worker.end()
                return
        if not healthy:
            worker = Worker()  # outside the lock: an interpreter takes a moment to start
        with self._lock:
            if self._closed:
                worker.end()
            else:
                self._idle.append(worker)
                self._lock.notify()

    def run(self, name, payload, *, cancel, seconds, on_event=None):
        """Runs task `name` on a worker and returns its answer (blocking; call it on a
        thread). `cancel` (a threading.Event) ends it early: Superseded. Past
        `seconds` it ends too: TaskFailed."""
        worker = self._take(cancel, time.monotonic() + QUEUE_SECONDS)
        healthy = False
        try:
            worker.connection.send((name, payload))
            deadline = time.monotonic() + seconds
            while True:
                if cancel.is_set():
                    raise Superseded()
                if time.monotonic() > deadline:
                    raise TaskFailed(
                        f"stopped after {seconds:g} s, the longest one request may take"
                    )
                if not worker.connection.poll(POLL_SECONDS):
                    continue
                try:
                    kind, value = worker.connection.recv()
                except (EOFError, OSError):
                    raise TaskFailed("the worker process ended unexpectedly") from None
                if kind == "event":
                    if on_event is not None:
                        on_event(value)
                    continue
                healthy = True
                if kind == "failed":
                    raise TaskFailed(value)
                return value
        finally:
            self._give_back(worker, healthy)

    def close(self):
        with self._lock:
            self._closed = True
            workers = self._idle + list(self._busy)
            self._idle = []
            self._lock.notify_all()
        for worker in workers:
            worker.end()


class Jobs:
    """The pool, with one slot per (tab, kind): a newer job supersedes the older."""

    def __init__(self, pool):
        self.pool = pool
        self._slots = {}
        self._lock = threading.Lock()

    async def run(self, slot, name, payload, *, seconds, on_event=None, gone=None):
        """The task's answer; Superseded when a newer job took the slot or `gone()`
        (an awaitable: the page went away) came true first."""
        cancel = threading.Event()
        with self._lock:
            previous = self._slots.get(slot)
            self._slots[slot] = cancel
        if previous is not None:
            previous.set()
        loop = asyncio.get_running_loop()
        forward = None
        if on_event is not None:

            def forward(event):
                loop.call_soon_threadsafe(on_event, event)

        work = asyncio.ensure_future(
            asyncio.to_thread(
                self.pool.run, name, payload, cancel=cancel, seconds=seconds, on_event=forward
            )
        )
        watch = asyncio.ensure_future(_watch(gone, cancel)) if gone is not None else None
        try:
            return await asyncio.shield(work)
        except asyncio.CancelledError:
            cancel.set()  # the request itself was cancelled: end the job with it
            raise
        finally:
            if watch is not None:
                watch.cancel()
            with self._lock:
                if self._slots.get(slot) is cancel:
                    del self._slots[slot]


async def _watch(gone, cancel):
    while not cancel.is_set():
        if await gone():
            cancel.set()
            return
        await asyncio.sleep(0.05)
