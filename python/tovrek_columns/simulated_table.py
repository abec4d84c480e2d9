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

The wheel draws from the table's own seeded generator, or replays recorded
winning numbers (`replay`): then the rounds of the session land on those
numbers in order, and once they are used up the table answers the next bet
with `SpinsExhausted`.

The table also notes which results the player read as the outcome of a round
(the read that follows a wait for betting to close and one for it to open
again), so that a session's log holds one line for every spin the player
counted, whether or not its chips were accepted.
"""

import math
import numbers
import os
import random
import stat
from dataclasses import dataclass
from collections import namedtuple
from functools import lru_cache

from tovrek_columns import _exact_odds

POCKETS = 37  # 0 to 36, one zero
# A moment reached to within this many seconds counts as reached; it absorbs
# the rounding of float clocks at round boundaries.
EPSILON = 1e-6
EPSILON_NS = 1000


def _ns(seconds):
    return round(seconds * 1_000_000_000)


def _nanosecond_reader(clock):
    """The clock's monotonic time in whole nanoseconds."""
    reader = getattr(clock, "monotonic_ns", None)
    if reader is not None:
        return reader
    return lambda: round(clock.monotonic() * 1_000_000_000)


# A spins file is read whole: far more numbers than any session spins, and no more.
MAX_SPINS_FILE_BYTES = 64 * 2**20
# A table's limits are, in this order: straight up, split, street, corner, six line, column or
# dozen, even chance.
COLUMN_LIMIT = 5  # index of the column maximum in a table's limits


def column_of(number):
    """The column (1 to 3) of a winning number, or None for zero. The mapping is the
    strategy's own (rule/column_of.hpp), so the table pays the column the strategy sees."""
    return _exact_odds.column_of(number) or None


