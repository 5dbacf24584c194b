# The Python package against the command line and the workbench's steps: the same labels, the
# same refusals, the estimator's contract, the GIL released and Ctrl-C.
import os
import pathlib
import signal
import subprocess
import threading
import time

import numpy as np
import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

import tunnel_clustering as tc
from conftest import build

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMMAND = str(build / "tunnel-cluster")
PROFILES = ROOT / "examples" / "profiles.csv"

# Checks of scikit-learn that cannot apply to this method, each with the reason.
NOT_APPLICABLE = {
    # It wants the three blobs of standardised data (values from about -2 to 2) found at the
    # default parameters; the default eps 0.1 is a tube width for values between 0 and 1,
    # where examples/profiles.csv gives its five groups (test_labels_equal_the_commands).
    "check_clustering": "the default eps is scaled for values between 0 and 1",
    # It wants scikit-learn's own wording ("NaN" or "inf" in the message); the refusal here
    # is the workbench's, naming the object and the indicator (test_refuses_bad_input).
    "check_estimators_nan_inf": "the message is the workbench's, not scikit-learn's",
}


def _skip_inapplicable(estimator, check):
    name = getattr(check, "func", check).__name__
    if name in NOT_APPLICABLE:
        pytest.skip(NOT_APPLICABLE[name])
    check(estimator)


@parametrize_with_checks([tc.TunnelClustering(random_state=0)])
def test_scikit_learn_contract(estimator, check):
    _skip_inapplicable(estimator, check)


def _write_table(path, values, labels=None):
    labels = labels if labels is not None else [f"o{i}" for i in range(len(values))]
    lines = ["id," + ",".join(f"v{j}" for j in range(values.shape[1]))]
    lines += [f"{label}," + ",".join(repr(float(x)) for x in row) for label, row in zip(labels, values)]
    path.write_text("\n".join(lines) + "\n")
    return path


def _command(*args):
    done = subprocess.run([COMMAND, *map(str, args), "--quiet"], capture_output=True, text=True)
    return done


def _numbers_of(output):
    return np.array([int(line.rsplit(",", 1)[1]) for line in output.splitlines()[1:]], dtype=np.int64)


def _iris_shaped():
    generator = np.random.default_rng(4)
    centres = generator.uniform(0.2, 0.8, size=(3, 4))
    return np.clip(np.repeat(centres, 50, axis=0) + generator.normal(0, 0.05, size=(150, 4)), 0, 1)


@pytest.mark.parametrize("rows", ["iris", 10_000])
@pytest.mark.parametrize("threads", [1, 2])
def test_labels_equal_the_commands(tmp_path, rows, threads):
    values = _iris_shaped() if rows == "iris" else np.random.default_rng(7).uniform(size=(rows, 5))
    table = _write_table(tmp_path / "t.csv", values)
    expected = _command(table, "--seed", 12345, "--threads", threads, "--tries", 20)
    assert expected.returncode == 0, expected.stderr
    model = tc.TunnelClustering(tries=20, random_state=12345, n_jobs=threads).fit(values)
    np.testing.assert_array_equal(model.labels_, _numbers_of(expected.stdout))
    assert model.n_patterns_ == model.labels_.max() + 1
    assert 0 <= model.best_try_ < 20
    np.testing.assert_array_equal(model.fit_predict(tc.read_table(table)), model.labels_)


def test_profiles_give_the_workbenchs_five_patterns_and_quality_line():
    table = tc.read_table(PROFILES)
    model = tc.TunnelClustering(random_state=9).fit(table)
    assert model.n_patterns_ == 5
    assert list(model.feature_names_in_) == list(table.columns)
    stderr = subprocess.run([COMMAND, str(PROFILES), "--seed", "9"], capture_output=True, text=True).stderr
    assert model.quality_["line"] in stderr
    assert model.quality_["patterns"] == 5 and model.quality_["left_out"] == 0


@pytest.mark.parametrize(
    "content",
    [
        "id,a,b\n1,0.1\n",                       # a row with fewer cells
        "id,a\n1,abc\n",                         # not a number
        "id,a\n1,1e999\n",                       # beyond a double
        "id,a\n1,0.5\n".encode() + b"2,\xff\n",  # not UTF-8
    ],
)
def test_read_table_refuses_as_the_command_does(tmp_path, content):
    path = tmp_path / "bad.csv"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    refused = _command(path)
    assert refused.returncode == 2
    with pytest.raises(ValueError) as raised:
        tc.read_table(path)
    assert refused.stderr.strip() == f"tunnel-cluster: {raised.value}"


