"""scikit-learn estimators over :func:`kestrune.train`.

Six estimators, one per algorithm and task, that follow scikit-learn's conventions
(``fit``/``predict``/``predict_proba``/``score``, ``get_params``/``set_params``,
``clone``, ``Pipeline``, ``GridSearchCV``, ``cross_val_score``)::

    DecisionTreeClassifier      DecisionTreeRegressor       (algorithm="dt")
    RandomForestClassifier      RandomForestRegressor       (algorithm="rf")
    GradientBoostingClassifier  GradientBoostingRegressor   (algorithm="gbm")

Each option of :func:`kestrune.train` that applies to a class's algorithm is a
constructor parameter with the same name and default; ``algorithm`` and ``task`` are
fixed by the class. The parameters and their docs come from the extension's table of
options (``kestrune._options``). The conventional scikit-learn names ``n_estimators``,
``random_state`` and ``n_jobs`` are accepted as aliases of ``n_trees``, ``seed`` and
``physical_cores`` where those apply.

This is the only kestrune module that imports scikit-learn; ``import kestrune`` does
not, so scikit-learn stays an optional dependency.
"""

import inspect
import numbers
from collections.abc import Callable, Mapping
from typing import NamedTuple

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
from kestrune._messages import unexpected_keywords
from kestrune._options import BY_NAME, PEER_NAMES, TRAIN_OPTIONS, wrap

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


class _Alias(NamedTuple):
    """A scikit-learn name for a kestrune option; an estimator takes it when it takes the
    option it stands for."""

    name: str
    target: str  # kestrune's option
    convert: Callable  # the alias's value -> the option's
    doc_type: str
    annotation: str  # as the stubs declare it
    doc: str


_ALIASES = (
    _Alias(
        "n_estimators",
        "n_trees",
        lambda value: value,
        "int, optional",
        "int | None",
        "Alias of ``n_trees`` (scikit-learn's name).",
    ),
    _Alias(
        "random_state",
        "seed",
        _seed_from_random_state,
        "int, numpy.random.RandomState or numpy.random.Generator, optional",
        "int | np.random.RandomState | np.random.Generator | None",
        "Alias of ``seed`` (scikit-learn's name), 0 or more. A RandomState or Generator hands out a new "
        "seed at every ``fit``. Unlike scikit-learn, None does not mean fresh randomness: it keeps "
        "kestrune's fixed default seed.",
    ),
    _Alias(
        "n_jobs",
        "physical_cores",
        _cores_from_n_jobs,
        "int, optional",
        "int | None",
        "Alias of ``physical_cores`` (scikit-learn's name): a positive count, -1 for every physical "
        "core, -2 for all but one, and so on.",
    ),
)

# Set by the class and by fit, never by a parameter (the row weights and the validation sets
# are fit's data, as X and y are).
_FIXED = ("x", "y", "algorithm", "task", "sample_weight", "eval_set", "eval_sample_weight", "eval_names",
          "eval_metric")
# Options of train that only the classifiers take.
_CLASSIFIER_ONLY = ("class_weight",)


def _options_of(algorithm, task=None):
    """The train options that an estimator of ``algorithm`` (and ``task``, when given) takes,
    in train's order."""
    return [
        o
        for o in TRAIN_OPTIONS
        if o.name not in _FIXED
        and o.applies_to(algorithm)
        and (task != "regression" or o.name not in _CLASSIFIER_ONLY)
    ]


def _aliases_of(algorithm):
    names = {o.name for o in _options_of(algorithm)}
    return [alias for alias in _ALIASES if alias.target in names]


def _estimators_for(algorithms):
    return [cls.__name__ for cls in _ESTIMATORS if cls._algorithm in algorithms]


def _unexpected_parameters(cls, names, valid):
    """The TypeError for constructor keywords that ``cls`` does not take."""
    peers = {peer: name for peer, name in PEER_NAMES.items() if name in valid}
    error = unexpected_keywords(cls.__name__, names, valid, peers)
    if len(names) == 1:
        # An option of train (or another library's name for one) that this class's algorithm
        # does not take: say which classes take it rather than guess at a near name.
        name = names[0]
        target = name if name in BY_NAME else PEER_NAMES.get(name)
        option = BY_NAME.get(target)
        if option is not None and target == "sample_weight":
            return TypeError(
                f"{cls.__name__}() got an unexpected keyword argument {name!r}; give sample_weight to fit."
            )
        if option is not None and target in _FIXED:
            setter = "fit takes" if target.startswith("eval_") else "the class sets"
            return TypeError(f"{cls.__name__}() got an unexpected keyword argument {name!r}; {setter} {target}.")
        if option is not None and target in _CLASSIFIER_ONLY and target not in valid:
            return TypeError(
                f"{cls.__name__}() got an unexpected keyword argument {name!r}; {target} applies to classifiers only."
            )
        if option is not None and target not in valid:
            algorithms = " and ".join(f"'{a}'" for a in option.algorithms)
            plural = "s" if len(option.algorithms) > 1 else ""
            return TypeError(
                f"{cls.__name__}() got an unexpected keyword argument {name!r}; {target} applies to "
                f"algorithm{plural} {algorithms} only ({', '.join(_estimators_for(option.algorithms))})."
            )
    return error


