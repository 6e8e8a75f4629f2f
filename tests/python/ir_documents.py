"""IR documents for the Python tests: real exports and hand-built trees derived from them.

Multiway (id3) and oblivious trees are written by hand on top of a real export, so the
tree tables and records of every representation can be checked before (and besides) the
learners that grow them.
"""
import json

import numpy as np

from kestrune import _core

# Four values of f0 (bins 0..3), three of f1; class 1 exactly when f0 >= 2.
SMALL_X = np.array([[float(i % 4), float(i % 3)] for i in range(24)])
SMALL_Y = np.array([float(i % 4 >= 2) for i in range(24)])


def export(model, pretty=False):
    return json.loads(model.to_ir_json(pretty=pretty))


def load(doc):
    return _core.Model.deserialize(json.dumps(doc))


def small_classifier():
    return _core.train(SMALL_X, SMALL_Y, task="classification", canaries=0, max_depth=2)


def small_regressor():
    return _core.train(SMALL_X, SMALL_Y * 3.5, task="regression", canaries=0, max_depth=2)


def stats(count, impurity=None, gain=None, class_counts=None, variance=None):
    return {"sample_count": count, "impurity": impurity, "gain": gain,
            "class_counts": class_counts, "variance": variance}


def class_leaf(index):
    return {"prediction_kind": "class_index", "class_index": index, "class_value": float(index)}


def value_leaf(value):
    return {"prediction_kind": "regression_value", "value": value}


def with_tree(base, tree, tree_type):
    doc = json.loads(json.dumps(base))
    doc["model"]["trees"] = [tree]
    doc["model"]["tree_type"] = tree_type
    doc["model"]["representation"] = tree["representation"]
    doc["training_metadata"]["tree_type"] = tree_type
    return doc


def multiway_document():
    """id3 tree: node 0 splits f0 into bins 0, 1 (leaves of class 0) and 3 (node 3, which
    splits f1 into bins 0 and 2); bin 2 of f0 and bin 1 of f1 fall to the unmatched leaves,
    which predict class 1 like the majority of their node's counts."""
    base = export(small_classifier())
    split0 = {"split_type": "binned_value_multiway", "feature_index": 0, "feature_name": "f0",
              "comparison_dtype": "uint16"}
    split1 = dict(split0, feature_index=1, feature_name="f1")
    nodes = [
        {"kind": "multiway_branch", "node_id": 0, "depth": 0, "split": split0,
         "branches": [{"bin": 0, "child": 1}, {"bin": 1, "child": 2}, {"bin": 3, "child": 3}],
         "unmatched_leaf": class_leaf(1), "stats": stats(24, 1.0, 0.75, [11, 13])},
        {"kind": "leaf", "node_id": 1, "depth": 1, "leaf": class_leaf(0), "stats": stats(6, class_counts=[6, 0])},
        {"kind": "leaf", "node_id": 2, "depth": 1, "leaf": class_leaf(0), "stats": stats(6, class_counts=[6, 0])},
        {"kind": "multiway_branch", "node_id": 3, "depth": 1, "split": split1,
         "branches": [{"bin": 0, "child": 4}, {"bin": 2, "child": 5}],
         "unmatched_leaf": class_leaf(1), "stats": stats(6, 0.0, 0.0, [0, 6])},
        {"kind": "leaf", "node_id": 4, "depth": 2, "leaf": class_leaf(1), "stats": stats(4, class_counts=[0, 4])},
        {"kind": "leaf", "node_id": 5, "depth": 2, "leaf": class_leaf(1), "stats": stats(2, class_counts=[0, 2])},
    ]
    tree = {"representation": "node_tree", "tree_id": 0, "weight": 1.0, "root_node_id": 0, "nodes": nodes}
    return with_tree(base, tree, "id3")


def oblivious_document(depth, values=None):
    """Regression oblivious tree of `depth` levels alternating f0 <= bin 1 and f1 <= bin 0;
    leaf i predicts values[i] (default i / 2)."""
    base = export(small_regressor())
    bounds = {0: [0.0, 1.0, 2.0, 3.0], 1: [1.0, 2.0]}
    levels = []
    for k in range(depth):
        f, b = (0, 1) if k % 2 == 0 else (1, 0)
        levels.append({"level": k,
                       "split": {"split_type": "numeric_bin_threshold", "feature_index": f,
                                 "feature_name": f"f{f}", "operator": "<=", "threshold_bin": b,
                                 "threshold_upper_bound": bounds[f][b], "comparison_dtype": "uint16",
                                 "bit_when_true": 0, "bit_when_false": 1},
                       "stats": stats(24 >> k, variance=1.5, gain=0.25, impurity=1.5)})
    n = 2 ** depth
    values = [i / 2 for i in range(n)] if values is None else values
    leaves = [{"leaf_index": i, "leaf": value_leaf(values[i]), "stats": stats(i + 1, variance=0.0)}
              for i in range(n)]
    tree = {"representation": "oblivious_levels", "tree_id": 0, "weight": 1.0, "depth": depth,
            "levels": levels,
            "leaf_indexing": {"bit_order": "msb_first",
                              "index_formula": "sum(bit[level] << (depth - 1 - level))"},
            "leaves": leaves}
    return with_tree(base, tree, "oblivious")


def chain_document(n_splits):
    """Regression cart tree whose node ids 0..n-1 are a chain of splits (right child the
    next split) and whose leaves all come after them: the first n rows of its table have
    no leaf value."""
    base = export(small_regressor())
    nodes = []
    for i in range(n_splits):
        right = i + 1 if i + 1 < n_splits else 2 * n_splits
        nodes.append({"kind": "binary_branch", "node_id": i, "depth": i,
                      "split": {"split_type": "numeric_bin_threshold", "feature_index": i % 2,
                                "feature_name": f"f{i % 2}", "operator": "<=", "threshold_bin": 0,
                                "threshold_upper_bound": None, "comparison_dtype": "uint16"},
                      "children": {"left": n_splits + i, "right": right}, "stats": stats(24)})
    for i in range(n_splits + 1):
        depth = i + 1 if i < n_splits else n_splits
        nodes.append({"kind": "leaf", "node_id": n_splits + i, "depth": depth,
                      "leaf": value_leaf(float(i)), "stats": stats(1)})
    tree = {"representation": "node_tree", "tree_id": 0, "weight": 1.0, "root_node_id": 0, "nodes": nodes}
    doc = with_tree(base, tree, "cart")
    doc["training_metadata"]["max_depth"] = n_splits
    return doc


# Members of training_metadata beyond the original record, in the order the writer puts them.
BOOSTING_SETTINGS = ("objective", "alpha", "l2_regularization", "min_child_weight", "min_gain_to_split", "max_leaves")
LINK_KINDS = {"squared_error": "sum_tree_outputs", "absolute_error": "sum_tree_outputs",
              "quantile": "sum_tree_outputs", "poisson": "sum_tree_outputs_then_exp"}


def as_objective(doc, objective, alpha=None, **settings):
    """A boosted regression document relabelled as trained with another objective (and tree
    settings): the trees stay, the link follows the objective. The document is the one the
    writer gives such a model, member order included, so it reads back and writes the same
    text. (A stand-in until train() takes the objective itself.)"""
    doc = json.loads(json.dumps(doc))
    doc["model"]["aggregation"]["kind"] = LINK_KINDS[objective]
    md = doc["training_metadata"]
    values = dict(settings, objective=None if objective == "squared_error" else objective, alpha=alpha)
    for name in BOOSTING_SETTINGS:
        md.pop(name, None)
        if values.get(name) is not None:
            md[name] = values[name]
    return doc
