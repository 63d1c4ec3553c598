"""The ``varnok`` command line: outputs, exit statuses, user errors, Ctrl-C and atomic files."""

import json
import signal
import sqlite3
from pathlib import Path

import numpy as np
import pytest
import xarray
from matplotlib.figure import Figure
from support_collaborators import listing, normalised

from varnok_client import cli
from varnok_client.demos import build_batch, build_rabi
from varnok_client.experiment.result import Result
from varnok_client.group import Space
from varnok_client.sim import SimulatedDevice, demo_calibration

QUIET_EXACT = ["--quiet", "--shots", "0"]


def save(exp, path):
    cli.save_experiment(exp, path)
    return path


def p1_of(path):
    return Result.load(path).data["q01.p1"].reshape(-1)


def test_validate_describes_the_sweep_and_run_shows_progress_and_honours_output_paths(workdir, capsys):
    source = save(build_rabi(points=11), workdir / "sweep.json")
    assert cli.main(["validate", str(source)]) == 0
    out = capsys.readouterr().out
    assert "compiles" in out and "11 steps, sweep lengths [11, 1, 1]" in out
    assert "dimension 0: waveform parameter amp of q01 layer 0, 11 points" in out and listing(workdir) == ["sweep.json"]
    assert cli.main(["run", str(source), "--seed", "3"]) == 0
    captured = capsys.readouterr()
    assert "11/11" in captured.err and "Rabi: 11 of 11 steps" in captured.out and "q01.p1: min" in captured.out
    assert listing(workdir) == ["sweep.json", "sweep.nc", "sweep.npz", "sweep.png"]
    counts = p1_of(workdir / "sweep.npz") * 1024
    assert np.allclose(counts, np.round(counts))  # default shots, binomial counts
    source = save(build_batch(), workdir / "exp.json")
    (workdir / "results").mkdir()
    assert cli.main(["run", str(source), "--out", "results/d.npz", "--plot", "results/p.png", *QUIET_EXACT]) == 0
    assert listing(workdir / "results") == ["d.nc", "d.npz", "p.png"]
    assert p1_of(workdir / "results" / "d.npz").size == len(build_batch().batch_circuits)


@pytest.mark.parametrize("store", ["device.sqlite", "sqlite:///device.sqlite", "postgres_url"])
def test_run_uses_the_space_file_or_database_at_the_timestamp(workdir, request, store):
    source = save(build_rabi(), workdir / "rabi.json")
    # Twice the drive strength: the calibrated pi pulse (point 20) is now a full turn.
    strong = {"q01.drive_strength": 2 * demo_calibration()["q01.drive_strength"]}
    (workdir / "strong.json").write_text(json.dumps({**demo_calibration(), **strong}))
    where = request.getfixturevalue(store) if store == "postgres_url" else store
    with Space(where) as space:
        space.update(demo_calibration(), timestamp=1_000)
        space.update(strong, timestamp=5_000)
    for space, timestamp, expected in [("strong.json", [], (1.0, 0.0)), (where, ["--timestamp", "2000"], (0.5, 1.0)),
                                       (where, [], (1.0, 0.0))]:
        assert cli.main(["run", str(source), "--space", space, "--device", "calibrated", *QUIET_EXACT,
                         *timestamp]) == 0
        assert tuple(p1_of(workdir / "rabi.npz")[[10, 20]]) == pytest.approx(expected, abs=1e-9)


def edited(edit=None):
    data = normalised(build_rabi(points=5))
    if edit:
        edit(data)
    return json.dumps(data)


def foreign_database(path):
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE other (x)")
    connection.close()


def calibration_without(key):
    return lambda path: path.write_text(json.dumps({k: v for k, v in demo_calibration().items() if k != key}))


