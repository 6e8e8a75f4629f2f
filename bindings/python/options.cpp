#include "options.h"

#include <array>
#include <bit>
#include <cmath>
#include <string>

#include "errors.h"

namespace kestrune::python {

namespace {

using K = OptionKind;

// Docs are one paragraph each; the Python layer wraps them. Ranges and the core's values for
// unset options are written in by export_train_options, so the prose cannot drift from them.
constexpr std::array<TrainOption, kOptionCount> kOptions{{
    {.id = Opt::X,
     .name = "x",
     .kind = K::Input,
     .default_value = required(),
     .doc_type = "array-like, mapping of columns, data frame, sparse matrix or Table",
     .annotation = "_Features",
     .summary = "The features, one row per sample.",
     .details = "Accepted: NumPy arrays (2-D), lists of rows, dicts of named columns (string keys, in insertion "
                "order), pandas, polars (also lazy) and pyarrow frames, SciPy sparse matrices whose stored values "
                "are all 1 (binary features), or a :class:`Table`. NaN, None, a null of a frame and ``pandas.NA`` "
                "(nullable ``Float64``, ``Int64`` and ``boolean`` columns too) are missing values. String column "
                "names are kept and matched by name at prediction. Text and category columns are encoded (see "
                "`categorical_strategy`)."},
    {.id = Opt::Y,
     .name = "y",
     .kind = K::Input,
     .default_value = {},
     .doc_type = "array-like or series",
     .annotation = "_Targets | None",
     .summary = "The targets, one per row: numbers, or class labels as strings.",
     .details = "Labels come as a NumPy string or object array, or a pandas, polars or pyarrow series (a plain "
                "list is read as numbers). Required unless `x` is a :class:`Table`, and must then be omitted."},
    {.id = Opt::Algorithm,
     .name = "algorithm",
     .kind = K::Text,
     .default_value = text_default("dt"),
     .choices = "dt, rf, gbm",
     .summary = "The model to train.",
     .details = R"("dt": one decision tree; "rf": a random forest (bootstrap samples, features sampled at )"
                R"(every node, probabilities averaged); "gbm": gradient boosting of second-order trees )"
                R"((regression, or classification with any number of classes: beyond two, one tree per class )"
                R"(and round). An option that applies to other algorithms only is refused.)"},
    {.id = Opt::Task,
     .name = "task",
     .kind = K::Text,
     .default_value = text_default("auto"),
     .choices = "regression, classification, auto",
     .summary = "Classification or regression.",
     .details = R"("auto" decides from `y`: integer, boolean or string targets given as an array or a series )"
                R"(train a classifier; floating-point targets and plain Python lists train a regressor. With a )"
                R"(:class:`Table` and no `y`, the task is classification when every target is a whole number. )"
                R"(String targets with "regression" raise ValueError.)"},
    {.id = Opt::TreeType,
     .name = "tree_type",
     .kind = K::Text,
     .default_value = text_default("cart"),
     .choices = "id3, c45, cart, randomized, oblivious",
     .summary = "The shape of every tree.",
     .details = R"("cart": binary threshold splits. "randomized": one threshold drawn at random per candidate )"
                R"(feature (drawn from the node's rows, so the same data gives the same tree). "oblivious": )"
                R"(every node of a level tests the same feature and threshold (at most 20 levels). "id3" and )"
                R"("c45": multiway splits with one branch per bin, classification only (c45 scores by gain )"
                R"(ratio). Gradient boosting takes "cart", "randomized" and "oblivious".)"},
    {.id = Opt::SplitStrategy,
     .name = "split_strategy",
     .kind = K::Text,
     .default_value = text_default("axis_aligned"),
     .choices = "axis_aligned, oblique",
     .summary = "Whether a split may also test a weighted sum of two features.",
     .details = R"("oblique" also tries a weighted sum of two features at every node; only with tree types )"
                R"("cart" and "randomized".)"},
    {.id = Opt::Builder,
     .name = "builder",
     .kind = K::Text,
     .default_value = text_default("greedy"),
     .choices = "greedy, lookahead, beam, optimal",
     .summary = "How a node ranks its candidate splits.",
     .details = R"("greedy" by their own score; "lookahead" and "beam" add the weighted value of the best )"
                R"(splits their children could make, `lookahead_depth` levels ahead; "optimal" searches every )"
                R"(candidate down to `max_depth` (cost grows by about twice the number of scored columns per )"
                R"(level: small data and depths only).)"},
    {.id = Opt::Criterion,
     .name = "criterion",
     .kind = K::Text,
     .default_value = text_default("auto"),
     .choices = "auto, gini, entropy, mean, median",
     .summary = "The impurity measure of splits.",
     .details = R"("auto": "entropy" for id3 and c45, "gini" for other classification trees, "mean" for )"
                R"(regression, and the second-order gain for gradient boosting (which takes no other). )"
                R"(Classification takes "gini" and "entropy"; regression "mean" and "median".)"},
    {.id = Opt::Canaries,
     .name = "canaries",
     .kind = K::Count,
     .default_value = count_default(2),
     .range = at_least(0),
     .summary = "Shuffled copies made of each feature, {range}.",
     .details = "0 turns the noise check off, so trees grow until `max_depth` or the leaf sizes stop them; each "
                "copy adds one scored column per feature."},
    {.id = Opt::Bins,
     .name = "bins",
     .kind = K::Object,
     .default_value = {},
     .doc_type = R"(int or "auto")",
     .annotation = R"(int | Literal["auto"] | None)",
     .summary = "Rank bins per numeric feature.",
     .details = R"(None or "auto" choose up to 128 from the data; an int from 1 to 128 fixes the count. Must be )"
                R"(omitted when `x` is a :class:`Table` (its bins are set).)"},
    {.id = Opt::HistogramBins,
     .name = "histogram_bins",
     .kind = K::Object,
     .default_value = {},
     .doc_type = R"(int or "auto")",
     .annotation = R"(int | Literal["auto"] | None)",
     .summary = "Re-bin the numeric features for this training run only.",
     .details = R"(An int from 1 to 128, or "auto". None trains on the table's own bins.)"},
    {.id = Opt::PhysicalCores,
     .name = "physical_cores",
     .kind = K::Count,
     .default_value = {},
     .range = at_least(1),
     .checked_by = CheckedBy::Core,
     .summary = "Worker threads for training, {range}.",
     .details = "None uses every physical core; a larger count is lowered to the cores available. Results are "
                "the same for every count."},
    {.id = Opt::MaxDepth,
     .name = "max_depth",
     .kind = K::Count,
     .default_value = {},
     .range = at_least(1),
     .unset = count_default(kDefaultMaxDepth),
     .summary = "Deepest level a tree may reach, {range}.",
     .details = "None means {unset}."},
    {.id = Opt::MinSamplesSplit,
     .name = "min_samples_split",
     .kind = K::Count,
     .default_value = {},
     .range = at_least(1),
     .unset = count_default(kDefaultMinSamplesSplit),
     .summary = "Fewest rows a node needs to be split, {range}.",
     .details = "None means {unset}."},
    {.id = Opt::MinSamplesLeaf,
     .name = "min_samples_leaf",
     .kind = K::Count,
     .default_value = {},
     .range = at_least(1),
     .unset = count_default(kDefaultMinSamplesLeaf),
     .summary = "Fewest rows each child of a split must keep, {range}.",
     .details = "None means {unset}."},
    {.id = Opt::LookaheadDepth,
     .name = "lookahead_depth",
     .kind = K::Count,
     .default_value = count_default(1),
     .range = at_least(1),
     .summary = R"(Levels the "lookahead" and "beam" builders look ahead, {range}.)"},
    {.id = Opt::LookaheadTopK,
     .name = "lookahead_top_k",
     .kind = K::Count,
     .default_value = count_default(8),
     .range = at_least(1),
     .summary = "Candidates of a node that the look-ahead builders value by their children, {range}.",
     .details = "The others keep their own score."},
    {.id = Opt::LookaheadWeight,
     .name = "lookahead_weight",
     .kind = K::Real,
     .default_value = real_default(1.0),
     .range = not_below(0.0),
     .summary = "Weight of the children's value in a candidate's rank, {range}."},
    {.id = Opt::BeamWidth,
     .name = "beam_width",
     .kind = K::Count,
     .default_value = count_default(4),
     .range = at_least(1),
     .summary = R"(Candidates per hypothetical node that the "beam" builder keeps, {range}.)",
     .details = "Checked for every builder."},
    {.id = Opt::NTrees,
     .name = "n_trees",
     .kind = K::Count,
     .default_value = {},
     .range = at_least(1),
     .algorithms = kRf | kGbm,
     .summary = "Forest size, or the number of boosting rounds, {range}.",
     .details = R"(None means 1000 trees for "rf" and 100 rounds for "gbm". Boosting with more than two )"
                R"(classes grows one tree per class and round.)"},
    {.id = Opt::MaxFeatures,
     .name = "max_features",
     .kind = K::Object,
     .default_value = {},
     .algorithms = kRf | kGbm,
     .doc_type = R"(int or {"auto", "all", "sqrt", "third"})",
     .annotation = R"(int | Literal["auto", "all", "sqrt", "third"] | None)",
     .summary = "Features sampled as split candidates at each node of a forest member or boosted tree.",
     .details = R"("auto" (None) is the square root of the feature count for classification and a third of )"
                R"(it for regression, "all" every feature, "sqrt" and "third" as named, an int that many (at )"
                R"(most all; at least 1 for a forest).)"},
    {.id = Opt::Seed,
     .name = "seed",
     .kind = K::Count,
     .default_value = {},
     .range = at_least(0),
     .summary = "Seed of the random draws of forests and boosting, {range} and below 2**64.",
     .details = "The draws are bootstrap samples, feature samples and one-side sampling. None uses a fixed "
                "default seed, so results repeat either way. A single tree takes it but has no use for it: its "
                "only draws come from the data itself."},
    {.id = Opt::ComputeOob,
     .name = "compute_oob",
     .kind = K::Flag,
     .default_value = flag_default(false),
     .algorithms = kRf,
     .summary = "Score every row with the trees that did not sample it.",
     .details = "The score is ``model.oob_score`` (accuracy for classification, R² for regression)."},
    {.id = Opt::LearningRate,
     .name = "learning_rate",
     .kind = K::Real,
     .default_value = {},
     .range = above(0.0),
     .algorithms = kGbm,
     .unset = real_default(kDefaultLearningRate),
     .summary = "Shrinkage of each tree's output, {range}.",
     .details = "None means {unset}."},
    {.id = Opt::Bootstrap,
     .name = "bootstrap",
     .kind = K::Flag,
     .default_value = flag_default(false),
     .algorithms = kGbm,
     .summary = "Train each boosting round on a bootstrap sample of the rows."},
    {.id = Opt::TopGradientFraction,
     .name = "top_gradient_fraction",
     .kind = K::Real,
     .default_value = {},
     .range = interval(0.0, 1.0, true, false),
     .algorithms = kGbm,
     .unset = real_default(kDefaultTopGradientFraction),
     .summary = "One-side sampling: the share of rows with the largest gradients that every round keeps, "
                "{range}.",
     .details = R"(None means {unset}, or 1.0 (every row) for objectives "absolute_error" and "quantile", )"
                R"(whose gradients are the same size for every row and so cannot rank them.)"},
    {.id = Opt::OtherGradientFraction,
     .name = "other_gradient_fraction",
     .kind = K::Real,
     .default_value = {},
     .range = interval(0.0, 1.0, false, true),
     .algorithms = kGbm,
     .unset = real_default(kDefaultOtherGradientFraction),
     .summary = "One-side sampling: the share of the other rows drawn at random (and weighted up) for each "
                "round, {range}.",
     .details = R"(With `top_gradient_fraction`, at most 1. None means {unset}, or 0.0 for objectives )"
                R"("absolute_error" and "quantile".)"},
    {.id = Opt::MissingValueStrategy,
     .name = "missing_value_strategy",
     .kind = K::Object,
     .default_value = {},
     .doc_type = R"({"heuristic", "optimal"} or dict)",
     .annotation = R"(Literal["heuristic", "optimal"] | Mapping[str, Literal["heuristic", "optimal"]] | None)",
     .summary = "Where rows missing a split's feature go.",
     .details = R"("heuristic" (None) picks the threshold on the rows that have a value, then sends the )"
                R"(missing rows to the better side; "optimal" scores every threshold with both sides. A dict )"
                R"(sets it per column, keyed "f0", "f1", ... (from 0) or "col_1", "col_2", ... (from 1); )"
                R"(unlisted columns use "heuristic".)"},
    {.id = Opt::Filter,
     .name = "filter",
     .kind = K::Object,
     .default_value = {},
     .doc_type = "int or float",
     .annotation = "int | float | None",
     .summary = "The canary rule.",
     .details = "None means 1: a node splits only when its best candidate is a real feature. An int n >= 1 takes "
                "the best real feature among the top n candidates (more permissive). A float v in [0, 1) looks at "
                "the top (1 - v) share of the candidates."},
    {.id = Opt::CategoricalStrategy,
     .name = "categorical_strategy",
     .kind = K::Text,
     .default_value = {},
     .checked_by = CheckedBy::Parser,
     .choices = "dummy, one_hot, target, fisher",
     .summary = "Encoding of categorical (text) columns.",
     .details = R"(Training then returns a :class:`CategoricalModel`, which encodes raw cells the same way at )"
                R"(prediction. "target": each category becomes the smoothed mean target of its training rows; )"
                R"("dummy" (or "one_hot"): one 0/1 column per category plus one for unseen, numeric and missing )"
                R"(cells; "fisher": each category becomes the rank of its smoothed mean target. None picks )"
                R"("target" when `x` has text or category columns (pandas ``category``, ``object`` or )"
                R"(``string``, polars ``Categorical``, ``Enum`` or ``String``, pyarrow dictionary or string )"
                R"(columns, NumPy text or object arrays, rows holding text) or when `categorical_features` is )"
                R"(given, and trains a plain :class:`Model` otherwise.)"},
    {.id = Opt::CategoricalFeatures,
     .name = "categorical_features",
     .kind = K::Object,
     .default_value = {},
     .doc_type = R"("all" or list of int)",
     .annotation = R"(Literal["all"] | Sequence[int] | None)",
     .summary = R"(Which columns are categorical ("all" or [] for every column).)",
     .details = "None takes every column holding at least one text cell."},
    {.id = Opt::TargetSmoothing,
     .name = "target_smoothing",
     .kind = K::Real,
     .default_value = real_default(20.0),
     .range = not_below(0.0),
     .checked_by = CheckedBy::Parser,
     .summary = R"(Smoothing of the "target" and "fisher" encodings, {range}.)",
     .details = "A category's mean is pulled towards the overall mean as if `target_smoothing` more rows held "
                "that mean. Each column's smoothing is raised further when its categories explain little more "
                "than a shuffled copy of the column does."},
    {.id = Opt::Verbose,
     .name = "verbose",
     .kind = K::Object,
     .default_value = flag_default(false),
     .doc_type = "bool or int",
     .annotation = "bool | int",
     .summary = "Progress on standard error.",
     .details = "False or 0: silent (and free). True or a positive int N: one line every N boosting rounds (or "
                "per group of forest trees), then a final line with the reason training stopped. A negative int "
                "or another type raises."},
    {.id = Opt::Callback,
     .name = "callback",
     .kind = K::Object,
     .default_value = {},
     .doc_type = "callable",
     .annotation = "Callable[[Any], object] | None",
     .summary = "Called on the calling thread between boosting rounds or groups of forest trees.",
     .details = "It receives one small record describing the training so far. Returning exactly False stops "
                "training early and keeps what was built; an exception raised inside it propagates out of "
                "`train` and no model is returned. A value that is not callable raises TypeError."},
    {.id = Opt::Objective,
     .name = "objective",
     .kind = K::Text,
     .default_value = {},
     .algorithms = kGbm,
     .choices = "squared_error, logloss, softmax, absolute_error, quantile, poisson",
     .summary = "The loss boosting minimises.",
     .details = R"(None keeps the task's default: "squared_error" for regression, "logloss" for two classes, )"
                R"("softmax" for more. Regression also takes "absolute_error", "quantile" (the `alpha` )"
                R"(quantile) and "poisson" (non-negative targets, predicted through exp); classification takes )"
                R"("logloss" (two classes) and "softmax" (any number, one tree per class and round).)"},
    {.id = Opt::Alpha,
     .name = "alpha",
     .kind = K::Real,
     .default_value = {},
     .range = interval(0.0, 1.0, true, true),
     .algorithms = kGbm,
     .objectives = objective_bit(Objective::Quantile),
     .unset = real_default(kDefaultQuantileAlpha),
     .summary = R"(The quantile that objective "quantile" fits, {range}.)",
     .details = "None means {unset}."},
    {.id = Opt::L2Regularization,
     .name = "l2_regularization",
     .kind = K::Real,
     .default_value = {},
     .range = not_below(0.0),
     .algorithms = kGbm,
     .unset = real_default(kDefaultL2Regularization),
     .summary = "L2 penalty on leaf values (added to the hessian sum of the Newton step and the gain), {range}.",
     .details = "None means {unset}."},
    {.id = Opt::MinChildWeight,
     .name = "min_child_weight",
     .kind = K::Real,
     .default_value = {},
     .range = not_below(0.0),
     .algorithms = kGbm,
     .unset = real_default(kDefaultMinChildWeight),
     .summary = "Least hessian sum each child of a split must hold, {range}.",
     .details = "None means {unset}."},
    {.id = Opt::MinGainToSplit,
     .name = "min_gain_to_split",
     .kind = K::Real,
     .default_value = {},
     .range = not_below(0.0),
     .algorithms = kGbm,
     .unset = real_default(kDefaultMinGainToSplit),
     .summary = "Least gain a split must bring, {range}.",
     .details = "None means {unset}."},
    {.id = Opt::MaxLeaves,
     .name = "max_leaves",
     .kind = K::Count,
     .default_value = {},
     .range = at_least(2),
     .algorithms = kGbm,
     .summary = "Grow each tree best first (the leaf with the largest gain splits next) up to this many leaves, "
                "{range}.",
     .details = "None grows depth-wise. Without `max_depth`, a tree of `max_leaves` leaves may reach depth "
                "`max_leaves` - 1."},
    {.id = Opt::SampleWeight,
     .name = "sample_weight",
     .kind = K::Object,
     .default_value = {},
     .doc_type = "array-like of float",
     .annotation = "Any | None",
     .summary = "A weight per row of `x`: finite and at least 0, not all 0.",
     .details = "Every statistic of every learner becomes a weighted sum (class counts, sums of targets, "
                "gradients and hessians); a row of weight 0 takes no part in a tree or forest. "
                "`min_samples_leaf` still counts rows. With a :class:`Table`, give the weights to the table "
                "instead."},
    {.id = Opt::ClassWeight,
     .name = "class_weight",
     .kind = K::Object,
     .default_value = {},
     .doc_type = R"("balanced" or dict)",
     .annotation = R"(Literal["balanced"] | Mapping[Any, float] | None)",
     .summary = "Weights of the classes, multiplied into `sample_weight` (classification only).",
     .details = R"("balanced" weighs each class by rows / (classes x rows of the class); a dict maps a class )"
                R"(label to its weight (unlisted classes weigh 1).)"},
    {.id = Opt::MinWeightFractionLeaf,
     .name = "min_weight_fraction_leaf",
     .kind = K::Real,
     .default_value = {},
     .range = interval(0.0, 0.5, false, false),
     .algorithms = kDt | kRf,
     .unset = real_default(0.0),
     .summary = "Least share of the training rows' total weight each child of a split keeps, {range}.",
     .details = "None means {unset}."},
    // Validation sets, early stopping and the canary stop's patience.
    {.id = Opt::EvalSet,
     .name = "eval_set",
     .kind = K::Object,
     .default_value = {},
     .algorithms = kGbm,
     .doc_type = "tuple or list of tuples",
     .annotation = "tuple[Any, Any] | Sequence[tuple[Any, Any]] | None",
     .summary = "Validation sets: one (x, y) pair or a list of them, scored after every boosting round.",
     .details = "Each x must have the training columns (by name when both are named) and each y the training "
                "task's targets; the model's `evals_result` records every set's metrics. Validation rows are "
                "never trained on."},
    {.id = Opt::EvalSampleWeight,
     .name = "eval_sample_weight",
     .kind = K::Object,
     .default_value = {},
     .algorithms = kGbm,
     .doc_type = "list of array-like",
     .annotation = "Sequence[Any] | None",
     .summary = "Row weights of the validation sets: one array (or None) per set of `eval_set`.",
     .details = "The metrics are weighted means over the rows (auc: over the pairs)."},
    {.id = Opt::EvalNames,
     .name = "eval_names",
     .kind = K::Object,
     .default_value = {},
     .algorithms = kGbm,
     .doc_type = "list of str",
     .annotation = "Sequence[str] | None",
     .summary = "Names of the validation sets in `evals_result`, one per set.",
     .details = R"(None names them "valid_0", "valid_1", ...; `validation_fraction`'s set is "validation".)"},
    {.id = Opt::EvalMetric,
     .name = "eval_metric",
     .kind = K::Object,
     .default_value = {},
     .algorithms = kGbm,
     .doc_type = "str or list of str",
     .annotation = "str | Sequence[str] | None",
     .summary = "The metrics recorded on the validation sets; the first decides early stopping.",
     .details = R"(Regression: "l2", "rmse", "mae", "quantile", "poisson"; classification: "logloss" (two )"
                R"(classes), "multi_logloss", "error", "auc" (exact, one-vs-rest mean for more classes). None )"
                R"(records the objective's own loss.)"},
    {.id = Opt::EarlyStoppingRounds,
     .name = "early_stopping_rounds",
     .kind = K::Count,
     .default_value = {},
     .range = at_least(1),
     .algorithms = kGbm,
     .summary = "Stop boosting once the first metric on the last validation set has not improved for this many "
                "rounds, {range}.",
     .details = "The model keeps its trees up to the best round (`best_iteration`, `best_score`). Needs "
                "`eval_set` or `validation_fraction`. None trains every round."},
    {.id = Opt::ValidationFraction,
     .name = "validation_fraction",
     .kind = K::Real,
     .default_value = {},
     .range = interval(0.0, 1.0, true, true),
     .algorithms = kGbm,
     .summary = "Hold out this share of the training rows as a validation set, {range}.",
     .details = "Stratified by class for classification, drawn at random for regression, seeded with `seed`. "
                "The held-out rows are never trained on."},
    {.id = Opt::CanaryPatience,
     .name = "canary_patience",
     .kind = K::Count,
     .default_value = count_default(1),
     .range = at_least(1),
     .algorithms = kGbm,
     .summary = "Boosting ends after this many rounds in a row whose roots the canary filter blocks, {range}.",
     .details = "A blocked round adds no tree; the next round draws its rows and features afresh."},
}};

consteval bool in_signature_order() {
  for (size_t i = 0; i < kOptions.size(); ++i)
    if (static_cast<size_t>(kOptions[i].id) != i) return false;
  return true;
}
static_assert(in_signature_order(), "the table lists the options in the order of Opt");

// Every numeric range has a kind that check_range knows, and every declared range is met by
// the declared default.
consteval bool ranges_fit_kinds() {
  for (const TrainOption& o : kOptions) {
    if (o.range.kind == OptionRange::Kind::Count && o.kind != K::Count) return false;
    if (o.range.kind == OptionRange::Kind::Real && o.kind != K::Real) return false;
    if (o.default_value.kind == OptionDefault::Kind::Count && static_cast<double>(o.default_value.count) < o.range.low)
      return false;
  }
  return true;
}
static_assert(ranges_fit_kinds(), "a range belongs to an option of its kind and admits the default");

// The shortest text that reads back as the same double (Python's repr).
std::string real_text(double v) { return py::repr(py::float_(v)); }

// An end of a range as a number: 0, 1, 0.5.
std::string end_text(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  return real_text(v);
}

std::string interval_text(const OptionRange& r) {
  return std::string(r.low_open ? "(" : "[") + end_text(r.low) + ", " + end_text(r.high) + (r.high_open ? ")" : "]");
}

bool is_half_line(const OptionRange& r) { return std::isinf(r.high); }

bool inside(const OptionRange& r, double v) {
  if (!std::isfinite(v)) return false;
  const bool above_low = r.low_open ? v > r.low : !(v < r.low);  // -0.0 is not below 0
  const bool below_high = r.high_open ? v < r.high : v <= r.high;
  return above_low && below_high;
}

void replace_all(std::string& text, std::string_view key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
}

std::string doc_text(const TrainOption& o, std::string_view part) {
  std::string text(part);
  replace_all(text, "{range}", range_text(o.range));
  if (o.unset.kind == OptionDefault::Kind::Count) replace_all(text, "{unset}", std::to_string(o.unset.count));
  if (o.unset.kind == OptionDefault::Kind::Real) replace_all(text, "{unset}", real_text(o.unset.real));
  return text;
}

py::object unset_object(const OptionDefault& d) {
  switch (d.kind) {
    case OptionDefault::Kind::Count: return py::int_(d.count);
    case OptionDefault::Kind::Real: return py::float_(d.real);
    default: return py::none();
  }
}

const char* kind_name(OptionKind k) {
  switch (k) {
    case K::Input: return "input";
    case K::Text: return "text";
    case K::Count: return "count";
    case K::Real: return "real";
    case K::Flag: return "flag";
    case K::Object: return "object";
  }
  return "object";
}

const char* checked_by_name(CheckedBy c) {
  switch (c) {
    case CheckedBy::Table: return "table";
    case CheckedBy::Parser: return "parser";
    case CheckedBy::Core: return "core";
  }
  return "table";
}

py::tuple names_of(std::string_view list) {
  py::list out;
  while (!list.empty()) {
    const size_t comma = list.find(", ");
    out.append(py::str(std::string(list.substr(0, comma))));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 2);
  }
  return py::tuple(out);
}

py::tuple algorithm_tuple(uint8_t bits) {
  py::list out;
  for (TrainAlgorithm a : {TrainAlgorithm::Dt, TrainAlgorithm::Rf, TrainAlgorithm::Gbm})
    if (bits & (1u << static_cast<unsigned>(a))) out.append(py::str(std::string(lower_name(a))));
  return py::tuple(out);
}

py::object objective_tuple(uint8_t bits) {
  if (bits == 0) return py::none();
  py::list out;
  for (unsigned i = 0; i < 8; ++i)
    if (bits & (1u << i)) out.append(py::str(std::string(objective_name(static_cast<Objective>(i)))));
  return py::tuple(out);
}

py::object range_object(const OptionRange& r) {
  if (r.kind == OptionRange::Kind::None) return py::none();
  if (r.kind == OptionRange::Kind::Count)
    return py::make_tuple(py::int_(static_cast<uint64_t>(r.low)), py::int_(std::numeric_limits<uint64_t>::max()),
                          false, false);
  return py::make_tuple(py::float_(r.low), py::float_(r.high), r.low_open, r.high_open);
}

py::object text_or_none(std::string_view s) { return s.empty() ? py::object(py::none()) : py::str(std::string(s)); }

}  // namespace

