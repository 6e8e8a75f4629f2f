// The docstrings of the extension's classes, methods and attributes, in numpydoc form.
//
// One place for the text `help()`, IDEs and `inspect` show, so the binding code stays
// short and the reference reads in one piece. A method's text starts with its text
// signature line and "--" (CPython turns that into `__text_signature__` and hands the rest
// out as `__doc__`); class texts do the same for the constructor. `train`'s docstring lives
// with its Python wrapper (python/kestrune/_train.py).
#pragma once

namespace kestrune::python::docs {

// ---------------------------------------------------------------------------------------
// Classes

inline constexpr const char* kModel = R"doc(A trained model: a decision tree, a random forest or gradient-boosted trees.

Made by :func:`kestrune.train` or :meth:`Model.deserialize`; it cannot be built
directly and never changes once made, so several threads may predict with it at
once. Predictions run without the interpreter lock.

Attributes describe how the model was trained (``algorithm``, ``task``,
``max_depth``, ...) and what it holds (``tree_count``, ``used_feature_indices``,
``feature_names``).

See Also
--------
kestrune.train : trains a model.

Examples
--------
>>> import numpy as np, kestrune
>>> x = np.array([[0.0], [1.0], [2.0], [3.0]] * 10)
>>> model = kestrune.train(x, np.array([0, 0, 1, 1] * 10), canaries=0)
>>> model.predict([[0.5], [2.5]]).tolist()
[0.0, 1.0]
>>> kestrune.Model.deserialize(model.serialize()).predict([[2.5]]).tolist()
[1.0]
)doc";

// Class text with no signature line, in line with its statement that the class cannot be
// instantiated directly. The lines after ">>>" and "..." are doctest input, and each line after
// them is the exact repr expected. Changing a return type or a repr therefore means changing these
// example lines too.
inline constexpr const char* kOptimizedModel = R"doc(A model lowered for fast batch and multi-threaded prediction.

Made by :meth:`Model.optimize_inference` or read back with
:meth:`OptimizedModel.deserialize_compiled`; it cannot be instantiated
directly. Its trees are laid out as flat node arrays that read only the
features the model uses, and it owns a pool of worker threads when it was made
with two or more (``physical_cores``).

Predictions and probabilities equal those of the :class:`Model` it was made
from, bit for bit, for every thread count. Every attribute, the IR text
(:meth:`serialize`) and the ``tree_*`` methods answer for that model.
:meth:`serialize_compiled` writes a binary artifact that loads without lowering
the model again; pickling, ``copy.deepcopy`` and joblib go through it.
Several threads may predict with one optimized model at once.

Examples
--------
>>> import kestrune
>>> model = kestrune.train([[0.0], [1.0], [2.0], [3.0]], [0, 0, 1, 1], task="classification")
>>> fast = model.optimize_inference(physical_cores=1)
>>> fast.predict([[0.5], [2.5]]).tolist()
[0.0, 1.0]
>>> same = kestrune.OptimizedModel.deserialize_compiled(fast.serialize_compiled())
>>> same.predict([[2.5]]).tolist()
[1.0]
)doc";

// A method text opens with "name(params)", then "--" and an empty line. CPython takes that first
// line as __text_signature__ only when the name matches the method and that separator follows;
// otherwise the whole string, signature line included, is shown as the docstring. "$self" marks
// the bound instance, so inspect leaves it out. The defaults written here are the ones inspect
// reports.
inline constexpr const char* kOptimizeInference =
    R"doc(optimize_inference($self, physical_cores=None, missing_features=None)
--

Lower the model for fast prediction.

Parameters
----------
physical_cores : int, optional
    Worker threads for batch prediction: the smaller of this and the machine's
    physical core count (default: every core). 1 predicts on the calling thread.
missing_features : sequence of int, optional
    The feature indices (for a :class:`CategoricalModel`, its raw columns) that
    may hold missing values at prediction time. By default every split tests
    for missing values; with a list, only splits on these features do, which
    makes the others cheaper. A missing value in any other feature raises
    ValueError at prediction instead of being compared as a value.

