"""Reference-leak checks: repeating an action must not grow the interpreter's
count of allocated blocks beyond noise."""

import sys

import pytest

# Under PYTHONMALLOC=malloc (the sanitizer build) nothing counts blocks.
counts_blocks = pytest.mark.skipif(
    sys.getallocatedblocks() == 0, reason="the allocator does not count blocks"
)


def allocated_growth(action, rounds=300, warmup=50, measurements=3):
    """Blocks still allocated after `rounds` more runs of `action`, once warm: the least
    of a few measurements, since another thread of the process (a parallel run's channel
    to its controller) may allocate during one, while a leak grows every one of them."""
    for _ in range(warmup):
        action()
    growths = []
    for _ in range(measurements):
        before = sys.getallocatedblocks()
        for _ in range(rounds):
            action()
        growths.append(sys.getallocatedblocks() - before)
        if growths[-1] <= 0:
            break  # none to speak of: no further measurement can show less
    return min(growths)
