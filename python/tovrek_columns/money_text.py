"""Money as a person reads it, in every command's text and picture (the parser of amounts a
person types is `settings.parse_amount`; `--json`, CSV and the database keep plain numbers).

`readable_amount` is the one form: to the cent, always two decimals, thousands grouped with
commas (1,234.50, 62.00, -0.05), "?" for an unknown amount.
"""

from decimal import Decimal


def readable_amount(value, *, signed=False):
    """An amount to the cent for a person: 1,234.50, 62.00, -0.05; "?" when unknown (None).
    `signed` puts a + before a gain (a difference: +0.50)."""
    if value is None:
        return "?"
    text = f"{value:{'+' if signed else ''},.2f}"
    # A loss smaller than half a cent is no loss: -0.00 reads as 0.00.
    return text.replace("-", "+" if signed else "", 1) if text.lstrip("+-") == "0.00" else text


def cents_as_amount(cents):
    """Whole cents as a readable amount, exactly: 6150 -> 61.50, -5 -> -0.05."""
    return readable_amount(Decimal(cents).scaleb(-2))


def amount_as_option(value):
    """An amount as an option takes it (27, 0.5, 12.25), for text that is fed back as settings,
    such as a form's grid; not for reading."""
    if isinstance(value, float):
        return f"{value:.2f}".rstrip("0").rstrip(".")
    return str(value)