std::span<const TrainOption> train_options() { return kOptions; }

const TrainOption& option(Opt id) { return kOptions[static_cast<size_t>(id)]; }

py::object default_object(const TrainOption& o) {
  const OptionDefault& d = o.default_value;
  switch (d.kind) {
    case OptionDefault::Kind::Text: return py::str(std::string(d.text));
    case OptionDefault::Kind::Count: return py::int_(d.count);
    case OptionDefault::Kind::Real: return py::float_(d.real);
    case OptionDefault::Kind::Flag: return py::bool_(d.flag);
    case OptionDefault::Kind::Required:
    case OptionDefault::Kind::None: return py::none();
  }
  return py::none();
}

std::string range_text(const OptionRange& r) {
  switch (r.kind) {
    case OptionRange::Kind::None: return "";
    case OptionRange::Kind::Count:
      return r.low == 0.0 ? "0 or more" : "at least " + end_text(r.low);
    case OptionRange::Kind::Real:
      if (is_half_line(r)) return std::string("finite and ") + (r.low_open ? "greater than " : "at least ") + end_text(r.low);
      return "in " + interval_text(r);
  }
  return "";
}

std::string algorithm_names(uint8_t bits) {
  std::string out;
  size_t listed = 0;
  const size_t total = std::popcount(bits);
  for (TrainAlgorithm a : {TrainAlgorithm::Dt, TrainAlgorithm::Rf, TrainAlgorithm::Gbm}) {
    if (!(bits & (1u << static_cast<unsigned>(a)))) continue;
    if (listed > 0) out += listed + 1 == total ? " and " : ", ";
    out += "'" + std::string(lower_name(a)) + "'";
    ++listed;
  }
  return out;
}

