"""Where the stand-in host keeps what a run hands it: an SQLite database and an outbox.

The database holds the run records and the point lists; the outbox holds the
report e-mails as RFC 5322 files (`.eml`), one per report. Nothing is sent.
"""

import itertools
import json
import numbers
import re
import sqlite3
from contextlib import closing
from email.headerregistry import Address
from email.message import EmailMessage
from email.errors import HeaderParseError
from email import policy
from pathlib import Path

RUN_FIELDS = ("date", "casino", "strategy", "base_unit", "initial_balance", "goal", "balance",
              "outcome", "total_time")
_NUMERIC_FIELDS = {"base_unit", "initial_balance", "goal", "balance"}

_SCHEMA = """
CREATE TABLE IF NOT EXISTS runs (
    id INTEGER PRIMARY KEY,
    saved_at TEXT NOT NULL,
    date TEXT, casino TEXT, strategy TEXT,
    base_unit NUMERIC, initial_balance NUMERIC, goal NUMERIC, balance NUMERIC,
    outcome TEXT, total_time TEXT
);
CREATE TABLE IF NOT EXISTS point_lists (
    id INTEGER PRIMARY KEY,
    saved_at TEXT NOT NULL,
    length INTEGER NOT NULL,
    points TEXT NOT NULL  -- JSON array
);
"""


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _plain(value):
    """A number as SQLite and JSON keep it (int or float)."""
    return value if isinstance(value, (int, float)) else float(value)


class RunStore:
    """The run records and point lists in one SQLite file."""

    def __init__(self, path):
        self.path = Path(path)

    def _connect(self):
        self.path.parent.mkdir(parents=True, exist_ok=True)
        connection = sqlite3.connect(self.path)
        connection.executescript(_SCHEMA)
        return connection

    def save_points(self, points, saved_at):
        if isinstance(points, (str, bytes)) or not hasattr(points, "__iter__"):
            raise TypeError(f"a point list must be a list of numbers, not {type(points).__name__}")
        points = list(points)
        for index, point in enumerate(points):
            if not _is_number(point):
                raise TypeError(f"point {index} of the list is {point!r}, not a number")
        with closing(self._connect()) as connection, connection:
            cursor = connection.execute(
                "INSERT INTO point_lists (saved_at, length, points) VALUES (?, ?, ?)",
                (saved_at, len(points), json.dumps([_plain(p) for p in points])))
            return cursor.lastrowid

    def save_run(self, record, saved_at):
        if isinstance(record, (str, bytes)) or not hasattr(record, "__len__"):
            raise TypeError(f"a run record must be a list of {len(RUN_FIELDS)} entries, "
                            f"not {type(record).__name__}")
        record = list(record)
        if len(record) != len(RUN_FIELDS):
            raise ValueError(f"a run record has {len(RUN_FIELDS)} entries "
                             f"({', '.join(RUN_FIELDS)}), not {len(record)}")
        values = []
        for name, value in zip(RUN_FIELDS, record):
            if name in _NUMERIC_FIELDS:
                if not _is_number(value):
                    raise TypeError(f"run record entry {name!r} is {value!r}, not a number")
                values.append(_plain(value))
            else:
                if not isinstance(value, str):
                    raise TypeError(f"run record entry {name!r} is {value!r}, not a string")
                values.append(value)
        columns = ", ".join(RUN_FIELDS)
        marks = ", ".join("?" for _ in RUN_FIELDS)
        with closing(self._connect()) as connection, connection:
            cursor = connection.execute(
                f"INSERT INTO runs (saved_at, {columns}) VALUES (?, {marks})", (saved_at, *values))
            return cursor.lastrowid

    def runs(self):
        """Every run record, oldest first, as dicts."""
        with closing(self._connect()) as connection:
            connection.row_factory = sqlite3.Row
            return [dict(row) for row in connection.execute("SELECT * FROM runs ORDER BY id")]

    def point_lists(self):
        """Every point list, oldest first."""
        with closing(self._connect()) as connection:
            rows = connection.execute("SELECT points FROM point_lists ORDER BY id")
            return [json.loads(points) for (points,) in rows]


def parse_address(text, what):
    """An e-mail address as a header value; a malformed one is refused."""
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a string, not {type(text).__name__}")
    try:
        address = Address(addr_spec=text.strip())
    except (HeaderParseError, ValueError, IndexError) as error:
        raise ValueError(f"{what} {text!r} is not an e-mail address ({error})") from None
    if not address.username or not address.domain:
        raise ValueError(f"{what} {text!r} is not an e-mail address")
    return address


class Outbox:
    """A folder of e-mails waiting to be sent, one RFC 5322 file each."""

    def __init__(self, folder):
        self.folder = Path(folder)

    def put(self, message: EmailMessage, stem):
        self.folder.mkdir(parents=True, exist_ok=True)
        stem = re.sub(r"[^A-Za-z0-9_.-]+", "-", stem).strip("-") or "message"
        data = message.as_bytes(policy=policy.SMTP)  # CRLF line ends, as on the wire
        for attempt in itertools.count(1):
            path = self.folder / (f"{stem}.eml" if attempt == 1 else f"{stem}-{attempt}.eml")
            try:
                with open(path, "xb") as file:
                    file.write(data)
                return path
            except FileExistsError:
                continue

    def messages(self):
        return sorted(self.folder.glob("*.eml")) if self.folder.exists() else []