def test_read_table_keeps_missing_values_and_label_kinds(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("Object,a,\n1,0.5,NA\n2,,0.25\n")
    table = tc.read_table(path)
    assert list(table.index) == [1, 2]
    assert list(table.columns) == ["a", "column 3"]
    assert np.isnan(table.iloc[0, 1]) and np.isnan(table.iloc[1, 0]) and table.iloc[1, 1] == 0.25


@pytest.mark.parametrize(
    "X, parameters, message",
    [
        ([[0.1, float("nan")], [0.2, 0.3]], {}, 'object "1" (row 1) has no value for indicator "x1"'),
        ([[0.1, float("inf")], [0.2, 0.3]], {}, 'object "1" (row 1) has no value for indicator "x1"'),
        ([0.1, 0.2], {}, "Expected 2D array"),
        ([[0.1], [0.2]], {"tube": "round"}, 'tube "round" must be one of fixed, adaptive, combined'),
        ([[0.1], [0.2]], {"tries": 0}, "tries must be a whole number from 1 to 1000000"),
        ([[0.1], [0.2]], {"eps": -1.0}, "eps must be finite and not negative"),
        ([[0.1], [0.2]], {"tube": "combined", "values": "tan"}, "the combined tube needs at least one working"),
    ],
)
def test_refuses_bad_input(X, parameters, message):
    with pytest.raises(ValueError, match=None) as raised:
        tc.TunnelClustering(**parameters).fit(np.array(X))
    assert message in str(raised.value)


def test_any_layout_gives_the_same_labels():
    # A C-contiguous float64 array goes to the engine as it is; others are laid out first,
    # to the same division.
    values = np.random.default_rng(1).uniform(size=(200, 3))
    model = tc.TunnelClustering(random_state=3, tries=5)
    by_array = model.fit(values).labels_
    np.testing.assert_array_equal(model.fit(np.asfortranarray(values)).labels_, by_array)
    np.testing.assert_array_equal(model.fit(values.astype(np.float32).astype(np.float64)).labels_,
                                  model.fit(values.astype(np.float32)).labels_)


def test_merge_and_recluster_equal_the_commands_steps(tmp_path):
    table = tc.read_table(PROFILES)
    first = tc.TunnelClustering(random_state=9).fit(table).labels_
    numbers = tmp_path / "numbers.csv"
    numbers.write_text("Object,Pattern\n" + "".join(f"{label},{n}\n" for label, n in zip(table.index, first)))
    for groups, text in (([[1, 2]], "1 2"), ([[0, 4], [1, 3]], "0 4; 1 3")):
        merged = _command(PROFILES, "--patterns", numbers, "--union", text)
        assert merged.returncode == 0, merged.stderr
        np.testing.assert_array_equal(tc.merge(first, groups), _numbers_of(merged.stdout))
        np.testing.assert_array_equal(tc.merge(first, text), _numbers_of(merged.stdout))
    again = _command(PROFILES, "--patterns", numbers, "--select", "0 2", "--eps", "0.05", "--seed", 4)
    assert again.returncode == 0, again.stderr
    np.testing.assert_array_equal(tc.recluster(table, first, [0, 2], eps=0.05, random_state=4),
                                  _numbers_of(again.stdout))
    with pytest.raises(ValueError, match="are not accepted"):
        tc.merge(first, "1 9")
    with pytest.raises(ValueError, match="are not accepted"):
        tc.recluster(table, first, [7])


def test_explore_equals_the_commands_points():
    table = tc.read_table(PROFILES)
    points, suggestion = tc.explore(table, 0.02, 0.3, 7, tries=10, random_state=9)
    ran = _command(PROFILES, "--explore", "0.02:0.3:7", "--tries", 10, "--seed", 9)
    assert ran.returncode == 0, ran.stderr
    lines = ran.stdout.splitlines()
    assert lines[0].split(",") == list(points.columns)
    for line, (_, point) in zip(lines[1:], points.iterrows()):
        cells = line.split(",")
        assert float(cells[0]) == point["eps"]
        assert [int(c) for c in (cells[1], cells[2], cells[4])] == [
            point["patterns"], point["objects_alone"], point["patterns_of_two_or_more"]]
        assert float(cells[3]) == point["best_quality"]
        assert (cells[5] == "" and np.isnan(point["agreement_with_previous"])) or \
            float(cells[5]) == point["agreement_with_previous"]
    said = subprocess.run([COMMAND, str(PROFILES), "--explore", "0.02:0.3:7", "--tries", "10", "--seed", "9"],
                          capture_output=True, text=True).stderr
    assert suggestion is not None and f"suggested eps {suggestion['eps']:g}" in said
    with pytest.raises(ValueError, match="steps"):
        tc.explore(table, steps=0)


def _slow_values():
    # A narrow tube leaves every object alone: a try makes one pass per object.
    return np.random.default_rng(5).uniform(size=(3000, 4))


def test_the_gil_is_released_during_fit():
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    # Fits until they have lasted long enough to tell, however fast the machine.
    fits = []
    values = _slow_values()
    while sum(ended - started for started, ended in fits) < 0.5:
        started = time.monotonic()
        tc.TunnelClustering(eps=0.001, tries=200, n_jobs=1, random_state=1).fit(values)
        fits.append((started, time.monotonic()))
    done.set()
    ticker.join()
    lasted = sum(ended - started for started, ended in fits)
    during = [t for t in ticks if any(started < t < ended for started, ended in fits)]
    assert len(during) > lasted / 0.005 / 4


def test_ctrl_c_raises_keyboard_interrupt_at_once():
    model = tc.TunnelClustering(eps=0.001, tries=1_000_000, n_jobs=1, random_state=1)
    sent = []
    timer = threading.Timer(0.5, lambda: (sent.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT)))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        model.fit(_slow_values())
    assert sent and time.monotonic() - sent[0] < 0.2
