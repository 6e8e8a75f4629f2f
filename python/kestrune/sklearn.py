"""scikit-learn estimators over :func:`kestrune.train`.

Six estimators, one per algorithm and task, that follow scikit-learn's conventions
(``fit``/``predict``/``predict_proba``/``score``, ``get_params``/``set_params``,
``clone``, ``Pipeline``, ``GridSearchCV``, ``cross_val_score``)::

    DecisionTreeClassifier      DecisionTreeRegressor       (algorithm="dt")
    RandomForestClassifier      RandomForestRegressor       (algorithm="rf")
    GradientBoostingClassifier  GradientBoostingRegressor   (algorithm="gbm")

Every option of :func:`kestrune.train` is a constructor parameter with the same name
and default; ``algorithm`` and ``task`` are fixed by the class. The conventional
scikit-learn names ``n_estimators``, ``random_state`` and ``n_jobs`` are accepted as
aliases of ``n_trees``, ``seed`` and ``physical_cores``.

This is the only kestrune module that imports scikit-learn; ``import kestrune`` does
not, so scikit-learn stays an optional dependency.
"""

import numbers

import numpy as np

try:
    from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
    from sklearn.utils import check_consistent_length, column_or_1d
    from sklearn.utils.multiclass import check_classification_targets
    from sklearn.utils.validation import check_is_fitted, validate_data
except ImportError as exc:  # validate_data arrived in scikit-learn 1.6
    raise ImportError(
        "kestrune.sklearn needs scikit-learn 1.6 or newer; install it with: pip install 'scikit-learn>=1.6'"
    ) from exc

import kestrune

__all__ = [
    "DecisionTreeClassifier",
    "DecisionTreeRegressor",
    "RandomForestClassifier",
    "RandomForestRegressor",
    "GradientBoostingClassifier",
    "GradientBoostingRegressor",
]

# `verbose` and `callback` are handed to train only when set, so the estimators also run
# on a train that has no progress reporting.
_UNSET_WHEN_DEFAULT = {"verbose": False, "callback": None}


def _is_int(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _seed_from_random_state(random_state):
    """kestrune's `seed` for a scikit-learn style `random_state`."""
    if _is_int(random_state):
        if random_state < 0:
            raise ValueError(f"random_state must be a non-negative integer, got {random_state}.")
        return int(random_state)
    # A generator hands out a fresh seed at every fit, as scikit-learn's estimators draw
    # from it; the result is reproducible from the generator's state.
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(0, 2**63 - 1, dtype=np.int64))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(0, 2**63 - 1))
    raise ValueError(
        "random_state must be None, a non-negative integer, a numpy.random.RandomState "
        f"or a numpy.random.Generator, got {random_state!r}."
    )


def _physical_core_count():
    from joblib import cpu_count  # a dependency of scikit-learn

    return cpu_count(only_physical_cores=True)


def _cores_from_n_jobs(n_jobs):
    """kestrune's `physical_cores` for a scikit-learn style `n_jobs`."""
    if not _is_int(n_jobs):
        raise ValueError(f"n_jobs must be None or an integer other than 0, got {n_jobs!r}.")
    if n_jobs > 0:
        return int(n_jobs)
    if n_jobs == 0:
        raise ValueError("n_jobs=0 asks for no cores; give a positive count, or -1 for every physical core.")
    if n_jobs == -1:
        return None  # train's own default: every physical core
    return max(1, _physical_core_count() + 1 + int(n_jobs))


# (alias, kestrune's name, conversion of the alias's value)
_ALIASES = (
    ("n_estimators", "n_trees", lambda value: value),
    ("random_state", "seed", _seed_from_random_state),
    ("n_jobs", "physical_cores", _cores_from_n_jobs),
)


def _holds_text(values):
    """Whether an object array holds a str or bytes cell."""
    return any(isinstance(v, (str, bytes)) for v in np.asarray(values, dtype=object).ravel())


