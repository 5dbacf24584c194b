"""Tunnel clustering in Python: the workbench's engine and steps over NumPy arrays.

TunnelClustering is a scikit-learn clusterer; read_table, merge, recluster and explore are
the workbench's table reader, union, partial re-clustering and "Explore eps". Every one of
them calls the same C++ code as the workbench and ``tunnel-cluster``; refusals raise
ValueError with the workbench's message, and Ctrl-C raises KeyboardInterrupt within a
fraction of a second.
"""
import numbers
import os

import numpy as np
from sklearn.base import BaseEstimator, ClusterMixin
from sklearn.utils import check_random_state

from . import _engine

__all__ = ["TunnelClustering", "read_table", "merge", "recluster", "explore"]

_TUBES = ("fixed", "adaptive", "combined")
_VALUES = ("abs", "tan")


def _threads(n_jobs):
    """Threads for n_jobs as scikit-learn reads it: None 1, -1 every core, -2 all but one."""
    if n_jobs is None:
        return 1
    if not isinstance(n_jobs, numbers.Integral) or n_jobs == 0:
        raise ValueError(f"n_jobs must be a non-zero whole number or None, got {n_jobs!r}")
    if n_jobs < 0:
        return max(1, (os.cpu_count() or 1) + 1 + int(n_jobs))
    return int(n_jobs)


def _seed(random_state):
    """The seed of a calculation: an integer is the seed itself (as ``tunnel-cluster --seed``)."""
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool):
        if not 0 <= random_state < 2**64:
            raise ValueError(f"random_state must be from 0 to 2**64 - 1, got {random_state}")
        return int(random_state)
    generator = check_random_state(random_state)
    return int(generator.randint(0, 2**32, dtype=np.uint64)) << 32 | int(
        generator.randint(0, 2**32, dtype=np.uint64)
    )


def _parameters(eps, h, tube, values, tries):
    """The parameters checked as the workbench's fields check theirs."""
    if tube not in _TUBES:
        raise ValueError(f'tube "{tube}" must be one of {", ".join(_TUBES)}')
    if values not in _VALUES:
        raise ValueError(f'values "{values}" must be one of {", ".join(_VALUES)}')
    if not isinstance(tries, numbers.Integral) or isinstance(tries, bool) or not 1 <= tries <= 1_000_000:
        raise ValueError(f"tries must be a whole number from 1 to 1000000, got {tries!r}")
    for name, value in (("eps", eps), ("h", h)):
        if not isinstance(value, numbers.Real) or isinstance(value, bool):
            raise ValueError(f"{name} must be a number, got {value!r}")
    return float(eps), float(h), tube, values, int(tries)


def _rows(X):
    """X as a 2-D C-contiguous float64 array; not copied when it is one already."""
    if hasattr(X, "to_numpy") and not isinstance(X, np.ndarray):
        X = X.to_numpy(dtype=np.float64)
    array = np.asarray(X)
    if array.dtype != np.float64:
        try:
            array = array.astype(np.float64)
        except (TypeError, ValueError) as failure:
            raise ValueError(f"the values must be numbers: {failure}") from None
    if array.ndim != 2:
        raise ValueError(f"expected a 2-D array of values (objects x indicators), got {array.ndim}-D")
    return np.ascontiguousarray(array)


def _selection_text(patterns):
    if isinstance(patterns, str):
        return patterns
    if isinstance(patterns, numbers.Integral):
        patterns = [patterns]
    return " ".join(str(int(number)) for number in patterns)


def _groups_text(groups):
    if isinstance(groups, str):
        return groups
    return "; ".join(_selection_text(group) for group in groups)