CALIBRATED = calibration_without(None)
EXPERIMENT_ERRORS = [  # the experiment file's text (None: there is none), the error
    (None, "does not exist"), ("{nope", "not valid JSON"), ("[1, 2]", "does not hold a saved experiment"),
    (edited(lambda d: d.pop("options")), "missing field 'options'"),
    (edited(lambda d: d["wave_circuit"]["gates"][0].update(gate_name="H")), "does not compile"),
    (edited(lambda d: d["waveform_script"][0].update(script="__import__('os').system('echo owned')")),
     "script refused"),
    (edited(lambda d: d["waveform_script"][0].update(script="1 / 0")), "script refused"),
    (edited(lambda d: d["waveform_script"][0].update(layer=7)), "not a valid saved experiment"),
]
SPACE_ERRORS = [  # the space (a URL, or a function writing the file "space.db"), further arguments, the error
    ("space.db", [], "does not exist"), ("sqlite:///missing.sqlite", [], "does not exist"),
    (lambda p: p.write_text("{not json"), [], "neither JSON nor a space database"),
    (lambda p: p.write_text("[1, 2, 3]"), [], "is not a space"),
    (foreign_database, [], "not a parameter space"),
    (calibration_without("q01.x_width"), [], "does not compile"),
    (calibration_without("q01.drive_strength"), ["--device", "calibrated", "--quiet"],
     "'q01.drive_strength' is not set"),
    (CALIBRATED, ["--out", "data.csv"], "must end in .npz"), (CALIBRATED, ["--plot", "plot.pdf"], "must end in .png"),
    (CALIBRATED, ["--out", "missing/data.npz"], "does not exist"),
    ("postgresql://lab:pw-s3cret@127.0.0.1:1/calibration", [], "cannot connect to space server"),
    ("mysql://lab:pw-s3cret@db.lab/calibration", [], "unsupported space URL scheme"),
    ("postgres_url", [], "holds no parameter space"),  # a database without a space is not given one
]


@pytest.mark.parametrize("command, experiment, space, extra, message", [
    *[(command, text, None, [], message) for text, message in EXPERIMENT_ERRORS for command in ("run", "validate")],
    *[("run", edited(), space, extra, message) for space, extra, message in SPACE_ERRORS]])
def test_user_errors_print_one_line_and_exit_2_writing_nothing(workdir, capsys, request, command, experiment, space,
                                                               extra, message):
    if experiment is not None:
        (workdir / "exp.json").write_text(experiment)
    if callable(space):
        space(workdir / "space.db")
        space = "space.db"
    elif space == "postgres_url":
        space = request.getfixturevalue(space)
    before = listing(workdir)
    assert cli.main([command, "exp.json", *(["--space", space] if space else []), *extra]) == 2
    captured = capsys.readouterr()
    lines = captured.err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("varnok: error: ") and message in lines[0], captured.err
    assert "pw-s3cret" not in lines[0] and "owned" not in captured.out and listing(workdir) == before


def test_ctrl_c_stops_at_the_step_end_and_keeps_the_data(workdir, monkeypatch, capsys):
    source = save(build_rabi(points=21), workdir / "rabi.json")
    simulate = SimulatedDevice.callback

    def interrupted_at_step_3(self, wave_package, exp_obj, pos, steps, options):
        if steps == 3:
            signal.raise_signal(signal.SIGINT)  # as if the user pressed Ctrl-C during this step
        return simulate(self, wave_package, exp_obj, pos, steps, options)

    monkeypatch.setattr(SimulatedDevice, "callback", interrupted_at_step_3)
    previous_handler = signal.getsignal(signal.SIGINT)
    assert cli.main(["run", str(source), "--shots", "0"]) == 130
    assert signal.getsignal(signal.SIGINT) is previous_handler
    captured = capsys.readouterr()
    assert "interrupted" in captured.err and "4 of 21 steps" in captured.out
    result = Result.load(workdir / "rabi.npz")
    p1 = result.data["q01.p1"].reshape(-1)
    assert np.isfinite(p1[:4]).all() and np.isnan(p1[4:]).all() and result.complete is False
    assert (workdir / "rabi.png").exists()
    with xarray.open_dataset(workdir / "rabi.nc") as dataset:
        assert (dataset.attrs["interrupted"], dataset.attrs["steps_done"], dataset.attrs["steps_total"]) == (1, 4, 21)
        assert np.array_equal(dataset["q01.p1"].values, p1, equal_nan=True)


@pytest.mark.parametrize("owner, method, target", [(Figure, "savefig", "rabi.png"), (xarray.Dataset, "to_netcdf",
                                                                                      "rabi.nc")])
def test_a_failed_write_keeps_the_previous_file_and_leaves_no_partial_one(workdir, monkeypatch, owner, method, target):
    assert cli.main(["demo", "rabi", *QUIET_EXACT]) == 0
    before, good = listing(workdir), (workdir / target).read_bytes()

    def broken(self, path, **kwargs):
        Path(path).write_bytes(good[:100])
        raise OSError("disk full")

    monkeypatch.setattr(owner, method, broken)
    with pytest.raises(OSError, match="disk full"):
        cli.main(["demo", "rabi", *QUIET_EXACT])
    assert listing(workdir) == before and (workdir / target).read_bytes() == good

