"""Stand-in for the host application's main module: a simulated casino table, the one the command
plays on (the tests' other `Rondavo`, tests/support/recording_host/, only records calls).

The strategy module calls the table operations below exactly as it would call a
real host's. Whoever runs the session sets the stand-in up first, through the
functions of the first section:

    Rondavo.configure(clock=clock, database="out/runs.sqlite3", outbox="out/outbox")
    casino, table = Rondavo.open_table("Stand-in Casino", "Table 1", seed=1, balance=100)

`casino` and `table` are the names given, and are the handles the operations
expect back. Operations refuse bad input with a clear error rather than
answering something wrong.
"""

import datetime as _datetime
import numbers
import shutil
import sys
import time as _time

IS_STANDIN = True
VERSION = "stand-in 1"

SPEECH_MODES = ("auto", "console", "espeak", "off")
SPOKEN_MESSAGE = "The table is not open yet. Waiting for it to open."


class _Session:
    def __init__(self):
        self.clock = _time
        self.store = None
        self.outbox = None
        self.speech = "console"
        self.speech_stream = None  # None: the standard output of the moment
        self.casinos = {}  # casino -> {table name -> Table}
        self.saved_runs = []  # (row id, record)
        self.saved_point_lists = []  # (row id, points)
        self.sent_emails = []  # paths of the outbox files
        self.spoken = []
        self.run_observers = []  # callables (record), told of every run record saved
        self.speech_failure_told = False


_session = _Session()


# --- setting the stand-in up -------------------------------------------------


def configure(*, clock=None, database=None, outbox=None, speech=None, speech_stream=None):
    """Sets the clock (anything with time(), sleep(), monotonic(); the `time` module by
    default), the SQLite file (a path, or a `records.RunStore` the caller keeps), the
    outbox (a folder, or a `records.Outbox`) and where speech goes. Only the settings passed change."""
    if clock is not None:
        for name in ("time", "sleep", "monotonic"):
            if not callable(getattr(clock, name, None)):
                raise TypeError(f"the clock needs a {name}() method")
        _session.clock = clock
    # The records (SQLite, e-mail) load only for a session that keeps them.
    if database is not None or outbox is not None:
        from tovrek_columns import records as _records
    if database is not None:
        _session.store = (
            database if isinstance(database, _records.RunStore) else _records.RunStore(database)
        )
    if outbox is not None:
        _session.outbox = outbox if isinstance(outbox, _records.Outbox) else _records.Outbox(outbox)
    if speech is not None:
        if speech not in SPEECH_MODES:
            raise ValueError(f"speech must be one of {', '.join(SPEECH_MODES)}, not {speech!r}")
        _session.speech = speech
    if speech_stream is not None:
        _session.speech_stream = speech_stream


def reset():
    """Forgets every table and setting."""
    global _session
    _session = _Session()


def open_table(casino="Stand-in Casino", table="Table 1", **options):
    """Opens a simulated table on the configured clock and returns its (casino, table) handles.

    The `options` are the simulated table's own, by keyword: `seed`, `balance`, `currencies`,
    `limits`, `timing`, `history_length`, `replay` and `history`, with its defaults.
    `currencies` maps a currency code to a `CurrencySetup` (chips and base units);
    `limits` are the table's maximum stakes, the column maximum at index 5;
    `timing` is a `RoundTiming`; `balance` is the player's money at the table;
    `replay`, recorded winning numbers that the session's rounds land on in turn;
    `history`, recorded results the table shows as already played (oldest first).
    """
    for what, name in (("casino", casino), ("table", table)):
        if not isinstance(name, str) or not name.strip():
            raise ValueError(f"a {what} name must be a non-empty string, not {name!r}")
    tables = _session.casinos.setdefault(casino, {})
    if table in tables:
        raise ValueError(f"table {table!r} is already open at {casino!r}")
    from tovrek_columns import simulated_table as _simulated

    tables[table] = _simulated.Table(casino, table, clock=_session.clock, **options)
    return casino, table


def get_table(casino, table):
    """The simulated table behind a pair of handles."""
    try:
        tables = _session.casinos[casino]
    except (KeyError, TypeError):
        known = ", ".join(map(repr, _session.casinos)) or "none"
        raise ValueError(f"unknown casino handle {casino!r} (open casinos: {known})") from None
    try:
        return tables[table]
    except (KeyError, TypeError):
        known = ", ".join(map(repr, tables))
        raise ValueError(
            f"unknown table handle {table!r} at {casino!r} (its tables: {known})"
        ) from None


def session():
    """What this session has stored, sent and spoken."""
    return _session


# --- the table driver ----------------------------------------------------------


def result_check(casino, table, position):
    """The winning number at a history position (1 is the most recent result)."""
    return get_table(casino, table).result(position)