def _install_parameters(cls):
    """Gives ``cls`` an ``__init__`` that takes its algorithm's options (keyword-only, with
    train's defaults) and stores them verbatim, as scikit-learn asks: no check happens
    before ``fit``, and ``get_params`` reads the names from the signature."""
    defaults = {o.name: o.default for o in _options_of(cls._algorithm, cls._task)}
    defaults.update({alias.name: None for alias in _aliases_of(cls._algorithm)})

    def __init__(self, **params):
        unknown = [name for name in params if name not in defaults]
        if unknown:
            raise _unexpected_parameters(type(self), unknown, list(defaults))
        for name, default in defaults.items():
            setattr(self, name, params.get(name, default))

    __init__.__signature__ = inspect.Signature(
        [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
        + [inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=d) for name, d in defaults.items()]
    )
    __init__.__qualname__ = f"{cls.__name__}.__init__"
    __init__.__module__ = cls.__module__
    cls.__init__ = __init__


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

    The parameters are the options of :func:`kestrune.train` that apply to the class's
    algorithm. They are stored as given and checked in ``fit``, where
    :func:`kestrune.train` refuses bad values with a message naming the option. Giving
    both an alias and the option it stands for (say ``n_estimators`` and ``n_trees``)
    raises ValueError there too. An unknown keyword raises TypeError naming the option
    probably meant, or the classes that take it."""


def _row_weights(sample_weight, n_rows):
    """``sample_weight`` as a new float64 vector (a scalar weighs every row alike); the
    caller's array is never written to. Values are checked by train, which names the
    first bad row."""
    weights = np.array(sample_weight, dtype=np.float64)
    if weights.ndim == 0:
        return np.full(n_rows, float(weights))
    if weights.ndim != 1:
        raise ValueError(f"sample_weight must be 1-dimensional; got an array of shape {weights.shape}.")
    if weights.shape[0] != n_rows:
        raise ValueError(f"sample_weight has {weights.shape[0]} values, but X has {n_rows} rows.")
    return weights


def _encoded_class_weight(class_weight, classes):
    """``class_weight`` with its labels turned into the class indices train sees: the
    estimator trains on positions in ``classes``."""
    if class_weight is None or isinstance(class_weight, str):
        return class_weight
    if not isinstance(class_weight, Mapping):
        raise TypeError("class_weight must be None, 'balanced' or a dict from class label to weight.")
    encoded = {}
    for label, weight in class_weight.items():
        position = np.flatnonzero(classes == label) if _comparable(label, classes) else []
        if len(position) == 0:
            raise ValueError(f"class_weight names the class {label!r}, which y does not hold.")
        encoded[int(position[0])] = weight
    return encoded


def _comparable(label, classes):
    """Whether ``label`` can equal an entry of ``classes`` (text against text, numbers
    against numbers), so that numpy's elementwise comparison is meaningful."""
    text = isinstance(label, (str, np.str_))
    return text == (classes.dtype.kind in "USO" and all(isinstance(c, (str, np.str_)) for c in classes))