Returns
-------
OptimizedModel or CategoricalOptimizedModel
    Predicts exactly as this model; the model itself is unchanged.

Raises
------
ValueError
    ``physical_cores=0``, a feature index beyond the model's features (raw
    columns), or the worker pool cannot start.
TypeError
    ``missing_features`` is not a sequence of integers (a str is refused).
)doc";

// The layout sentence (an 8-byte header, then CBOR holding the IR document, the lowered runtime
// and the feature projection) is the public description of the artifact. A change to the format
// belongs here and in kDeserializeCompiled, which promises that truncated, altered or foreign
// bytes raise ValueError.
inline constexpr const char* kSerializeCompiled = R"doc(serialize_compiled($self)
--

Write the optimized model as a compiled artifact.

The artifact is an 8-byte header followed by a CBOR document holding the
model's IR document, its lowered runtime and its feature projection, so
:meth:`deserialize_compiled` rebuilds the model without lowering it again.

Returns
-------
bytes
)doc";

// "$cls" marks the class a classmethod is bound to, so inspect shows only serialized and
// physical_cores. The Returns section says the result has the class the method is called on, which
// lets one text describe both the plain and the categorical optimized class.
inline constexpr const char* kDeserializeCompiled =
    R"doc(deserialize_compiled($cls, serialized, physical_cores=None)
--

Read an optimized model back from a compiled artifact.

Every part is validated before use: a truncated, altered or foreign file is
refused with ValueError, never trusted.

Parameters
----------
serialized : bytes, bytearray or memoryview
    Bytes written by :meth:`serialize_compiled`.
physical_cores : int, optional
    Worker threads, as for :meth:`Model.optimize_inference`.

Returns
-------
OptimizedModel or CategoricalOptimizedModel
    A model of the class the method is called on that predicts exactly as the
    model that wrote the artifact.

Raises
------
ValueError
    Bytes that are not a valid artifact, or ``physical_cores=0``.
TypeError
    ``serialized`` is not bytes-like.
)doc";

// Attribute texts carry no signature line. They start with the type, a colon and then the meaning,
// the numpydoc form for property docstrings, and each attribute constant below keeps that form.
inline constexpr const char* kPhysicalCores =
    "int: the worker threads this optimized model predicts with (1: the calling thread only).";

// The raw literal with the "doc" delimiter lets the text hold quotes, backslashes and parentheses
// unescaped. It ends at the first )doc" sequence, so the text must never contain that sequence.
// The example shows 'target' as the strategy for a pandas Categorical column when train is given
// no categorical_strategy.
inline constexpr const char* kCategoricalModel =
    R"doc(A model over text, category and number columns: their encoding and a model trained on it.

Made by :func:`kestrune.train` when its input has text or category columns
(or `categorical_strategy` or `categorical_features` is given), or read back
with :meth:`CategoricalModel.deserialize`; it cannot be built directly and
never changes once made. Prediction takes raw cells in any form ``train``
accepts and encodes them as training did: a category never seen in training
counts as missing ("target" and "fisher") or as the "other" column
("dummy"). A model trained on a frame or dict compares the column names of a
frame or dict given to ``predict`` with its own.

The attributes ``algorithm``, ``task``, ``criterion``, ``tree_type``,
``n_trees`` and the other training settings describe the model trained on
the encoded columns; ``feature_names``, ``categorical_strategy``,
``categorical_features`` and ``target_smoothing`` describe the encoding.
The document written by :meth:`serialize` holds both, and the string class
labels; pickling, ``copy.deepcopy``, joblib and :meth:`save` go through it.