def max_bets(casino, table):
    """The table's maximum stakes; index 5 is the maximum on one column or dozen."""
    return list(get_table(casino, table).limits)


def is_light(casino, table):
    return get_table(casino, table).is_light()


def mute(casino, table):
    get_table(casino, table).muted = True


def speech_unavailable():
    """Why the voice of the configured speech mode cannot speak, or None when it can
    (or the mode needs no voice)."""
    if _session.speech in ("auto", "espeak") and shutil.which("espeak-ng") is None:
        return "espeak-ng is not installed"
    return None


def speak_message():
    text = SPOKEN_MESSAGE
    _session.spoken.append(text)
    mode = _session.speech
    if mode == "off":
        return
    stream = _session.speech_stream or sys.stdout
    if mode in ("auto", "espeak"):
        program = shutil.which("espeak-ng")
        if program is not None:
            import subprocess  # only a spoken message needs it

            try:
                subprocess.run(
                    [program, text],
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE,
                    timeout=30,
                    check=True,
                )
                return
            except (OSError, subprocess.SubprocessError) as error:
                # No sound device or a broken install: the console instead, and when
                # espeak-ng was asked for by name, say so once.
                if mode == "espeak" and not _session.speech_failure_told:
                    _session.speech_failure_told = True
                    detail = getattr(error, "stderr", None)
                    detail = (
                        detail.decode(errors="replace").strip().splitlines()[-1:] if detail else []
                    )
                    print(
                        f"[speech] espeak-ng cannot speak ({(detail or [str(error)])[0]}); "
                        f"spoken messages go to the console",
                        file=stream,
                        flush=True,
                    )
    print(f"[speech] {text}", file=stream, flush=True)


def find_best_combination(casino, table, currency, stake, version):
    """The fewest chips making the stake exactly: {chip value: count}, largest chip first."""
    return get_table(casino, table).combination(currency, stake)


def can_I_bet(casino, table):
    """Waits for betting to open; false when it does not open within the time-out."""
    return get_table(casino, table).can_bet()


def click_at_base_unit(casino, table, currency, chip, balance, initial_balance, version):
    """Selects a chip value for the following clicks."""
    get_table(casino, table).select_chip(currency, chip, reported_balance=balance)


def click_on_column(casino, table, column):
    """Places one chip of the selected value on column 1, 2 or 3."""
    get_table(casino, table).click_column(column)


def bet_time_closed(casino, table):
    """Waits for betting to close; false when it does not close within the time-out."""
    return get_table(casino, table).betting_closed()


def get_base_units(casino, table, currency):
    return list(get_table(casino, table).setup(currency).base_units)


# --- records, reports, time ----------------------------------------------------


def format_time(seconds):
    """A duration in whole seconds as "H:MM:SS"."""
    if isinstance(seconds, bool) or not isinstance(seconds, numbers.Integral):
        raise TypeError(f"format_time takes whole seconds, not {type(seconds).__name__}")
    if seconds < 0:
        raise ValueError(f"a duration cannot be negative ({seconds} seconds)")
    hours, rest = divmod(int(seconds), 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}"


def _now():
    return _datetime.datetime.fromtimestamp(_session.clock.time()).astimezone()


def _store():
    if _session.store is None:
        raise RuntimeError(
            "the stand-in host has no database: call Rondavo.configure(database=...)"
        )
    return _session.store


def save_balance(points):
    row = _store().save_points(points, _now().isoformat(timespec="seconds"))
    _session.saved_point_lists.append((row, list(points)))


def save_data(record):
    row = _store().save_run(record, _now().isoformat(timespec="seconds"))
    _session.saved_runs.append((row, list(record)))
    for observer in list(_session.run_observers):
        observer(list(record))


_EMAIL_FIELDS = (
    "casino",
    "table",
    "to_addr",
    "outcome",
    "currency",
    "base_unit",
    "initial_balance",
    "balance",
    "goal",
    "total_time",
    "strategy",
)


def send_email(*args, from_addr):
    """Writes the run's report e-mail into the outbox; nothing is sent."""
    if len(args) != len(_EMAIL_FIELDS):
        raise TypeError(
            f"send_email takes {len(_EMAIL_FIELDS)} positional arguments "
            f"({', '.join(_EMAIL_FIELDS)}), not {len(args)}"
        )
    if _session.outbox is None:
        raise RuntimeError("the stand-in host has no outbox: call Rondavo.configure(outbox=...)")
    from tovrek_columns import records as _records

    report = dict(zip(_EMAIL_FIELDS, args))
    sender = _records.parse_address(from_addr, "sender address")
    recipient = _records.parse_address(report["to_addr"], "recipient address")
    path = _session.outbox.send_report(report, sender, recipient, _now())
    _session.sent_emails.append(path)
