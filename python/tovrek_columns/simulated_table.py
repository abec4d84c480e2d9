"""The simulated roulette table behind the stand-in host.

A single-zero wheel with its own generator, betting rounds that follow a
clock, chips and limits per table, and a ledger of every chip placed and every
payout. Money is kept in whole cents, so the ledger never drifts.

Rounds are a fixed cycle after the table goes live: betting is open for
`open_seconds`, then closed for `closed_seconds` while the ball runs; at the
end of that the ball lands, the round's bets are settled and the next round
opens at once. The table looks at the clock whenever it is asked something and
first settles every round that has landed since, so it behaves the same
whether the clock is real or virtual.
"""

import math
import numbers
import random
from dataclasses import dataclass
from functools import lru_cache

POCKETS = 37  # 0 to 36, one zero
# A moment reached to within this many seconds counts as reached; it absorbs
# the rounding of float clocks at round boundaries.
EPSILON = 1e-6

LIMIT_NAMES = ("straight up", "split", "street", "corner", "six line", "column or dozen",
               "even chance")
COLUMN_LIMIT = 5  # index of the column maximum in a table's limits


def column_of(number):
    """The column (1 to 3) of a winning number, or None for zero."""
    if number == 0:
        return None
    return 3 if number % 3 == 0 else number % 3


def column_numbers(column):
    return tuple(range(column, 37, 3))


def _check_number(value, what):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    if not math.isfinite(value):
        raise ValueError(f"{what} must be finite, not {value!r}")


def to_cents(value, what="amount"):
    """The amount in whole cents; an amount with a fraction of a cent is refused."""
    _check_number(value, what)
    cents = round(value * 100)
    if abs(value * 100 - cents) > 1e-6:
        raise ValueError(f"{what} {value!r} is not a whole number of cents")
    return int(cents)


def format_cents(cents):
    sign = "-" if cents < 0 else ""
    return f"{sign}{abs(cents) // 100}.{abs(cents) % 100:02d}"