class TunnelClustering(ClusterMixin, BaseEstimator):
    """Randomized tunnel clustering, as the workbench's "Calculate patterns".

    Parameters
    ----------
    eps, h : float
        The tube's width factor and additive width.
    tube : {"fixed", "adaptive", "combined"}
    values : {"abs", "tan"}
        Clustering by the values themselves or by their steps from indicator to indicator.
    tries : int
        The number of randomized tries t; the best one wins.
    random_state : int, RandomState or None
        An integer is the seed: the same labels as ``tunnel-cluster --seed`` with it.
    n_jobs : int or None
        Threads, as scikit-learn reads it (None: 1, -1: every core). The labels do not
        depend on it.

    Attributes
    ----------
    labels_ : ndarray of int64, one pattern number per row, numbered as the workbench does
    n_patterns_ : int
    quality_ : dict of the workbench's quality line: quality, centre_spread, mean_scatter,
        patterns, left_out, and the line itself
    best_try_ : int, the index of the winning try
    n_features_in_, feature_names_in_ (for a DataFrame with text column names)
    """

    def __init__(self, eps=0.1, h=0.0, tube="fixed", values="abs", tries=100, random_state=None, n_jobs=None):
        self.eps = eps
        self.h = h
        self.tube = tube
        self.values = values
        self.tries = tries
        self.random_state = random_state
        self.n_jobs = n_jobs

    def fit(self, X, y=None):
        """Divides the rows of X into patterns; returns the estimator."""
        eps, h, tube, values, tries = _parameters(self.eps, self.h, self.tube, self.values, self.tries)
        threads = _threads(self.n_jobs)
        # Shapes, dtypes and column names as scikit-learn checks them; the values themselves
        # (NaN, infinities) are the engine's to refuse, with the workbench's message.
        X = self._validate_data(X, dtype=np.float64, order="C", force_all_finite=False, ensure_min_samples=1)
        names = [str(name) for name in getattr(self, "feature_names_in_", [])]
        answer = _engine.cluster(X, eps, h, tube, values, tries, _seed(self.random_state), threads, names)
        self.labels_ = answer["labels"]
        self.n_patterns_ = int(self.labels_.max()) + 1 if self.labels_.size else 0
        self.quality_ = answer["quality"]
        self.best_try_ = int(answer["best_try"])
        return self

    def fit_predict(self, X, y=None):
        """The labels of fit(X)."""
        return self.fit(X).labels_

    def _more_tags(self):
        return {"allow_nan": False, "non_deterministic": False}


def read_table(path):
    """Reads a data file as the workbench does: same rules, same messages (ValueError).

    Returns a pandas DataFrame indexed by the labels, one float64 column per indicator,
    when pandas is installed; else a tuple (labels, values, names).
    """
    with open(path, "rb") as file:
        content = file.read()
    table = _engine.read_table(content)
    try:
        import pandas
    except ImportError:
        return table["labels"], table["values"], table["names"]
    return pandas.DataFrame(table["values"], index=pandas.Index(table["labels"], name=None), columns=table["names"])


def merge(labels, groups):
    """The union of the workbench: ``groups`` as the union field's text ("1 2; 3 4") or as
    lists of pattern numbers ([[1, 2], [3, 4]]). Objects of group k get k, the others follow
    in order. Returns the new labels."""
    return _engine.merge(np.asarray(labels, dtype=np.int64), _groups_text(groups))


def recluster(X, labels, patterns, eps=0.1, h=0.0, tube="fixed", values="abs", tries=100, random_state=None,
              n_jobs=None):
    """The workbench's partial calculation: only the objects of ``patterns`` (numbers, or the
    selection field's text "0 3") are clustered again; their new patterns come first and the
    others follow, renumbered. Returns the new labels."""
    eps, h, tube, values, tries = _parameters(eps, h, tube, values, tries)
    answer = _engine.recluster(_rows(X), np.asarray(labels, dtype=np.int64), _selection_text(patterns), eps, h,
                               tube, values, tries, _seed(random_state), _threads(n_jobs))
    return answer["labels"]


def explore(X, eps_from=0.01, eps_to=0.5, steps=25, h=0.0, tube="fixed", values="abs", tries=100,
            random_state=None, n_jobs=-1):
    """The workbench's "Explore eps": X clustered at ``steps`` values of eps spaced evenly on a
    log scale. Returns (points, suggestion): the points per step (a pandas DataFrame when
    pandas is installed, else a dict of lists) with the columns of ``tunnel-cluster --explore``,
    and the suggested eps where the division holds still (a dict, or None)."""
    _, h, tube, values, tries = _parameters(0.0, h, tube, values, tries)
    answer = _engine.explore(_rows(X), str(eps_from), str(eps_to), str(steps), h, tube, values, tries,
                             _seed(random_state), _threads(n_jobs))
    points = answer["points"]
    try:
        import pandas
    except ImportError:
        return points, answer["suggestion"]
    return pandas.DataFrame(points), answer["suggestion"]
