"""Where the stand-in host keeps what a run hands it: an SQLite database and an outbox.

The database holds the sessions played (settings, stop reason, both clocks),
and the run records and point lists that each session's run handed over,
linked to it; the outbox holds the report e-mails as RFC 5322 files (`.eml`),
one per report. Nothing is sent.
"""

import json
import numbers
import os
import re
import sqlite3
from contextlib import closing, contextmanager, suppress
from functools import lru_cache
from email.headerregistry import Address
from email.message import EmailMessage
from email.errors import HeaderParseError
from email import policy
from email.utils import format_datetime, make_msgid
from pathlib import Path

from tovrek_columns.errors import RunFailed

DATABASE_NAME = "tovrek-columns.sqlite3"
RUN_FIELDS = (
    "date",
    "casino",
    "strategy",
    "base_unit",
    "initial_balance",
    "goal",
    "balance",
    "outcome",
    "total_time",
)
_NUMERIC_FIELDS = {"base_unit", "initial_balance", "goal", "balance"}


def run_field(record, name):
    """The entry `name` (one of RUN_FIELDS) of a run record as the strategy hands it to the
    host, a list in RUN_FIELDS order; None when there is no record."""
    return record[RUN_FIELDS.index(name)] if record else None


# The layout's version, kept in the file as PRAGMA user_version. Files from
# before versions (user_version 0) hold `runs` and `point_lists` only; version 1
# has no `sessions.highest_stake`. Both are migrated in place; a file of a later
# version is refused, never rewritten.
SCHEMA_VERSION = 2
# PRAGMA application_id of the files this package writes ("TVKC").
APPLICATION_ID = 0x54564B43
_LEGACY_TABLES = {"runs", "point_lists"}

SESSION_SETTINGS = (
    "casino",
    "table_name",
    "base_unit",
    "initial_balance",
    "goal",
    "max_loss",
    "currency",
    "seed",
    "column_max",
    "clock",
    "spins_file",
    "table_settings",
    "wall_started",
    "table_started",
)
SESSION_RESULTS = (
    "spins",
    "outcome",
    "stop_reason",
    "final_balance",
    "table_balance",
    "largest_drawdown",
    "highest_stake",
    "wall_ended",
    "table_ended",
)

_SESSIONS = """
CREATE TABLE sessions (
    id INTEGER PRIMARY KEY,
    casino TEXT, table_name TEXT,
    base_unit NUMERIC, initial_balance NUMERIC, goal NUMERIC, max_loss NUMERIC,
    currency TEXT, seed INTEGER, column_max NUMERIC,
    clock TEXT,            -- "virtual" or "real": which clock the table ran on
    spins_file TEXT,       -- the recorded numbers replayed, or NULL for the wheel
    table_settings TEXT,   -- JSON: the table's limits and round timing
    wall_started TEXT NOT NULL, table_started TEXT NOT NULL,
    spins INTEGER, outcome TEXT, stop_reason TEXT,
    final_balance NUMERIC, table_balance NUMERIC, largest_drawdown NUMERIC,
    wall_ended TEXT, table_ended TEXT,
    highest_stake NUMERIC  -- the highest stake per column the table took
);
"""

_RUNS = """
CREATE TABLE runs (
    id INTEGER PRIMARY KEY,
    saved_at TEXT NOT NULL,
    date TEXT, casino TEXT, strategy TEXT,
    base_unit NUMERIC, initial_balance NUMERIC, goal NUMERIC, balance NUMERIC,
    outcome TEXT, total_time TEXT,
    session_id INTEGER REFERENCES sessions(id)
);
"""

_POINT_LISTS = """
CREATE TABLE point_lists (
    id INTEGER PRIMARY KEY,
    saved_at TEXT NOT NULL,
    length INTEGER NOT NULL,
    points TEXT NOT NULL,  -- JSON array
    session_id INTEGER REFERENCES sessions(id)
);
"""

_INDEXES = """
CREATE INDEX runs_by_session ON runs (session_id);
CREATE INDEX point_lists_by_session ON point_lists (session_id);
"""


class RecordingFailed(RunFailed):
    """The database could not be written while the sessions ran; the message is one line."""


class DatabaseRefused(ValueError):
    """The file cannot be used as the run database; the message is one line, and the
    file has not been changed."""


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _plain(value):
    """A number as SQLite and JSON keep it (int or float)."""
    return value if isinstance(value, (int, float)) else float(value)


