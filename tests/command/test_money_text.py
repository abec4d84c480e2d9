"""The one form in which the commands print money for a person."""

import pytest

from tovrek_columns.money_text import amount_as_option, cents_as_amount, readable_amount


@pytest.mark.parametrize(
    "value, text, signed",
    [
        (None, "?", "?"),
        (27, "27.00", "+27.00"),
        (61.5, "61.50", "+61.50"),
        (1234.5, "1,234.50", "+1,234.50"),
        (-1234567.891, "-1,234,567.89", "-1,234,567.89"),
        (-0.05, "-0.05", "-0.05"),
        (0, "0.00", "+0.00"),
        # Less than half a cent either way is no amount, never "-0.00".
        (-0.001, "0.00", "+0.00"),
        (0.004, "0.00", "+0.00"),
    ],
)
def test_an_amount_reads_to_the_cent_with_its_thousands_grouped(value, text, signed):
    assert readable_amount(value) == text
    assert readable_amount(value, signed=signed != text) == signed


@pytest.mark.parametrize(
    "cents, text",
    [
        (6150, "61.50"),
        (-5, "-0.05"),
        (0, "0.00"),
        (123456789, "1,234,567.89"),
        # Exact where a float of the amount would lose the last cent.
        (10**17 + 1, "1,000,000,000,000,000.01"),
    ],
)
def test_whole_cents_read_exactly(cents, text):
    assert cents_as_amount(cents) == text


def test_an_amount_fed_back_as_an_option_stays_plain():
    # The web page's grid goes back into the sweep's options: no grouping there.
    assert [amount_as_option(v) for v in (1000, 0.5, 12.25, 2.0)] == ["1000", "0.5", "12.25", "2"]