@lru_cache(maxsize=4096)
def fewest_chips(amount, chips):
    """Counts per chip (same order as `chips`) of the fewest chips that make `amount`
    exactly, or None when no combination does. Amounts and chips in cents."""
    if amount == 0:
        return (0,) * len(chips)
    step = math.gcd(*chips)
    if amount % step:
        return None
    # Work in units of the chips' common divisor: most chip sets share 50 or
    # 100 cents, which keeps the table small for large stakes.
    target = amount // step
    units = [chip // step for chip in chips]
    unreachable = target + 1
    best = [0] + [unreachable] * target
    last = [-1] * (target + 1)
    for total in range(1, target + 1):
        for index, unit in enumerate(units):
            if unit <= total and best[total - unit] + 1 < best[total]:
                best[total] = best[total - unit] + 1
                last[total] = index
    if best[target] == unreachable:
        return None
    counts = [0] * len(chips)
    total = target
    while total:
        index = last[total]
        counts[index] += 1
        total -= units[index]
    return tuple(counts)


@dataclass(frozen=True)
class CurrencySetup:
    """The chips a table offers in one currency and the base units it suggests."""

    chips: tuple
    base_units: tuple

    def __post_init__(self):
        if not self.chips:
            raise ValueError("a currency needs at least one chip value")
        cents = [to_cents(chip, "chip value") for chip in self.chips]
        if min(cents) <= 0:
            raise ValueError("chip values must be positive")
        if len(set(cents)) != len(cents):
            raise ValueError(f"chip values repeat: {list(self.chips)}")
        if not self.base_units:
            raise ValueError("a currency needs at least one base unit")
        for unit in self.base_units:
            _check_number(unit, "base unit")
            if unit <= 0:
                raise ValueError(f"base units must be positive, not {unit!r}")
        # Largest chip first: the order of a chip combination.
        order = sorted(range(len(cents)), key=lambda i: -cents[i])
        object.__setattr__(self, "chips", tuple(self.chips[i] for i in order))
        object.__setattr__(self, "base_units", tuple(self.base_units))

    @property
    def chip_cents(self):
        return tuple(to_cents(chip) for chip in self.chips)

    def chip_named(self, value):
        """The table's own chip equal to `value`, or None."""
        _check_number(value, "chip value")
        for chip, cents in zip(self.chips, self.chip_cents):
            if abs(value * 100 - cents) <= 1e-6:
                return chip
        return None


_STANDARD = CurrencySetup(chips=(0.5, 1, 2, 5, 10, 25, 100, 500), base_units=(0.5, 1, 2, 5, 10, 25))
DEFAULT_CURRENCIES = {"EUR": _STANDARD, "USD": _STANDARD, "GBP": _STANDARD}
DEFAULT_LIMITS = (100, 200, 300, 400, 600, 1000, 2000)


@dataclass(frozen=True)
class RoundTiming:
    """How long the phases of a round last, in seconds of the table's clock."""

    open_seconds: float = 15.0
    closed_seconds: float = 10.0
    light_seconds: float = 0.0  # before the first round opens, the table is light
    wait_timeout: float = 60.0  # the longest an operation waits before answering false
    look_seconds: float = 0.5  # what one look at a light table takes

    def __post_init__(self):
        for name in ("open_seconds", "closed_seconds", "wait_timeout", "look_seconds"):
            value = getattr(self, name)
            _check_number(value, name)
            if value <= 0:
                raise ValueError(f"{name} must be positive, not {value!r}")
        _check_number(self.light_seconds, "light_seconds")
        if self.light_seconds < 0:
            raise ValueError(f"light_seconds must not be negative, not {self.light_seconds!r}")

    @property
    def period(self):
        return self.open_seconds + self.closed_seconds


@dataclass(frozen=True)
class LedgerEntry:
    kind: str  # "bet", "payout" or "refused"
    round: int  # -1 for a click while the table was light
    column: int
    cents: int
    reason: str = ""


class Ledger:
    """Every chip placed, every payout and every refused click of one table."""

    def __init__(self, start_cents):
        self.start_cents = start_cents
        self.entries = []

    def _total(self, kind):
        return sum(entry.cents for entry in self.entries if entry.kind == kind)

    @property
    def staked_cents(self):
        return self._total("bet")

    @property
    def paid_cents(self):
        return self._total("payout")

    @property
    def balance_cents(self):
        return self.start_cents - self.staked_cents + self.paid_cents

    @property
    def chips_placed(self):
        return sum(1 for entry in self.entries if entry.kind == "bet")

    @property
    def refused(self):
        return [entry for entry in self.entries if entry.kind == "refused"]


@dataclass
class Spin:
    """One settled round in which the player had chips on the table."""

    round: int
    number: int
    stakes: dict  # column -> cents, in the order the columns were first bet on
    payout_cents: int
    table_balance_cents: int
    # The balance the player says it has, reported with its next chip selection
    # (or at the end of the session); None until then.
    tracked_balance: object = None

    @property
    def won(self):
        return self.payout_cents > 0

    @property
    def staked_cents(self):
        return sum(self.stakes.values())


class Table:
    """One simulated roulette table."""

    def __init__(self, casino, name, *, clock, seed=None, balance=0,
                 currencies=None, limits=DEFAULT_LIMITS, timing=None, history_length=30):
        self.casino = casino
        self.name = name
        self.clock = clock
        self.seed = seed
        self.wheel = random.Random(seed)
        self.currencies = dict(DEFAULT_CURRENCIES if currencies is None else currencies)
        if not self.currencies:
            raise ValueError("a table needs at least one currency")
        for code, setup in self.currencies.items():
            if not isinstance(setup, CurrencySetup):
                raise TypeError(f"currency {code!r} needs a CurrencySetup, not {type(setup).__name__}")
        self.limits = tuple(limits)
        if len(self.limits) <= COLUMN_LIMIT:
            raise ValueError(f"a table's limits need at least {COLUMN_LIMIT + 1} entries")
        for limit in self.limits:
            _check_number(limit, "table limit")
        self.timing = RoundTiming() if timing is None else timing
        self.ledger = Ledger(to_cents(balance, "balance"))
        self.muted = False
        self.observers = []  # callables (event, spin): "landed", then "reported"
        self.spins = []
        self.selected_chip = None  # (chip value, cents)
        self.last_reported_balance = None
        self.rounds_settled = 0
        self._bets = {}  # round -> list of (column, cents)

        if isinstance(history_length, bool) or not isinstance(history_length, int) \
                or history_length < 2:
            raise ValueError("history_length must be an integer of at least 2")
        self.history = [self._spin_wheel() for _ in range(history_length)]
        # A table that has been running a while shows numbers in more than one
        # column among its latest results.
        while len({column_of(n) for n in self.history[-13:]} - {None}) < 2:
            self.history.append(self._spin_wheel())

        self.live_at = self.clock.monotonic() + self.timing.light_seconds

    # --- reading the clock -------------------------------------------------

    def _spin_wheel(self):
        return self.wheel.randrange(POCKETS)

    def _open_at(self, round_index):
        return self.live_at + round_index * self.timing.period

    def phase(self):
        """("light", None), ("open", round) or ("closed", round) at this moment."""
        self._catch_up()
        return self._phase_at(self.clock.monotonic())

    def _phase_at(self, moment):
        moment += EPSILON
        if moment < self.live_at:
            return "light", None
        round_index = int((moment - self.live_at) // self.timing.period)
        offset = moment - self._open_at(round_index)
        return ("open" if offset < self.timing.open_seconds else "closed"), round_index

    def _catch_up(self):
        now = self.clock.monotonic() + EPSILON
        while self._open_at(self.rounds_settled + 1) <= now:
            self._settle(self.rounds_settled)
            self.rounds_settled += 1

    def _settle(self, round_index):
        number = self._spin_wheel()
        self.history.append(number)
        bets = self._bets.pop(round_index, [])
        if not bets:
            return
        stakes = {}
        for column, cents in bets:
            stakes[column] = stakes.get(column, 0) + cents
        payout = 0
        column = column_of(number)
        if column in stakes:
            payout = 3 * stakes[column]  # 2 to 1, and the stake back
            self.ledger.entries.append(LedgerEntry("payout", round_index, column, payout))
        spin = Spin(round_index, number, stakes, payout, self.ledger.balance_cents)
        self.spins.append(spin)
        self._notify("landed", spin)

    def _notify(self, event, spin):
        for observer in list(self.observers):
            observer(event, spin)

    def _wait(self, ready, next_moment):
        """Waits, on the table's clock, until `ready()` holds or the time-out runs out."""
        deadline = self.clock.monotonic() + self.timing.wait_timeout
        while True:
            self._catch_up()
            if ready():
                return True
            now = self.clock.monotonic()
            if now + EPSILON >= deadline:
                return False
            self.clock.sleep(max(min(next_moment(now), deadline) - now, EPSILON))

    def _next_open(self, now):
        phase, round_index = self._phase_at(now)
        return self.live_at if phase == "light" else self._open_at(round_index + 1)

    def _next_close(self, now):
        phase, round_index = self._phase_at(now)
        round_index = 0 if phase == "light" else round_index
        return self._open_at(round_index) + self.timing.open_seconds

    # --- what the host's driver does --------------------------------------

    def is_light(self):
        """True while the table is not live yet; a look at a light table takes time."""
        self._catch_up()
        now = self.clock.monotonic()
        if now + EPSILON >= self.live_at:
            return False
        self.clock.sleep(min(self.timing.look_seconds, self.live_at - now))
        return True

    def can_bet(self):
        """Waits until betting is open; false when it does not open within the time-out."""
        return self._wait(lambda: self.phase()[0] == "open", self._next_open)

    def betting_closed(self):
        """Waits until betting has closed; false when it does not close within the time-out."""
        return self._wait(lambda: self.phase()[0] == "closed", self._next_close)

    def result(self, position):
        if isinstance(position, bool) or not isinstance(position, int):
            raise TypeError(f"history position must be an integer, not {type(position).__name__}")
        self._catch_up()
        if not 1 <= position <= len(self.history):
            raise ValueError(f"history position {position} is outside 1 to {len(self.history)}")
        return self.history[-position]

    def setup(self, currency):
        try:
            return self.currencies[currency]
        except (KeyError, TypeError):
            raise ValueError(f"table {self.name!r} has no currency {currency!r} "
                             f"(it has {', '.join(map(repr, self.currencies))})") from None

    def combination(self, currency, stake):
        """The fewest of the table's chips that make `stake` exactly: chip value -> count,
        largest chip first."""
        setup = self.setup(currency)
        cents = to_cents(stake, "stake")
        if cents <= 0:
            raise ValueError(f"stake {stake!r} is not positive")
        counts = fewest_chips(cents, setup.chip_cents)
        if counts is None:
            chips = ", ".join(map(str, setup.chips))
            raise ValueError(f"no combination of the chips {chips} ({currency}) makes the stake {stake!r}")
        return {chip: count for chip, count in zip(setup.chips, counts) if count}

    def select_chip(self, currency, chip, reported_balance=None):
        setup = self.setup(currency)
        own = setup.chip_named(chip)
        if own is None:
            chips = ", ".join(map(str, setup.chips))
            raise ValueError(f"table {self.name!r} has no chip of value {chip!r} in {currency} "
                             f"(its chips: {chips})")
        self._catch_up()
        self.selected_chip = (own, to_cents(own))
        if reported_balance is not None:
            self.note_tracked_balance(reported_balance)

    def note_tracked_balance(self, balance):
        """Records the balance the player says it has; it belongs to the latest spin."""
        _check_number(balance, "balance")
        self.last_reported_balance = balance
        if self.spins and self.spins[-1].tracked_balance is None:
            self.spins[-1].tracked_balance = balance
            self._notify("reported", self.spins[-1])

    def click_column(self, column):
        """Places one chip of the selected value on a column, when the table accepts it."""
        if isinstance(column, bool) or not isinstance(column, int):
            raise TypeError(f"column must be an integer 1 to 3, not {type(column).__name__}")
        if not 1 <= column <= 3:
            raise ValueError(f"column {column} is outside 1 to 3")
        if self.selected_chip is None:
            raise RuntimeError("no chip is selected: select a chip value before clicking a column")
        phase, round_index = self.phase()
        _, cents = self.selected_chip
        reason = ""
        if phase != "open":
            reason = "betting is closed" if phase == "closed" else "the table is not live yet"
        else:
            on_column = sum(c for col, c in self._bets.get(round_index, []) if col == column)
            limit_cents = to_cents(self.limits[COLUMN_LIMIT], "column limit")
            if on_column + cents > limit_cents:
                reason = f"the column maximum of {self.limits[COLUMN_LIMIT]} would be exceeded"
            elif cents > self.ledger.balance_cents:
                reason = "the balance does not cover the chip"
        round_index = -1 if round_index is None else round_index
        if reason:
            self.ledger.entries.append(LedgerEntry("refused", round_index, column, cents, reason))
            return False
        self._bets.setdefault(round_index, []).append((column, cents))
        self.ledger.entries.append(LedgerEntry("bet", round_index, column, cents))
        return True

    @property
    def balance_cents(self):
        self._catch_up()
        return self.ledger.balance_cents

    def __repr__(self):
        return f"<simulated table {self.name!r} at {self.casino!r}>"