Examples
--------
>>> import numpy as np, pandas as pd, kestrune
>>> x = pd.DataFrame({"color": pd.Categorical(["red", "blue", "red", "green"] * 10),
...                   "size": [1.0, 2.0, 3.0, 4.0] * 10})
>>> model = kestrune.train(x, np.array([1, 0, 1, 0] * 10), canaries=0)
>>> model.categorical_strategy, model.feature_names
('target', ['color', 'size'])
>>> model.predict(pd.DataFrame({"color": ["red", "blue"], "size": [1.0, 2.0]})).tolist()
[1.0, 0.0]
)doc";

// Kept short and leans on CategoricalModel and OptimizedModel for details, so its bit-for-bit
// promise and the pickling route must agree with those two texts.
inline constexpr const char* kCategoricalOptimizedModel =
    R"doc(The optimized form of a :class:`CategoricalModel`.

Made by :meth:`CategoricalModel.optimize_inference` or read back with
:meth:`CategoricalOptimizedModel.deserialize_compiled`. It encodes raw cells
as the categorical model does and predicts through the lowered form of its
inner model, with the same results bit for bit, for every thread count.
:meth:`serialize_compiled` writes a binary artifact; pickling goes through it.
)doc";

// An ordinary literal, so the "\n--\n\n" separator is written out. The "/" after $self marks self
// as positional-only, as CPython prints slot methods such as __repr__. Unlike kRepr, it names the
// categorical strategy instead of boosting's rounds and stop reason.
inline constexpr const char* kCategoricalRepr =
    "__repr__($self, /)\n--\n\n"
    "Return repr(self): algorithm, task, tree type, tree count and categorical strategy.";

// Categorical model attributes.
inline constexpr const char* kCategoricalFeatureNames =
    "list of str: the raw columns, by the names of the training frame or dict (\"f0\", \"f1\", ... for arrays "
    "and rows).";
// The same three names appear in kCategoricalModel, which tells how each treats a category unseen
// in training: as missing for "target" and "fisher", and as the "other" column for "dummy".
inline constexpr const char* kCategoricalStrategy = "str: the encoding, \"dummy\", \"target\" or \"fisher\".";
// Indices of raw input columns, numbered as kCategoricalFeatureNames lists them, in ascending
// order.
inline constexpr const char* kCategoricalFeatures = "list of int: the raw columns encoded as categories, ascending.";
// One number for the whole model, although a column may have been smoothed more, so it is a lower
// bound for each column's smoothing.
inline constexpr const char* kTargetSmoothing =
    "float: the base smoothing of the target and Fisher encodings (each column may have been given more).";

// A class text opens with the class name and the constructor's parameters (no $self), then "--";
// CPython turns that line into the class's __text_signature__. The five parameters and their
// defaults (canaries=2, bins=None) must agree with kTableInit. The bins range of 1 to 128 and the
// "auto" ceiling of 128 are promises stated only here.
inline constexpr const char* kTable = R"doc(Table(x, y=None, canaries=2, bins=None, sample_weight=None)
--

Training data binned once, for several training runs or as prediction input.

Every numeric feature becomes rank bins, a feature holding only 0, 1 and
missing values becomes a boolean column, and with targets `canaries` shuffled
copies of every feature are added. Pass the table as `x` to :func:`kestrune.train`
(without `y` and without `bins`) to train on it again without re-binning.

Parameters
----------
x : array-like, mapping of columns, data frame, sparse matrix or Table
    The features, in any form :func:`kestrune.train` accepts. A Table gives a
    copy of it.
y : array-like or series, optional
    Numeric targets, one per row. String class labels are refused (pass raw
    inputs to :func:`kestrune.train` instead). Without `y` the table holds the
    targets 0.0 and no canary columns: it is meant as prediction input.
canaries : int, default 2
    Shuffled copies made of each feature, 0 or more (ignored without `y`).
bins : int or "auto", optional
    Rank bins per numeric feature: None or "auto" choose up to 128 from the
    data; an int from 1 to 128 fixes the count.
sample_weight : array-like of float, optional
    A weight per row (finite, at least 0, not all 0), used by every training
    run on the table. Needs `y`. Binning does not read it: bins are placed by
    the values' ranks.

