"""Look-ahead builders (lookahead, beam, optimal) for every learner.

A real node values its top choices on every training thread, each value written to its own
slot, so a model must not depend on the thread count.
"""
import numpy as np
import pytest

import kestrune


def data(task, seed=11, n=1500):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[rng.random(size=x.shape) < 0.05] = np.nan
    z = np.nan_to_num(x)
    s = z[:, 0] + 0.8 * z[:, 1] * z[:, 2] - 0.5 * np.abs(z[:, 3]) + 0.3 * rng.normal(size=n)
    if task == "classification":
        return x, np.digitize(s, [-0.5, 0.5]).astype(np.int64)
    return x, s


BUILDERS = {
    "lookahead": dict(builder="lookahead", lookahead_depth=3, lookahead_top_k=4),
    "beam": dict(builder="beam", lookahead_depth=3, beam_width=2),
    "optimal": dict(builder="optimal", max_depth=3, canaries=0),
}

LEARNERS = {
    "cart classifier": dict(task="classification"),
    "oblique classifier": dict(task="classification", split_strategy="oblique"),
    "c45": dict(task="classification", tree_type="c45"),
    "oblivious classifier": dict(task="classification", tree_type="oblivious"),
    "cart regressor": dict(task="regression"),
    "median regressor": dict(task="regression", criterion="median"),
    "oblique regressor": dict(task="regression", split_strategy="oblique"),
    "boosted cart": dict(task="regression", algorithm="gbm", n_trees=3),
    "boosted randomized": dict(task="regression", algorithm="gbm", n_trees=3, tree_type="randomized"),
    "boosted oblique": dict(task="regression", algorithm="gbm", n_trees=2, split_strategy="oblique"),
    "boosted oblivious": dict(task="regression", algorithm="gbm", n_trees=3, tree_type="oblivious"),
}


# The optimal builder looks past every oblique pair of every node: too slow for a unit test.
CASES = [(learner, builder) for learner in LEARNERS for builder in BUILDERS
         if not (builder == "optimal" and "oblique" in learner)]


@pytest.mark.parametrize("learner, builder", CASES)
def test_same_model_for_one_and_two_threads(learner, builder):
    kw = {"max_depth": 5, **LEARNERS[learner], **BUILDERS[builder]}
    x, y = data(kw["task"])
    one = kestrune.train(x, y, seed=3, physical_cores=1, **kw)
    two = kestrune.train(x, y, seed=3, physical_cores=2, **kw)
    assert one.serialize() == two.serialize()
