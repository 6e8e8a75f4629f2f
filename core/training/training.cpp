#include "training/training.h"

#include <bit>
#include <cmath>
#include <map>
#include <optional>
#include <vector>
#include <string>
#include <utility>

#include "common/format.h"
#include "ensemble/boosting_train.h"
#include "ensemble/forest_train.h"
#include "ensemble/sampled_table.h"
#include "training/rebinned_view.h"
#include "training/reweighted_view.h"
#include "tree/learners/classifier.h"
#include "tree/learners/regressor.h"

namespace kestrune {

namespace {

bool is_id3_or_c45(TreeType t) { return t == TreeType::Id3 || t == TreeType::C45; }

// Options whose learners this version does not ship yet. They pass every validation first, so
// a caller sees configuration mistakes before this notice.
std::string not_available_text(std::string_view option, std::string_view value) {
  return std::string(option) + "='" + std::string(value) + "' is not available yet in this version of kestrune.";
}

std::optional<std::string> single_tree_notice(TreeType tree_type, SplitStrategy split) {
  return std::nullopt;
}

std::optional<std::string> pending_notice(const TrainConfig& config) {
  // Forest members pass through single-tree dispatch, which reports its own notices after
  // the forest's checks.
  if (config.algorithm == TrainAlgorithm::Rf) return std::nullopt;
  return single_tree_notice(config.tree_type, config.split_strategy);
}

// Numeric option checks, in the order callers see their errors.
std::optional<TrainError> check_options(const TrainConfig& c) {
  using K = TrainError::Kind;
  const size_t max_depth = c.max_depth.value_or(kDefaultMaxDepth);
  if (max_depth == 0) return TrainError::count(K::InvalidMaxDepth, max_depth);
  const size_t min_split = c.min_samples_split.value_or(kDefaultMinSamplesSplit);
  if (min_split == 0) return TrainError::count(K::InvalidMinSamplesSplit, min_split);
  const size_t min_leaf = c.min_samples_leaf.value_or(kDefaultMinSamplesLeaf);
  if (min_leaf == 0) return TrainError::count(K::InvalidMinSamplesLeaf, min_leaf);
  if (c.lookahead_depth == 0) return TrainError::count(K::InvalidLookaheadDepth, c.lookahead_depth);
  if (c.lookahead_top_k == 0) return TrainError::count(K::InvalidLookaheadTopK, c.lookahead_top_k);
  // Negative zero passes: only values strictly below zero are negative.
  if (!std::isfinite(c.lookahead_weight) || c.lookahead_weight < 0.0) {
    return TrainError::real(K::InvalidLookaheadWeight, c.lookahead_weight);
  }
  if (c.beam_width == 0) return TrainError::count(K::InvalidBeamWidth, c.beam_width);
  if (c.min_weight_fraction_leaf) {
    const double f = *c.min_weight_fraction_leaf;
    if (!(std::isfinite(f) && !(f < 0.0) && f <= 0.5)) return TrainError::real(K::InvalidMinWeightFractionLeaf, f);
  }
  const CanaryFilter& f = c.canary_filter;
  if (f.kind == CanaryFilter::Kind::TopFraction) {
    if (!(std::isfinite(f.fraction) && f.fraction > 0.0 && f.fraction <= 1.0)) {
      return TrainError::real(K::InvalidCanaryFilterTopFraction, f.fraction);
    }
  } else if (f.top_n == 0) {
    return TrainError::count(K::InvalidCanaryFilterTopN, f.top_n);
  }
  return std::nullopt;
}

// Every row's weight times its class's weight, or an error naming the class weight that
// cannot apply. Balanced: rows / (classes x rows of the class), counted over every row.
Result<std::vector<double>, TrainError> class_weighted_rows(const TableAccess& table, const ClassWeights& cw) {
  using K = TrainError::Kind;
  const size_t n = table.n_rows();
  // Classes by bit pattern, as the classifiers tell labels apart.
  std::map<uint64_t, size_t> rows_of;
  for (size_t r = 0; r < n; ++r) ++rows_of[std::bit_cast<uint64_t>(table.target_value(r))];
  std::map<uint64_t, double> weight_of;
  if (cw.balanced) {
    const double k = static_cast<double>(rows_of.size());
    for (const auto& [label, rows] : rows_of) weight_of[label] = static_cast<double>(n) / (k * static_cast<double>(rows));
  }
  for (const auto& [label, w] : cw.by_label) {
    const uint64_t bits = std::bit_cast<uint64_t>(label);
    if (!rows_of.contains(bits)) {
      TrainError e{K::ClassWeightUnknownLabel};
      e.value = label;
      return Err{e};
    }
    if (!(std::isfinite(w) && !(w < 0.0))) {
      TrainError e{K::InvalidClassWeight};
      e.value = w;
      e.text = format_float(label);
      return Err{e};
    }
    weight_of[bits] = w;
  }
  std::vector<double> out(n);
  bool positive = false;
  for (size_t r = 0; r < n; ++r) {
    const auto it = weight_of.find(std::bit_cast<uint64_t>(table.target_value(r)));
    out[r] = table.weight_value(r) * (it == weight_of.end() ? 1.0 : it->second);
    positive = positive || out[r] > 0.0;
  }
  if (!positive && n > 0) return Err{TrainError{K::NoPositiveClassWeight}};
  return out;
}

// The rows of positive weight, ascending, when some row weighs 0; otherwise nothing (every
// row trains).
std::optional<std::vector<uint32_t>> positive_weight_rows(const TableAccess& table) {
  if (!table.has_row_weights()) return std::nullopt;
  const size_t n = table.n_rows();
  std::vector<uint32_t> out;
  for (size_t r = 0; r < n; ++r)
    if (table.weight_value(r) > 0.0) out.push_back(static_cast<uint32_t>(r));
  if (out.size() == n) return std::nullopt;
  return out;
}

// The model with every classification tree's labels widened to `labels`.
Model widen_to_labels(Model model, const std::vector<double>& labels) {
  Model::Variant v = std::move(model).take_variant();
  if (auto* c = std::get_if<DecisionTreeClassifier>(&v)) {
    widen_classes(*c, labels);
  } else if (auto* f = std::get_if<RandomForest>(&v)) {
    for (Model& member : f->trees) member = widen_to_labels(std::move(member), labels);
  }
  return Model(std::move(v));
}

size_t available_cores() {
  const size_t n = available_physical_cores();
  return n < 1 ? 1 : n;
}

}  // namespace

size_t resolve_thread_count(std::optional<size_t> requested) {
  const size_t available = available_cores();
  const size_t want = requested.value_or(available);
  if (want == 0) return 1;
  return want < available ? want : available;
}

Result<Criterion, TrainError> resolve_criterion(Task task, TreeType tree_type, Criterion criterion,
                                                TrainAlgorithm algorithm) {
  const bool gbm = algorithm == TrainAlgorithm::Gbm;
  const auto reject = [&] { return Err{TrainError::unsupported_configuration(task, tree_type, criterion)}; };
  if (gbm && criterion == Criterion::Auto && !is_id3_or_c45(tree_type)) return Criterion::SecondOrder;
  if (task == Task::Classification) {
    if (gbm) return reject();
    if (criterion == Criterion::Auto) return is_id3_or_c45(tree_type) ? Criterion::Entropy : Criterion::Gini;
    if (criterion == Criterion::Gini || criterion == Criterion::Entropy) return criterion;
    return reject();
  }
  if (gbm || is_id3_or_c45(tree_type)) return reject();
  if (criterion == Criterion::Auto) return Criterion::Mean;
  if (criterion == Criterion::Mean || criterion == Criterion::Median) return criterion;
  return reject();
}

Result<std::vector<MissingValueStrategy>, TrainError> resolve_for_feature_count(const MissingValueStrategyConfig& c,
                                                                                size_t column_count) {
  if (!c.per_feature) return std::vector<MissingValueStrategy>(column_count, c.global);
  std::vector<MissingValueStrategy> out(column_count, MissingValueStrategy::Heuristic);
  for (const auto& [column, strategy] : c.features) {  // std::map: ascending index order
    if (column >= column_count) return Err{TrainError::feature_out_of_range(column, column_count)};
    out[column] = strategy;
  }
  return out;
}

Result<Model, TrainError> run_training_job(size_t threads,
                                           const std::function<Result<Model, TrainError>(const Parallel&)>& job,
                                           const StopFlag* stop) {
  std::optional<Result<Model, TrainError>> out;
  Result<Unit, std::string> ran =
      run_with_parallelism(threads, [&](const Parallel& par) { out.emplace(job(par)); }, stop);
  if (!ran.ok()) return Err{TrainError::pool_failed(ran.error())};
  if (!out) unreachable("training job finished without a result");
  return std::move(*out);
}

Result<Model, TrainError> train_single_model_with_feature_subset(const TableAccess& view, Task task, TreeType tree_type,
                                                                 Criterion criterion, const Parallel& par,
                                                                 const TreeOptions& options) {
  const bool accepted =
      task == Task::Classification
          ? (criterion == Criterion::Gini || criterion == Criterion::Entropy)
          : ((criterion == Criterion::Mean || criterion == Criterion::Median) && !is_id3_or_c45(tree_type));
  if (!accepted) return Err{TrainError::unsupported_configuration(task, tree_type, criterion)};
  if (auto notice = single_tree_notice(tree_type, options.split_strategy)) {
    return Err{TrainError::not_available_yet(std::move(*notice))};
  }
  if (task == Task::Classification) {
    Result<DecisionTreeClassifier, TargetError> tree = train_classifier(view, tree_type, criterion, par, options);
    if (!tree.ok()) return Err{TrainError::classifier_target(tree.error())};
    return Model(Model::Variant(std::move(tree).value()));
  }
  Result<DecisionTreeRegressor, TargetError> tree = train_regressor(view, tree_type, criterion, par, options);
  if (!tree.ok()) return Err{TrainError::regressor_target(tree.error())};
  return Model(Model::Variant(std::move(tree).value()));
}

Result<Model, TrainError> train_random_forest(const TableAccess& view, const TrainConfig& config, Criterion criterion,
                                              const std::vector<MissingValueStrategy>& strategies, const Parallel& par,
                                              TrainObserver* observer) {
  ForestParams p;
  p.n_trees = config.n_trees.value_or(kDefaultForestTrees);
  p.max_features = config.max_features;
  p.resolved_max_features = config.max_features.resolve(view.n_features(), config.task);
  p.seed = config.seed;
  p.compute_oob = config.compute_oob;
  p.task = config.task;
  p.tree_type = config.tree_type;
  p.criterion = criterion;
  p.tree_options = tree_options_of(config, strategies);
  const ForestMemberTrainer member = [&](const TableAccess& rows, const TreeOptions& options) {
    return train_single_model_with_feature_subset(rows, config.task, config.tree_type, criterion, par.sequential(),
                                                  options);
  };
  Result<RandomForest, TrainError> forest = train_forest(view, p, par, member, observer);
  if (!forest) return Err{std::move(forest).error()};
  return Model(Model::Variant(std::move(forest).value()));
}

Result<Model, TrainError> train(const TableAccess& table, const TrainConfig& config, const TrainControl& control,
                                std::span<const ValidationSet> validation) {
  // Combination of task, tree type, criterion and algorithm.
  Result<Criterion, TrainError> criterion =
      resolve_criterion(config.task, config.tree_type, config.criterion, config.algorithm);
  if (!criterion.ok()) return Err{criterion.error()};

  // Oblique splits exist for Cart and Randomized trees only, whatever the algorithm.
  if (config.split_strategy == SplitStrategy::Oblique && config.tree_type != TreeType::Cart &&
      config.tree_type != TreeType::Randomized) {
    return Err{TrainError::unsupported_split_strategy(config.algorithm, config.task, config.tree_type,
                                                      SplitStrategy::Oblique)};
  }

  // One strategy per binned column, canaries included (re-binning keeps the column count).
  Result<std::vector<MissingValueStrategy>, TrainError> strategies =
      resolve_for_feature_count(config.missing_value_strategy, table.binned_feature_count());
  if (!strategies.ok()) return Err{strategies.error()};

  if (config.class_weight && config.task != Task::Classification)
    return Err{TrainError{TrainError::Kind::ClassWeightForRegression}};
  if (config.physical_cores == size_t{0}) return Err{TrainError::physical_cores(0, available_cores())};
  const size_t threads = resolve_thread_count(config.physical_cores);

  if (std::optional<TrainError> bad = check_options(config)) return Err{std::move(*bad)};

  // Re-binning cannot fail, so it runs inside the job where it can use the pool; the
  // checks above only read the column count, which re-binning keeps.
  const Criterion resolved = criterion.value();
  const StopFlag* stop = control.stop;
  Result<Model, TrainError> trained = run_training_job(threads, [&](const Parallel& par) -> Result<Model, TrainError> {
    if (std::optional<std::string> notice = pending_notice(config)) {
      return Err{TrainError::not_available_yet(std::move(*notice))};
    }
    const TrainingTableRef view = config.histogram_bins
                                      ? TrainingTableRef::rebinned(table, *config.histogram_bins, par)
                                      : TrainingTableRef::borrowed(table);
    // A stopped re-binning leaves columns without their new bins: no learner may read them.
    if (par.stop_requested()) return Err{TrainError::stopped()};
    // Rows of weight 0 take no part in single trees and forests: no statistic, no row count,
    // no bootstrap draw sees them. Those learners train on a view of the other rows.
    // Class weights multiply the rows' own weights.
    std::optional<ReweightedTable> reweighted;
    if (config.class_weight) {
      auto w = class_weighted_rows(view, *config.class_weight);
      if (!w) return Err{std::move(w).error()};
      reweighted.emplace(view, std::move(*w));
    }
    const TableAccess& weighted = reweighted ? static_cast<const TableAccess&>(*reweighted)
                                             : static_cast<const TableAccess&>(view);
    // Boosting keeps them: its loss multiplies every derivative by the row's weight, so a row
    // of weight 0 adds nothing, and its class still counts among the model's classes.
    const std::optional<std::vector<uint32_t>> weighed =
        config.algorithm == TrainAlgorithm::Gbm ? std::nullopt : positive_weight_rows(weighted);
    const SampledTable positive(weighted, weighed ? std::span<const uint32_t>(*weighed) : std::span<const uint32_t>());
    const TableAccess& rows = weighed ? static_cast<const TableAccess&>(positive) : weighted;
    // A class whose every row weighs 0 stays one of the model's classes, with probability 0:
    // the learners saw only the other rows, so their label lists are widened to every label.
    auto with_every_label = [&](Result<Model, TrainError> trained) -> Result<Model, TrainError> {
      if (!trained || !weighed || config.task != Task::Classification) return trained;
      return widen_to_labels(std::move(trained).value(), forest_labels(weighted.resolve()));
    };
    switch (config.algorithm) {
      case TrainAlgorithm::Dt:
        return with_every_label(train_single_model_with_feature_subset(rows, config.task, config.tree_type, resolved,
                                                                       par, tree_options_of(config, strategies.value())));
      case TrainAlgorithm::Rf:
        return with_every_label(train_random_forest(rows, config, resolved, strategies.value(), par, control.observer));
      case TrainAlgorithm::Gbm: {
        TrainConfig resolved_config = config;
        resolved_config.criterion = resolved;
        auto boosted =
            train_boosted_trees(rows, resolved_config, par, strategies.value(), control.observer, validation);
        if (!boosted.ok()) {
          TrainError e{TrainError::Kind::Boosting};
          e.text = boosted.error().message();
          return Err{std::move(e)};
        }
        return Model(Model::Variant(std::move(boosted).value()));
      }
    }
    return Err{TrainError::not_available_yet(not_available_text("algorithm", lower_name(config.algorithm)))};
  }, stop);
  // Learners that saw the flag closed their work early: whatever came back is not the model.
  // The flag never clears, so a learner that cut its work short is always caught here.
  if (stop != nullptr && stop->requested()) return Err{TrainError::stopped()};
  return trained;
}

}  // namespace kestrune
