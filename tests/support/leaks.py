"""Reference-leak checks: repeating an action must not grow the interpreter's
count of allocated blocks beyond noise."""

import sys

import pytest

# Under PYTHONMALLOC=malloc (the sanitizer build) nothing counts blocks.
counts_blocks = pytest.mark.skipif(
    sys.getallocatedblocks() == 0, reason="the allocator does not count blocks"
)


def allocated_growth(action, rounds=300, warmup=50):
    """Blocks still allocated after `rounds` more runs of `action`, once warm."""
    for _ in range(warmup):
        action()
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        action()
    return sys.getallocatedblocks() - before