Raises
------
TypeError
    An unknown keyword, an argument of the wrong type, or an input no
    converter can read.
ValueError
    String targets, an out-of-range `bins` or `canaries`, or inconsistent data
    (ragged rows, a row count that differs from the targets').

Examples
--------
>>> import numpy as np, kestrune
>>> table = kestrune.Table(np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0]]), np.array([0.0, 1.0, 1.0]))
>>> (table.kind, table.n_rows, table.n_features, table.canaries)
('dense', 3, 2, 2)
>>> model = kestrune.train(table, task="classification")
)doc";

// Defers to kTable for the parameters, so both signature lines must change together when a
// parameter is added, renamed or given a new default.
inline constexpr const char* kTableInit = "__init__(self, x, y=None, canaries=2, bins=None, sample_weight=None)\n--\n\n"
                                          "Build the table; see the class docstring.";

// Table attributes.
inline constexpr const char* kTableKind = "str: \"dense\" for a table of rows, \"sparse\" for a sparse binary table.";
// A table built without y still counts its rows; their targets are all 0.0, as kTable describes.
inline constexpr const char* kTableNRows = "int: the number of rows.";
// Canary copies are excluded. A table with 3 features and canaries=2 reports 3 here, although it
// holds 3 + 3 × 2 = 9 columns.
inline constexpr const char* kTableNFeatures = "int: the number of real features (canary copies not counted).";
// 0 for a table built without y, whatever canaries was passed, since kTable says canaries is
// ignored without targets.
inline constexpr const char* kTableCanaries = "int: the shuffled copies made of each feature (0 for a table without targets).";
// Only a frame or a dict supplies names; arrays, rows and sparse input give None.
inline constexpr const char* kTableFeatureNames =
    "list of str or None: the column names of the frame or dict the table was built from, or None.";

// ---------------------------------------------------------------------------------------
// Methods of Model (and, later, OptimizedModel)

inline constexpr const char* kPredict = R"doc(predict($self, x)
--

Predict one value per row.

Parameters
----------
x : array-like, mapping of columns, data frame, sparse matrix or Table
    The rows to predict, in any form :func:`kestrune.train` accepts (a polars
    lazy frame is read 10000 rows at a time). A 1-D array or list is one row.
    A model trained on named columns matches named input by name, in any
    order; arrays and lists of rows are read by position. Missing values (NaN,
    None, nulls, ``pandas.NA``) follow the direction each split stored.

Returns
-------
numpy.ndarray
    One entry per row, in input order: float64 class labels or regression
    values, or the label strings for a model trained on string targets.

Raises
------
ValueError
    Input that does not fit the model (feature count, a missing, unknown or
    repeated column name).
TypeError
    Input no converter can read.
)doc";

// Columns follow the class order: numeric labels ascending, string labels by first appearance.
// Training labels "b", "a", "b" therefore give column 0 for b and column 1 for a. Empty input
// yields shape (0, 0) rather than (0, classes).
inline constexpr const char* kPredictProba = R"doc(predict_proba($self, x)
--

Predict the probability of every class for each row (classification only).

Parameters
----------
x : array-like, mapping of columns, data frame, sparse matrix or Table
    The rows to predict, as for :meth:`predict`.

Returns
-------
numpy.ndarray
    float64 array of shape (rows, classes). Columns follow the order of the
    classes: ascending numeric labels, or string labels in order of first
    appearance in the training targets. No rows give shape (0, 0).

Raises
------
ValueError
    A regression model, or input that does not fit the model.
TypeError
    Input no converter can read.
)doc";

// The parenthesised part applies to boosted models only; kCategoricalRepr is the categorical
// counterpart.
inline constexpr const char* kRepr = "__repr__($self, /)\n--\n\n"
                                     "Return repr(self): algorithm, task, tree type and tree count "
                                     "(and, for boosting, rounds run and why training stopped).";

// The same document as serialize, written in one of two layouts: compact with no whitespace
// between tokens, or indented by two spaces. The text says deserialize reads it back.
inline constexpr const char* kToIrJson = R"doc(to_ir_json($self, pretty=False)
--