// The messages of ranges that predate the table keep their wording: "at least 1" for counts,
// "a finite value greater than (or equal to) 0" for half-lines. A count of at least 1 can only
// have been 0, so its message does not repeat the value; every other message names it.
uint64_t check_range(const TrainOption& o, uint64_t value) {
  if (o.checked_by != CheckedBy::Table || o.range.kind != OptionRange::Kind::Count) return value;
  const auto low = static_cast<uint64_t>(o.range.low);
  if (value >= low) return value;
  std::string message = std::string(o.name) + " must be at least " + std::to_string(low) + ".";
  if (low > 1) message += " Received " + std::to_string(value) + ".";
  raise_value_error(message);
}

double check_range(const TrainOption& o, double value) {
  if (o.checked_by != CheckedBy::Table || o.range.kind != OptionRange::Kind::Real || inside(o.range, value))
    return value;
  const std::string name(o.name);
  if (is_half_line(o.range))
    raise_value_error(name + " must be a finite value greater than " + (o.range.low_open ? "" : "or equal to ") +
                      end_text(o.range.low) + ".");
  raise_value_error(name + " must be a finite value in the interval " + interval_text(o.range) + ". Received " +
                    real_text(value) + ".");
}

void check_applicability(TrainAlgorithm algorithm, std::optional<Objective> objective,
                         const std::function<bool(Opt)>& given) {
  const auto bit = static_cast<uint8_t>(1u << static_cast<unsigned>(algorithm));
  for (const TrainOption& o : kOptions) {
    if ((o.algorithms & bit) && (o.objectives == 0 || (objective && (o.objectives & objective_bit(*objective)))))
      continue;
    if (!given(o.id)) continue;
    const std::string name(o.name);
    if (!(o.algorithms & bit)) {
      const bool one = std::popcount(o.algorithms) == 1;
      raise_value_error(name + " applies to algorithm" + (one ? " " : "s ") + algorithm_names(o.algorithms) +
                        " only; it was given with algorithm='" + std::string(lower_name(algorithm)) + "'.");
    }
    std::string objectives;
    for (unsigned i = 0; i < 8; ++i) {
      if (!(o.objectives & (1u << i))) continue;
      if (!objectives.empty()) objectives += ", ";
      objectives += "'" + std::string(objective_name(static_cast<Objective>(i))) + "'";
    }
    raise_value_error(name + " applies to objective " + objectives + " only; it was given " +
                      (objective ? "with objective='" + std::string(objective_name(*objective)) + "'."
                                 : std::string("without an objective (the task's default applies).")));
  }
}

