"""Where a :class:`~varnok_client.group.Space` keeps its versions.

Two stores sit behind the one ``Space`` class: an SQLite file (or a private
in-memory database), the embedded default, and a PostgreSQL database, which
several control machines share.  ``Space`` writes its SQL once, with ``?``
placeholders, and asks the store only for what differs between the two: how
to connect, the schema's DDL, the lock that orders writers, the clock that
stamps versions, and how a driver's error reads as one line.

The lock and the clock together make a read at a timestamp final.  A version
written without an explicit timestamp is stamped with the store's clock
while its writer holds the store's write lock, and a read at a timestamp
takes the same lock (shared among readers on PostgreSQL) and notes the
clock.  Every writer that stamped before the read has then committed and is
seen, and every writer after it stamps later than the clock the read noted,
so a read at a time the store's clock had passed keeps its answer forever.
"""

from __future__ import annotations

import contextlib
import re
import sqlite3
import time
import urllib.parse
from collections.abc import Iterator, Sequence
from typing import Any

__all__ = ["SCHEMA_VERSION", "SpaceError", "Store", "open_store", "redact_url"]

# Version of the tables a space is kept in, written to ``space_meta`` when a
# store is created.  Stores older than the meta table are version 1.
SCHEMA_VERSION = 1
MEMORY = ":memory:"
# How long an SQLite connection waits for another process's write lock, and a
# PostgreSQL connection for a server that does not answer (libpq's least is 2).
SQLITE_BUSY_TIMEOUT_S = 30.0
PG_CONNECT_TIMEOUT_S = 3
_URL_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://")
_ACCEPTED = "a file path, sqlite:///PATH or postgresql://USER:PASSWORD@HOST:PORT/DATABASE"

_SQLITE_SCHEMA = (
    """CREATE TABLE IF NOT EXISTS parameter_versions (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    key TEXT NOT NULL,
    ts INTEGER NOT NULL,
    value TEXT NOT NULL
)""",
    "CREATE INDEX IF NOT EXISTS parameter_versions_key_ts ON parameter_versions (key, ts)",
    "CREATE TABLE IF NOT EXISTS space_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
)
_PG_SCHEMA = (
    """CREATE TABLE IF NOT EXISTS parameter_versions (
    seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    key TEXT NOT NULL,
    ts BIGINT NOT NULL,
    value TEXT NOT NULL
)""",
    "CREATE INDEX IF NOT EXISTS parameter_versions_key_ts ON parameter_versions (key, ts)",
    "CREATE TABLE IF NOT EXISTS space_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
)
# PostgreSQL advisory locks share one key space per database with every other
# program: ours carry this tag in their upper half, the table's oid below it
# (0 while the tables are being created, which no table has as its oid).
_PG_LOCK_TAG = 0x766B_5350 << 32
_PG_CLOCK = "floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint"
_INSERT = "INSERT INTO parameter_versions (key, ts, value) VALUES (?, ?, ?)"


class SpaceError(ValueError):
    """A space store that cannot be opened or used: a bad URL, a server that cannot be
    reached or refuses the login, a file that is no space database, a schema written by
    a newer version, or a failure while reading or writing."""


def redact_url(url: str) -> str:
    """``url`` without its password (in the user part or as a ``password`` parameter)."""
    match = _URL_SCHEME.match(url)
    if not match:
        return url
    rest = url[match.end():]
    authority_end = len(rest)
    for stop in "/?#":
        found = rest.find(stop, rest.rfind("@") + 1)
        if found >= 0:
            authority_end = min(authority_end, found)
    authority, tail = rest[:authority_end], rest[authority_end:]
    if "@" in authority:
        userinfo, host = authority.rsplit("@", 1)
        authority = userinfo.split(":", 1)[0] + "@" + host
    if "?" in tail:
        path, _, query = tail.partition("?")
        query, hash_mark, fragment = query.partition("#")
        kept = [part for part in query.split("&") if part.split("=", 1)[0].lower() != "password"]
        tail = path + ("?" + "&".join(kept) if kept else "") + hash_mark + fragment
    return match.group(0) + authority + tail