The model as its JSON document (the same text as :meth:`serialize`).

Parameters
----------
pretty : bool, default False
    Indent by two spaces; otherwise compact, with no whitespace between tokens.

Returns
-------
str
    The model document: format version, input schema, training metadata,
    every tree and the string class labels, if any (a categorical model's
    document also holds its raw columns and their encoding).
    :meth:`deserialize` reads it back.
)doc";

// Differs from kToIrJson only in wording. Both texts promise identical output, so a change to
// either method's output must be described in both.
inline constexpr const char* kSerialize = R"doc(serialize($self, pretty=False)
--

The model as its JSON document, for :meth:`deserialize`.

Parameters
----------
pretty : bool, default False
    Indent by two spaces; otherwise compact, with no whitespace between tokens.

Returns
-------
str
    The model document (identical to :meth:`to_ir_json`'s text).
)doc";

// Accepts text or its UTF-8 bytes. A document with a categorical encoding given to the plain
// class, or one without an encoding given to the categorical class, is refused with ValueError.
// Malformed JSON gives a message starting "Invalid JSON: ".
inline constexpr const char* kDeserialize = R"doc(deserialize($cls, serialized)
--

Read a model back from its JSON document.

The document is parsed and validated in full; a model read back predicts
exactly as the model that wrote it.

Parameters
----------
serialized : str, bytes, bytearray or memoryview
    Text written by :meth:`serialize` or :meth:`to_ir_json`, or its UTF-8
    bytes. :meth:`load` reads it from a file.

Returns
-------
Model or CategoricalModel
    A new model of the class the method is called on, with its string class
    labels and column names when the document carries them.

Raises
------
ValueError
    Text that is not JSON ("Invalid JSON: ..."), or not a valid document of
    this class (a categorical document has a categorical encoding, a plain
    one has none).
TypeError
    `serialized` is neither text nor bytes.
)doc";

// The listed keys are the public contract. The path keys are leaf depths, so leaves at depths 1, 2
// and 2 give shortest_path 1, longest_path 2 and average_path (1 + 2 + 2) / 3 ≈ 1.67.
inline constexpr const char* kTreeStructure = R"doc(tree_structure($self, tree_index=0)
--

Summarise the shape of one tree.

Parameters
----------
tree_index : int, default 0
    The tree (0 for a single tree; forest members and boosting rounds in order).

Returns
-------
dict
    "representation" ("node_tree" or "oblivious_levels"), "node_count",
    "internal_node_count", "leaf_count", "actual_depth", "shortest_path",
    "longest_path" (leaf depths) and "average_path" (mean leaf depth).

Raises
------
ValueError
    `tree_index` beyond the model's trees.
)doc";

// "histogram" pairs each leaf value with how many leaves hold it, so its count fields add up to
// "count" and it has "unique_count" entries.
inline constexpr const char* kTreePredictionStats = R"doc(tree_prediction_stats($self, tree_index=0)
--

Statistics of the values the leaves of one tree predict.

Parameters
----------
tree_index : int, default 0
    The tree.

Returns
-------
dict
    "count" and "unique_count" of leaf values, "min", "max", "mean",
    "std_dev", and "histogram": a list of {"prediction", "count"} dicts.

Raises
------
ValueError
    `tree_index` beyond the model's trees.
)doc";

// For node trees only; a tree stored as oblivious levels raises ValueError here and is read
// through tree_level and tree_leaf instead. The "weight" and "class_weights" keys appear only for
// models trained with sample weights, while sample_count stays a row count.
inline constexpr const char* kTreeNode = R"doc(tree_node($self, node_index, tree_index=0)
--

One node of a node tree, as its document record.

Parameters
----------
node_index : int
    The node id (0 is the root).
tree_index : int, default 0
    The tree.

