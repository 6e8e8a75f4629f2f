"""Boosting with validation sets: metrics against scikit-learn's, early stopping and the
trees it keeps, validation_fraction, canary_patience, the refusals, progress reports and the
scikit-learn estimators' fit parameters."""
import math

import numpy as np
import pytest
from sklearn import metrics as skm

import kestrune
from kestrune.sklearn import GradientBoostingClassifier, GradientBoostingRegressor


def data(n, task="regression", classes=2, seed=0, f=4):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, f))
    s = x[:, 0] - 0.8 * x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + 0.7 * rng.standard_normal(n)
    if task == "classification":
        edges = np.quantile(s, np.linspace(0, 1, classes + 1)[1:-1])
        return x, np.searchsorted(edges, s).astype(np.int64)
    return x, s


def split(n=900, nv=500, **kw):
    x, y = data(n + nv, **kw)
    return x[:n], y[:n], x[n:], y[n:]


def weights(n, seed=1):
    return np.random.default_rng(seed).uniform(0.1, 3.0, n)


def poisson_data(n, seed=2):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 3))
    return x, rng.poisson(np.exp(0.5 * x[:, 0])).astype(float)


# (objective settings, metric, scikit-learn's value from (y, predict, predict_proba, w)).
def proba1(y, p, pp, w):
    return pp[:, 1]


METRICS = [
    ({}, "l2", lambda y, p, pp, w: skm.mean_squared_error(y, p, sample_weight=w)),
    ({}, "rmse", lambda y, p, pp, w: math.sqrt(skm.mean_squared_error(y, p, sample_weight=w))),
    ({}, "mae", lambda y, p, pp, w: skm.mean_absolute_error(y, p, sample_weight=w)),
    ({"objective": "quantile", "alpha": 0.3}, "quantile",
     lambda y, p, pp, w: skm.mean_pinball_loss(y, p, alpha=0.3, sample_weight=w)),
    ({"objective": "absolute_error"}, "quantile", lambda y, p, pp, w: skm.mean_pinball_loss(y, p, alpha=0.5, sample_weight=w)),
    ({"objective": "poisson"}, "poisson", lambda y, p, pp, w: skm.mean_poisson_deviance(y, p, sample_weight=w)),
    ({"classes": 2}, "logloss", lambda y, p, pp, w: skm.log_loss(y, pp, sample_weight=w)),
    ({"classes": 2}, "error", lambda y, p, pp, w: 1.0 - skm.accuracy_score(y, p, sample_weight=w)),
    ({"classes": 2}, "auc", lambda y, p, pp, w: skm.roc_auc_score(y, pp[:, 1], sample_weight=w)),
    ({"classes": 3}, "multi_logloss", lambda y, p, pp, w: skm.log_loss(y, pp, sample_weight=w)),
    ({"classes": 3}, "error", lambda y, p, pp, w: 1.0 - skm.accuracy_score(y, p, sample_weight=w)),
    ({"classes": 3}, "auc",
     lambda y, p, pp, w: skm.roc_auc_score(y, pp, multi_class="ovr", average="macro", sample_weight=w)),
]


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("settings, metric, reference", METRICS,
                         ids=[f"{s.get('objective', s.get('classes', 'l2'))}-{m}" for s, m, _ in METRICS])
def test_metrics_match_scikit_learn(settings, metric, reference, weighted):
    settings = dict(settings)
    classes = settings.pop("classes", None)
    if settings.get("objective") == "poisson":
        x, y = poisson_data(1200)
        x, y, xv, yv = x[:800], y[:800], x[800:], y[800:]
    elif classes:
        x, y, xv, yv = split(task="classification", classes=classes)
    else:
        x, y, xv, yv = split()
    w = weights(len(yv)) if weighted else None
    # Rounded predictions would tie many scores: the AUCs then check the ties' half credit.
    m = kestrune.train(x, y, algorithm="gbm", task="classification" if classes else "regression", n_trees=8,
                       max_depth=3, seed=1, eval_set=[(xv, yv)], eval_sample_weight=[w], eval_metric=metric,
                       **settings)
    pp = np.asarray(m.predict_proba(xv)) if classes else None
    expected = reference(yv, np.asarray(m.predict(xv)), pp, w)
    recorded = m.evals_result["valid_0"][metric]
    assert len(recorded) == 8
    assert recorded[-1] == pytest.approx(expected, rel=1e-9, abs=1e-12)