def _one_line(text: str) -> str:
    return " ".join(str(text).split())


class Store:
    """What a space needs of a database; see the module's docstring."""

    #: How the store is named in messages (never with a password).
    description: str
    #: The file path, or the URL without its password: ``Space.path``.
    shown: str
    #: What pickling a space hands to the copy to open the same store again.
    location: str
    #: Whether the store lives only in this process (copies carry its rows).
    private: bool = False
    #: The driver's exception classes that :meth:`error` turns into one line.
    errors: tuple[type[BaseException], ...]

    def execute(self, sql: str, args: Sequence[Any] = ()) -> Any:
        raise NotImplementedError

    def write(self, items: Sequence[tuple[str, str]], ts: int | None) -> int:
        """Insert ``(key, JSON text)`` versions in one transaction under the write lock, at
        ``ts`` or, when None, at the store's clock read under that lock; returns the stamp."""
        raise NotImplementedError

    def read_at(self, sql: str, args: Sequence[Any]) -> tuple[int, list[tuple[Any, ...]]]:
        """The rows of ``sql`` read after every writer in progress has committed, with
        the store's clock as read before any later writer could stamp."""
        raise NotImplementedError

    def clock_ms(self) -> int:
        """The clock that stamps versions written without a timestamp."""
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError

    def error(self, exc: BaseException) -> SpaceError:
        return SpaceError(f"space {self.description}: {_one_line(exc)}")

    # -- schema, shared by both stores ---------------------------------------
    def _tables(self) -> set[str]:
        raise NotImplementedError

    def _schema_lock(self) -> contextlib.AbstractContextManager[None]:
        raise NotImplementedError

    _schema: Sequence[str] = ()

    def prepare(self, create: bool) -> None:
        """Check the schema version, creating the tables in an empty store if ``create``."""
        tables = self._tables()
        if "space_meta" not in tables and "parameter_versions" not in tables:
            if not create:
                raise SpaceError(f"{self.description} holds no parameter space")
            with self._schema_lock():
                # Another process may have created them while we waited.
                if not self._tables() & {"space_meta", "parameter_versions"}:
                    for statement in self._schema:
                        self.execute(statement)
                    self.execute(
                        "INSERT INTO space_meta (name, value) VALUES ('schema_version', ?)",
                        (str(SCHEMA_VERSION),),
                    )
            tables = self._tables()
        if "space_meta" in tables:
            row = self.execute("SELECT value FROM space_meta WHERE name = 'schema_version'").fetchone()
            try:
                version = int(row[0]) if row is not None else 1
            except ValueError:
                raise SpaceError(
                    f"{self.description} is not a usable space database: schema version {row[0]!r}"
                ) from None
            if version > SCHEMA_VERSION:
                raise SpaceError(
                    f"{self.description} was written by a newer version of varnok_client (space schema "
                    f"version {version}; this version reads up to {SCHEMA_VERSION}): upgrade varnok_client"
                )
        if "parameter_versions" not in tables:
            raise SpaceError(f"{self.description} is not a usable space database: no parameter_versions table")


# -- SQLite ------------------------------------------------------------------------