def _check_number(value, what):
    if value.__class__ is float:  # the common case, checked first
        if value - value == 0:  # finite
            return
    elif value.__class__ is int:
        return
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
    units = [chip // step for chip in chips]
    # A fewest-chips combination holds fewer than lcm(c, top) / c chips of any
    # smaller value c (that many make whole top chips, which take fewer), so
    # beyond their sum every further top chip is certain: only the rest needs
    # the search, which keeps its cost bounded for any amount.
    top = max(units)
    top_index = units.index(top)
    others = sum(math.lcm(unit, top) - unit for unit in units if unit != top)
    certain = max(0, (amount // step - others) // top - 1)
    target = amount // step - certain * top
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
    counts[top_index] = certain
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
        # Asked at every chip selection and combination: worked out once.
        object.__setattr__(self, "_cents", tuple(cents[i] for i in order))
        # The answers for the values asked so far: value -> (chip, cents), stake -> counts.
        object.__setattr__(self, "_named", {})
        object.__setattr__(self, "_combinations", {})

    @property
    def chip_cents(self):
        return self._cents

    def chip_named(self, value):
        """The table's own chip equal to `value`, or None."""
        known = self._chip_and_cents(value)
        return None if known is None else known[0]

    def _chip_and_cents(self, value):
        """(the table's own chip equal to `value`, its cents), or None."""
        if value.__class__ is int or value.__class__ is float:
            known = self._named.get(value)
            if known is not None:
                return known
        _check_number(value, "chip value")
        for chip, cents in zip(self.chips, self.chip_cents):
            if abs(value * 100 - cents) <= 1e-6:
                if value.__class__ is int or value.__class__ is float:
                    self._named[value] = chip, cents
                return chip, cents
        return None

    def combination_counts(self, stake):
        """`fewest_chips` of a positive stake in this currency, as (chip, count) pairs of the
        chips it uses, largest first; ValueError for a stake no chips make."""
        plain = stake.__class__ is int or stake.__class__ is float
        if plain:
            known = self._combinations.get(stake)
            if known is not None:
                return known
        cents = to_cents(stake, "stake")
        if cents <= 0:
            raise ValueError(f"stake {stake!r} is not positive")
        counts = fewest_chips(cents, self.chip_cents)
        if counts is None:
            return None
        pairs = tuple((chip, count) for chip, count in zip(self.chips, counts) if count)
        if plain:
            self._combinations[stake] = pairs
        return pairs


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


class RecordedSpins:
    """Recorded winning numbers, checked once, from `start` on: what a table replays. The
    sessions of a backtest share one long history this way instead of each copying it."""

    __slots__ = ("numbers", "start")

    def __init__(self, numbers, start=0, *, checked=False):
        numbers = tuple(numbers)
        if not checked:
            for number in numbers:
                if (
                    isinstance(number, bool)
                    or not isinstance(number, int)
                    or not 0 <= number < POCKETS
                ):
                    raise ValueError(
                        f"a replayed winning number must be an integer 0 to 36, not {number!r}"
                    )
        self.numbers, self.start = numbers, start

    def after(self, count):
        """The same numbers from `count` further on."""
        return RecordedSpins(self.numbers, self.start + count, checked=True)

    def before(self, count):
        """The last `count` numbers before the start, oldest first."""
        return self.numbers[max(0, self.start - count) : self.start]

    def __len__(self):
        return max(0, len(self.numbers) - self.start)

    def __getitem__(self, index):
        if not 0 <= index < len(self):
            raise IndexError("recorded spin out of range")
        return self.numbers[self.start + index]


class SpinsExhausted(Exception):
    """The recorded winning numbers are all played; the table takes no more bets."""


def read_spins_file(path):
    """The winning numbers of a spins file: one number 0 to 36 per line, or a CSV file
    whose header names a column `number`. Blank lines are skipped. A file that cannot
    be read or a bad line raises ValueError naming the file (and the line)."""
    import csv
    import io

    try:
        # Opened without waiting, so that a FIFO no one writes to cannot hang the command.
        descriptor = os.open(
            path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
        )
        with open(descriptor, "rb") as file:
            if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
                raise ValueError(f"{path} is not a regular file; give a file of winning numbers")
            data = file.read(MAX_SPINS_FILE_BYTES + 1)
    except OSError as error:
        raise ValueError(f"{path}: {error.strerror or error}") from None
    if len(data) > MAX_SPINS_FILE_BYTES:
        raise ValueError(
            f"{path} is larger than {MAX_SPINS_FILE_BYTES // 2**20} MiB, more "
            f"than a spins file holds"
        )
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        raise ValueError(
            f"{path} is not UTF-8 text ({error.reason} at byte {error.start})"
        ) from None
    lines = text.splitlines()
    first = next(((index, line) for index, line in enumerate(lines, 1) if line.strip()), None)
    if first is None:
        raise ValueError(f"{path} holds no winning numbers")

    def number(text, line_number):
        text = text.strip()
        if text == "00":
            raise ValueError(
                f"{path}, line {line_number}: '00' is a double zero, which a "
                f"single-zero wheel does not have"
            )
        if not (text.isascii() and text.isdigit()) or int(text) > 36:
            raise ValueError(
                f"{path}, line {line_number}: {text!r} is not a winning number 0 to 36"
            )
        return int(text)

    if first[1].strip().isdigit():
        return [number(line, index) for index, line in enumerate(lines, 1) if line.strip()]
    try:
        dialect = csv.Sniffer().sniff(first[1], delimiters=",;\t")
    except csv.Error:
        dialect = csv.excel
    reader = csv.reader(io.StringIO(text, newline=""), dialect)
    numbers_read, column = [], None
    for row in reader:
        if not any(cell.strip() for cell in row):
            continue
        if column is None:
            names = [cell.strip().lower() for cell in row]
            if "number" not in names:
                raise ValueError(
                    f"{path}, line {reader.line_num}: the header has no column "
                    f"'number' (it has {', '.join(map(repr, names))})"
                )
            column = names.index("number")
            continue
        if len(row) > len(names):
            # "2,3" under a lone `number` is no number 2: the file is not what it seems.
            raise ValueError(
                f"{path}, line {reader.line_num}: {len(row)} fields where the header has "
                f"{len(names)}"
            )
        if column >= len(row):
            raise ValueError(f"{path}, line {reader.line_num}: no value in the column 'number'")
        numbers_read.append(number(row[column], reader.line_num))
    if not numbers_read:
        raise ValueError(f"{path} holds no winning numbers below its header")
    return numbers_read


# kind: "bet", "payout" or "refused"; round: -1 for a click while the table was light.
LedgerEntry = namedtuple(
    "LedgerEntry", ("kind", "round", "column", "cents", "reason"), defaults=("",)
)


class Ledger:
    """Every chip placed, every payout and every refused click of one table."""

    def __init__(self, start_cents):
        self.start_cents = start_cents
        self.entries = []
        # Running totals: a long session asks for the balance at every click.
        self.staked_cents = 0
        self.paid_cents = 0
        self.chips_placed = 0
        self.refused = []

    def add(self, entry):
        self.entries.append(entry)
        if entry.kind == "bet":
            self.staked_cents += entry.cents
            self.chips_placed += 1
        elif entry.kind == "payout":
            self.paid_cents += entry.cents
        else:
            self.refused.append(entry)

    @property
    def balance_cents(self):
        return self.start_cents - self.staked_cents + self.paid_cents


@dataclass(slots=True)
class Spin:
    """One settled round: its number, the player's chips and what became of them."""

    round: int
    number: int
    stakes: dict  # column -> cents, in the order the columns were first bet on
    payout_cents: int
    table_balance_cents: int
    # The balance the player says it has, reported with its next chip selection
    # (or at the end of the session); None until then.
    tracked_balance: object = None
    # The columns clicked in the round, accepted or not, in the order of the
    # first click on each; why clicks were refused; the per-column stake the
    # player asked the chips for in the pass that read this round.
    columns: tuple = ()
    refused: tuple = ()
    asked_stake: object = None

    @property
    def won(self):
        return self.payout_cents > 0

    @property
    def staked_cents(self):
        return sum(self.stakes.values())


class Table:
    """One simulated roulette table."""

    def __init__(
        self,
        casino,
        name,
        *,
        clock,
        seed=None,
        balance=0,
        currencies=None,
        limits=DEFAULT_LIMITS,
        timing=None,
        history_length=30,
        replay=None,
        history=None,
    ):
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
                raise TypeError(
                    f"currency {code!r} needs a CurrencySetup, not {type(setup).__name__}"
                )
        self.limits = tuple(limits)
        if len(self.limits) <= COLUMN_LIMIT:
            raise ValueError(f"a table's limits need at least {COLUMN_LIMIT + 1} entries")
        for limit in self.limits:
            _check_number(limit, "table limit")
        self._column_limit_cents = to_cents(self.limits[COLUMN_LIMIT], "column limit")
        self.timing = RoundTiming() if timing is None else timing
        self.ledger = Ledger(to_cents(balance, "balance"))
        self.muted = False
        self.observers = []  # callables (event, spin): "landed", "read", then "reported"
        self.spins = []  # the settled rounds that held chips
        self.reads = []  # the settled rounds whose result the player read, in order
        if replay is not None and not isinstance(replay, RecordedSpins):
            replay = RecordedSpins(replay)
        self.replay = replay
        self.asked_stake = None
        self._result_due = False  # betting has closed: the next opening shows a result
        self._result_shown = False  # ... and it has: the next read of position 1 is that
        self._latest = None  # the latest settled round
        # round -> the columns clicked, and why clicks were refused, each once in its order
        self._clicked, self._refusals = {}, {}
        self.selected_chip = None  # (chip value, cents)
        self.last_reported_balance = None
        self.rounds_settled = 0
        self._bets = {}  # round -> {column: cents}, the columns in the order first bet on

        if (
            isinstance(history_length, bool)
            or not isinstance(history_length, int)
            or history_length < 2
        ):
            raise ValueError("history_length must be an integer of at least 2")
        # Recorded results before the first round (oldest first), as a session that
        # starts in the middle of a recorded history sees them; drawn ones in front.
        shown = [] if history is None else [int(n) for n in history][-history_length:]
        self.history = [self._spin_wheel() for _ in range(history_length - len(shown))] + shown
        # A table that has been running a while shows numbers in more than one
        # column among its latest results.
        while len({column_of(n) for n in self.history[-13:]} - {None}) < 2:
            self.history.append(self._spin_wheel())

        # The table keeps its time in whole nanoseconds of the clock, from its opening on:
        # its rounds fall on the same moments whenever it opens, and each wait is worked
        # out to the moment it ends instead of looked at on the way there.
        self._now_ns = _nanosecond_reader(clock)
        timing = self.timing
        self._live_ns = self._now_ns() + _ns(timing.light_seconds)
        self._period_ns = _ns(timing.open_seconds) + _ns(timing.closed_seconds)
        self._open_ns = _ns(timing.open_seconds)
        self._timeout_ns = _ns(timing.wait_timeout)
        self._look_ns = _ns(timing.look_seconds)
        self._next_landing = self._open_at(1)  # when the next unsettled round lands
        self._sleep_until = getattr(clock, "sleep_until_ns", None)

    # --- reading the clock -------------------------------------------------

    def _spin_wheel(self):
        # randrange(POCKETS)'s own draw, without its argument checks.
        return self.wheel._randbelow(POCKETS)

    def _open_at(self, round_index):
        return self._live_ns + round_index * self._period_ns

    def phase(self):
        """("light", None), ("open", round) or ("closed", round) at this moment."""
        self._catch_up()
        return self._phase_at(self._now_ns())

    def _phase_at(self, moment):
        moment += EPSILON_NS
        if moment < self._live_ns:
            return "light", None
        round_index, offset = divmod(moment - self._live_ns, self._period_ns)
        return ("open" if offset < self._open_ns else "closed"), round_index

    def _catch_up(self):
        now = self._now_ns() + EPSILON_NS
        if now < self._next_landing:  # the common case: nothing has landed since
            return
        while self._open_at(self.rounds_settled + 1) <= now and not self._out_of_numbers(
            self.rounds_settled
        ):
            self._settle(self.rounds_settled)
            self.rounds_settled += 1
        self._next_landing = self._open_at(self.rounds_settled + 1)

    def _out_of_numbers(self, round_index):
        return self.replay is not None and round_index >= len(self.replay)

    def _check_numbers_left(self, round_index):
        if round_index is not None and self._out_of_numbers(round_index):
            raise SpinsExhausted(f"the {len(self.replay)} recorded winning numbers are all played")

    def _settle(self, round_index):
        number = self._spin_wheel() if self.replay is None else self.replay[round_index]
        self.history.append(number)
        stakes = self._bets.pop(round_index, None) or {}
        payout = 0
        column = column_of(number)
        if column in stakes:
            payout = 3 * stakes[column]  # 2 to 1, and the stake back
            self.ledger.add(LedgerEntry("payout", round_index, column, payout))
        refusals = self._refusals.pop(round_index, None)
        clicked = self._clicked.pop(round_index, None)
        spin = Spin(
            round_index,
            number,
            stakes,
            payout,
            self.ledger.balance_cents,
            columns=tuple(clicked) if clicked else (),
            refused=tuple(refusals) if refusals else (),
        )
        self._latest = spin
        if stakes:
            self.spins.append(spin)
            self._notify("landed", spin)

    def _notify(self, event, spin):
        for observer in list(self.observers):
            observer(event, spin)

    def _wait(self, until_open):
        """Waits, on the table's clock, until betting is open (or closed); false when the
        time-out runs out first. On a clock that jumps, each wait is one jump."""
        now = self._now_ns()
        deadline = now + self._timeout_ns
        while True:
            if now + EPSILON_NS >= self._next_landing:
                self._catch_up()
            moment = now + EPSILON_NS
            live = self._live_ns
            if moment < live:
                target = live if until_open else live + self._open_ns
            else:
                round_index, offset = divmod(moment - live, self._period_ns)
                if (offset < self._open_ns) is until_open:
                    return True
                target = live + round_index * self._period_ns
                target += self._period_ns if until_open else self._open_ns
            if moment >= deadline:
                return False
            if self._sleep_until is not None and target <= deadline:
                # Betting opens (or closes) exactly then: the jump needs no second look.
                self._sleep_until(target)
                self._catch_up()
                return True
            target = max(min(target, deadline), moment)
            if self._sleep_until is not None:
                self._sleep_until(target)
            else:
                self.clock.sleep((target - now) / 1e9)
            now = self._now_ns()

    # --- what the host's driver does --------------------------------------

    def is_light(self):
        """True while the table is not live yet; a look at a light table takes time."""
        self._catch_up()
        now = self._now_ns()
        if now + EPSILON_NS >= self._live_ns:
            return False
        self.clock.sleep(min(self._look_ns, self._live_ns - now) / 1e9)
        return True

    def can_bet(self):
        """Waits until betting is open; false when it does not open within the time-out."""
        # A round that opens after the last recorded number has landed shows that
        # number; any later one would have none to show.
        if self.replay is not None:
            self._check_numbers_left(self._betting_round() - 1)
        opened = self._wait(True)
        self._result_shown = opened and self._result_due
        self._result_due = False
        return opened

    def betting_closed(self):
        """Waits until betting has closed; false when it does not close within the time-out."""
        closed = self._wait(False)
        self._result_due = closed
        self._result_shown = False
        return closed

    def result(self, position):
        if position.__class__ is not int:
            if isinstance(position, bool) or not isinstance(position, int):
                raise TypeError(
                    f"history position must be an integer, not {type(position).__name__}"
                )
        if self._now_ns() + EPSILON_NS >= self._next_landing:
            self._catch_up()
        if not 1 <= position <= len(self.history):
            raise ValueError(f"history position {position} is outside 1 to {len(self.history)}")
        if position == 1 and self._result_shown:
            self._result_shown = False
            latest = self._latest
            if latest is not None and (not self.reads or self.reads[-1] is not latest):
                latest.asked_stake = self.asked_stake
                self.reads.append(latest)
                self._notify("read", latest)
        return self.history[-position]

    def setup(self, currency):
        try:
            return self.currencies[currency]
        except (KeyError, TypeError):
            raise ValueError(
                f"table {self.name!r} has no currency {currency!r} "
                f"(it has {', '.join(map(repr, self.currencies))})"
            ) from None

    def combination(self, currency, stake):
        """The fewest of the table's chips that make `stake` exactly: chip value -> count,
        largest chip first."""
        setup = self.setup(currency)
        pairs = setup.combination_counts(stake)
        self.asked_stake = stake
        if pairs is None:
            chips = ", ".join(map(str, setup.chips))
            raise ValueError(
                f"no combination of the chips {chips} ({currency}) makes the stake {stake!r}"
            )
        return dict(pairs)

    def select_chip(self, currency, chip, reported_balance=None):
        setup = self.setup(currency)
        own = setup._chip_and_cents(chip)
        if own is None:
            chips = ", ".join(map(str, setup.chips))
            raise ValueError(
                f"table {self.name!r} has no chip of value {chip!r} in {currency} "
                f"(its chips: {chips})"
            )
        if self._now_ns() + EPSILON_NS >= self._next_landing:
            self._catch_up()
        self.selected_chip = own
        if reported_balance is not None:
            self.note_tracked_balance(reported_balance)
        if self.replay is not None:
            self._check_numbers_left(self._betting_round())

    def note_tracked_balance(self, balance):
        """Records the balance the player says it has; it belongs to the latest spin the
        player read (or, while it has read none, the latest that held its chips)."""
        _check_number(balance, "balance")
        self.last_reported_balance = balance
        latest = self.reads[-1] if self.reads else self.spins[-1] if self.spins else None
        if latest is not None and latest.tracked_balance is None:
            latest.tracked_balance = balance
            self._notify("reported", latest)

    def _betting_round(self):
        """The round that bets placed now belong to: the open one, else the next."""
        phase, round_index = self.phase()
        if phase == "light":
            return 0
        return round_index if phase == "open" else round_index + 1

    def click_column(self, column):
        """Places one chip of the selected value on a column, when the table accepts it."""
        if column.__class__ is not int or not 1 <= column <= 3:
            if isinstance(column, bool) or not isinstance(column, int):
                raise TypeError(f"column must be an integer 1 to 3, not {type(column).__name__}")
            if not 1 <= column <= 3:
                raise ValueError(f"column {column} is outside 1 to 3")
        chip = self.selected_chip
        if chip is None:
            raise RuntimeError("no chip is selected: select a chip value before clicking a column")
        if self.replay is not None:
            self._check_numbers_left(self._betting_round())
        now = self._now_ns() + EPSILON_NS
        if now >= self._next_landing:
            self._catch_up()
        cents = chip[1]
        ledger = self.ledger
        if now < self._live_ns:
            round_index, reason = -1, "the table is not live yet"
        else:
            round_index, offset = divmod(now - self._live_ns, self._period_ns)
            if offset >= self._open_ns:
                reason = "betting is closed"
            else:
                bets = self._bets.get(round_index)
                if bets is None:
                    bets = self._bets[round_index] = {}
                on_column = bets.get(column, 0) + cents
                if on_column > self._column_limit_cents:
                    reason = f"the column maximum of {self.limits[COLUMN_LIMIT]} would be exceeded"
                elif cents > ledger.balance_cents:
                    reason = "the balance does not cover the chip"
                else:
                    bets[column] = on_column
                    clicked = self._clicked.get(round_index)
                    if clicked is None:
                        self._clicked[round_index] = {column: None}
                    else:
                        clicked[column] = None
                    ledger.add(LedgerEntry("bet", round_index, column, cents))
                    return True
        self._clicked.setdefault(round_index, {})[column] = None
        self._refusals.setdefault(round_index, {})[reason] = None
        ledger.add(LedgerEntry("refused", round_index, column, cents, reason))
        return False

    @property
    def balance_cents(self):
        self._catch_up()
        return self.ledger.balance_cents

    @property
    def unsettled_cents(self):
        """The chips on the table for rounds not settled yet."""
        self._catch_up()
        return sum(cents for bets in self._bets.values() for cents in bets.values())

    def __repr__(self):
        return f"<simulated table {self.name!r} at {self.casino!r}>"
