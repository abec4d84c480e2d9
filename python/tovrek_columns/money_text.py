"""Money as the commands print it for a person to read, and nothing else (the parser of amounts
a person types is `settings.parse_amount`).

Each output has printed its amounts one way from the start, and scripts read them, so the ways
are kept apart under names that say what they do:
- `whole_or_cents`: `play`'s lines, stop reasons and spreads: 62, 61.50;
- `two_decimals`: the spin log's tracked balance: 62.00, 61.50;
- `trimmed_cents`: the risk figures and the sweep, trailing zeros dropped: 62, 61.5;
- `float_cents`: the exact figures' balances and base units, a float to the cent and
  an int as it is: 62.00 (a float), 62 (an int);
- `cents_as_amount`: whole cents as an amount: 6150 -> 61.50.
An unknown amount (None) is "?" where an output can have one.
"""


def whole_or_cents(value):
    """An amount to the cent, a whole one without decimals: 62, 61.50, 0.25."""
    if value is None:
        return "?"
    value = round(value, 2)
    return str(int(value)) if value == int(value) else f"{value:.2f}"


def two_decimals(value):
    """An amount to the cent, always with two decimals: 62.00, 61.50."""
    return "?" if value is None else f"{value:.2f}"


def trimmed_cents(value):
    """An amount to the cent, without trailing zeros: 27, 0.5, 12.25."""
    if isinstance(value, float):
        return f"{value:.2f}".rstrip("0").rstrip(".")
    return str(value)


def float_cents(value):
    """A float to the cent (27.00), anything else as it is (27)."""
    return f"{value:.2f}" if isinstance(value, float) else str(value)


def cents_as_amount(cents):
    """Whole cents as an amount with two decimals: 6150 -> 61.50, -5 -> -0.05."""
    sign = "-" if cents < 0 else ""
    return f"{sign}{abs(cents) // 100}.{abs(cents) % 100:02d}"