def _is_text_dtype(dtype):
    """Whether a column of this dtype holds text or categories (None: only the cells tell)."""
    module = type(dtype).__module__.split(".")[0]
    if module == "polars":
        return type(dtype).__name__ in ("Categorical", "Enum", "String", "Utf8")
    if module == "pyarrow":
        text = str(dtype)
        return text.startswith("dictionary<") or text in ("string", "large_string", "string_view")
    if str(dtype) == "object":
        return None
    return getattr(dtype, "kind", "") in "OUS"  # NumPy text, pandas category and string


def _has_text_columns(X):
    """Whether X (a frame or an array) has a text or category column: kestrune then trains
    a CategoricalModel, which reads the cells themselves rather than their float64 form."""
    if hasattr(X, "schema") and hasattr(X.schema, "types"):  # pyarrow
        return any(_is_text_dtype(t) for t in X.schema.types)
    if type(X).__module__.startswith("polars") and hasattr(X, "schema"):
        return any(_is_text_dtype(t) for t in X.schema.values())
    if isinstance(X, np.ndarray):
        text = _is_text_dtype(X.dtype)
        return _holds_text(X) if text is None else text
    dtypes = getattr(X, "dtypes", None)  # pandas
    if dtypes is not None and hasattr(X, "columns"):
        for j, dtype in enumerate(dtypes):
            text = _is_text_dtype(dtype)
            if text or (text is None and _holds_text(X.iloc[:, j].to_numpy())):
                return True
    return False


def _model_input(X):
    """What the model reads for a validated X: the array itself, or for sparse input a
    binary sparse matrix when every stored value is 1 (kestrune's sparse road) and the
    dense array otherwise (the same values, read as numbers)."""
    from scipy import sparse  # a dependency of scikit-learn

    if not sparse.issparse(X):
        return X
    # A CSC matrix without duplicate or explicitly stored zero entries, so that every
    # stored value is its cell's value.
    X = sparse.csc_matrix(X, copy=True)
    X.sum_duplicates()
    X.eliminate_zeros()
    if np.all(X.data == 1.0):
        return X
    return X.toarray()


