"""The versioned parameter space and the device group over it, on each store (memory, SQLite file, PostgreSQL)."""

import contextlib
import gc
import json
import pickle
import socket
import sqlite3
import time
import urllib.parse
from functools import reduce
from pathlib import Path

import numpy as np
import pytest

from varnok_client.group import Group, Space, SpaceError


@pytest.fixture(params=["memory", "sqlite", "postgresql"])
def space(request, tmp_path):
    where = {"memory": ":memory:", "sqlite": str(tmp_path / "space.sqlite")}.get(request.param)
    with Space(where or request.getfixturevalue("postgres_url")) as space:
        yield space


@pytest.fixture
def versioned(space) -> Space:
    for value, timestamp in [(5.0e9, 1000), (5.1e9, 2000), (5.2e9, 3000)]:
        space.set("q01.freq", value, timestamp=timestamp)
    space.set("q01.x_amp", 0.4, timestamp=1500)
    return space


@pytest.mark.parametrize("key, timestamp, expected", [
    ("q01.freq", 1000, 5.0e9), ("q01.freq", 1999, 5.0e9), ("q01.freq", 2000, 5.1e9), ("q01.freq", 10**13, 5.2e9),
    ("q01.freq", None, 5.2e9), ("q01.freq", np.int64(2000), 5.1e9), ("q01.freq", 999, KeyError),
    ("q01.x_amp", 1499, KeyError), ("nope", None, KeyError),
])
def test_get_returns_the_newest_version_at_or_before_the_timestamp(versioned, key, timestamp, expected):
    if expected is KeyError:
        with pytest.raises(KeyError, match=key.replace(".", r"\.")):
            versioned.get(key, timestamp)
    else:
        assert versioned.get(key, timestamp) == expected


def test_later_write_at_the_same_timestamp_wins_and_values_are_stored_as_plain_json(space):
    for value, timestamp in [(1, 5), (2, 3), (3, 5)]:
        space.set("a", value, timestamp=timestamp)
    assert space.get("a", 5) == 3 and space.history("a") == [(3, 2), (5, 1), (5, 3)] and space.history("x") == []
    space.update({"c": {"f": np.float32(0.5), "v": np.arange(3), "t": (1, (2, 3))}, "b": "text"}, 7)
    assert space.keys() == ["a", "b", "c"] and space.history("b") == [(7, "text")] and "zz" not in space
    got = space.get("c")
    assert got == {"f": 0.5, "v": [0, 1, 2], "t": [1, [2, 3]]} and type(got["f"]) is float


@pytest.mark.parametrize("key, value, timestamp, error, fragment", [
    ("", 1, None, TypeError, "non-empty strings"), ("a", 1, 1.5, TypeError, "timestamp"),
    ("a", 1, np.bool_(True), TypeError, "timestamp"), ("a", 1, 2**63, ValueError, "64-bit"),
    ("a", [1, {2.5: 0}], None, TypeError, "dictionary key 2.5"), ("a", np.array([1 + 2j]), None, TypeError, "complex"),
    ("a", [1, [2, [{"nested": {1, 2}}]]], None, TypeError, "set"),
    ("a", reduce(lambda v, _: [v], range(10**5), 0), None, TypeError, "nested deeper"),
])
def test_refusals_name_what_is_wrong_and_write_nothing(space, key, value, timestamp, error, fragment):
    with pytest.raises(error, match=fragment):
        space.update({"fine": 1, key: value}, timestamp)
    assert space.keys() == []


def test_stored_space_keeps_versions_across_reopen_while_memory_spaces_stay_private(tmp_path, store_url):
    with Space(store_url) as space:
        space.update({"q01.freq": 5.0e9, "q01.x_amp": 0.3}, timestamp=100)
        space.set("q01.freq", 5.05e9, timestamp=200)
    file = "://" not in store_url  # a file opens by path, by Path and by sqlite:/// URL alike
    with Space(Path(store_url) if file else store_url) as space:
        space.set("q01.x_amp", 0.35, timestamp=300)
    with Space(f"sqlite:///{store_url}" if file else store_url) as reopened:
        assert reopened.keys() == ["q01.freq", "q01.x_amp"]
        assert (reopened.get("q01.freq", 150), reopened.get("q01.freq")) == (5.0e9, 5.05e9)
        assert reopened.history("q01.x_amp") == [(100, 0.3), (300, 0.35)]
    with Space() as a, Space(":memory:") as b:
        a.set("x", 1, timestamp=1)
        assert "x" not in b
    (tmp_path / "notes.db").write_bytes(b"these are lab notes, not a database" * 20)
    with pytest.raises(ValueError, match="notes.db"):
        Space(tmp_path / "notes.db")
    assert (tmp_path / "notes.db").read_bytes().startswith(b"these are lab notes")


def test_json_file_round_trip_holds_at_every_timestamp(tmp_path, versioned):
    versioned.to_json(tmp_path / "space.json", timestamp=2500)
    assert json.loads((tmp_path / "space.json").read_text()) == {"q01.freq": 5.1e9, "q01.x_amp": 0.4}