const char* train_text_signature() {
  static const std::string text = [] {
    std::string s = "train(";
    for (const TrainOption& o : kOptions) {
      if (o.id != Opt::X) s += ", ";
      s += o.name;
      if (o.default_value.kind != OptionDefault::Kind::Required) s += "=" + std::string(py::repr(default_object(o)));
    }
    return s + ")\n--\n\n";
  }();
  return text.c_str();
}

py::tuple export_train_options() {
  py::object read_only = py::module_::import("types").attr("MappingProxyType");
  py::list out;
  for (const TrainOption& o : kOptions) {
    py::dict d;
    d["name"] = py::str(std::string(o.name));
    d["kind"] = kind_name(o.kind);
    d["required"] = o.default_value.kind == OptionDefault::Kind::Required;
    d["default"] = default_object(o);
    d["range"] = range_object(o.range);
    d["range_text"] = text_or_none(range_text(o.range));
    d["checked_by"] = o.range.kind == OptionRange::Kind::None ? py::object(py::none()) : py::str(checked_by_name(o.checked_by));
    d["algorithms"] = algorithm_tuple(o.algorithms);
    d["objectives"] = objective_tuple(o.objectives);
    d["choices"] = o.choices.empty() ? py::object(py::none()) : py::object(names_of(o.choices));
    d["doc_type"] = text_or_none(o.doc_type);
    d["annotation"] = text_or_none(o.annotation);
    d["unset"] = unset_object(o.unset);
    d["summary"] = doc_text(o, o.summary);
    d["details"] = doc_text(o, o.details);
    out.append(read_only(d));
  }
  return py::tuple(out);
}

}  // namespace kestrune::python