_PARAMETERS_DOC = """\
    tree_type : {"cart", "id3", "c45", "randomized", "oblivious"}, default="cart"
        Shape of every tree. "id3" and "c45" make multiway classification splits;
        boosting grows "cart", "randomized" or "oblivious" trees.
    split_strategy : {"axis_aligned", "oblique"}, default="axis_aligned"
        "oblique" also tries unit-length weighted sums of two features ("cart" and
        "randomized" trees only).
    builder : {"greedy", "lookahead", "beam", "optimal"}, default="greedy"
        How a node chooses its split: its own score alone, or that plus the value of
        the best splits its children could make.
    criterion : {"auto", "gini", "entropy", "mean", "median"}, default="auto"
        Split score. "auto" means "gini" for classification ("entropy" for id3 and
        c45), "mean" for regression, and second-order gain for boosting.
    canaries : int >= 0, default=2
        Shuffled copies made of every feature. A node stops growing when the best
        split candidates are copies, since the data then shows no more signal than
        noise; boosting stops when noise beats every real feature. 0 turns this off.
    bins : int in [1, 128], "auto" or None, default=None
        Rank bins per numeric feature; None and "auto" bin automatically (up to 128).
    histogram_bins : int in [1, 128], "auto" or None, default=None
        Re-bin the training table for split search; None keeps the table's bins.
    physical_cores : int >= 1 or None, default=None
        Training threads, capped at the physical core count; None uses every
        physical core. Results are bit-identical for every count. See ``n_jobs``.
    max_depth : int >= 1 or None, default=None
        Depth limit of every tree (None: 8).
    min_samples_split : int >= 1 or None, default=None
        Fewest rows a node needs to be split (None: 2).
    min_samples_leaf : int >= 1 or None, default=None
        Fewest rows a leaf may hold (None: 1).
    lookahead_depth : int >= 1, default=1
        Levels looked ahead by ``builder="lookahead"`` and ``"beam"``.
    lookahead_top_k : int >= 1, default=8
        Candidates per node that are looked ahead.
    lookahead_weight : float >= 0, default=1.0
        Weight of the looked-ahead value against a candidate's own score.
    beam_width : int >= 1, default=4
        Candidates followed at each look-ahead step by ``builder="beam"``.
    n_trees : int >= 1 or None, default=None
        Forest size (None: 1000) or number of boosting rounds (None: 100). Single
        trees ignore it. ``n_estimators`` is an alias.
    max_features : {"auto", "all", "sqrt", "third"}, int >= 1 or None, default=None
        Features sampled at every node of forest and boosting trees. None and "auto"
        mean "sqrt" for classification and "third" for regression. Single trees use
        every feature.
    seed : int >= 0 or None, default=None
        Seed of the forest's or the boosting's random draws (None: a fixed default,
        so results are reproducible). A single tree always uses seed 0.
        ``random_state`` is an alias.
    compute_oob : bool, default=False
        Forests compute their out-of-bag score (``oob_score_``).
    learning_rate : float > 0 or None, default=None
        Boosting's shrinkage (None: 0.1).
    bootstrap : bool, default=False
        Boosting draws a bootstrap sample of rows for every round.
    top_gradient_fraction : float in [0, 1] or None, default=None
        Boosting's one-side sampling: the share of rows with the largest gradients
        that every round keeps (None: 0.2).
    other_gradient_fraction : float in [0, 1] or None, default=None
        The share of the other rows that every round samples (None: 0.1).
    missing_value_strategy : {"heuristic", "optimal"}, dict or None, default=None
        Where rows missing a split's feature go; a dict such as
        ``{"f3": "optimal"}`` chooses per feature. None means "heuristic".
    filter : int >= 1, float in [0, 1) or None, default=None
        Canary filter: a node grows when a real feature is among its best ``filter``
        candidates (an int), or among the best ``1 - filter`` share of them (a
        float). None means 1: the best candidate must be a real feature.
    categorical_strategy : {"dummy", "one_hot", "target", "fisher"} or None, default=None
        Encoding of categorical input, as in :func:`kestrune.train`.
    categorical_features : "all", list of int or None, default=None
        The categorical columns, as in :func:`kestrune.train`.
    target_smoothing : float, default=20.0
        Smoothing of the target encoding.
    verbose : bool or int >= 0, default=False
        Progress on stderr while training, as in :func:`kestrune.train`: True or N
        writes a line every N boosting rounds or forest tree groups.
    callback : callable or None, default=None
        Called between boosting rounds or forest tree groups with a small progress
        record; returning False stops training and keeps what was built. As in
        :func:`kestrune.train`.
    n_estimators : int >= 1 or None, default=None
        Alias of ``n_trees`` (scikit-learn's name).
    random_state : int >= 0, numpy.random.RandomState, numpy.random.Generator or None, default=None
        Alias of ``seed`` (scikit-learn's name). A RandomState or Generator hands out
        a new seed at every ``fit``. Unlike scikit-learn, None does not mean fresh
        randomness: it keeps kestrune's fixed default seed.
    n_jobs : int or None, default=None
        Alias of ``physical_cores`` (scikit-learn's name): a positive count, -1 for
        every physical core, -2 for all but one, and so on."""

