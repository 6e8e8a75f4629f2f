"""Ctrl-C, `verbose` and `callback` during `train`, and training in a forked child."""
import json
import os
import re
import select
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import kestrune


def data(n=300, f=5, task="classification", seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, f))
    s = x[:, 0] - 0.8 * x[:, 1] + 0.5 * x[:, 2] * x[:, 3]
    return (x, (s > 0).astype(np.int64)) if task == "classification" else (x, s)


# ---------------------------------------------------------------- Ctrl-C

# The child builds its table first (so the signal lands in training), warms the training pool,
# then trains something that would run for minutes. After the KeyboardInterrupt it reports how
# busy the process still is, how many threads it has against before, and whether it can train
# and predict again.
CHILD = r"""
import json, os, signal, sys, time
import numpy as np
import kestrune

signal.signal(signal.SIGINT, signal.default_int_handler)  # even when started with SIGINT ignored
kw = json.loads(sys.argv[1])
rows, cols = kw.pop("shape")
rng = np.random.default_rng(0)
x = rng.standard_normal((rows, cols))
if "levels" in kw:  # few values per feature: multiway branches that keep many rows
    x = np.floor(x * kw.pop("levels") / 4)
s = x[:, 0] * x[:, 1] + np.sin(3 * x[:, 2]) + 0.5 * rng.standard_normal(rows)
y = s if kw.get("task") == "regression" else (s > 0).astype(np.int64)
table = kestrune.Table(x, y, canaries=kw.pop("canaries", 0))
kestrune.train(table, algorithm="rf", n_trees=4, physical_cores=2)
threads = lambda: len(os.listdir("/proc/self/task"))
before = threads()
print("ready", flush=True)
try:
    kestrune.train(table, **kw)
except KeyboardInterrupt:
    print("interrupted", flush=True)
else:
    print("finished", flush=True)
    sys.exit(3)
time.sleep(0.1)
c0 = time.process_time()
time.sleep(0.3)
busy = time.process_time() - c0
after = threads()
model = kestrune.train(table, algorithm="gbm", n_trees=3, physical_cores=2, task="regression")
again = len(model.predict(x[:7])) == 7
print(json.dumps({"busy": busy, "before": before, "after": after, "again": again}), flush=True)
"""


def read_line(proc, timeout):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline().strip() if ready else None


# Each case would train for minutes; the shapes keep every node small enough to answer fast.
INTERRUPTED = {
    "gbm": dict(algorithm="gbm", n_trees=10**6, max_features="all", shape=[20000, 10], physical_cores=2),
    "rf": dict(algorithm="rf", n_trees=10**6, shape=[20000, 10], physical_cores=2),
    "dt optimal": dict(builder="optimal", max_depth=10, shape=[3000, 12], physical_cores=2),
    "dt optimal one thread": dict(builder="optimal", max_depth=10, shape=[3000, 12], physical_cores=1),
    "dt regression optimal oblique": dict(task="regression", builder="optimal", max_depth=8,
                                          split_strategy="oblique", shape=[2000, 8], physical_cores=2),
    "dt id3 optimal": dict(tree_type="id3", builder="optimal", max_depth=8, levels=3, shape=[5000, 12],
                           physical_cores=2),
    "rf c45 lookahead": dict(algorithm="rf", tree_type="c45", builder="lookahead", lookahead_depth=4, max_depth=10,
                             levels=3, n_trees=10**6, shape=[5000, 12], physical_cores=2),
    "dt oblivious optimal": dict(tree_type="oblivious", builder="optimal", max_depth=10, shape=[3000, 12],
                                 physical_cores=2),
    "gbm beam with canaries": dict(algorithm="gbm", builder="beam", lookahead_depth=8, max_depth=10,
                                   canaries=2, n_trees=10**6, shape=[3000, 12], physical_cores=2),
}