def test_default_metrics_follow_the_objective():
    x, y, xv, yv = split()
    cases = [("regression", {}, "l2"), ("regression", {"objective": "absolute_error"}, "mae"),
             ("regression", {"objective": "quantile"}, "quantile")]
    for task, settings, metric in cases:
        m = kestrune.train(x, y, algorithm="gbm", task=task, n_trees=2, eval_set=(xv, yv), **settings)
        assert list(m.evals_result["valid_0"]) == [metric]
    for classes, metric in [(2, "logloss"), (3, "multi_logloss")]:
        x, y, xv, yv = split(task="classification", classes=classes)
        m = kestrune.train(x, y, algorithm="gbm", n_trees=2, eval_set=(xv, yv))
        assert list(m.evals_result["valid_0"]) == [metric]


@pytest.mark.parametrize("classes", [None, 3])
def test_early_stopping_keeps_the_best_rounds_trees(classes):
    task = "classification" if classes else "regression"
    x, y, xv, yv = split(n=300, nv=300, task=task, classes=classes or 2)
    common = dict(algorithm="gbm", task=task, learning_rate=0.6, max_depth=6, seed=3, canaries=0)
    # The last set decides, by its first metric: the training rows, whose loss keeps falling,
    # would never stop training.
    m = kestrune.train(x, y, n_trees=400, eval_set=[(x, y), (xv, yv)], eval_names=["train", "held"],
                       eval_metric=["multi_logloss", "error"] if classes else ["l2", "mae"],
                       early_stopping_rounds=6, **common)
    best = m.best_iteration
    assert best is not None and m.rounds_run < 400
    decided = m.evals_result["held"][list(m.evals_result["held"])[0]]
    assert len(decided) == best + 1 + 6 == m.rounds_run
    assert m.best_score == decided[best] == min(decided)
    assert {len(v) for per in m.evals_result.values() for v in per.values()} == {m.rounds_run}
    assert "did not improve for 6 rounds" in m.stop_reason and "'held'" in m.stop_reason
    outputs = classes or 1
    assert m.tree_count == (best + 1) * outputs
    plain = kestrune.train(x, y, n_trees=best + 1, **common)
    assert np.array_equal(np.asarray(m.predict(xv)), np.asarray(plain.predict(xv)))
    if classes:
        assert np.array_equal(np.asarray(m.predict_proba(xv)), np.asarray(plain.predict_proba(xv)))


def test_early_stopping_on_a_held_out_set_stops_and_validation_sets_do_not_change_training():
    x, y, xv, yv = split(n=200, nv=300)
    common = dict(algorithm="gbm", learning_rate=0.8, max_depth=8, seed=4, canaries=0, n_trees=300)
    m = kestrune.train(x, y, eval_set=(xv, yv), early_stopping_rounds=3, **common)
    assert m.rounds_run < 300 and "'valid_0'" in m.stop_reason
    assert m.best_score == min(m.evals_result["valid_0"]["l2"])
    # Sets without early stopping are only watched: the model is the one trained without them.
    watched = kestrune.train(x, y, eval_set=(xv, yv), **common)
    plain = kestrune.train(x, y, **common)
    assert watched.best_iteration is None and plain.evals_result is None
    assert watched.serialize() == plain.serialize()
    # The scores and metrics do not depend on the thread count.
    one = kestrune.train(x, y, eval_set=(xv, yv), early_stopping_rounds=3, physical_cores=1, **common)
    assert one.evals_result == m.evals_result and one.serialize() == m.serialize()
    xl, yl = data(70_000, seed=5)  # more rows than one chunk of the score update
    runs = [kestrune.train(x, y, algorithm="gbm", n_trees=4, eval_set=(xl, yl), eval_metric=["l2", "mae"],
                           physical_cores=cores).evals_result for cores in (1, 2)]
    assert runs[0] == runs[1]