_INPUT_DOC = """\
    ``fit`` accepts what scikit-learn estimators accept: arrays, lists of rows, pandas
    or polars frames and SciPy sparse matrices. NaN (or a null in a frame) is a
    missing value. Data is validated and converted to float64; a sparse matrix whose
    stored values are all 1 trains through kestrune's sparse binary road, other sparse
    matrices are densified. A frame's string column names become ``feature_names_in_``
    and the names of ``model_``'s features; prediction then wants the same columns in
    the same order (scikit-learn's rule).

    A frame or array with text or category columns (pandas ``category``, ``object`` or
    ``string``, polars ``Categorical``, ``Enum`` or ``String``, NumPy text or object
    arrays), or ``categorical_strategy`` or ``categorical_features`` set, is handed to
    :func:`kestrune.train` as it is and ``model_`` is a ``kestrune.CategoricalModel``
    that encodes those columns itself (``categorical_strategy``, by default "target").

    Parameters are stored as given and checked in ``fit``, where :func:`kestrune.train`
    refuses bad values with a message naming the option. Giving both an alias and the
    option it stands for (say ``n_estimators`` and ``n_trees``) raises ValueError there
    too. Options that do not apply to the class's algorithm are ignored, as ``train``
    ignores them."""


class _KestruneEstimator(BaseEstimator):
    """Shared constructor, option handling, validation and pickling."""

    _algorithm = None  # "dt", "rf" or "gbm"

    def __init__(
        self,
        *,
        tree_type="cart",
        split_strategy="axis_aligned",
        builder="greedy",
        criterion="auto",
        canaries=2,
        bins=None,
        histogram_bins=None,
        physical_cores=None,
        max_depth=None,
        min_samples_split=None,
        min_samples_leaf=None,
        lookahead_depth=1,
        lookahead_top_k=8,
        lookahead_weight=1.0,
        beam_width=4,
        n_trees=None,
        max_features=None,
        seed=None,
        compute_oob=False,
        learning_rate=None,
        bootstrap=False,
        top_gradient_fraction=None,
        other_gradient_fraction=None,
        missing_value_strategy=None,
        filter=None,
        categorical_strategy=None,
        categorical_features=None,
        target_smoothing=20.0,
        verbose=False,
        callback=None,
        n_estimators=None,
        random_state=None,
        n_jobs=None,
    ):
        self.tree_type = tree_type
        self.split_strategy = split_strategy
        self.builder = builder
        self.criterion = criterion
        self.canaries = canaries
        self.bins = bins
        self.histogram_bins = histogram_bins
        self.physical_cores = physical_cores
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.lookahead_depth = lookahead_depth
        self.lookahead_top_k = lookahead_top_k
        self.lookahead_weight = lookahead_weight
        self.beam_width = beam_width
        self.n_trees = n_trees
        self.max_features = max_features
        self.seed = seed
        self.compute_oob = compute_oob
        self.learning_rate = learning_rate
        self.bootstrap = bootstrap
        self.top_gradient_fraction = top_gradient_fraction
        self.other_gradient_fraction = other_gradient_fraction
        self.missing_value_strategy = missing_value_strategy
        self.filter = filter
        self.categorical_strategy = categorical_strategy
        self.categorical_features = categorical_features
        self.target_smoothing = target_smoothing
        self.verbose = verbose
        self.callback = callback
        self.n_estimators = n_estimators
        self.random_state = random_state
        self.n_jobs = n_jobs

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.sparse = True
        return tags

    # -- options -------------------------------------------------------------------

    def _train_options(self):
        """train's keyword arguments: the parameters, with the aliases resolved."""
        options = self.get_params(deep=False)
        for alias, name, convert in _ALIASES:
            value = options.pop(alias)
            if value is None:
                continue
            if options[name] is not None:
                raise ValueError(
                    f"{alias}={value!r} and {name}={options[name]!r} were both given; {alias} is "
                    f"scikit-learn's name for kestrune's {name}, so give only one of them."
                )
            options[name] = convert(value)
        for name, default in _UNSET_WHEN_DEFAULT.items():
            if options[name] is default:
                del options[name]
        return options

    # -- data ----------------------------------------------------------------------

    def _validation_options(self):
        # Infinite values are ordinary (extreme) values for a tree, so only NaN is special.
        return dict(accept_sparse=("csr", "csc", "coo"), dtype=np.float64, ensure_all_finite=False)

    def _is_categorical_fit(self, X):
        return (
            self.categorical_strategy is not None
            or self.categorical_features is not None
            or _has_text_columns(X)
        )

    def _validate_training_data(self, X, y, *, y_numeric):
        if not self._is_categorical_fit(X):
            return validate_data(self, X, y, y_numeric=y_numeric, **self._validation_options())
        # Categorical input keeps its cells (a float64 array would turn every text into an
        # error, and an object array would lose a frame's categories): only the column names,
        # the feature count and y are checked here; train reads X itself.
        X, y = validate_data(self, X, y, skip_check_array=True)
        y = column_or_1d(y, warn=True)
        if y_numeric:
            y = np.asarray(y, dtype=np.float64)
        check_consistent_length(X, y)
        return X, y

    def _fit_model(self, X, y, task):
        # A failed fit leaves no model behind, rather than the one of an earlier fit.
        for name in ("model_", "classes_", "oob_score_"):
            self.__dict__.pop(name, None)
        options = self._train_options()
        model_input = _model_input(X)
        names = getattr(self, "feature_names_in_", None)
        if names is not None and isinstance(model_input, np.ndarray) and model_input.dtype == np.float64:
            # Named columns, so the model records the names (model_.feature_names, the
            # model document) and matches named input by name when used on its own.
            model_input = {str(name): model_input[:, j] for j, name in enumerate(names)}
        self.model_ = kestrune.train(model_input, y, algorithm=self._algorithm, task=task, **options)
        if getattr(self.model_, "oob_score", None) is not None:
            self.oob_score_ = self.model_.oob_score

    def _predict_with(self, method, X):
        check_is_fitted(self, "model_")
        if isinstance(self.model_, kestrune.CategoricalModel):
            # The cells as they are, like at fit; the model matches a frame's columns by name.
            X = validate_data(self, X, reset=False, skip_check_array=True)
            return getattr(self.model_, method)(X)
        X = validate_data(self, X, reset=False, **self._validation_options())
        # Read by position: validate_data has already matched the column names.
        return getattr(self.model_, method)(_model_input(X))

    # -- pickling ------------------------------------------------------------------

    # The fitted model crosses the pickle boundary as its model document, which only
    # kestrune's validating reader turns back into a model.
    def __getstate__(self):
        state = dict(super().__getstate__())
        model = state.pop("model_", None)
        if model is not None:
            state["_model_document"] = (type(model).__name__, model.serialize())
        return state

    def __setstate__(self, state):
        state = dict(state)
        document = state.pop("_model_document", None)
        if document is not None:
            kind, text = document
            readers = {"Model": kestrune.Model, "CategoricalModel": kestrune.CategoricalModel}
            if kind not in readers or not isinstance(text, str):
                raise ValueError(f"Unsupported pickled kestrune model {kind!r}.")
            state["model_"] = readers[kind].deserialize(text)
        super().__setstate__(state)