# The loader only ever parses JSON: whatever the text holds comes back as plain data or is refused.
@pytest.mark.parametrize("text, error, fragment", [
    ("[" * 50_000 + "]" * 50_000, ValueError, "nested too deeply"),
    ('{"a": ' + "9" * 5000 + "}", ValueError, "space file"),
    ('"__import__(\'os\').system(\'touch pwned\')"', ValueError, "JSON object"),
    ('{"": 1}', TypeError, "non-empty strings"), ("{'a': 1}", json.JSONDecodeError, "is not JSON"),
    (json.dumps({"q01.freq": {"__reduce__": ["os.system", ["touch pwned"]]}, "__import__('os')": "eval('1')"}),
     None, None),
], ids=range(6))
def test_hostile_space_files_are_refused_naming_the_file_or_read_as_inert_data(workdir, text, error, fragment):
    (workdir / "hostile.json").write_text(text)
    if error is None:
        assert Space.from_json(workdir / "hostile.json").snapshot() == json.loads(text)
    else:
        with pytest.raises(error, match=fragment) as info:
            Space.from_json(workdir / "hostile.json")
        assert "hostile.json" in str(info.value)
    assert not (workdir / "pwned").exists()


def test_temporary_parameters_win_until_cleared_and_survive_pickling(versioned):
    group = Group("chip", versioned, ["q01"])
    assert group.entities == ("q01",) and bool(Group("empty")) is True
    assert Group("m", {"q01.freq": 5e9}).space.get("q01.freq", 0) == 5e9
    group.set_temporary_parameter("q01.freq", 4.0e9)
    assert (group.get_parameter("q01.freq", 1000), group.get_parameter("q01.x_amp")) == (4.0e9, 0.4)
    with pytest.raises(TypeError):
        group.temporary_parameters["q01.freq"] = 1.0
    restored, view = pickle.loads(pickle.dumps(group)), group.temporary_parameters
    group.clear_temporary_parameters()
    assert dict(view) == {} and group.get_parameter("q01.freq", 2500) == 5.1e9
    assert (restored.name, restored.get_parameter("q01.freq"), restored.space.get("q01.freq", 2000)) == (
        "chip", 4.0e9, 5.1e9)
    for entities in [[1], ["q01", ""], 5]:
        with pytest.raises(TypeError, match="entit"):
            Group("g", entities=entities)


def test_closing_is_deterministic_and_a_dropped_space_releases_its_connection(store_url):
    with Group("g", Space(store_url)) as group:
        space = group.space
        space.set("a", 1, timestamp=0)
    password = urllib.parse.urlsplit(store_url).password
    assert space.closed and "closed" in repr(space) and not (password and password in repr(space))
    space.close()  # closing twice is harmless
    with pytest.raises(Exception, match="closed"):
        space.get("a")
    # Dropped unclosed: its connection is closed on collection, so nothing warns (warnings are errors here).
    finalizer = Space(store_url)._finalizer
    gc.collect()
    assert not finalizer.alive


@pytest.fixture
def ports():
    """A loopback port nobody listens on, and one whose listener accepts connections and never says a word."""
    with socket.create_server(("127.0.0.1", 0)) as silent:
        with socket.create_server(("127.0.0.1", 0)) as probe:
            closed = probe.getsockname()[1]
        yield {"closed": closed, "silent": silent.getsockname()[1]}


# Each refusal is a SpaceError (a ValueError) in one line that names the problem and never the password.
@pytest.mark.parametrize("target, fragment", [
    ("mysql://lab:pw-s3cret@db.lab/calibration", "unsupported space URL scheme 'mysql'"),
    ("postgresql://lab:pw-s3cret@127.0.0.1:99999/calibration", "bad space URL"),
    ("postgresql://lab:pw-s3cret@127.0.0.1:5432/calibration?colour=blue", "invalid URI query parameter"),
    ("sqlite://lab-host/calibration.sqlite", "sqlite:///PATH"),
    ("postgresql://lab:pw-s3cret@127.0.0.1:{closed}/calibration", "Connection refused"),
    ("postgresql://lab:pw-s3cret@127.0.0.1:{silent}/calibration", "timeout expired"),
    ("{wrong_password}", "password authentication failed"),
])
def test_unusable_store_urls_are_refused_in_one_line_without_the_password(request, ports, target, fragment):
    if target == "{wrong_password}":
        user, host = request.getfixturevalue("postgres_url").split("@", 1)
        ports["wrong_password"] = f"{user.rsplit(':', 1)[0]}:pw-s3cret@{host}"
    started = time.monotonic()
    with pytest.raises(SpaceError, match=fragment) as info:
        Space(target.format(**ports))
    message = str(info.value)
    assert "pw-s3cret" not in message and "\n" not in message and time.monotonic() - started < 10
    assert isinstance(info.value, ValueError)


# The version check is the same for every store; an SQLite file lets the test write what older versions wrote.
@pytest.mark.parametrize("edit, fragment", [
    ("DROP TABLE space_meta", None), ("DELETE FROM space_meta", None),  # from before the table; it says nothing
    ("UPDATE space_meta SET value = '1'", None),
    ("UPDATE space_meta SET value = '2'", "newer version of varnok_client .*schema version 2"),
    ("UPDATE space_meta SET value = 'one'", "not a usable space database"),
])
def test_schema_version_is_checked_and_files_from_before_it_keep_working(tmp_path, edit, fragment):
    path = str(tmp_path / "space.sqlite")
    with Space(path) as space:
        space.set("q01.freq", 5e9, timestamp=5)
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as conn:
        conn.execute(edit)
    if fragment is not None:
        with pytest.raises(SpaceError, match=fragment):
            Space(path)
        return
    with Space(path) as space:
        space.set("q01.freq", 6e9, timestamp=7)
        assert space.history("q01.freq") == [(5, 5e9), (7, 6e9)]