Returns
-------
dict
    The node's record: its id, depth, split or leaf value and training
    statistics, as in the model document. The statistics of a model
    trained with sample weights also hold "weight" (the weight of the
    node's training rows; sample_count stays a row count) and, for
    classification, "class_weights" (one per class, in class order).

Raises
------
ValueError
    An index out of range, or a tree stored as oblivious levels.
)doc";

// The oblivious counterpart of tree_node: one record per level, since every node of a level makes
// the same split.
inline constexpr const char* kTreeLevel = R"doc(tree_level($self, level_index, tree_index=0)
--

One level of an oblivious tree, as its document record.

Parameters
----------
level_index : int
    The level (0 is the root level).
tree_index : int, default 0
    The tree.

Returns
-------
dict
    The level's record: the split every node of the level makes.

Raises
------
ValueError
    An index out of range, or a tree that is not oblivious.
)doc";

// Leaves are numbered by the bits of the level outcomes, so a tree with d levels has 2^d leaves,
// indexed 0 to 2^d − 1. A tree with 3 levels has leaves 0 to 7.
inline constexpr const char* kTreeLeaf = R"doc(tree_leaf($self, leaf_index, tree_index=0)
--

One leaf of an oblivious tree, as its document record.

Parameters
----------
leaf_index : int
    The leaf, numbered by the bits of the level outcomes.
tree_index : int, default 0
    The tree.

Returns
-------
dict
    The leaf's record: its index, predicted value and training statistics
    (with "weight", and "class_weights" for classification, for a model
    trained with sample weights).

Raises
------
ValueError
    An index out of range, or a tree that is not oblivious.
)doc";

// The column list is the frame's schema. weight and class_weights are appended last and only for
// weighted models, so columns read by position line up either way. Polars is tried first and
// pyarrow second; ImportError arises only when neither imports.
inline constexpr const char* kToDataframe = R"doc(to_dataframe($self, tree_index=None)
--

The trees as a data frame with one row per node, level or leaf.

Parameters
----------
tree_index : int, optional
    One tree; None gives every tree, in order.

Returns
-------
polars.DataFrame or pyarrow.Table
    A polars frame (a pyarrow table when polars cannot be imported) with the
    columns tree_index, representation, node_type, node_index, depth,
    parent_index, left_child, right_child, branch_bins, branch_children,
    split_feature, split_feature_name, split_type, threshold_bin,
    threshold_upper_bound, operator, leaf_value, leaf_class_index,
    leaf_label, sample_count, impurity, gain, variance and class_counts.
    A model trained with sample weights has two more columns at the end:
    weight (float, the weight of the training rows beside their count in
    sample_count) and class_weights (list of floats per class, null for
    regression). Both are null on oblivious levels, which keep no
    statistics. A model trained without weights has neither column, so
    ``"weight" in frame.columns`` tells the two apart and its frame keeps
    the columns above.

Raises
------
ValueError
    `tree_index` beyond the model's trees.
ImportError
    Neither polars nor pyarrow is installed.
)doc";

// ---------------------------------------------------------------------------------------
// Model attributes (read-only)

inline constexpr const char* kAlgorithm =
    "str: \"dt\" (a single tree), \"rf\" (a random forest) or \"gbm\" (gradient-boosted trees).";
// For "regression", kPredictProba raises ValueError.
inline constexpr const char* kTask = "str: \"classification\" or \"regression\".";
// "second_order" is reported for boosting, in place of the four impurity names used by single
// trees and forests.
inline constexpr const char* kCriterion =
    "str: the impurity criterion the trees were grown with (\"gini\", \"entropy\", \"mean\", \"median\"; "
    "\"second_order\" for boosting).";
// Only "oblivious" names the level-based layout that tree_level and tree_leaf read.
inline constexpr const char* kTreeType =
    "str: \"cart\", \"randomized\", \"oblivious\", \"id3\" or \"c45\".";
// None marks a single tree. For boosting it counts the trees kept, which early stopping limits to
// those up to best_iteration.
inline constexpr const char* kNTrees =
    "int or None: the forest's member count or the boosted trees kept; None for a single tree.";