class _Classifier(ClassifierMixin, _KestruneEstimator):
    def fit(self, X, y):
        """Train on ``X`` and the class labels ``y``; returns self.

        Labels may be strings, integers, booleans or whole-number floats; ``classes_``
        holds them sorted, and ``predict`` returns them in the same dtype.
        """
        X, y = self._validate_training_data(X, y, y_numeric=False)
        check_classification_targets(y)
        classes, encoded = np.unique(y, return_inverse=True)
        self._check_class_count(len(classes))
        # kestrune trains on class indices 0 .. K-1, so its class k is classes_[k].
        self._fit_model(X, encoded.astype(np.int64), "classification")
        self.classes_ = classes
        return self

    def _check_class_count(self, count):
        pass

    def predict(self, X):
        """Predicted class labels, one per row, in the dtype of the training labels."""
        indices = self._predict_with("predict", X)
        return self.classes_[indices.astype(np.intp)]

    def predict_proba(self, X):
        """Class probabilities: one row per input row, one column per entry of ``classes_``."""
        return self._predict_with("predict_proba", X)


class _Regressor(RegressorMixin, _KestruneEstimator):
    def fit(self, X, y):
        """Train on ``X`` and the numeric targets ``y``; returns self."""
        X, y = self._validate_training_data(X, y, y_numeric=True)
        self._fit_model(X, np.asarray(y, dtype=np.float64), "regression")
        return self

    def predict(self, X):
        """Predicted values, one float64 per row."""
        return self._predict_with("predict", X)