def test_validation_fraction_holds_out_seeded_stratified_rows():
    x, y = data(1000, task="classification", classes=3)
    common = dict(algorithm="gbm", n_trees=30, seed=9, validation_fraction=0.25)
    m = kestrune.train(x, y, early_stopping_rounds=3, **common)
    again = kestrune.train(x, y, early_stopping_rounds=3, **common)
    assert list(m.evals_result) == ["validation"]
    assert m.serialize() == again.serialize() and m.evals_result == again.evals_result
    other = kestrune.train(x, y, **{**common, "seed": 10})
    assert other.evals_result["validation"]["multi_logloss"][0] != m.evals_result["validation"]["multi_logloss"][0]
    xr, yr = data(500)
    r = kestrune.train(xr, yr, algorithm="gbm", n_trees=5, validation_fraction=0.2, eval_set=(xr[:50], yr[:50]))
    assert list(r.evals_result) == ["valid_0", "validation"]


def noise_with_canaries():
    rng = np.random.default_rng(0)
    return rng.integers(0, 1000, (60, 1)).astype(float), rng.integers(0, 2, 60)


def test_canary_patience():
    x, y = noise_with_canaries()
    common = dict(algorithm="gbm", task="classification", n_trees=6, canaries=40, seed=1)
    default = kestrune.train(x, y, **common)
    one = kestrune.train(x, y, canary_patience=1, **common)
    assert default.serialize() == one.serialize()
    assert default.rounds_run == 1 and default.tree_count == 0
    three = kestrune.train(x, y, canary_patience=3, **common)
    assert three.tree_count == 0 and three.rounds_run == 3
    assert three.stop_reason.startswith("round 3: the canary filter")
    # Canaries and validation both watch; whichever stops first names itself.
    watched = kestrune.train(x, y, canary_patience=2, eval_set=(x, y), early_stopping_rounds=5, **common)
    assert watched.stop_reason.startswith("round 2: the canary filter")
    assert watched.evals_result == {"valid_0": {"logloss": []}} and watched.best_iteration is None


def test_refusals():
    x, y, xv, yv = split(n=200, nv=50)
    xc, yc, xcv, ycv = split(n=200, nv=50, task="classification", classes=3)
    gbm = dict(algorithm="gbm", n_trees=3)
    model = kestrune.train(x, y, **gbm)

    def message(call):
        with pytest.raises((ValueError, TypeError)) as info:
            call()
        return str(info.value)

    narrow = xv[:, :3]
    assert message(lambda: kestrune.train(x, y, eval_set=(narrow, yv), **gbm)) == message(
        lambda: model.predict(kestrune.Table(narrow)))
    named = {f"c{j}": x[:, j] for j in range(4)}
    named_model = kestrune.train(named, y, **gbm)
    wrong = {"c0": xv[:, 0], "c1": xv[:, 1], "c2": xv[:, 2], "zz": xv[:, 3]}
    assert message(lambda: kestrune.train(named, y, eval_set=(wrong, yv), **gbm)) == message(
        lambda: named_model.predict(wrong))
    # Named columns in another order are matched by name.
    shuffled = {k: xv[:, int(k[1])] for k in ["c3", "c1", "c0", "c2"]}
    m = kestrune.train(named, y, eval_set=(shuffled, yv), **gbm)
    ordered = kestrune.train(named, y, eval_set=({f"c{j}": xv[:, j] for j in range(4)}, yv), **gbm)
    assert m.evals_result == ordered.evals_result
    unseen = ycv.copy()
    unseen[5] = 7
    cases = [
        (dict(eval_set=(xcv, unseen)), "eval_set 'valid_0' holds the class 7 (row 5), which the training targets do "
         "not hold.", True),
        (dict(eval_set=(xv, yv), eval_metric="lift"),
         "eval_metric 'lift' is not a metric. Valid: l2, rmse, mae, quantile, poisson, logloss, multi_logloss, error, "
         "auc.", False),
        (dict(eval_set=(xv, yv), eval_metric="auc"),
         "eval_metric 'auc' scores classifiers, but objective 'squared_error' is a regression. Regression takes l2, "
         "rmse, mae, quantile and poisson.", False),
        (dict(eval_set=(xcv, ycv), eval_metric="logloss"),
         "eval_metric 'logloss' needs exactly 2 classes, but y has 3; use 'multi_logloss'.", True),
        (dict(early_stopping_rounds=2),
         "early_stopping_rounds needs a validation set: pass eval_set or validation_fraction.", False),
        (dict(eval_set=[(xv, yv), (xv, yv)], eval_names=["a"]), "eval_names has 1 entries, but eval_set has 2 sets.",
         False),
        (dict(eval_set=[(xv, yv)], eval_sample_weight=[None, None]),
         "eval_sample_weight has 2 entries, but eval_set has 1 set.", False),
        (dict(eval_set=[(xv, yv), (xv, yv)], eval_names=["a", "a"]), "eval_names holds 'a' twice.", False),
        (dict(eval_set=[xv]), "eval_set must be an (x, y) pair or a list of (x, y) pairs.", False),
        (dict(eval_sample_weight=[None]), "eval_sample_weight was given without eval_set.", False),
        (dict(canary_patience=0), "canary_patience must be at least 1", False),
        (dict(validation_fraction=1.0), "validation_fraction must be a finite value in the interval (0, 1)", False),
    ]
    for options, expected, classification in cases:
        xx, yy = (xc, yc) if classification else (x, y)
        got = message(lambda: kestrune.train(xx, yy, **gbm, **options))
        assert got.startswith(expected), (options, got)
    # The validation options belong to boosting.
    assert "eval_set applies to algorithm 'gbm' only" in message(
        lambda: kestrune.train(x, y, algorithm="rf", eval_set=(xv, yv)))
    # String labels are matched to the training labels.
    labels = np.array(["a", "b", "c"])
    m = kestrune.train(xc, labels[yc], **gbm, eval_set=(xcv, labels[ycv]))
    assert len(m.evals_result["valid_0"]["multi_logloss"]) == 3
    assert message(lambda: kestrune.train(xc, labels[yc], **gbm, eval_set=(xcv, np.array(["a", "z"] * 25)))) == (
        "eval_set 'valid_0' holds the class 'z', which the training targets do not hold.")