// Equals the canaries value of the Table the model trained on; a table built without y holds 0.
inline constexpr const char* kCanaries = "int: the shuffled copies of each feature the training table held.";
inline constexpr const char* kMaxDepth = "int or None: the depth limit the trees were grown with.";
inline constexpr const char* kMinSamplesSplit = "int or None: the fewest rows a node needed to be split.";
inline constexpr const char* kMinSamplesLeaf = "int or None: the fewest rows each child of a split had to keep.";
inline constexpr const char* kMaxFeatures =
    "int or None: the features sampled as candidates at each node (forests and boosting); None for a single tree.";
// None means no seed was passed, which is distinct from a seed of 0.
inline constexpr const char* kSeed = "int or None: the seed given to train; None when none was given.";
inline constexpr const char* kComputeOob = "bool: whether the out-of-bag score was requested (forests).";
inline constexpr const char* kBootstrap = "bool: whether boosting rounds trained on bootstrap samples.";
// Accuracy for classification, R² for regression; None when it was not requested or could not be
// computed.
inline constexpr const char* kOobScore =
    "float or None: the forest's out-of-bag score (accuracy, or R² for regression), when requested and computable.";
// None for single trees and forests. The same rule holds for the two gradient fractions, the
// objective and alpha below.
inline constexpr const char* kLearningRate = "float or None: the boosting learning rate used; None for other models.";
inline constexpr const char* kTopGradientFraction =
    "float or None: the boosting top-gradient fraction used; None for other models.";
inline constexpr const char* kOtherGradientFraction =
    "float or None: the boosting other-gradient fraction used; None for other models.";
inline constexpr const char* kObjective =
    "str or None: the loss boosting minimised (\"squared_error\", \"logloss\", \"softmax\", \"absolute_error\", "
    "\"quantile\", \"poisson\"); None for other models.";
// Only meaningful with the "quantile" objective; other boosted objectives and other models report
// None.
inline constexpr const char* kAlpha =
    "float or None: the quantile a \"quantile\" boosted model predicts; None for other models.";
inline constexpr const char* kFeatureNames =
    "list of str or None: the column names the model was trained on (matched by name at prediction), or None.";
// Includes the round that stopped training, so it can exceed the number of rounds whose trees the
// model keeps under early stopping.
inline constexpr const char* kRoundsRun =
    "int or None: boosting rounds trained, the round that stopped training included; None for other models.";
inline constexpr const char* kStopReason =
    "str or None: why boosting ended before its last round; None when it ran every round, and for other models.";
// 0-based, so best_iteration 4 means rounds 0 to 4, five rounds in all. Since serialize does not
// keep it, a model read back through deserialize cannot report it.
inline constexpr const char* kBestIteration =
    "int or None: under early stopping, the best boosting round (0-based; the model keeps its trees up to "
    "it); None otherwise. Recorded by training, not kept by serialize.";
// Refers to the same round as best_iteration, so the two are either both set or both None.
inline constexpr const char* kBestScore =
    "float or None: under early stopping, the deciding metric's value at `best_iteration`; None otherwise.";
// Each metric's list has one value per round trained, the stopping round included, so its length
// matches rounds_run. Like best_iteration, it does not survive serialize.
inline constexpr const char* kEvalsResult =
    "dict or None: boosting with validation sets: {set name: {metric: [value after each round]}}, every "
    "round trained included; None otherwise. Recorded by training, not kept by serialize.";
// Counts every tree, across forest members or boosting rounds, so valid tree_index values run from
// 0 to tree_count − 1.
inline constexpr const char* kTreeCount = "int: the number of trees the model holds.";
// Equals the length of used_feature_indices.
inline constexpr const char* kUsedFeatureCount = "int: the number of features some split tests.";
// Lists the features at least one split tests, in ascending order, each listed once.
inline constexpr const char* kUsedFeatureIndices = "list of int: the features some split tests, ascending.";

}  // namespace kestrune::python::docs
