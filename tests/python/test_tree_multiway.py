"""Id3 and C45 trees end to end: training from Python, the multiway prediction rules on raw
values, thread-count independence, the IR round trip and the structure summary."""
import numpy as np
import pytest

import kestrune

NAN = float("nan")

# Column b (binary) splits the root under C45; the false child sees column a values 0, 2, 5.
A = [0, 0, 0, 2, 2, 2, 5, 5, 5, 1, 1, 3, 3, 4, 4]
B = [0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1]
Y = [0, 0, 2, 2, 2, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1]
X = np.column_stack([A, B]).astype(float)


def noisy_data(n=400, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 6, size=(n, 4)).astype(float)
    x[rng.random((n, 4)) < 0.1] = NAN
    y = ((np.nan_to_num(x[:, 0]) + np.nan_to_num(x[:, 1])) // 3 + (rng.random(n) < 0.15)) % 3
    return x, y


@pytest.mark.parametrize("tree_type", ["id3", "c45"])
def test_trains_and_reports_its_type(tree_type):
    x, y = noisy_data()
    m = kestrune.train(x, y, task="classification", tree_type=tree_type)
    assert (m.algorithm, m.task, m.tree_type, m.criterion) == ("dt", "classification", tree_type, "entropy")
    p = m.predict(x)
    assert p.shape == (len(y),)
    assert set(np.unique(p)) <= {0.0, 1.0, 2.0}
    assert np.mean(p == y) > 0.6
    proba = m.predict_proba(x)
    assert proba.shape == (len(y), 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)


def test_gini_when_asked_for():
    x, y = noisy_data()
    m = kestrune.train(x, y, task="classification", tree_type="id3", criterion="gini")
    assert m.criterion == "gini"


def test_unseen_bin_stops_at_the_multiway_node():
    m = kestrune.train(X, Y, task="classification", tree_type="c45", canaries=0)
    # a = 1 lies in the training bin of value 1, which the false child never saw.
    np.testing.assert_allclose(m.predict_proba(np.array([[1.0, 0.0]])), [[6 / 9, 0.0, 3 / 9]])
    assert m.predict(np.array([[1.0, 0.0]])).tolist() == [0.0]
    assert m.predict(np.array([[2.0, 0.0], [3.0, 1.0]])).tolist() == [2.0, 1.0]


def test_missing_values_follow_the_branch_they_trained_with():
    x = np.array([[1.0], [1.0], [2.0], [2.0], [NAN], [NAN]])
    y = np.array([0, 0, 1, 1, 1, 1])
    m = kestrune.train(x, y, task="classification", tree_type="id3", canaries=0)
    assert m.predict(np.array([[NAN]])).tolist() == [1.0]
    # Trained without missing values: a missing row stops at the root.
    m2 = kestrune.train(np.array([[1.0], [1.0], [1.0], [2.0], [2.0]]), np.array([0, 0, 1, 1, 1]),
                        task="classification", tree_type="id3", canaries=0)
    np.testing.assert_allclose(m2.predict_proba(np.array([[NAN]])), [[0.4, 0.6]])


def test_string_labels_come_back():
    labels = np.array(["no", "no", "yes", "yes", "yes", "no"])
    x = np.array([[0.0], [0.0], [5.0], [5.0], [5.0], [0.0]])
    m = kestrune.train(x, labels, task="classification", tree_type="c45", canaries=0)
    assert list(m.predict(x)) == list(labels)


@pytest.mark.parametrize("tree_type", ["id3", "c45"])
@pytest.mark.parametrize("builder", [{}, {"builder": "lookahead", "lookahead_depth": 2}])
def test_same_tree_for_one_and_two_threads(tree_type, builder):
    x, y = noisy_data(3000, seed=9)
    one = kestrune.train(x, y, task="classification", tree_type=tree_type, physical_cores=1, **builder)
    two = kestrune.train(x, y, task="classification", tree_type=tree_type, physical_cores=2, **builder)
    if not hasattr(one, "serialize"):
        pytest.skip("IR export is not part of this build")
    assert one.serialize() == two.serialize()


@pytest.mark.parametrize("tree_type", ["id3", "c45"])
def test_ir_round_trip(tree_type):
    x, y = noisy_data()
    m = kestrune.train(x, y, task="classification", tree_type=tree_type)
    if not hasattr(m, "serialize"):
        pytest.skip("IR export is not part of this build")
    text = m.serialize()
    assert '"multiway_branch"' in text
    back = kestrune.Model.deserialize(text)
    assert back.tree_type == tree_type
    np.testing.assert_array_equal(back.predict(x), m.predict(x))
    np.testing.assert_array_equal(back.predict_proba(x), m.predict_proba(x))
    assert back.serialize() == text


def test_structure_counts_unmatched_bin_leaves():
    m = kestrune.train(X, Y, task="classification", tree_type="c45", canaries=0)
    if not hasattr(m, "tree_structure"):
        pytest.skip("introspection is not part of this build")
    s = m.tree_structure()
    # Root (2 branches) and its false child (3 branches to leaves) are internal; leaves are
    # the root's unmatched leaf, the child's unmatched leaf, its 3 leaves and the true leaf.
    assert s["internal_node_count"] == 2
    assert s["leaf_count"] == 6
    assert s["node_count"] == 8
    assert s["actual_depth"] == 2