def _tables(connection):
    return {
        name
        for (name,) in connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
        )
    }


def _judge(connection, path):
    """The file's layout version; DatabaseRefused for a file this version cannot use."""
    try:
        application = connection.execute("PRAGMA application_id").fetchone()[0]
        version = connection.execute("PRAGMA user_version").fetchone()[0]
        tables = _tables(connection)
    except sqlite3.DatabaseError as error:
        raise DatabaseRefused(f"{path} is not an SQLite database ({error})") from None
    if application not in (0, APPLICATION_ID):
        raise DatabaseRefused(
            f"{path} is the database of another program (application id {application:#x})"
        )
    if version > SCHEMA_VERSION:
        raise DatabaseRefused(
            f"{path} was written by a newer tovrek-columns (database layout "
            f"{version}; this one reads up to {SCHEMA_VERSION})"
        )
    if version == 0 and not tables <= _LEGACY_TABLES:
        raise DatabaseRefused(
            f"{path} is not a tovrek-columns database "
            f"(it holds the tables {', '.join(sorted(tables))})"
        )
    return version


def _check_sound(connection, path):
    """Refuses a damaged file before anything is written to it, which would spread the damage."""
    try:
        problems = [row[0] for row in connection.execute("PRAGMA quick_check(1)")]
    except sqlite3.DatabaseError as error:
        problems = [str(error)]
    if problems != ["ok"]:
        raise DatabaseRefused(
            f"{path} is damaged (SQLite's quick_check: {problems[0]}); "
            f"give another --out, or restore the file"
        )


def _check_writable(path):
    """SQLite writes the file and a journal beside it: both must be allowed."""
    folder = path.parent
    if path.exists() and not os.access(path, os.W_OK):
        raise DatabaseRefused(f"{path} is read-only")
    if folder.is_dir() and not os.access(folder, os.W_OK):
        raise DatabaseRefused(
            f"{path} cannot be written: its folder {folder} is read-only, and "
            f"SQLite keeps its journal there"
        )


def check_database(path):
    """Raises DatabaseRefused when the database at `path` cannot be used: a file that is not
    one, is damaged or cannot be written, or a folder that takes no file. Reads only, so a
    refused file is left as it was."""
    path = Path(path)
    if path.is_dir():
        raise DatabaseRefused(f"{path} is a folder, not a database file")
    _check_writable(path)
    if not path.exists():
        return
    try:
        if path.stat().st_size == 0:  # SQLite's own empty database
            return
        connection = sqlite3.connect(f"{path.resolve().as_uri()}?mode=ro", uri=True)
    except (OSError, sqlite3.Error) as error:
        raise DatabaseRefused(f"{path} cannot be opened ({error})") from None
    with closing(connection):
        _judge(connection, path)
        _check_sound(connection, path)


def _migrate(connection, path):
    """Brings the file to SCHEMA_VERSION in one transaction; every row stays."""
    connection.execute("BEGIN IMMEDIATE")  # decided afresh under the write lock
    try:
        version = _judge(connection, path)
        if version < 1:
            tables = _tables(connection)
            connection.execute(_SESSIONS)
            for name, create in (("runs", _RUNS), ("point_lists", _POINT_LISTS)):
                if name in tables:
                    connection.execute(
                        f"ALTER TABLE {name} ADD COLUMN session_id INTEGER REFERENCES sessions(id)"
                    )
                else:
                    connection.execute(create)
            for statement in filter(str.strip, _INDEXES.split(";")):
                connection.execute(statement)
        elif version < 2:
            connection.execute("ALTER TABLE sessions ADD COLUMN highest_stake NUMERIC")
        connection.execute(f"PRAGMA application_id = {APPLICATION_ID}")
        connection.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
        connection.execute("COMMIT")
    except BaseException:
        connection.execute("ROLLBACK")
        raise


