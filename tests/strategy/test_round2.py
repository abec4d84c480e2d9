"""The native round(x, 2) against the interpreter's round, bit for bit.

The native function is built into a small probe module, `tovrek_columns._round2_probe`
(the `probe` fixture), by the project's CMake build with the modules' flags when
TOVREK_TEST_PROBES is on."""

import math
import random
import struct
from array import array

import pytest


def mismatches(probe, values):
    values = array("d", values)
    native = array("d")
    native.frombytes(probe.round2_many(values))
    wrong = []
    for x, got in zip(values, native):
        expected = round(x, 2)
        if math.isnan(expected):
            ok = math.isnan(got)
        else:
            ok = struct.pack("<d", got) == struct.pack("<d", expected)
        if not ok:
            wrong.append((x.hex(), got, expected))
    return wrong[:10]


def around(value, ulps=3):
    """`value` and its neighbours up to `ulps` steps away on both sides."""
    out = [value]
    up = down = value
    for _ in range(ulps):
        up = math.nextafter(up, math.inf)
        down = math.nextafter(down, -math.inf)
        out += [up, down]
    return out


def with_negatives(values):
    return [v for x in values for v in (x, -x)]


def test_random_bit_patterns_of_every_magnitude(probe):
    rng = random.Random(20260522)
    values = [
        struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(200_000)
    ]
    assert mismatches(probe, values) == []


def test_random_values_at_every_decimal_scale(probe):
    rng = random.Random(7)
    values = [rng.uniform(-1, 1) * 10.0 ** rng.randint(-12, 20) for _ in range(300_000)]
    assert mismatches(probe, values) == []


@pytest.mark.parametrize("denominator", [100, 200, 1000, 8, 3, 7])
def test_decimal_grid_values_and_their_neighbours(probe, denominator):
    values = []
    for k in range(0, 40_000):
        values += around(k / denominator)
    for k in range(0, 2_000):  # the same grid much further out
        values += around((10**9 + k) / denominator) + around((3 * 10**12 + k) / denominator)
    assert mismatches(probe, with_negatives(values)) == []


def test_halves_of_cents_ties_and_their_neighbours(probe):
    ties = [
        0.125,
        0.375,
        0.625,
        0.875,
        2.675,
        1.005,
        0.005,
        0.015,
        0.025,
        0.035,
        1.115,
        8.345,
        1e-3,
        0.045,
        5.5,
        1234.565,
        999999.995,
        0.5,
        2.5,
        0.25,
        0.75,
    ]
    values = [v for t in ties for v in around(t, 5)]
    values += [(2 * k + 1) / 200 for k in range(100_000)]  # every half cent below 500
    values += [(2 * k + 1) / 8 for k in range(10_000)]  # exact binary ties
    assert mismatches(probe, with_negatives(values)) == []


def test_zeros_subnormals_and_tiny_values(probe):
    values = [
        0.0,
        5e-324,
        1e-320,
        2.2250738585072014e-308,
        1e-300,
        1e-10,
        0.004999999,
        0.005,
        0.0049999999999999999,
        math.nextafter(0.005, 0),
        math.nextafter(0.005, 1),
    ]
    values += [math.ldexp(1.0, e) for e in range(-1074, 0)]
    assert mismatches(probe, with_negatives(values)) == []
    assert math.copysign(1.0, array("d", probe.round2_many(array("d", [-0.001])))[0]) == -1.0


def test_large_magnitudes_and_the_boundaries_between_methods(probe):
    values = []
    for e in range(40, 60):
        base = math.ldexp(1.0, e)
        values += around(base, 40)
        values += [base + k / 256 for k in range(-600, 600)]
        values += [base + k / 8 for k in range(-600, 600)]
    values += [1e300, 1.7976931348623157e308, 2.0**53 + 2, 2.0**52 + 0.5, 2.0**52 + 1.5]
    rng = random.Random(3)
    values += [rng.uniform(2.0**44, 2.0**53) for _ in range(100_000)]
    assert mismatches(probe, with_negatives(values)) == []


def test_infinities_and_nan(probe):
    assert mismatches(probe, [math.inf, -math.inf, math.nan]) == []
