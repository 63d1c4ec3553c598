"""Device groups and their versioned parameter space.

A :class:`Space` keeps every value ever written for a device parameter, each
stamped with the time it was recorded (integer milliseconds since the epoch),
so an experiment can be replayed against the calibration that was in force at
any earlier moment.  A :class:`Group` is the set of entities (qubits, couplers)
an experiment works on, together with the space holding their calibration and
a layer of temporary overrides that sweeps write into.
"""

from __future__ import annotations

import contextlib
import json
import operator
import os
import threading
import time
import types
import weakref
from collections.abc import Iterable, Iterator, Mapping
from pathlib import Path
from typing import Any

import numpy as np

from .space_store import MEMORY, SpaceError, Store, open_store

__all__ = ["Group", "Space", "SpaceError", "now_ms"]

_MEMORY = MEMORY
# SQLite stores timestamps as signed 64-bit integers.
_TS_MIN = -(2**63)
_TS_MAX = 2**63 - 1
# Deepest nesting of lists/dicts a stored value may have; JSON text nested
# deeper than the interpreter's stack would otherwise fail half-way.
MAX_VALUE_DEPTH = 100
# A read at a timestamp the store's clock has not reached yet waits for it,
# when it is this close (in ms), so that reading "now" is as final as reading
# the past; further ahead the answer is only the newest so far.
_SETTLE_MS = 20
_AT = "SELECT value FROM parameter_versions WHERE key = ? AND ts <= ? ORDER BY ts DESC, seq DESC LIMIT 1"
_NEWEST = "SELECT value FROM parameter_versions WHERE key = ? ORDER BY ts DESC, seq DESC LIMIT 1"
# One statement, so one consistent view: an update is seen whole or not at all.
_SNAPSHOT = """SELECT k.key, (SELECT v.value FROM parameter_versions v WHERE v.key = k.key{at}
                      ORDER BY v.ts DESC, v.seq DESC LIMIT 1)
FROM (SELECT DISTINCT key FROM parameter_versions) k ORDER BY k.key"""


def now_ms() -> int:
    """The current time as integer milliseconds since the epoch."""
    return time.time_ns() // 1_000_000


def _plain_value(key: str, value: Any) -> Any:
    """``value`` as plain JSON data, refusing anything that would not read back as written.

    Sweeps hand us numpy scalars and arrays, which become plain numbers and
    lists; tuples become lists.  Dictionaries must have string keys (JSON
    would silently turn ``{1: 2}`` into ``{"1": 2}``).  Walks iteratively so
    that a deeply nested value is refused with a clear message rather than a
    stack overflow.
    """

    def refuse(reason: str) -> TypeError:
        return TypeError(f"value for space key {key!r} is not JSON-compatible: {reason}")

    def convert(item: Any) -> Any:
        if isinstance(item, (np.generic, np.ndarray)):
            if item.dtype.kind not in "biuf":
                raise refuse(f"numpy value of dtype {item.dtype}")
            return item.tolist()
        return item

    root: list[Any] = [None]
    # (container to fill, index or key in it, value, depth)
    stack: list[tuple[Any, Any, Any, int]] = [(root, 0, value, 0)]
    while stack:
        parent, slot, item, depth = stack.pop()
        item = convert(item)
        if item is None or isinstance(item, (bool, int, float, str)):
            parent[slot] = item
            continue
        if depth >= MAX_VALUE_DEPTH:
            raise refuse(f"nested deeper than {MAX_VALUE_DEPTH} levels")
        if isinstance(item, (list, tuple)):
            out: Any = [None] * len(item)
            stack.extend((out, i, v, depth + 1) for i, v in enumerate(item))
        elif isinstance(item, Mapping):
            out = {}
            for k, v in item.items():
                if not isinstance(k, str):
                    raise refuse(f"dictionary key {k!r} is not a string")
                out[k] = None
                stack.append((out, k, v, depth + 1))
        else:
            raise refuse(f"{type(item).__name__} {item!r}")
        parent[slot] = out
    return root[0]


