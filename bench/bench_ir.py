"""IR JSON benchmark: writing and reading a large model document from Python.

Trains one deep regression tree on a noisy target (1,000,000 rows by default,
`max_depth=40, min_samples_leaf=10, canaries=0`: about 150,000 nodes and some
50 MB of IR text; `--min-samples-leaf 1` gives a leaf to nearly every row and
a document of about 730 MB), then times

* write: `model.to_ir_json()` (compact), and
* read: `kestrune.Model.deserialize(text)`, parsing the text and rebuilding a
  model from it,

beside Python's own `json.dumps` / `json.loads` of the same document, in MB/s
of document text (1 MB = 10^6 bytes), medians of 3 runs. Both wall-clock and
thread CPU time are shown: on a busy machine the CPU figure is the one that
describes the code (the load average is printed with the figures). The target
is at least 100 MB/s each way; a verdict is given for both clocks.
Finally the reloaded model must predict bit-identically on 200,000 rows with
missing values.

    python bench/bench_ir.py               # 1,000,000 rows
    python bench/bench_ir.py --rows 2000000 --min-samples-leaf 1
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import sys
import time

import numpy as np

import kestrune

TARGET_MB_PER_S = 100.0
MIN_DOCUMENT_MB = 20.0
REPEATS = 3
SEED = 20261212


def make_data(rows: int, features: int, seed: int):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features))
    y = np.sin(x[:, 0]) + 0.5 * x[:, 1] * x[:, 2] + rng.normal(scale=1.0, size=rows)
    return x, y


def timed(fn):
    """Median wall and thread-CPU seconds over REPEATS runs, and the last result."""
    walls, cpus, result = [], [], None
    for _ in range(REPEATS):
        result = None  # let the previous result go before the next run
        w0, c0 = time.perf_counter(), time.thread_time()
        result = fn()
        cpus.append(time.thread_time() - c0)
        walls.append(time.perf_counter() - w0)
    return statistics.median(walls), statistics.median(cpus), result


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=8)
    parser.add_argument("--max-depth", type=int, default=40)
    parser.add_argument("--min-samples-leaf", type=int, default=10)
    args = parser.parse_args(argv)

    print(f"IR JSON benchmark (Python {platform.python_version()}, NumPy {np.__version__}, "
          f"{platform.machine()})")
    x, y = make_data(args.rows, args.features, SEED)
    t0 = time.perf_counter()
    model = kestrune.train(x, y, task="regression", max_depth=args.max_depth, min_samples_leaf=args.min_samples_leaf,
                           canaries=0)
    train_s = time.perf_counter() - t0
    structure = model.tree_structure()
    print(f"model: one regression tree on {args.rows:,} rows x {args.features} features, "
          f"{structure['node_count']:,} nodes, depth {structure['actual_depth']} "
          f"(trained in {train_s:.1f} s)")

    write_wall, write_cpu, text = timed(model.to_ir_json)
    mb = len(text.encode()) / 1e6
    print(f"document: {mb:.1f} MB of compact JSON")
    read_wall, read_cpu, reloaded = timed(lambda: kestrune.Model.deserialize(text))
    loads_wall, loads_cpu, parsed = timed(lambda: json.loads(text))
    dumps_wall, dumps_cpu, _ = timed(lambda: json.dumps(parsed, separators=(",", ":")))

    rows = [
        ("write", "kestrune Model.to_ir_json", write_wall, write_cpu),
        ("write", "Python json.dumps", dumps_wall, dumps_cpu),
        ("read", "kestrune Model.deserialize", read_wall, read_cpu),
        ("read", "Python json.loads", loads_wall, loads_cpu),
    ]
    print(f"\n  {'':<6}{'':<28}{'wall s':>9}{'MB/s':>9}{'CPU s':>9}{'MB/s':>9}")
    for way, label, wall, cpu in rows:
        print(f"  {way:<6}{label:<28}{wall:>9.3f}{mb / wall:>9.0f}{cpu:>9.3f}{mb / cpu:>9.0f}")
    print("  (kestrune's read builds a model; json.loads builds Python dicts and lists)")
    print(f"  load average over the last minutes: {os.getloadavg()[1]:.1f} on {os.cpu_count()} CPUs")

    ok = True
    print()
    if mb < MIN_DOCUMENT_MB:
        print(f"FAIL  document is {mb:.1f} MB, below {MIN_DOCUMENT_MB:.0f} MB: use more rows")
        ok = False
    for way, wall, cpu in (("write", write_wall, write_cpu), ("read", read_wall, read_cpu)):
        for clock, seconds in (("wall clock", wall), ("CPU time", cpu)):
            verdict = "PASS" if mb / seconds >= TARGET_MB_PER_S else "FAIL"
            ok = ok and verdict == "PASS"
            print(f"{verdict}  {way}: {mb / seconds:.0f} MB/s of {clock} (target >= {TARGET_MB_PER_S:.0f})")

    rng = np.random.default_rng(SEED + 1)
    q = rng.normal(size=(200_000, args.features))
    q[rng.random(size=q.shape) < 0.1] = np.nan
    same = model.predict(q).tobytes() == reloaded.predict(q).tobytes()
    same_text = reloaded.to_ir_json() == text
    print(f"{'PASS' if same else 'FAIL'}  reloaded model predicts bit-identically on 200,000 rows with NaNs")
    print(f"{'PASS' if same_text else 'FAIL'}  reloaded model writes the same text")
    return 0 if ok and same and same_text else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
