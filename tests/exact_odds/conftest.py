"""Fixtures of the exact-odds tests."""

import random

import pytest


@pytest.fixture
def seeded():
    """`random.seed`, with the shared generator's state given back after the test."""
    saved = random.getstate()
    yield random.seed
    random.setstate(saved)