class SQLiteStore(Store):
    errors = (sqlite3.Error,)
    _schema = _SQLITE_SCHEMA

    def __init__(self, path: str, create: bool) -> None:
        self.location = self.shown = path
        self.description = repr(path)
        self.private = path == MEMORY
        try:
            # Autocommit: every transaction is begun explicitly, and IMMEDIATE, so
            # that a writer queues for the lock at its start instead of failing with
            # "database is locked" when it finds another writer at commit.
            conn = sqlite3.connect(
                path, timeout=SQLITE_BUSY_TIMEOUT_S, isolation_level=None, check_same_thread=False
            )
        except sqlite3.Error as exc:
            raise SpaceError(f"cannot open space database {path!r}: {exc}") from exc
        self._conn = conn
        try:
            # Write-ahead logging lets readers go on while a writer commits.  A file
            # that cannot switch (read-only, or held by a process that predates it)
            # keeps its journal; the busy timeout still orders the processes.
            if not self.private and conn.execute("PRAGMA journal_mode").fetchone()[0].lower() != "wal":
                with contextlib.suppress(sqlite3.OperationalError):
                    conn.execute("PRAGMA journal_mode = WAL")
            self.prepare(create)
        except sqlite3.Error as exc:
            conn.close()
            raise SpaceError(f"{path!r} is not a usable space database: {exc}") from exc
        except BaseException:
            conn.close()
            raise

    def execute(self, sql: str, args: Sequence[Any] = ()) -> Any:
        return self._conn.execute(sql, args)

    def write(self, items: Sequence[tuple[str, str]], ts: int | None) -> int:
        with self._transaction():
            if ts is None:
                ts = self.clock_ms()
            self._conn.executemany(_INSERT, [(key, ts, value) for key, value in items])
        return ts

    def read_at(self, sql: str, args: Sequence[Any]) -> tuple[int, list[tuple[Any, ...]]]:
        # SQLite has one lock for both: readers at a timestamp queue with the writers.
        with self._transaction():
            return self.clock_ms(), self._conn.execute(sql, args).fetchall()

    def restore(self, rows: Sequence[tuple[str, int, str]]) -> None:
        """Insert rows carried by a pickled in-memory space."""
        with self._transaction():
            self._conn.executemany(_INSERT, rows)

    @contextlib.contextmanager
    def _transaction(self) -> Iterator[None]:
        self._conn.execute("BEGIN IMMEDIATE")
        try:
            yield
            self._conn.execute("COMMIT")
        except BaseException:
            with contextlib.suppress(sqlite3.Error):
                self._conn.execute("ROLLBACK")
            raise

    def clock_ms(self) -> int:
        # Every process on the machine shares this clock.
        return time.time_ns() // 1_000_000

    def close(self) -> None:
        self._conn.close()

    def _tables(self) -> set[str]:
        rows = self._conn.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('parameter_versions', 'space_meta')"
        ).fetchall()
        return {r[0] for r in rows}

    def _schema_lock(self) -> contextlib.AbstractContextManager[None]:
        return self._transaction()


# -- PostgreSQL ----------------------------------------------------------------------