def _class_doc(summary, algorithm, task, extra=""):
    return f"""{summary}

    A scikit-learn estimator over ``kestrune.train(X, y, algorithm="{algorithm}",
    task="{task}", ...)``.{extra}

{_INPUT_DOC}

    Parameters
    ----------
{_PARAMETERS_DOC}

    Attributes
    ----------
    model_ : kestrune.Model
        The trained model: ``serialize``, ``optimize_inference``, ``tree_structure``,
        ``to_dataframe`` and the rest of kestrune's model API.
    n_features_in_ : int
        Number of features seen in ``fit``.
    feature_names_in_ : ndarray of str
        Column names seen in ``fit``; present only when ``X`` had string column names.
"""


_CLASSIFIER_ATTRIBUTES = """\
    classes_ : ndarray
        The class labels, sorted; column k of ``predict_proba`` is ``classes_[k]``.
"""
_OOB_ATTRIBUTES = """\
    oob_score_ : float
        Out-of-bag score; present only with ``compute_oob=True``.
"""
_EXAMPLE = """
    Examples
    --------
    >>> from sklearn.datasets import {dataset}
    >>> from sklearn.model_selection import cross_val_score
    >>> from kestrune.sklearn import {name}
    >>> X, y = {dataset}(return_X_y=True)
    >>> scores = cross_val_score({name}({args}), X, y, cv=3)
"""


class DecisionTreeClassifier(_Classifier):
    _algorithm = "dt"


class DecisionTreeRegressor(_Regressor):
    _algorithm = "dt"


class RandomForestClassifier(_Classifier):
    _algorithm = "rf"


class RandomForestRegressor(_Regressor):
    _algorithm = "rf"


class GradientBoostingClassifier(_Classifier):
    _algorithm = "gbm"

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags

    def _check_class_count(self, count):
        if count != 2:
            raise ValueError(
                "Only binary classification is supported. GradientBoostingClassifier needs two "
                f"classes in y, and y has {count} class{'' if count == 1 else 'es'}; "
                "RandomForestClassifier and DecisionTreeClassifier take any number."
            )


class GradientBoostingRegressor(_Regressor):
    _algorithm = "gbm"


def _document():
    entries = (
        (DecisionTreeClassifier, "A single kestrune decision tree for classification.", "", "max_depth=6"),
        (DecisionTreeRegressor, "A single kestrune decision tree for regression.", "", "max_depth=6"),
        (RandomForestClassifier, "A kestrune random forest for classification.", "", "n_estimators=100"),
        (RandomForestRegressor, "A kestrune random forest for regression.", "", "n_estimators=100"),
        (
            GradientBoostingClassifier,
            "kestrune gradient-boosted trees for binary classification.",
            "\n\n    Boosting is binary: ``fit`` refuses ``y`` with other than two classes.",
            "learning_rate=0.1",
        ),
        (GradientBoostingRegressor, "kestrune gradient-boosted trees for regression.", "", "learning_rate=0.1"),
    )
    for cls, summary, extra, args in entries:
        task = "classification" if issubclass(cls, ClassifierMixin) else "regression"
        doc = _class_doc(summary, cls._algorithm, task, extra)
        if task == "classification":
            doc += _CLASSIFIER_ATTRIBUTES
        if cls._algorithm == "rf":
            doc += _OOB_ATTRIBUTES
        dataset = "load_breast_cancer" if task == "classification" else "load_diabetes"
        cls.__doc__ = doc + _EXAMPLE.format(dataset=dataset, name=cls.__name__, args=args)


_document()
