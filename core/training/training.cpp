#include "training/training.h"

#include <cmath>
#include <optional>
#include <vector>
#include <string>
#include <utility>

#include "ensemble/boosting_train.h"
#include "ensemble/forest_train.h"
#include "ensemble/sampled_table.h"
#include "training/rebinned_view.h"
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
    // Rows of weight 0 take no part in training: no statistic, no row count, no bootstrap
    // draw sees them. The learners train on a view of the other rows.
    const std::optional<std::vector<uint32_t>> weighed = positive_weight_rows(view);
    const SampledTable positive(view, weighed ? std::span<const uint32_t>(*weighed) : std::span<const uint32_t>());
    const TableAccess& rows = weighed ? static_cast<const TableAccess&>(positive) : static_cast<const TableAccess&>(view);
    switch (config.algorithm) {
      case TrainAlgorithm::Dt:
        return train_single_model_with_feature_subset(rows, config.task, config.tree_type, resolved, par,
                                                      tree_options_of(config, strategies.value()));
      case TrainAlgorithm::Rf:
        return train_random_forest(rows, config, resolved, strategies.value(), par, control.observer);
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