class _KestruneEstimator(BaseEstimator):
    """Shared option handling, validation and pickling; each class's constructor comes from
    _install_parameters."""

    _algorithm = None  # "dt", "rf" or "gbm"
    _task = None  # "classification" or "regression"

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.sparse = True
        return tags

    # -- options -------------------------------------------------------------------

    def _train_options(self):
        """train's keyword arguments: the parameters, with the aliases resolved."""
        options = self.get_params(deep=False)
        for alias, name, convert, *_ in _aliases_of(self._algorithm):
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

    def _named_input(self, X):
        model_input = _model_input(X)
        names = getattr(self, "feature_names_in_", None)
        if names is not None and isinstance(model_input, np.ndarray) and model_input.dtype == np.float64:
            # Named columns, so the model records the names (model_.feature_names, the
            # model document) and matches named input by name when used on its own.
            model_input = {str(name): model_input[:, j] for j, name in enumerate(names)}
        return model_input

    def _fit_model(self, X, y, task, sample_weight=None, extra=None):
        # A failed fit leaves no model behind, rather than the one of an earlier fit.
        for name in ("model_", "classes_", "oob_score_", "best_iteration_", "best_score_", "evals_result_"):
            self.__dict__.pop(name, None)
        options = self._train_options()
        options.update(extra or {})
        if sample_weight is not None:
            options["sample_weight"] = _row_weights(sample_weight, y.shape[0])
        model_input = self._named_input(X)
        self.model_ = kestrune.train(model_input, y, algorithm=self._algorithm, task=task, **options)
        if getattr(self.model_, "oob_score", None) is not None:
            self.oob_score_ = self.model_.oob_score
        if self._algorithm == "gbm":
            self.best_iteration_ = self.model_.best_iteration
            self.best_score_ = self.model_.best_score
            self.evals_result_ = self.model_.evals_result

    def _eval_options(self, X, eval_set, eval_sample_weight, eval_names, eval_metric, early_stopping_rounds,
                      encode):
        """train's validation options from fit's: each set's X checked and converted as
        predict's input is, its y as fit's (``encode``)."""
        options = {}
        if eval_set is not None:
            if isinstance(eval_set, tuple) and len(eval_set) == 2 and not isinstance(eval_set[0], (tuple, list)):
                eval_set = [eval_set]
            pairs = []
            for pair in eval_set:
                if not isinstance(pair, (tuple, list)) or len(pair) != 2:
                    raise TypeError("eval_set must be an (X, y) pair or a list of (X, y) pairs.")
                X_eval, y_eval = pair
                if not self._is_categorical_fit(X):
                    X_eval = self._named_input(validate_data(self, X_eval, reset=False, **self._validation_options()))
                pairs.append((X_eval, encode(y_eval)))
            options["eval_set"] = pairs
        for name, value in (("eval_sample_weight", eval_sample_weight), ("eval_names", eval_names),
                            ("eval_metric", eval_metric), ("early_stopping_rounds", early_stopping_rounds)):
            if value is not None:
                options[name] = value
        return options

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
    _task = "classification"

    def fit(self, X, y, sample_weight=None):
        """Train on ``X`` and the class labels ``y``; returns self.

        Labels may be strings, integers, booleans or whole-number floats; ``classes_``
        holds them sorted, and ``predict`` returns them in the same dtype. ``sample_weight``
        (one weight per row, finite and at least 0, not all 0) weighs every statistic;
        ``class_weight`` is multiplied into it.
        """
        return self._fit_classes(X, y, sample_weight)

    def _fit_classes(self, X, y, sample_weight, validation=None):
        """fit, with ``validation`` the validation keywords of boosting's fit."""
        X, y = self._validate_training_data(X, y, y_numeric=False)
        check_classification_targets(y)
        classes, encoded = np.unique(y, return_inverse=True)

        def encode(y_eval):
            y_eval = column_or_1d(y_eval, warn=True)
            at = np.clip(np.searchsorted(classes, y_eval), 0, len(classes) - 1)
            unseen = classes[at] != y_eval
            if np.any(unseen):
                raise ValueError(
                    f"eval_set y holds the class {y_eval[np.argmax(unseen)].item()!r}, which fit's y does not hold."
                )
            return at.astype(np.int64)

        # kestrune trains on class indices 0 .. K-1, so its class k is classes_[k].
        extra = self._eval_options(X, encode=encode, **validation) if validation else {}
        extra["class_weight"] = _encoded_class_weight(self.class_weight, classes)
        self._fit_model(X, encoded.astype(np.int64), "classification", sample_weight, extra)
        self.classes_ = classes
        return self

    def predict(self, X):
        """Predicted class labels, one per row, in the dtype of the training labels."""
        indices = self._predict_with("predict", X)
        return self.classes_[indices.astype(np.intp)]

    def predict_proba(self, X):
        """Class probabilities: one row per input row, one column per entry of ``classes_``."""
        return self._predict_with("predict_proba", X)


class _Regressor(RegressorMixin, _KestruneEstimator):
    _task = "regression"

    def fit(self, X, y, sample_weight=None):
        """Train on ``X`` and the numeric targets ``y``; returns self.

        ``sample_weight`` (one weight per row, finite and at least 0, not all 0) weighs every
        statistic.
        """
        return self._fit_values(X, y, sample_weight)

    def _fit_values(self, X, y, sample_weight, validation=None):
        """fit, with ``validation`` the validation keywords of boosting's fit."""
        X, y = self._validate_training_data(X, y, y_numeric=True)

        def encode(y_eval):
            return np.asarray(column_or_1d(y_eval, warn=True), dtype=np.float64)

        extra = self._eval_options(X, encode=encode, **validation) if validation else {}
        self._fit_model(X, np.asarray(y, dtype=np.float64), "regression", sample_weight, extra)
        return self

    def predict(self, X):
        """Predicted values, one float64 per row."""
        return self._predict_with("predict", X)


