"""Tasks spread over a pool of threads that Ctrl-C stops at once (the sweep's points, the
plan's walks).

Only the main thread hears Ctrl-C. Each task gets a `cancelled` callable to hand to the exact
analysis, which asks it while it works: set when the main thread stops, it ends the analyses
under way within a poll instead of letting them run to their end.
"""

from __future__ import annotations

import threading
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

# The longest the main thread waits on its workers before it looks for Ctrl-C again (a wait
# without a time-out is deaf to it on Windows).
WAIT_SLICE = 0.25


def run_on_threads(task, items, workers, done=None):
    """`task(item, cancelled)` for every item, on up to `workers` threads (on this thread,
    with `cancelled` None, when one is enough), then `done()` on this thread as each ends. Ctrl-C
    or an error of a task stops the tasks under way and the rest never start; the error is
    raised."""
    if workers <= 1 or len(items) <= 1:
        for item in items:
            task(item, None)
            if done:
                done()
        return
    stop = threading.Event()
    pool = ThreadPoolExecutor(max_workers=min(workers, len(items)))
    try:
        pending = {pool.submit(task, item, stop.is_set) for item in items}
        while pending:
            finished, pending = wait(pending, timeout=WAIT_SLICE, return_when=FIRST_COMPLETED)
            for future in finished:
                future.result()
                if done:
                    done()
    except BaseException:
        stop.set()
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
