# The estimator's input arrays: a C-contiguous float64 array is clustered where it lies, with
# no copy on either side of the binding; every other layout is laid out first, to the same labels.
import tracemalloc

import numpy as np
import pandas as pd
import pytest

import tunnel_clustering as tc

VALUES = np.random.default_rng(11).uniform(size=(3000, 6))


def _unaligned(values):
    # The same values one byte past an aligned address.
    room = np.empty(values.nbytes + 8, dtype=np.uint8)
    shifted = room[1:1 + values.nbytes].view(np.float64).reshape(values.shape)
    shifted[...] = values
    assert not shifted.flags.aligned
    return shifted


def _read_only(values):
    kept = values.copy()
    kept.flags.writeable = False
    return kept


# Each layout: how it is made from VALUES, the float64 values it stands for, and whether the
# engine reads it where it lies.
LAYOUTS = {
    "C-contiguous float64": (lambda v: v, lambda v: v, True),
    "read-only": (_read_only, lambda v: v, True),
    "Fortran order": (np.asfortranarray, lambda v: v, False),
    "float32": (lambda v: v.astype(np.float32), lambda v: v.astype(np.float32).astype(np.float64), False),
    "rows with a stride": (lambda v: np.repeat(v, 2, axis=0)[::2], lambda v: v, False),
    "columns with a stride": (lambda v: np.repeat(v, 2, axis=1)[:, ::2], lambda v: v, False),
    "big-endian float64": (lambda v: v.astype(">f8"), lambda v: v, False),
    "unaligned float64": (_unaligned, lambda v: v, False),
    "DataFrame": (lambda v: pd.DataFrame(v, columns=[f"c{j}" for j in range(v.shape[1])]), lambda v: v, False),
}


@pytest.fixture
def engine_answers(monkeypatch):
    """The engine's answers to the fits of the test (they tell where the clustered values lay)."""
    answers = []
    cluster = tc._engine.cluster

    def recorded(*arguments):
        answers.append(cluster(*arguments))
        return answers[-1]

    monkeypatch.setattr(tc._engine, "cluster", recorded)
    return answers


@pytest.mark.parametrize("layout", LAYOUTS)
def test_every_layout_gives_the_labels_of_its_values(layout, engine_answers):
    make, stands_for, in_place = LAYOUTS[layout]
    X = make(VALUES)
    model = tc.TunnelClustering(eps=0.15, tries=4, random_state=5)
    expected = model.fit(np.ascontiguousarray(stands_for(VALUES))).labels_
    assert expected.max() > 0, "the table is not divided at all"
    np.testing.assert_array_equal(model.fit(X).labels_, expected)
    if in_place:
        assert engine_answers[-1]["values_at"] == X.ctypes.data, "the array was copied"


def test_fit_allocates_nothing_of_the_arrays_size(engine_answers):
    # NumPy reports its allocations to tracemalloc: a copy of the values (or of a part of them)
    # made on the way to the engine would show in the peak.
    values = np.random.default_rng(3).uniform(size=(40_000, 8))
    model = tc.TunnelClustering(tries=2, random_state=1)
    tracemalloc.start()
    try:
        model.fit(values)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert engine_answers[-1]["values_at"] == values.ctypes.data
    assert peak < values.nbytes / 8, f"{peak} bytes allocated during fit of a {values.nbytes}-byte array"
    assert model.labels_.shape == (40_000,) and model.labels_.flags.owndata is False


def test_the_engine_copies_what_it_cannot_read_in_place():
    # The module itself takes any 2-D array of numbers, reading in place only the aligned
    # C-contiguous float64 ones.
    direct = dict(eps=0.15, h=0.0, tube="fixed", kind="abs", tries=4, seed=5, threads=1)
    expected = tc._engine.cluster(VALUES, **direct)
    for X in (np.asfortranarray(VALUES), _unaligned(VALUES), VALUES.astype(">f8")):
        answer = tc._engine.cluster(X, **direct)
        assert answer["values_at"] != X.ctypes.data
        np.testing.assert_array_equal(answer["labels"], expected["labels"])
    with pytest.raises(ValueError, match="the values must be numbers"):
        tc._engine.cluster(np.array([["a", "b"]], dtype=object), **direct)