class PostgresStore(Store):
    def __init__(self, url: str, create: bool) -> None:
        import psycopg
        from psycopg.conninfo import conninfo_to_dict

        self.errors = (psycopg.Error,)
        self.location = url
        self.description = self.shown = redact_url(url)
        self._schema = _PG_SCHEMA
        try:
            urllib.parse.urlsplit(url).port  # noqa: B018  (checks the port's digits and range)
            params = conninfo_to_dict(url)
        except (ValueError, psycopg.Error) as exc:
            raise SpaceError(f"bad space URL {self.description}: {self._scrub(exc)}") from None
        self._password = str(params.get("password") or "")
        params.setdefault("connect_timeout", str(PG_CONNECT_TIMEOUT_S))
        params.setdefault("application_name", "varnok_client")
        self._params = params
        self._psycopg = psycopg
        self._conn = self._connect()
        try:
            self.prepare(create)
            oid = self.execute("SELECT 'parameter_versions'::regclass::oid").fetchone()[0]
        except psycopg.Error as exc:
            self._conn.close()
            raise self.error(exc) from None
        except BaseException:
            self._conn.close()
            raise
        self._lock_key = _PG_LOCK_TAG | int(oid)

    def _scrub(self, exc: BaseException | str) -> str:
        text = _one_line(exc)
        password = getattr(self, "_password", "")
        if password:
            for form in {password, urllib.parse.quote(password, safe="")}:
                text = text.replace(form, "***")
        return text

    def error(self, exc: BaseException) -> SpaceError:
        return SpaceError(f"space {self.description}: {self._scrub(exc)}")

    def _connect(self) -> Any:
        try:
            return self._psycopg.connect(autocommit=True, **self._params)
        except self._psycopg.Error as exc:
            message = self._scrub(exc)
            # libpq prefixes every attempt with "connection failed:"; the rest says why.
            message = message.removeprefix("connection failed: ")
            raise SpaceError(f"cannot connect to space server {self.description}: {message}") from None

    def _live(self) -> Any:
        # A connection the server dropped (a restart, a network cut) is replaced on
        # the next call, which then fails only if the server is still away.
        if self._conn.closed and not getattr(self, "_closed", False):
            self._conn = self._connect()
        return self._conn

    def execute(self, sql: str, args: Sequence[Any] = ()) -> Any:
        return self._live().execute(sql.replace("?", "%s"), args)

    # Both send all their statements in one message, which the server runs as one
    # transaction (one round trip), each statement seeing every transaction committed
    # before it started, so after the lock is granted.  The values are bound on this
    # side, quoted by the driver.
    def write(self, items: Sequence[tuple[str, str]], ts: int | None) -> int:
        statements, args = ["SELECT pg_advisory_xact_lock(%s)"], [self._lock_key]
        if ts is None:
            # Stamped by the server's clock, one clock for every machine that writes
            # to the store, once the lock is held; one stamp for every row.
            statements.append(f"SELECT set_config('varnok.stamp', {_PG_CLOCK}::text, true)")
            stamp = "current_setting('varnok.stamp')::bigint"
        else:
            stamp = "%s"
        if items:
            rows = ", ".join([f"(%s, {stamp}, %s)"] * len(items))
            statements.append(f"INSERT INTO parameter_versions (key, ts, value) VALUES {rows}")
            for key, value in items:
                args += [key, value] if ts is None else [key, ts, value]
        cursor = self._psycopg.ClientCursor(self._live())
        cursor.execute("; ".join(statements), args)
        if ts is None:
            cursor.nextset()
            ts = int(cursor.fetchone()[0])
        return ts

    def read_at(self, sql: str, args: Sequence[Any]) -> tuple[int, list[tuple[Any, ...]]]:
        cursor = self._psycopg.ClientCursor(self._live())
        cursor.execute(
            f"SELECT pg_advisory_xact_lock_shared(%s), {_PG_CLOCK}; " + sql.replace("?", "%s"),
            (self._lock_key, *args),
        )
        clock = int(cursor.fetchone()[1])
        cursor.nextset()
        return clock, cursor.fetchall()

    def clock_ms(self) -> int:
        # The server's clock: the one every machine's unstamped writes share.
        return int(self.execute(f"SELECT {_PG_CLOCK}").fetchone()[0])

    def close(self) -> None:
        self._closed = True
        self._conn.close()

    def _tables(self) -> set[str]:
        row = self.execute("SELECT to_regclass('parameter_versions'), to_regclass('space_meta')").fetchone()
        return {name for name, found in zip(("parameter_versions", "space_meta"), row) if found is not None}

    @contextlib.contextmanager
    def _schema_lock(self) -> Iterator[None]:
        conn = self._live()
        with conn.transaction():
            conn.execute("SELECT pg_advisory_xact_lock(%s)", (_PG_LOCK_TAG,))
            yield


def open_store(target: str, create: bool = True) -> Store:
    """The store named by ``target``: ``":memory:"``, a file path, ``sqlite:///PATH``
    (``sqlite:////abs/path`` for an absolute one) or ``postgresql://...``."""
    match = _URL_SCHEME.match(target)
    if match is None:
        return SQLiteStore(target, create)
    scheme = match.group(1).lower()
    if scheme in ("postgresql", "postgres"):
        return PostgresStore(target, create)
    if scheme == "sqlite":
        path = target[match.end():]
        if path in ("", "/", "/" + MEMORY):
            return SQLiteStore(MEMORY, create)
        if not path.startswith("/") or path == "/":
            raise SpaceError(f"bad space URL {redact_url(target)}: a SQLite URL is sqlite:///PATH")
        return SQLiteStore(path[1:], create)
    raise SpaceError(f"unsupported space URL scheme {scheme!r} in {redact_url(target)}: use {_ACCEPTED}")