def test_progress_reports_carry_the_metrics(capsys):
    x, y, xv, yv = split(n=200, nv=50)
    seen = []
    kestrune.train(x, y, algorithm="gbm", n_trees=3, eval_set=(xv, yv), eval_metric=["l2", "mae"],
                   early_stopping_rounds=10, verbose=True, callback=seen.append)
    assert [sorted(r["evals"]["valid_0"]) for r in seen] == [["l2", "mae"]] * 3
    assert [r["best_iteration"] for r in seen][0] == 0
    lines = [line for line in capsys.readouterr().err.splitlines() if "round" in line]
    assert len(lines) == 3 and all("valid_0 l2 " in line and "valid_0 mae " in line for line in lines)


def test_estimators_take_validation_sets_at_fit():
    x, y, xv, yv = split(n=300, nv=300, task="classification", classes=3)
    labels = np.array(["lo", "mid", "hi"])
    est = GradientBoostingClassifier(n_trees=300, learning_rate=0.6, max_depth=6, seed=2, canaries=0)
    assert "eval_set" not in est.get_params() and est.get_params()["canary_patience"] == 1
    est.fit(x, labels[y], eval_set=[(xv, labels[yv])], eval_metric="multi_logloss", early_stopping_rounds=4)
    assert est.best_iteration_ == est.model_.best_iteration is not None
    assert est.best_score_ == min(est.evals_result_["valid_0"]["multi_logloss"])
    assert len(est.evals_result_["valid_0"]["multi_logloss"]) == est.best_iteration_ + 5
    with pytest.raises(ValueError, match="eval_set y holds the class 'zz'"):
        est.fit(x, labels[y], eval_set=[(xv, np.array(["zz"] * len(yv)))])
    xr, yr, xrv, yrv = split(n=300, nv=100)
    reg = GradientBoostingRegressor(n_trees=20, early_stopping_rounds=2, validation_fraction=0.2).fit(xr, yr)
    assert list(reg.evals_result_) == ["validation"] and reg.best_iteration_ is not None
    plain = GradientBoostingRegressor(n_trees=5).fit(xr, yr)
    assert plain.best_iteration_ is None and plain.evals_result_ is None