class RunStore:
    """The sessions, run records and point lists in one SQLite file.

    One connection stays open for the store's life. Writes commit at once, or
    together at the end of a `transaction()` block. Records and point lists
    saved while a session is open (`begin_session`) belong to that session.
    """

    def __init__(self, path):
        self.path = Path(path)
        self.session_id = None
        self._connection = None
        self._depth = 0

    def _connect(self):
        if self._connection is None:
            check_database(self.path)
            self.path.parent.mkdir(parents=True, exist_ok=True)
            connection = sqlite3.connect(self.path, timeout=30, isolation_level=None)
            try:
                connection.execute("PRAGMA foreign_keys = ON")
                if connection.execute("PRAGMA user_version").fetchone()[0] != SCHEMA_VERSION:
                    _migrate(connection, self.path)
                else:
                    _judge(connection, self.path)
            except BaseException:
                connection.close()
                raise
            self._connection = connection
        return self._connection

    def close(self):
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    @contextmanager
    def _recording(self):
        """A failure of the file while it is written (made read-only, the disk full, a size
        limit reached) as one line naming it; SQLite's journal keeps the file whole."""
        try:
            yield
        except (sqlite3.IntegrityError, sqlite3.ProgrammingError, sqlite3.InterfaceError):
            raise  # what was written is at fault, not the file
        except sqlite3.Error as error:
            raise RecordingFailed(f"cannot record in {self.path}: {error}") from None

    @contextmanager
    def transaction(self, commit_on_interrupt=False):
        """Every write in the block commits together (or not at all). A block inside
        another is a savepoint: when it fails, its own writes go and the outer block's
        stay, for the outer block to commit or not. With `commit_on_interrupt` an outer
        block that Ctrl-C ends still commits what it holds: a group of records whose own
        blocks have each finished, where an interrupt between them must not take them all."""
        with self._recording():
            connection = self._connect()
            savepoint = f"inner_{self._depth}" if self._depth else None
            connection.execute(f"SAVEPOINT {savepoint}" if savepoint else "BEGIN IMMEDIATE")
            self._depth += 1
            try:
                yield
            except BaseException as error:
                self._depth -= 1
                if (
                    savepoint is None
                    and commit_on_interrupt
                    and isinstance(error, KeyboardInterrupt)
                ):
                    self._commit(connection)
                else:
                    self._abandon(connection, savepoint)
                raise
            self._depth -= 1
            if savepoint is not None:
                connection.execute(f"RELEASE {savepoint}")
                return
            self._commit(connection)

    def _commit(self, connection):
        try:
            connection.execute("COMMIT")
        except sqlite3.Error:
            self._roll_back(connection)
            raise

    def _abandon(self, connection, savepoint):
        if savepoint is None:
            self._roll_back(connection)
        else:
            with suppress(sqlite3.Error):
                connection.execute(f"ROLLBACK TO {savepoint}")
                connection.execute(f"RELEASE {savepoint}")

    @staticmethod
    def _roll_back(connection):
        # After some failures (a full disk) SQLite has rolled back by itself already.
        with suppress(sqlite3.Error):
            connection.execute("ROLLBACK")

    def _write(self, statement, parameters):
        if self._depth:  # inside a transaction already: one statement is atomic by itself
            with self._recording():
                return self._connection.execute(statement, parameters)
        with self.transaction():
            return self._connect().execute(statement, parameters)

    def _insert(self, table, values):
        columns = ", ".join(values)
        marks = ", ".join("?" for _ in values)
        cursor = self._write(
            f"INSERT INTO {table} ({columns}) VALUES ({marks})", tuple(values.values())
        )
        return cursor.lastrowid

    def begin_session(self, **settings):
        """Records a session's settings and start; what is saved from now on belongs to it."""
        unknown = set(settings) - set(SESSION_SETTINGS)
        if unknown:
            raise TypeError(f"unknown session settings: {', '.join(sorted(unknown))}")
        if isinstance(settings.get("table_settings"), dict):
            settings["table_settings"] = json.dumps(settings["table_settings"])
        self.session_id = self._insert("sessions", settings)
        return self.session_id

    def end_session(self, **results):
        """Records the open session's results; later saves belong to no session."""
        unknown = set(results) - set(SESSION_RESULTS)
        if unknown:
            raise TypeError(f"unknown session results: {', '.join(sorted(unknown))}")
        if self.session_id is None:
            raise RuntimeError("no session is open")
        self._update_session(results)
        self.session_id = None

    def _update_session(self, results):
        assignments = ", ".join(f"{name} = ?" for name in results)
        self._write(
            f"UPDATE sessions SET {assignments} WHERE id = ?", (*results.values(), self.session_id)
        )

    def replay(self, calls, moved, dates=None):
        """Writes what a `RecordedStore` kept, in its order: the table clock's stamps passed
        through `moved` (text -> text), the run records' dates through `dates` (text ->
        text); the rows' session is this store's own. The session's id."""
        dates, session = dates or {}, None
        for kind, table, values in calls:
            values = dict(values)
            if kind == "end":
                values["table_ended"] = moved(values["table_ended"])
                self.end_session(**values)
            elif table == "sessions":
                values["table_started"] = moved(values["table_started"])
                session = self.session_id = self._insert(table, values)
            else:
                values["saved_at"] = moved(values["saved_at"])
                if table == "runs":
                    values["date"] = dates.get(values["date"], values["date"])
                if values["session_id"] is not None:
                    values["session_id"] = self.session_id
                self._insert(table, values)
        return session

    def save_points(self, points, saved_at):
        if isinstance(points, (str, bytes)) or not hasattr(points, "__iter__"):
            raise TypeError(f"a point list must be a list of numbers, not {type(points).__name__}")
        points = list(points)
        # A run's points are plain ints and floats: checked and written as they are.
        if not all(point.__class__ is float or point.__class__ is int for point in points):
            for index, point in enumerate(points):
                if not _is_number(point):
                    raise TypeError(f"point {index} of the list is {point!r}, not a number")
            points = [_plain(p) for p in points]
        return self._insert(
            "point_lists",
            {
                "saved_at": saved_at,
                "length": len(points),
                "points": json.dumps(points),
                "session_id": self.session_id,
            },
        )

    def save_run(self, record, saved_at):
        if isinstance(record, (str, bytes)) or not hasattr(record, "__len__"):
            raise TypeError(
                f"a run record must be a list of {len(RUN_FIELDS)} entries, "
                f"not {type(record).__name__}"
            )
        record = list(record)
        if len(record) != len(RUN_FIELDS):
            raise ValueError(
                f"a run record has {len(RUN_FIELDS)} entries "
                f"({', '.join(RUN_FIELDS)}), not {len(record)}"
            )
        values = {"saved_at": saved_at}
        for name, value in zip(RUN_FIELDS, record):
            if name in _NUMERIC_FIELDS:
                if not _is_number(value):
                    raise TypeError(f"run record entry {name!r} is {value!r}, not a number")
                values[name] = _plain(value)
            else:
                if not isinstance(value, str):
                    raise TypeError(f"run record entry {name!r} is {value!r}, not a string")
                values[name] = value
        values["session_id"] = self.session_id
        return self._insert("runs", values)

    def _rows(self, query, *parameters):
        connection = self._connect()
        connection.row_factory = sqlite3.Row
        try:
            return [dict(row) for row in connection.execute(query, parameters)]
        finally:
            connection.row_factory = None

    def runs(self):
        """Every run record, oldest first, as dicts."""
        return self._rows("SELECT * FROM runs ORDER BY id")

    def sessions(self):
        """Every session, oldest first, as dicts."""
        return self._rows("SELECT * FROM sessions ORDER BY id")

    def point_lists(self):
        """Every point list, oldest first."""
        return [
            json.loads(row["points"])
            for row in self._rows("SELECT points FROM point_lists ORDER BY id")
        ]


