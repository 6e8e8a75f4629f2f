// Model: the prediction API over the trained model variants.
//
// Input conversion always comes first (so malformed input is reported before a
// probability request to a regression model is refused), then dispatch on the variant.
// predict_rows / predict_proba_rows use the raw-value walk lowered at construction when the
// model allows it; everything else goes through an InferenceTable and the batch walks.
#include "predict/model.h"

#include "predict/input_resolution.h"

#include <algorithm>
#include <type_traits>
#include <memory>

#include "predict/boosting_raw.h"
#include "predict/raw_predictor.h"
#include "predict/tree_batch.h"

namespace kestrune {

namespace {

// Merges several lambdas into one visitor with one call operator per variant alternative, so
// std::visit picks a handler by overload resolution; the deduction guide below lets
// Overloaded{...} deduce the lambda types.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// decltype(m) of a generic lambda's const auto& parameter is a const reference; std::decay_t
// strips it so the comparison with the plain record type succeeds.
template <typename T>
constexpr bool kIsForest = std::is_same_v<std::decay_t<T>, RandomForest>;
template <typename T>
constexpr bool kIsBoosting = std::is_same_v<std::decay_t<T>, GradientBoostedTrees>;

// The hot-loop view of a table for one tree. predict_table cannot fail, so a table with fewer
// columns than the tree tests reads the absent columns as missing in every row: the rows
// follow the splits' missing routes instead of reading past the table's columns. (A caller's
// Table of another shape never gets here: predict_input_table refuses it.)
template <typename Tree>
DataView view_for(const Tree& tree, const TableAccess& table) {
  return with_absent_columns(table.resolve(), required_column_count(tree));
}

// The columns `order` of a rectangular batch, as a new owned batch.
RowBatch select_columns(const RowBatch& rows, const std::vector<size_t>& order) {
  // Column k of the result is input column order[k]: order {2, 0} turns a row (a, b, c) into (c,
  // a). Every row must hold each column that order names, since at() is read for each one.
  const size_t n_rows = rows.n_rows(), n_cols = order.size();
  std::vector<double> values(n_rows * n_cols);
  for (size_t r = 0; r < n_rows; ++r)
    for (size_t k = 0; k < n_cols; ++k) values[r * n_cols + k] = rows.at(r, order[k]);
  return RowBatch::owned_rectangular(std::move(values), n_rows, n_cols);
}

// Null when the model has no feature names, so named columns are then resolved without them.
const std::vector<std::string>* names_of(const Model& m) { return m.feature_names() ? &*m.feature_names() : nullptr; }

}  // namespace

// The lowering is picked at compile time per alternative: forests and boosting get their own
// lowered walks, single trees a RawPredictor. A lower() that returns null leaves fast_ as
// monostate, which routes row prediction through an inference table.
Model::Model(Variant v) : variant_(std::move(v)) {
  std::visit(
      [this](const auto& m) {
        // A model that cannot be lowered exactly keeps no fast form (monostate).
        auto keep = [this](auto lowered) {
          // The shared_ptr's type selects the matching FastPredictor alternative on assignment.
          if (lowered) fast_ = std::move(lowered);
        };
        if constexpr (kIsForest<decltype(m)>) keep(ForestRawPredictor::lower(m));
        else if constexpr (kIsBoosting<decltype(m)>) keep(BoostedRawPredictor::lower(m));
        else keep(RawPredictor::lower(m));
      },
      variant_);
}

std::vector<double> Model::predict_table(const TableAccess& table) const {
  return std::visit(
      [&](const auto& m) {
        // Forests predict from the table themselves; boosting and single trees walk a view padded
        // to the columns they test.
        if constexpr (kIsForest<decltype(m)>) {
          return m.predict_table(table);
        } else if constexpr (kIsBoosting<decltype(m)>) {
          // raw_scores_view yields outputs() scores per row, one row after another.
          std::vector<double> out = m.raw_scores_view(view_for(m, table));
          // Row count from the flattened scores: 12 scores with 3 outputs are 4 rows.
          // boosted_predictions writes one prediction per row into the front of the same buffer,
          // and the resize drops the scores left behind.
          const size_t n = out.size() / m.outputs();
          boosted_predictions(m, out.data(), n, out.data());
          out.resize(n);
          return out;
        } else {
          return predict_view(m, view_for(m, table));
        }
      },
      variant_);
}

Result<ProbabilityRows, PredictError> Model::predict_proba_table(const TableAccess& table) const {
  return std::visit(
      Overloaded{
          [&](const DecisionTreeClassifier& tree) -> Result<ProbabilityRows, PredictError> {
            const DataView view = view_for(tree, table);
            ProbabilityRows out;
            out.n_rows = view.n_rows;
            // One probability column per class label, the width node_probabilities fills for each
            // row.
            out.width = tree.class_labels.size();
            out.values.resize(out.n_rows * out.width);
            predict_proba_view(tree, view, out.values.data());
            return out;
          },
          [&](const DecisionTreeRegressor&) -> Result<ProbabilityRows, PredictError> {
            return Err(PredictError::proba_requires_classification());
          },
          [&](const RandomForest& forest) { return forest.predict_proba_table(table); },
          [&](const GradientBoostedTrees& m) -> Result<ProbabilityRows, PredictError> {
            // A boosted model can be a regressor, which has no probabilities; it is refused before
            // any scoring work.
            if (m.task != Task::Classification) return Err(PredictError::proba_requires_classification());
            const std::vector<double> scores = m.raw_scores_view(view_for(m, table));
            ProbabilityRows out;
            out.n_rows = scores.size() / m.outputs();
            // The probability width is asked of link_width for this link rather than taken as
            // outputs().
            out.width = link_width(m.link(), m.outputs());
            out.values.resize(out.n_rows * out.width);
            link_probabilities(m.link(), scores.data(), out.n_rows, m.outputs(), out.values.data());
            return out;
          },
      },
      variant_);
}

Result<std::vector<double>, PredictError> Model::predict_rows(const RowBatch& rows) const {
  // Visits fast_, not the model: without a lowered form the rows are binned through the
  // preprocessing into an inference table and predicted by the batch walks; with one, the generic
  // lambda serves all three predictor kinds, checking row lengths before the raw-value walk.
  return std::visit(
      Overloaded{
          [&](std::monostate) -> Result<std::vector<double>, PredictError> {
            auto table = InferenceTable::from_rows(rows, preprocessing());
            if (!table) return Err(std::move(table).error());
            return predict_table(*table);
          },
          [&](const auto& fast) -> Result<std::vector<double>, PredictError> {
            auto valid = fast->validate(rows);
            if (!valid) return Err(std::move(valid).error());
            // One prediction per input row, written in row order by the lowered walk.
            std::vector<double> out(rows.n_rows());
            fast->predict(rows, out.data());
            return out;
          },
      },
      fast_);
}

Result<ProbabilityRows, PredictError> Model::predict_proba_rows(const RowBatch& rows) const {
  return std::visit(
      Overloaded{
          [&](std::monostate) -> Result<ProbabilityRows, PredictError> {
            // On this path the task is checked inside predict_proba_table, after conversion has
            // already reported any malformed input, matching the order of the lowered path.
            auto table = InferenceTable::from_rows(rows, preprocessing());
            if (!table) return Err(std::move(table).error());
            return predict_proba_table(*table);
          },
          [&](const auto& fast) -> Result<ProbabilityRows, PredictError> {
            // The rows are checked first: a malformed batch is reported before the task.
            auto valid = fast->validate(rows);
            if (!valid) return Err(std::move(valid).error());
            if (task() != Task::Classification) return Err(PredictError::proba_requires_classification());
            ProbabilityRows out;
            out.n_rows = rows.n_rows();
            // width() is the lowered predictor's probability row width.
            out.width = fast->width();
            out.values.resize(out.n_rows * out.width);
            fast->predict_proba(rows, out.values.data());
            return out;
          },
      },
      fast_);
}

Result<std::vector<double>, PredictError> Model::predict_named_columns(NamedColumns columns) const {
  // The inference table matches the named columns against the model's feature names when it has
  // them; a conversion error is returned before anything is predicted.
  auto table = InferenceTable::from_named_columns(std::move(columns), preprocessing(), names_of(*this));
  if (!table) return Err(std::move(table).error());
  return predict_table(*table);
}

Result<ProbabilityRows, PredictError> Model::predict_proba_named_columns(NamedColumns columns) const {
  auto table = InferenceTable::from_named_columns(std::move(columns), preprocessing(), names_of(*this));
  if (!table) return Err(std::move(table).error());
  return predict_proba_table(*table);
}

Result<std::vector<double>, PredictError> Model::predict_sparse_binary_columns(
    size_t n_rows, size_t n_features, std::vector<std::vector<uint32_t>> columns) const {
  // Conversion does all input checking here; predict_table itself cannot fail.
  auto table = InferenceTable::from_sparse_binary_columns(n_rows, n_features, std::move(columns), preprocessing());
  if (!table) return Err(std::move(table).error());
  return predict_table(*table);
}

Result<ProbabilityRows, PredictError> Model::predict_proba_sparse_binary_columns(
    size_t n_rows, size_t n_features, std::vector<std::vector<uint32_t>> columns) const {
  auto table = InferenceTable::from_sparse_binary_columns(n_rows, n_features, std::move(columns), preprocessing());
  if (!table) return Err(std::move(table).error());
  return predict_proba_table(*table);
}

void Model::set_feature_names(std::vector<std::string> names) {
  // A count mismatch is treated as a caller bug and ends in unreachable; distinctness is not
  // checked here.
  if (names.size() != preprocessing().size()) unreachable("one feature name per model feature");
  feature_names_ = std::move(names);
}

Result<std::vector<double>, PredictError> Model::predict_named_rows(const RowBatch& rows,
                                                                    const std::vector<std::string>& column_names) const {
  // Without stored names the columns are read by position and column_names is ignored.
  if (!feature_names_) return predict_rows(rows);
  auto order = match_feature_names(column_names, *feature_names_);
  // A failure to match the caller's names against the model's is returned as the error.
  if (!order) return Err(std::move(order).error());
  // Rows of another width than the names fail predict_rows' length check (names matched, so
  // there are as many as the model has features).
  if (is_identity(*order) || !rows.rectangular() || rows.n_cols() != order->size()) return predict_rows(rows);
  // Only a rectangular batch as wide as the feature count whose matched order is not the identity
  // is copied into the model's feature order.
  return predict_rows(select_columns(rows, *order));
}

Result<ProbabilityRows, PredictError> Model::predict_proba_named_rows(
    const RowBatch& rows, const std::vector<std::string>& column_names) const {
  if (!feature_names_) return predict_proba_rows(rows);
  auto order = match_feature_names(column_names, *feature_names_);
  if (!order) return Err(std::move(order).error());
  // Same routing as predict_named_rows, ending in predict_proba_rows.
  if (is_identity(*order) || !rows.rectangular() || rows.n_cols() != order->size()) return predict_proba_rows(rows);
  return predict_proba_rows(select_columns(rows, *order));
}

Result<std::vector<double>, PredictError> Model::predict_input_table(
    const Table& table, const std::vector<std::string>* column_names) const {
  // with_input_table checks the feature count, matches names, and either reads the table's own
  // bins or rebins it, then hands the chosen table to predict_table.
  return with_input_table(preprocessing(), feature_names_, table, column_names,
                          [&](const TableAccess& t) -> Result<std::vector<double>, PredictError> {
                            return predict_table(t);
                          });
}

Result<ProbabilityRows, PredictError> Model::predict_proba_input_table(
    const Table& table, const std::vector<std::string>* column_names) const {
  return with_input_table(preprocessing(), feature_names_, table, column_names,
                          [&](const TableAccess& t) { return predict_proba_table(t); });
}

const std::vector<FeaturePreprocessing>& Model::preprocessing() const {
  return std::visit(
      [](const auto& m) -> const std::vector<FeaturePreprocessing>& {
        // Forests keep their preprocessing under feature_preprocessing, every other record under
        // preprocessing; the returned reference points into variant_.
        if constexpr (kIsForest<decltype(m)>) return m.feature_preprocessing;
        else return m.preprocessing;
      },
      variant_);
}

std::optional<std::vector<double>> Model::class_labels() const {
  // Regressor trees fall through to nullopt; a forest answers through its own class_labels().
  if (const auto* c = std::get_if<DecisionTreeClassifier>(&variant_)) return c->class_labels;
  if (const auto* f = std::get_if<RandomForest>(&variant_)) return f->class_labels();
  if (const auto* b = std::get_if<GradientBoostedTrees>(&variant_)) return b->class_labels;
  return std::nullopt;
}

namespace {

// Declared ahead because collect_model_features, defined first, calls it.
template <typename Structure>
void collect_features(const Structure& s, std::vector<size_t>& out);

void collect_model_features(const Model::Variant& v, std::vector<size_t>& out) {
  std::visit(
      [&](const auto& m) {
        if constexpr (kIsForest<decltype(m)>) {
          // A forest's trees are whole Models, so each is collected through its own variant.
          for (const Model& member : m.trees) collect_model_features(member.variant(), out);
        } else if constexpr (kIsBoosting<decltype(m)>) {
          for (const DecisionTreeRegressor& member : m.trees) collect_features(member.structure, out);
        } else {
          collect_features(m.structure, out);
        }
      },
      v);
}

template <typename Structure>
void collect_features(const Structure& s, std::vector<size_t>& out) {
  // An oblivious tree tests one feature per level; a standard tree reports each split's feature
  // through for_each_tested_feature.
  if (s.oblivious) {
    for (const ObliviousSplit& l : s.levels.levels) out.push_back(l.feature_index);
  } else {
    s.nodes.for_each_tested_feature([&](uint32_t f) { out.push_back(f); });
  }
}

}  // namespace

std::vector<size_t> Model::used_feature_indices() const {
  std::vector<size_t> out;
  // Features are gathered with repeats from every tree, then sorted and deduplicated: {4, 1, 4, 2}
  // becomes {1, 2, 4}. used_feature_count rebuilds this list on each call.
  collect_model_features(variant_, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

size_t Model::tree_count() const {
  // Single trees count as one; forests and boosting report the size of their tree lists.
  return std::visit(Overloaded{[](const DecisionTreeClassifier&) -> size_t { return 1; },
                               [](const DecisionTreeRegressor&) -> size_t { return 1; },
                               [](const RandomForest& f) -> size_t { return f.trees.size(); },
                               [](const GradientBoostedTrees& b) -> size_t { return b.trees.size(); }},
                    variant_);
}

TrainingMetadata Model::training_metadata() const {
  return std::visit([](const auto& tree) { return tree.training_metadata(); }, variant_);
}

std::string Model::algorithm() const {
  return std::visit(Overloaded{[](const DecisionTreeClassifier&) { return std::string("dt"); },
                               [](const DecisionTreeRegressor&) { return std::string("dt"); },
                               [](const RandomForest&) { return std::string("rf"); },
                               [](const GradientBoostedTrees&) { return std::string("gbm"); }},
                    variant_);
}

Task Model::task() const {
  return std::visit(Overloaded{[](const DecisionTreeClassifier&) { return Task::Classification; },
                               [](const DecisionTreeRegressor&) { return Task::Regression; },
                               [](const RandomForest& f) { return f.task; },
                               [](const GradientBoostedTrees& b) { return b.task; }},
                    variant_);
}

std::string Model::criterion() const {
  // lower_name gives the stored criterion's name, copied into an owned string.
  return std::visit([](const auto& tree) { return std::string(lower_name(tree.criterion)); }, variant_);
}

std::optional<ObjectiveSpec> Model::objective() const {
  // Only boosting records an objective.
  if (const auto* b = std::get_if<GradientBoostedTrees>(&variant_)) return b->objective;
  return std::nullopt;
}

TreeType Model::tree_type() const {
  return std::visit([](const auto& tree) { return tree.tree_type; }, variant_);
}

}  // namespace kestrune