def _encode(key: str, value: Any) -> str:
    return json.dumps(_plain_value(key, value))


def _check_key(key: Any) -> str:
    if not isinstance(key, str) or not key:
        raise TypeError(f"space keys are non-empty strings, got {key!r}")
    return key


def _check_timestamp(timestamp: Any) -> int:
    if isinstance(timestamp, (bool, np.bool_)):
        raise TypeError(f"timestamp must be integer milliseconds, got {timestamp!r}")
    try:
        ts = operator.index(timestamp)
    except TypeError:
        raise TypeError(
            f"timestamp must be integer milliseconds, got {timestamp!r}"
        ) from None
    if not _TS_MIN <= ts <= _TS_MAX:
        raise ValueError(f"timestamp {ts} is outside the 64-bit range of the store")
    return ts


def _check_path(path: Any) -> str:
    if isinstance(path, (str, os.PathLike)):
        text = os.fspath(path)
        if isinstance(text, str) and text:
            return text
    raise TypeError(f"space path must be ':memory:', a file path or a database URL, got {path!r}")


class Space:
    """A versioned store of device parameters, kept in SQLite or in PostgreSQL.

    ``path`` is ``":memory:"`` (the default) for a private in-memory store, a
    file path or ``sqlite:///PATH`` (``sqlite:////abs/path``) for an SQLite
    database, or ``postgresql://USER:PASSWORD@HOST:PORT/DATABASE`` for a store
    on a PostgreSQL server that several machines share.  The tables are
    created when the database has none (unless ``create`` is False).  Values
    are JSON-compatible and stored as JSON text.

    Several processes may read and write one store at once: every
    :meth:`update` is one transaction, seen whole or not at all.  A read at a
    timestamp the store's clock has passed is final: versions written later
    without an explicit timestamp are stamped with the store's clock (the
    server's, for PostgreSQL) after it, so replaying that read answers the
    same.  Writing at an explicit earlier timestamp deliberately rewrites the
    past.  Problems with the store itself raise :class:`SpaceError` (a
    ``ValueError``), in one line that never shows the password.
    """

    def __init__(self, path: str | Path = _MEMORY, *, create: bool = True) -> None:
        self._open(_check_path(path), create)

    def _open(self, target: str, create: bool = True) -> None:
        self._lock = threading.Lock()
        store = open_store(target, create)
        self._store: Store = store
        self.path = store.shown
        # A space dropped without close() still releases its connection, at
        # collection or at interpreter exit, instead of leaving it to warn.
        self._finalizer = weakref.finalize(self, store.close)

    @contextlib.contextmanager
    def _using(self) -> Iterator[Store]:
        """The store, for one operation under the connection's lock, its driver's errors as SpaceError."""
        with self._lock:
            if self.closed:
                raise SpaceError(f"space {self._store.description} is closed")
            try:
                yield self._store
            except self._store.errors as exc:
                raise self._store.error(exc) from None

    def _read_at(self, timestamp: int, sql: str, args: tuple[Any, ...]) -> list[tuple[Any, ...]]:
        """The rows of ``sql`` as final at ``timestamp`` (see the class docstring)."""
        with self._using() as store:
            while True:
                clock, rows = store.read_at(sql, args)
                # Writers after this one stamp at ``clock`` or later: the answer is
                # final for any earlier timestamp.  For one just ahead, wait for the
                # clock and ask again.
                if not clock <= timestamp < clock + _SETTLE_MS:
                    return rows
                time.sleep((timestamp - clock + 1) / 1000)

    def now(self) -> int:
        """The store's clock (ms since the epoch; the server's, for PostgreSQL).

        A run that reads the space at this moment reads what every machine
        had written before it, and the same again when replayed.
        """
        with self._using() as store:
            return int(store.clock_ms())

    # -- writing -----------------------------------------------------------
    def set(self, key: str, value: Any, timestamp: int | None = None) -> int:
        """Record a new version of ``key`` at ``timestamp`` (default: now); returns the timestamp."""
        return self.update({key: value}, timestamp)

    def update(self, mapping: Mapping[str, Any], timestamp: int | None = None) -> int:
        """Record every item of ``mapping`` in one transaction at one timestamp (default: now).

        Returns the timestamp the versions were recorded at.
        """
        if not isinstance(mapping, Mapping):
            raise TypeError(
                f"update takes a mapping of key to value, got {type(mapping).__name__}"
            )
        ts = None if timestamp is None else _check_timestamp(timestamp)
        items = [(_check_key(k), _encode(k, v)) for k, v in mapping.items()]
        with self._using() as store:
            # Stamped under the write lock, so stamps follow the order of commits.
            return store.write(items, ts)

    # -- reading -----------------------------------------------------------
    def get(self, key: str, timestamp: int | None = None) -> Any:
        """The value of ``key`` in force at ``timestamp``.

        That is the newest version recorded at or before it; with ``timestamp``
        None, the newest version of all.  Versions sharing a timestamp are
        ordered by when they were written.
        """
        _check_key(key)
        if timestamp is None:
            with self._using() as store:
                rows = store.execute(_NEWEST, (key,)).fetchall()
        else:
            ts = _check_timestamp(timestamp)
            rows = self._read_at(ts, _AT, (key, ts))
        if not rows:
            when = "" if timestamp is None else f" at timestamp {timestamp}"
            raise KeyError(f"no value for space key {key!r}{when}")
        return json.loads(rows[0][0])

    def keys(self) -> list[str]:
        """Every key that has at least one version, sorted."""
        with self._using() as store:
            rows = store.execute("SELECT DISTINCT key FROM parameter_versions ORDER BY key").fetchall()
        return [r[0] for r in rows]

    def history(self, key: str) -> list[tuple[int, Any]]:
        """All versions of ``key`` as ``(timestamp, value)``, oldest first."""
        _check_key(key)
        with self._using() as store:
            rows = store.execute(
                "SELECT ts, value FROM parameter_versions WHERE key = ? ORDER BY ts, seq", (key,)
            ).fetchall()
        return [(ts, json.loads(v)) for ts, v in rows]

    def snapshot(self, timestamp: int | None = None) -> dict[str, Any]:
        """Every key with its value in force at ``timestamp`` (keys without one are left out)."""
        if timestamp is None:
            with self._using() as store:
                rows = store.execute(_SNAPSHOT.format(at="")).fetchall()
        else:
            ts = _check_timestamp(timestamp)
            rows = self._read_at(ts, _SNAPSHOT.format(at=" AND v.ts <= ?"), (ts,))
        return {key: json.loads(value) for key, value in rows if value is not None}

    def __contains__(self, key: object) -> bool:
        if not isinstance(key, str):
            return False
        with self._using() as store:
            row = store.execute("SELECT 1 FROM parameter_versions WHERE key = ? LIMIT 1", (key,)).fetchone()
        return row is not None

    # -- files -------------------------------------------------------------
    @classmethod
    def from_json(cls, path: str | Path, timestamp: int = 0) -> Space:
        """A new in-memory space holding the ``{"key": value}`` object in a JSON file.

        The values are recorded at ``timestamp``, by default the epoch, so that
        they are in force at every later time an experiment may ask about.
        """
        name = _check_path(path)
        text = Path(name).read_text(encoding="utf-8")
        try:
            data = json.loads(text)
        except json.JSONDecodeError as exc:
            # Kept as a JSON error (callers tell "not JSON" from "not a space").
            raise json.JSONDecodeError(
                f"space file {name!r} is not JSON: {exc.msg}", exc.doc, exc.pos
            ) from None
        except RecursionError:
            raise ValueError(f"space file {name!r} is nested too deeply") from None
        except ValueError as exc:  # e.g. integers beyond the digit limit
            raise ValueError(f"space file {name!r}: {exc}") from None
        if not isinstance(data, dict):
            raise ValueError(
                f"space file {name!r} must hold a JSON object, got {type(data).__name__}"
            )
        space = cls()
        try:
            space.update(data, timestamp)
        except (TypeError, ValueError) as exc:
            space.close()
            raise type(exc)(f"space file {name!r}: {exc}") from None
        return space

    def to_json(self, path: str | Path, timestamp: int | None = None) -> None:
        """Write the values in force at ``timestamp`` as a ``{"key": value}`` JSON object."""
        text = json.dumps(self.snapshot(timestamp), indent=2, sort_keys=True)
        Path(path).write_text(text + "\n", encoding="utf-8")

    # -- lifetime, copying and pickling ---------------------------------------
    def close(self) -> None:
        """Close the database connection; closing again does nothing."""
        self._finalizer()

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has been called."""
        return not self._finalizer.alive

    def __enter__(self) -> Space:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _rows(self) -> list[tuple[str, int, str]]:
        with self._using() as store:
            return store.execute("SELECT key, ts, value FROM parameter_versions ORDER BY seq").fetchall()

    def __getstate__(self) -> dict[str, Any]:
        # A file or a server is a shared persistent store: copies open the same
        # one again (a server's URL travels whole, password included, as the
        # copy must log in).  An in-memory space travels with all its versions.
        if not self._store.private:
            return {"path": self._store.location}
        return {"path": _MEMORY, "rows": self._rows()}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._open(state["path"])
        rows = state.get("rows", ())
        if rows:
            with self._using() as store:
                store.restore(rows)

    def __repr__(self) -> str:
        if self.closed:
            return f"Space({self.path!r}, closed)"
        return f"Space({self.path!r}, keys={len(self.keys())})"


class Group:
    """The device group an experiment works on.

    ``space`` is a :class:`Space`, a plain mapping of initial values (wrapped
    in a new in-memory space, recorded at the epoch so they hold at every
    timestamp) or None for an empty space.
    """

    def __init__(
        self,
        name: str,
        space: Space | Mapping[str, Any] | None = None,
        entities: Iterable[str] = (),
    ) -> None:
        if not isinstance(name, str):
            raise TypeError(f"group name must be a string, got {name!r}")
        self.name = name
        if isinstance(space, Space):
            self.space = space
        elif space is None or isinstance(space, Mapping):
            self.space = Space()
            if space:
                self.space.update(space, timestamp=0)
        else:
            raise TypeError(
                f"space must be a Space or a mapping, got {type(space).__name__}"
            )
        if isinstance(entities, str):
            entities = (entities,)
        elif not isinstance(entities, Iterable):
            raise TypeError(
                f"entities must be an entity name or an iterable of them, got {entities!r}"
            )
        self.entities: tuple[str, ...] = tuple(entities)
        for entity in self.entities:
            if not isinstance(entity, str) or not entity:
                raise TypeError(f"entity names must be non-empty strings, got {entity!r}")
        self._temporary: dict[str, Any] = {}

    def get_parameter(self, key: str, timestamp: int | None = None) -> Any:
        """The temporary value of ``key`` if one is set, else the space's value at ``timestamp``."""
        if key in self._temporary:
            return self._temporary[key]
        return self.space.get(key, timestamp)

    def set_temporary_parameter(self, key: str, value: Any) -> None:
        """Hold ``value`` for ``key`` over the space's value until cleared."""
        self._temporary[_check_key(key)] = value

    def clear_temporary_parameters(self) -> None:
        """Drop every temporary parameter."""
        self._temporary.clear()

    @property
    def temporary_parameters(self) -> Mapping[str, Any]:
        """A read-only live view of the temporary parameters."""
        return types.MappingProxyType(self._temporary)

    def close(self) -> None:
        """Close the group's space (see :meth:`Space.close`)."""
        self.space.close()

    def __enter__(self) -> Group:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __bool__(self) -> bool:
        # A group is always a group, whatever its size.
        return True

    def __repr__(self) -> str:
        return f"Group({self.name!r}, entities={list(self.entities)!r})"