@lru_cache(maxsize=64)
def _address(text):
    return Address(addr_spec=text.strip())


class RecordedStore(RunStore):
    """A store that writes nothing: it keeps the rows of the sessions, records and lists
    handed to it, checked as the store checks them, for another store to write in their
    place (`RunStore.replay`)."""

    def __init__(self):
        super().__init__(DATABASE_NAME)
        self.calls = []

    def _insert(self, table, values):
        self.calls.append(("insert", table, values))
        return len(self.calls)

    def _update_session(self, results):
        self.calls.append(("end", "sessions", results))

    @contextmanager
    def transaction(self, commit_on_interrupt=False):
        yield

    def close(self):
        pass


def parse_address(text, what):
    """An e-mail address as a header value; a malformed one is refused."""
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a string, not {type(text).__name__}")
    try:
        address = _address(text)
    except (HeaderParseError, ValueError, IndexError) as error:
        raise ValueError(f"{what} {text!r} is not an e-mail address ({error})") from None
    if not address.username or not address.domain:
        raise ValueError(f"{what} {text!r} is not an e-mail address")
    return address


def report_message(report, sender, recipient, sent_at, message_id=None):
    """A run's report e-mail (the fields `report` of the host's send_email) as RFC 5322 bytes
    with CRLF line ends, as on the wire, and the stem of its file name."""
    subject = f"{report['strategy']}: {report['outcome']} at {report['casino']}, {report['table']}"
    body = [
        f"Strategy: {report['strategy']}",
        f"Casino: {report['casino']}",
        f"Table: {report['table']}",
        f"Outcome: {report['outcome']}",
        f"Currency: {report['currency']}",
        f"Base unit: {report['base_unit']}",
        f"Initial balance: {report['initial_balance']}",
        f"Final balance: {report['balance']}",
        f"Goal: {report['goal']}",
        f"Duration: {report['total_time']}",
    ]
    message_id = make_msgid(domain=sender.domain) if message_id is None else message_id
    headers = (str(sender), str(recipient), subject, sent_at, message_id)
    data = _plain_message(*headers, body)
    if data is None:
        data = _composed_message(*headers, body)
    return data, f"report-{sent_at:%Y%m%d-%H%M%S}-{report['outcome']}"