@pytest.mark.parametrize("case", list(INTERRUPTED))
def test_ctrl_c_stops_training_promptly(case):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(INTERRUPTED[case])], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert read_line(proc, 60) == "ready"
        time.sleep(0.5)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = read_line(proc, 30)
        waited = time.monotonic() - sent
        assert line == "interrupted", (line, proc.stderr.read() if line is None else "")
        # Each case would otherwise train for minutes: the bound tells "stopped" from "ignored"
        # and leaves room for a machine busy with other work (2 s failed under parallel builds).
        assert waited < 10.0, f"KeyboardInterrupt came {waited:.2f} s after SIGINT"
        report = json.loads(read_line(proc, 60))
        assert proc.wait(60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # Nothing keeps working after the interrupt, no thread is left behind, and the next
    # training call starts afresh.
    assert report["busy"] < 0.1, report
    assert report["after"] <= report["before"], report
    assert report["again"], report


# ---------------------------------------------------------------- verbose

ROUND = re.compile(r"\[kestrune\] gbm round (\d+)/(\d+): (\d+) trees, \d+\.\d\d s")
FOREST = re.compile(r"\[kestrune\] rf trees (\d+)/(\d+): \d+\.\d\d s")
FINAL = re.compile(r"\[kestrune\] (dt|rf|gbm) (finished|stopped: .*) \((\d+) trees?, \d+\.\d\d s\)")


def stderr_lines(capsys):
    captured = capsys.readouterr()
    assert captured.out == ""
    return captured.err.splitlines()


@pytest.mark.parametrize("verbose, rounds", [(True, [1, 2, 3, 4, 5]), (1, [1, 2, 3, 4, 5]), (2, [2, 4]), (7, [])])
def test_verbose_boosting_writes_every_nth_round_and_a_final_line(capsys, verbose, rounds):
    x, y = data()
    kestrune.train(x, y, algorithm="gbm", n_trees=5, max_features="all", canaries=0, verbose=verbose)
    lines = stderr_lines(capsys)
    assert [ROUND.fullmatch(line).groups() for line in lines[:-1]] == [(str(r), "5", str(r)) for r in rounds]
    assert FINAL.fullmatch(lines[-1]).groups() == ("gbm", "finished", "5")


def test_verbose_forest_reports_groups_of_trees(capsys):
    x, y = data()
    m = kestrune.train(x, y, algorithm="rf", n_trees=250, max_depth=3, verbose=True)
    lines = stderr_lines(capsys)
    # About a hundred reports: groups of three trees here, and the last tree.
    trees = [int(FOREST.fullmatch(line).group(1)) for line in lines[:-1]]
    assert trees == list(range(3, 250, 3)) + [250]
    assert FINAL.fullmatch(lines[-1]).groups() == ("rf", "finished", "250")
    assert m.tree_count == 250


def test_verbose_names_the_reason_boosting_stopped(capsys):
    rng = np.random.default_rng(3)
    x = rng.integers(0, 1000, size=(60, 1)).astype(float)
    y = rng.integers(0, 2, size=60)
    m = kestrune.train(x, y, algorithm="gbm", task="classification", n_trees=5, canaries=40, verbose=True)
    lines = stderr_lines(capsys)
    assert lines == [f"[kestrune] gbm stopped: {m.stop_reason} (0 trees, {lines[-1].split(', ')[-1]}"]
    assert m.stop_reason.startswith("round 1: the canary filter blocked the root")


def test_verbose_single_tree_and_off(capsys):
    x, y = data()
    kestrune.train(x, y, verbose=True)
    assert FINAL.fullmatch(stderr_lines(capsys)[0]).groups() == ("dt", "finished", "1")
    for off in (False, 0):
        kestrune.train(x, y, algorithm="gbm", n_trees=3, verbose=off)
        kestrune.train(x, y, algorithm="rf", n_trees=3, verbose=off)
    assert stderr_lines(capsys) == []


# ---------------------------------------------------------------- callback

@pytest.mark.parametrize("physical_cores", [1, 2])
def test_callback_sees_every_round_and_changes_nothing(physical_cores):
    x, y = data()
    seen = []
    kw = dict(algorithm="gbm", n_trees=6, seed=2, physical_cores=physical_cores)
    m = kestrune.train(x, y, callback=seen.append, **kw)
    assert [(i["algorithm"], i["round"], i["trees"], i["n_trees"]) for i in seen] == [
        ("gbm", r, r, 6) for r in range(1, 7)]
    elapsed = [i["elapsed"] for i in seen]
    assert all(isinstance(e, float) for e in elapsed) and elapsed == sorted(elapsed) and elapsed[0] >= 0
    assert set(seen[0]) == {"algorithm", "round", "trees", "n_trees", "elapsed"}
    # Answers other than False (None, 0, True, anything) go on; the model is the one trained
    # without a callback.
    answers = iter([None, 0, True, "no", [], None])
    same = kestrune.train(x, y, callback=lambda info: next(answers), **kw)
    assert m.serialize() == same.serialize() == kestrune.train(x, y, **kw).serialize()


@pytest.mark.parametrize("physical_cores", [1, 2])
def test_callback_returning_false_keeps_the_boosting_rounds_so_far(physical_cores):
    x, y = data()
    calls = []

    def stop_after_three(info):
        calls.append(info["round"])
        return info["round"] < 3

    m = kestrune.train(x, y, algorithm="gbm", n_trees=10, seed=4, physical_cores=physical_cores,
                       callback=stop_after_three)
    assert calls == [1, 2, 3]
    assert (m.tree_count, m.n_trees, m.rounds_run) == (3, 3, 3)
    assert m.stop_reason == "round 3: the callback returned False"
    three = kestrune.train(x, y, algorithm="gbm", n_trees=3, seed=4)
    assert np.array_equal(m.predict_proba(x), three.predict_proba(x))
    back = kestrune.Model.deserialize(m.serialize())
    assert (back.rounds_run, back.stop_reason) == (3, m.stop_reason)


@pytest.mark.parametrize("physical_cores", [1, 2])
def test_callback_returning_false_keeps_the_forest_trees_so_far(physical_cores):
    x, y = data()
    seen = []

    def stop_at_twenty(info):
        seen.append((info["algorithm"], info["round"], info["trees"], info["n_trees"]))
        return info["trees"] < 20

    m = kestrune.train(x, y, algorithm="rf", n_trees=60, seed=1, compute_oob=True, physical_cores=physical_cores,
                       callback=stop_at_twenty)
    assert seen == [("rf", t, t, 60) for t in range(1, 21)]
    assert m.tree_count == m.n_trees == 20
    twenty = kestrune.train(x, y, algorithm="rf", n_trees=20, seed=1, compute_oob=True)
    assert np.array_equal(m.predict_proba(x), twenty.predict_proba(x))
    assert m.oob_score == twenty.oob_score


def test_callback_returning_false_is_named_in_the_final_line(capsys):
    x, y = data()
    kestrune.train(x, y, algorithm="rf", n_trees=10, verbose=True, callback=lambda info: info["trees"] < 4)
    lines = stderr_lines(capsys)
    assert [FOREST.fullmatch(line).group(1) for line in lines[:-1]] == ["1", "2", "3", "4"]
    assert FINAL.fullmatch(lines[-1]).groups() == ("rf", "stopped: the callback returned False", "4")


class Boom(Exception):
    pass


@pytest.mark.parametrize("algorithm", ["gbm", "rf"])
def test_an_exception_in_the_callback_propagates_and_no_model_is_returned(algorithm, capsys):
    x, y = data()
    calls = []
    error = Boom("from the callback")

    def fail_on_second(info):
        calls.append(info["round"])
        if len(calls) == 2:
            raise error

    with pytest.raises(Boom) as raised:
        kestrune.train(x, y, algorithm=algorithm, n_trees=20, physical_cores=2, callback=fail_on_second,
                       verbose=100)
    assert raised.value is error
    assert calls == [1, 2]  # never called again once it raised
    lines = stderr_lines(capsys)
    assert re.fullmatch(rf"\[kestrune\] {algorithm} stopped: the callback raised Boom; no model \(\d+\.\d\d s\)",
                        lines[-1])


@pytest.mark.parametrize(
    "kw, error, text",
    [
        (dict(verbose=-1), ValueError, "verbose must be True, False or a non-negative integer. Received -1."),
        (dict(verbose=1.0), TypeError, "verbose must be True, False or a non-negative integer, not float."),
        (dict(verbose="yes"), TypeError, "verbose must be True, False or a non-negative integer, not str."),
        (dict(verbose=None), TypeError, "verbose must be True, False or a non-negative integer, not NoneType."),
        (dict(callback=3), TypeError, "callback must be a callable or None, not int."),
        (dict(callback="print"), TypeError, "callback must be a callable or None, not str."),
    ],
)
def test_bad_verbose_and_callback(kw, error, text):
    x, y = data()
    with pytest.raises(error) as raised:
        kestrune.train(x, y, algorithm="gbm", n_trees=2, **kw)
    assert str(raised.value) == text


def test_verbose_accepts_integer_like_values(capsys):
    x, y = data()
    kestrune.train(x, y, algorithm="gbm", n_trees=4, max_features="all", canaries=0, verbose=np.int64(2))
    kestrune.train(x, y, algorithm="gbm", n_trees=4, max_features="all", canaries=0, verbose=10**30)
    lines = stderr_lines(capsys)
    assert [ROUND.fullmatch(line).group(1) for line in lines if ROUND.fullmatch(line)] == ["2", "4"]
    assert len([line for line in lines if FINAL.fullmatch(line)]) == 2


# ---------------------------------------------------------------- fork

def test_a_child_forked_after_training_trains_and_predicts():
    x, y = data(n=2000)
    kw = dict(physical_cores=2, seed=3)
    models = {a: kestrune.train(x, y, algorithm=a, n_trees=8, **kw) for a in ("rf", "gbm")}
    expected = {a: np.asarray(m.predict(x)) for a, m in models.items()}
    pid = os.fork()
    if pid == 0:  # the child: never returns into pytest
        code = 1
        try:
            ok = all(np.array_equal(kestrune.train(x, y, algorithm=a, n_trees=8, **kw).predict(x), expected[a]) and
                     np.array_equal(models[a].predict(x), expected[a]) for a in expected)
            code = 0 if ok else 1
        finally:
            os._exit(code)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung")
        time.sleep(0.05)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
