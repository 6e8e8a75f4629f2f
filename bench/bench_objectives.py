"""Boosting objectives on real count and skewed data, against LightGBM with the same objective.

Each library trains with its defaults and only the objective set (kestrune:
`train(x, y, algorithm="gbm", task="regression", objective=..., alpha=...)`) by 5-fold
cross-validation on the same folds. Cells hold the mean over the folds of the objective's
own loss on the held-out rows (lower is better) and the median training time; `!` marks a
missed goal: kestrune within 2 % of LightGBM's loss.

- poisson: mean Poisson deviance (scikit-learn's `mean_poisson_deviance`);
- quantile (alpha): mean pinball loss at alpha (`mean_pinball_loss`);
- absolute_error: mean absolute error.

    python bench/bench_objectives.py [--quick] [--cases a,b] [--libraries "ks gbm,lightgbm,sk hgb"]

Data (numeric features only, as the R data sets hold them):
- doctor_contacts: Ecdat/DoctorContacts, outpatient visits to a doctor in a year (RAND health
  insurance experiment), 20186 x 12 (counts: mean 2.9, 31 % zeros).
- nmes: AER/NMES1988, physician office visits of people aged 66 and over, 4406 x 8 (counts).
- doctor_visits: AER/DoctorVisits, doctor visits in two weeks (Australian health survey),
  5190 x 5 (counts: 80 % zeros).
- diamonds: ggplot2/diamonds, price from carat and proportions, 53940 x 6 (right-skewed).
- computers: Ecdat/Computers, price from the specification, 6259 x 7.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cv_common import QUICK_ROWS, Cell, cv_folds, format_time, rdata  # noqa: E402

GOAL = 0.02


def _numeric(frame, target, drop=()):
    frame = frame.drop(columns=list(drop))
    frame = frame[frame[target].notna()]
    features = [c for c in frame.columns if c != target and frame[c].dtype.kind in "biuf"]
    x = np.ascontiguousarray(frame[features].to_numpy(dtype=np.float64))
    return x, frame[target].to_numpy(dtype=np.float64)


def _doctor_contacts():
    return _numeric(rdata("Ecdat", "DoctorContacts"), "mdu")


def _nmes():
    # The other visit counts are outcomes of the same year, not features.
    return _numeric(rdata("AER", "NMES1988"), "visits", drop=["nvisits", "ovisits", "novisits", "emergency"])


def _doctor_visits():
    return _numeric(rdata("AER", "DoctorVisits"), "visits")


def _diamonds():
    return _numeric(rdata("ggplot2", "diamonds"), "price")


def _computers():
    return _numeric(rdata("Ecdat", "Computers"), "price")


DATA = {
    "doctor_contacts": _doctor_contacts,
    "nmes": _nmes,
    "doctor_visits": _doctor_visits,
    "diamonds": _diamonds,
    "computers": _computers,
}

# (case name, data, objective, alpha)
CASES = [
    ("doctor_contacts poisson", "doctor_contacts", "poisson", None),
    ("nmes poisson", "nmes", "poisson", None),
    ("doctor_visits poisson", "doctor_visits", "poisson", None),
    ("diamonds quantile 0.1", "diamonds", "quantile", 0.1),
    ("diamonds quantile 0.5", "diamonds", "quantile", 0.5),
    ("diamonds quantile 0.9", "diamonds", "quantile", 0.9),
    ("computers quantile 0.9", "computers", "quantile", 0.9),
    ("nmes quantile 0.9", "nmes", "quantile", 0.9),
    ("diamonds absolute_error", "diamonds", "absolute_error", None),
    ("computers absolute_error", "computers", "absolute_error", None),
]
ALL_LIBRARIES = ["ks gbm", "lightgbm", "sk hgb"]


def make_learner(lib: str, objective: str, alpha, threads: int):
    if lib == "ks gbm":
        import kestrune

        extra = {"alpha": alpha} if alpha is not None else {}
        return lambda x, y: kestrune.train(x, y, algorithm="gbm", task="regression", objective=objective, **extra)
    if lib == "lightgbm":
        import lightgbm

        names = {"poisson": "poisson", "quantile": "quantile", "absolute_error": "l1"}
        extra = {"alpha": alpha} if alpha is not None else {}
        est = lightgbm.LGBMRegressor(objective=names[objective], verbose=-1, n_jobs=threads, **extra)
    elif lib == "sk hgb":
        from sklearn.ensemble import HistGradientBoostingRegressor

        extra = {"quantile": alpha} if alpha is not None else {}
        est = HistGradientBoostingRegressor(loss=objective, random_state=0, **extra)
    else:
        raise ValueError(f"unknown library {lib!r}")

    def fit(x, y):
        from sklearn.base import clone

        return clone(est).fit(x, y)

    return fit


def loss(objective: str, alpha, y: np.ndarray, p: np.ndarray) -> float:
    from sklearn.metrics import mean_absolute_error, mean_pinball_loss, mean_poisson_deviance

    if objective == "poisson":
        return float(mean_poisson_deviance(y, np.maximum(p, 1e-12)))
    if objective == "quantile":
        return float(mean_pinball_loss(y, p, alpha=alpha))
    return float(mean_absolute_error(y, p))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help=f"at most {QUICK_ROWS} rows per set, 3 folds")
    ap.add_argument("--cases", default="", help="comma-separated case names (default: all)")
    ap.add_argument("--libraries", default=",".join(ALL_LIBRARIES))
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args(argv)
    libraries = [s.strip() for s in args.libraries.split(",") if s.strip()]
    wanted = {s.strip() for s in args.cases.split(",") if s.strip()}
    folds = 3 if args.quick else 5
    cache = {}
    rows = []
    for name, data, objective, alpha in CASES:
        if wanted and name not in wanted:
            continue
        if data not in cache:
            x, y = DATA[data]()
            if args.quick and len(y) > QUICK_ROWS:
                keep = np.random.default_rng(0).choice(len(y), QUICK_ROWS, replace=False)
                x, y = x[keep], y[keep]
            cache[data] = (x, y, cv_folds("regression", y, folds))
        x, y, splits = cache[data]
        print(f"{name}: {x.shape[0]} x {x.shape[1]}", flush=True)
        cells = {}
        for lib in libraries:
            cell = Cell()
            fit = make_learner(lib, objective, alpha, args.threads)
            for train_rows, test_rows in splits:
                try:
                    t0 = time.perf_counter()
                    model = fit(x[train_rows], y[train_rows])
                    cell.times.append(time.perf_counter() - t0)
                    p = np.asarray(model.predict(x[test_rows]), dtype=np.float64)
                    cell.scores.append(loss(objective, alpha, y[test_rows], p))
                except Exception as e:  # noqa: BLE001 - reported in its cell
                    cell.errors.append(f"{type(e).__name__}: {e}")
            print(f"    {lib:8s} loss {cell.mean:.5g} median train {format_time(cell.time)}", flush=True)
            for err in sorted(set(cell.errors)):
                print(f"    {lib:8s} ERROR: {err}", flush=True)
            cells[lib] = cell
        rows.append((name, x.shape, cells))

    print()
    print("| case | rows x features | " + " | ".join(libraries) + " | ks / lightgbm |")
    print("|" + "---|" * (3 + len(libraries)))
    misses = 0
    for name, shape, cells in rows:
        out = []
        for lib in libraries:
            c = cells[lib]
            out.append("error" if c.errors else f"{c.mean:.5g} ({format_time(c.time)})")
        ratio = ""
        if "ks gbm" in cells and "lightgbm" in cells and cells["ks gbm"].ok and cells["lightgbm"].ok:
            r = cells["ks gbm"].mean / cells["lightgbm"].mean
            miss = r > 1.0 + GOAL
            misses += miss
            ratio = f"{r:.3f}{'!' if miss else ''}"
        print(f"| {name} | {shape[0]} x {shape[1]} | " + " | ".join(out) + f" | {ratio} |")
    print(f"\nmean held-out loss of {folds} folds (lower is better); {misses} missed goal(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