def _parameters_doc(algorithm, task):
    """The numpydoc entries of an estimator's parameters: its options, then its aliases."""
    entries = [o.doc_entry("    ", restrictions=False) for o in _options_of(algorithm, task)]
    entries += [f"    {a.name} : {a.doc_type}\n" + wrap(a.doc, " " * 8) for a in _aliases_of(algorithm)]
    return "\n".join(entries)


def _class_doc(summary, algorithm, task, extra=""):
    return f"""{summary}

    A scikit-learn estimator over ``kestrune.train(X, y, algorithm="{algorithm}",
    task="{task}", ...)``.{extra}

{_INPUT_DOC}

    Parameters
    ----------
{_parameters_doc(algorithm, task)}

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
_BOOSTING_ATTRIBUTES = """\
    best_iteration_ : int or None
        With early stopping, the best round (0-based); the model keeps its trees up to it.
    best_score_ : float or None
        With early stopping, the deciding metric's value at ``best_iteration_``.
    evals_result_ : dict or None
        With validation sets, ``{set name: {metric: [value after each round]}}``.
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


_FIT_DOC = """

        Validation sets (as LightGBM's ``fit`` takes them): ``eval_set`` is one (X, y) pair
        or a list of them, scored after every round; ``eval_sample_weight`` (one array or
        None per set), ``eval_names`` and ``eval_metric`` (a name or a list, the first
        deciding) as :func:`kestrune.train` takes them; ``early_stopping_rounds`` here
        overrides the constructor's. ``best_iteration_``, ``best_score_`` and
        ``evals_result_`` report them.
        """


class GradientBoostingClassifier(_Classifier):
    _algorithm = "gbm"

    def fit(self, X, y, sample_weight=None, *, eval_set=None, eval_sample_weight=None, eval_names=None,
            eval_metric=None, early_stopping_rounds=None):
        validation = dict(eval_set=eval_set, eval_sample_weight=eval_sample_weight, eval_names=eval_names,
                          eval_metric=eval_metric, early_stopping_rounds=early_stopping_rounds)
        return self._fit_classes(X, y, sample_weight, validation)

    fit.__doc__ = _Classifier.fit.__doc__.rstrip() + _FIT_DOC


class GradientBoostingRegressor(_Regressor):
    _algorithm = "gbm"

    def fit(self, X, y, sample_weight=None, *, eval_set=None, eval_sample_weight=None, eval_names=None,
            eval_metric=None, early_stopping_rounds=None):
        validation = dict(eval_set=eval_set, eval_sample_weight=eval_sample_weight, eval_names=eval_names,
                          eval_metric=eval_metric, early_stopping_rounds=early_stopping_rounds)
        return self._fit_values(X, y, sample_weight, validation)

    fit.__doc__ = _Regressor.fit.__doc__.rstrip() + _FIT_DOC


_ESTIMATORS = (
    DecisionTreeClassifier,
    DecisionTreeRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
    GradientBoostingClassifier,
    GradientBoostingRegressor,
)


def _document():
    entries = (
        (DecisionTreeClassifier, "A single kestrune decision tree for classification.", "", "max_depth=6",
         "load_breast_cancer"),
        (DecisionTreeRegressor, "A single kestrune decision tree for regression.", "", "max_depth=6",
         "load_diabetes"),
        (RandomForestClassifier, "A kestrune random forest for classification.", "", "n_estimators=100",
         "load_breast_cancer"),
        (RandomForestRegressor, "A kestrune random forest for regression.", "", "n_estimators=100", "load_diabetes"),
        (
            GradientBoostingClassifier,
            "kestrune gradient-boosted trees for classification, with any number of classes.",
            '\n\n    Two classes train with the "logloss" objective; more train with "softmax", which\n'
            "    grows one tree per class and round.",
            "n_estimators=50",
            "load_iris",
        ),
        (GradientBoostingRegressor, "kestrune gradient-boosted trees for regression.", "", "learning_rate=0.1",
         "load_diabetes"),
    )
    for cls, summary, extra, args, dataset in entries:
        task = "classification" if issubclass(cls, ClassifierMixin) else "regression"
        doc = _class_doc(summary, cls._algorithm, task, extra)
        if task == "classification":
            doc += _CLASSIFIER_ATTRIBUTES
        if cls._algorithm == "rf":
            doc += _OOB_ATTRIBUTES
        if cls._algorithm == "gbm":
            doc += _BOOSTING_ATTRIBUTES
        cls.__doc__ = doc + _EXAMPLE.format(dataset=dataset, name=cls.__name__, args=args)
        _install_parameters(cls)


_document()