def _composed_message(sender, recipient, subject, sent_at, message_id, body):
    message = EmailMessage()
    message["From"] = sender
    message["To"] = recipient
    message["Subject"] = subject
    message["Date"] = sent_at
    message["Message-ID"] = message_id
    message.set_content("\n".join([*body, ""]))
    return message.as_bytes(policy=policy.SMTP)


# What the e-mail package writes unchanged: short lines of printable ASCII words between
# single spaces, plain addresses, no encoded words.
_PLAIN_WORDS = re.compile(r"[!-~]+(?: [!-~]+)*\Z")
_PLAIN_ADDRESS = re.compile(
    r"[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*"
    r"@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\Z"
)
_PLAIN_BODY_LINE = re.compile(r"[ -~]*\Z")
_MAX_LINE = policy.SMTP.max_line_length
_PLAIN_TAIL = (
    b'Content-Type: text/plain; charset="utf-8"\r\n'
    b"Content-Transfer-Encoding: 7bit\r\n"
    b"MIME-Version: 1.0\r\n"
    b"\r\n"
)


def _plain_message(sender, recipient, subject, sent_at, message_id, body):
    """`_composed_message`'s bytes written directly, for a message whose every header and
    line the e-mail package would leave as it is (a report made on every session otherwise
    costs more than the session); None for any other."""
    if sent_at.tzinfo is None:
        return None
    headers = (
        ("From", sender),
        ("To", recipient),
        ("Subject", subject),
        ("Date", format_datetime(sent_at)),
        ("Message-ID", message_id),
    )
    if not (_PLAIN_ADDRESS.match(sender) and _PLAIN_ADDRESS.match(recipient)):
        return None
    lines = []
    for name, value in headers:
        line = f"{name}: {value}"
        if len(line) > _MAX_LINE or "=?" in value or not _PLAIN_WORDS.match(value):
            return None
        lines.append(line)
    for line in body:
        if len(line) > _MAX_LINE or not _PLAIN_BODY_LINE.match(line):
            return None
    head = "\r\n".join(lines).encode("ascii") + b"\r\n"
    return head + _PLAIN_TAIL + "\r\n".join([*body, ""]).encode("ascii")


class Outbox:
    """A folder of e-mails waiting to be sent, one RFC 5322 file each."""

    def __init__(self, folder):
        self.folder = Path(folder)

    def send_report(self, report, sender, recipient, sent_at):
        """Writes a run's report e-mail (`report_message`); its path."""
        data, stem = report_message(report, sender, recipient, sent_at)
        return self.put(data, stem)

    def put(self, message, stem):
        """Writes a message (an EmailMessage, or its bytes) under a name made of `stem`."""
        stem = re.sub(r"[^A-Za-z0-9_.-]+", "-", stem).strip("-") or "message"
        # CRLF line ends, as on the wire.
        data = message if isinstance(message, bytes) else message.as_bytes(policy=policy.SMTP)
        attempt, made = 1, False
        while True:
            path = self.folder / (f"{stem}.eml" if attempt == 1 else f"{stem}-{attempt}.eml")
            try:
                with open(path, "xb") as file:
                    file.write(data)
                return path
            except FileExistsError:
                attempt += 1
            except FileNotFoundError:
                if made:
                    raise
                # The folder is made with the first message (a batch writes one a session).
                self.folder.mkdir(parents=True, exist_ok=True)
                made = True

    def messages(self):
        return sorted(self.folder.glob("*.eml")) if self.folder.exists() else []


class RecordedOutbox(Outbox):
    """An outbox that writes nothing: it keeps each report's (fields, sender, recipient,
    moment) for another outbox to write."""

    def __init__(self):
        super().__init__("outbox")
        self.reports = []

    def send_report(self, report, sender, recipient, sent_at):
        self.reports.append((report, sender, recipient, sent_at))
