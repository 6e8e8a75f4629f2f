// Boosting's validation sets: preparation (mapping, targets, checks), the per-round score
// update and metrics, early stopping, and the hold-out split of validation_fraction.
#include "ensemble/boosting_validation.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/float_order.h"
#include "common/format.h"
#include "common/rng.h"
#include "predict/inference_input.h"

namespace kestrune {

namespace {

// Rows per chunk of the score walk (32768): a set of n rows is walked in ceil(n / kChunk) chunks,
// so 70000 rows make 3 chunks and 30000 rows make 1.
constexpr size_t kChunk = size_t{1} << 15;

// The view with its 16-bit columns narrowed to 8 bits where every bin and the missing code
// fit (a mapped table stores 16-bit bins whatever their count): the score walk then reads
// them from a row-major copy, as training's score update does.
DataView narrowed(DataView view) {
  for (size_t c = 0; c < view.binned_count; ++c) {
    ColumnData& col = view.columns[c];
    // Only 16-bit columns whose missing code fits a byte are narrowed, and only in views without a
    // row_map; any other column keeps its storage.
    if (!col.u16 || col.missing_code > 0xFF || view.row_map) continue;
    const uint16_t* bins = col.u16;
    // A single bin above 255 keeps the whole column at 16 bits.
    if (std::any_of(bins, bins + view.n_rows, [](uint16_t b) { return b > 0xFF; })) continue;
    auto narrow = std::make_shared<std::vector<uint8_t>>(bins, bins + view.n_rows);
    col.u8 = narrow->data();
    col.u16 = nullptr;
    // keep_alive holds the copy, so col.u8 stays valid as long as the view or any copy of it.
    view.keep_alive.push_back(narrow);
  }
  return view;
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace

// Splits the rows into training and held-out rows. Classification splits each class separately, so
// each class keeps its share. A group of count rows holds out llround(fraction * count), capped at
// count - 1 so the group keeps a training row. With fraction 0.2, a class of 7 rows holds out
// llround(1.4) = 1, and a class of 1 row holds out none. The split depends only on the seed and
// the rows.
HoldOut hold_out_rows(const TableAccess& table, Task task, double fraction, uint64_t seed) {
  const DataView view = table.resolve();
  const size_t n = view.n_rows;
  // Groups of rows: one per class (ascending target key), or all rows.
  std::vector<std::vector<uint32_t>> groups;
  if (task == Task::Classification) {
    std::vector<std::pair<int64_t, uint32_t>> keyed(n);
    // Sorting (key, row) pairs puts each class's rows together, classes in ascending key order and
    // rows ascending within each class, before the shuffle.
    for (size_t r = 0; r < n; ++r) keyed[r] = {total_order_key(view.target(r)), static_cast<uint32_t>(r)};
    std::sort(keyed.begin(), keyed.end());
    for (size_t i = 0; i < n; ++i) {
      if (i == 0 || keyed[i].first != keyed[i - 1].first) groups.emplace_back();
      groups.back().push_back(keyed[i].second);
    }
  } else if (n > 0) {
    groups.emplace_back(n);
    std::iota(groups.back().begin(), groups.back().end(), 0u);
  }
  HoldOut out;
  SeededRng rng(seed ^ kHoldOutSalt);
  std::vector<size_t> take(groups.size());
  size_t held = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const size_t count = groups[i].size();
    // Groups are never empty, so count - 1 cannot wrap.
    take[i] = std::min(static_cast<size_t>(std::llround(fraction * static_cast<double>(count))), count - 1);
    held += take[i];
    rng.shuffle(std::span<uint32_t>(groups[i]));
  }
  // A fraction too small to hold out a row still holds out one, from the first group that
  // can spare it.
  if (held == 0)
    for (size_t i = 0; i < groups.size(); ++i)
      if (groups[i].size() > 1) {
        take[i] = 1;
        break;
      }
  // The first take[i] shuffled rows of each group are held out and the rest train.
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto cut = groups[i].begin() + static_cast<std::ptrdiff_t>(take[i]);
    out.valid.insert(out.valid.end(), groups[i].begin(), cut);
    out.train.insert(out.train.end(), cut, groups[i].end());
  }
  // Both lists come back ascending, as row indices into the table.
  std::sort(out.train.begin(), out.train.end());
  std::sort(out.valid.begin(), out.valid.end());
  return out;
}

// Returns the first broken rule as a Validation error, or nothing when the settings hold.
std::optional<BoostingError> check_validation_settings(const TrainConfig& config, size_t sets) {
  if (config.canary_patience < 1)
    return BoostingError::validation("canary_patience must be at least 1. Found 0.");
  if (config.early_stopping_rounds && *config.early_stopping_rounds < 1)
    return BoostingError::validation("early_stopping_rounds must be at least 1. Found 0.");
  if (config.validation_fraction) {
    const double f = *config.validation_fraction;
    // The negated test also rejects NaN, which fails every comparison.
    if (!(std::isfinite(f) && f > 0.0 && f < 1.0))
      return BoostingError::validation("validation_fraction must be in the interval (0, 1). Found " + format_float(f) +
                                       ".");
  }
  // The hold-out split of validation_fraction counts as one more set.
  const size_t all = sets + (config.validation_fraction ? 1 : 0);
  if (config.early_stopping_rounds && all == 0)
    return BoostingError::validation(
        "early_stopping_rounds needs a validation set: pass eval_set or validation_fraction.");
  return std::nullopt;
}

// Without sets or a held-out table, the result has no sets, and add_round and finish then do
// nothing. Otherwise the metrics default to the objective's default, and each metric is checked
// against the objective and class count before any set is read.
Result<BoostingValidation, BoostingError> BoostingValidation::prepare(std::span<const ValidationSet> sets,
                                                                      const TableAccess* held_out,
                                                                      const TrainConfig& config,
                                                                      const GradientBoostedTrees& model,
                                                                      size_t binned_columns, const Parallel& par) {
  BoostingValidation v;
  v.objective_ = model.objective;
  v.outputs_ = model.outputs();
  v.early_stopping_ = config.early_stopping_rounds;
  if (sets.empty() && !held_out) return v;
  const size_t classes = model.class_labels ? model.class_labels->size() : 0;
  v.metrics_ = config.eval_metrics;
  if (v.metrics_.empty()) v.metrics_.push_back(default_metric(model.objective.objective));
  for (Metric m : v.metrics_)
    if (auto misfit = metric_misfit(m, model.objective.objective, classes)) return Err{BoostingError::validation(*misfit)};
  // Class labels in total order, as the model keeps them.
  std::vector<int64_t> label_keys;
  if (model.class_labels)
    for (double l : *model.class_labels) label_keys.push_back(total_order_key(l));

  // Checks one set's targets and weights, maps class labels to class indices, and starts every
  // score at the model's base scores. The first failing row ends preparation.
  auto add = [&](std::string name, const TableAccess& source, std::shared_ptr<const TableAccess> owned,
                 DataView view) -> std::optional<BoostingError> {
    Set s;
    s.name = std::move(name);
    const size_t n = source.n_rows();
    if (n == 0) return BoostingError::validation("eval_set " + quoted(s.name) + " has no rows.");
    s.y.resize(n);
    for (size_t r = 0; r < n; ++r) {
      const double t = source.target_value(r);
      if (!std::isfinite(t))
        return BoostingError::validation("eval_set " + quoted(s.name) + ": targets must be finite values. Found " +
                                         format_float(t) + " at row " + format_count(r) + ".");
      if (model.class_labels) {
        const int64_t key = total_order_key(t);
        // The binary search needs label_keys ascending, which the labels' ascending total order
        // gives.
        const auto at = std::lower_bound(label_keys.begin(), label_keys.end(), key);
        if (at == label_keys.end() || *at != key)
          return BoostingError::validation("eval_set " + quoted(s.name) + " holds the class " + format_float(t) +
                                           " (row " + format_count(r) +
                                           "), which the training targets do not hold.");
        // With labels {-1, 2, 5}, a target 2 becomes class index 1.
        s.y[r] = static_cast<double>(at - label_keys.begin());
      } else {
        s.y[r] = t;
      }
    }
    if (source.has_row_weights()) {
      s.w.resize(n);
      double total = 0.0;
      for (size_t r = 0; r < n; ++r) total += s.w[r] = source.weight_value(r);
      // The negated test also fails a NaN total.
      if (!(total > 0.0))
        return BoostingError::validation("eval_set " + quoted(s.name) + ": the sample weights sum to 0.");
    }
    s.owned = std::move(owned);
    s.view = with_absent_columns(narrowed(std::move(view)), binned_columns);
    s.packed = std::make_shared<const PackedBins>(PackedBins::for_view(s.view, par));
    // F is output-major: output k's scores for rows 0..n-1 sit at k*n onward. With n = 4 and 3
    // outputs, output 2 uses F[8..11].
    s.F.resize(n * v.outputs_);
    for (size_t k = 0; k < v.outputs_; ++k) std::fill_n(s.F.begin() + k * n, n, model.base_scores[k]);
    v.sets_.push_back(std::move(s));
    return std::nullopt;
  };

  for (const ValidationSet& set : sets) {
    // Each eval set is mapped through the model's preprocessing in the given column order. owned
    // keeps the mapped table alive while the view points into it. Targets and weights are still
    // read from the raw table.
    auto mapped = InferenceTable::from_table(*set.table, model.preprocessing, set.order);
    if (!mapped) return Err{BoostingError::validation(mapped.error().message())};
    auto owned = std::make_shared<const InferenceTable>(std::move(mapped).value());
    DataView view = owned->resolve();
    if (auto bad = add(set.name, *set.table, owned, std::move(view))) return Err{std::move(*bad)};
  }
  if (held_out) {
    // The held-out table is already binned, so its own view is used. Added last, it is the set
    // that decides early stopping.
    if (auto bad = add(kHeldOutSetName, *held_out, nullptr, held_out->resolve())) return Err{std::move(*bad)};
  }
  // history_ holds one entry per set and metric, set by set and metrics in order; add_round
  // indexes it in that order.
  for (const Set& s : v.sets_)
    for (Metric m : v.metrics_) v.history_.push_back({s.name, std::string(metric_name(m)), {}});
  return v;
}

// Takes the last outputs_ trees as this round's. It adds their weighted outputs to each set's
// scores and records every metric. It returns true only when early stopping asks to stop.
bool BoostingValidation::add_round(const GradientBoostedTrees& model, const Parallel& par) {
  if (sets_.empty()) return false;
  const size_t first = model.trees.size() - outputs_;
  last_.clear();
  size_t h = 0;
  for (Set& s : sets_) {
    const size_t n = s.view.n_rows;
    for (size_t k = 0; k < outputs_; ++k) {
      double* Fk = s.F.data() + k * n;
      const DecisionTreeRegressor& tree = model.trees[first + k];
      const double weight = model.tree_weights[first + k];
      const size_t chunks = (n + kChunk - 1) / kChunk;
      const RowMajorBins rows{s.packed->lines(), s.packed->width, s.packed->slot};
      // Without packed rows, add_tree_outputs reads the bins from the view.
      const RowMajorBins* packed = s.packed->empty() ? nullptr : &rows;
      auto run = [&](size_t c) {
        add_tree_outputs(tree, s.view, weight, Fk, c * kChunk, std::min(n, (c + 1) * kChunk), packed);
      };
      // A single chunk runs on the calling thread rather than the pool.
      if (chunks < 2) {
        for (size_t c = 0; c < chunks; ++c) run(c);
      } else {
        par.for_each(chunks, run);
      }
    }
    for (Metric m : metrics_) {
      const double value = evaluate_metric(m, objective_, outputs_, s.F.data(), s.y.data(), s.w, n);
      history_[h].values.push_back(value);
      last_.push_back({history_[h].set, history_[h].metric, value});
      ++h;
    }
  }
  // round is the zero-based index of this round.
  const size_t round = rounds_++;
  if (!early_stopping_) return false;
  // The first metric of the last set decides.
  const double value = history_[history_.size() - metrics_.size()].values.back();
  // The comparison is strict, so a tie keeps the earlier round as best.
  const bool better = higher_is_better(metrics_.front()) ? value > best_score_ : value < best_score_;
  if (!best_ || better) {
    best_ = round;
    best_score_ = value;
  }
  // With early_stopping_rounds 3 and the best at round 4, round 7 gives 7 - 4 = 3, which stops
  // training after three rounds without improvement.
  return round - *best_ >= *early_stopping_;
}

// Moves the history into the model, so it is called once. With early stopping, it keeps only the
// trees up to the best round. A best at round 4 with 3 outputs keeps (4 + 1) * 3 = 15 trees. The
// recorded evals still cover every round run.
void BoostingValidation::finish(GradientBoostedTrees& model, size_t round, bool stopped_here) {
  if (sets_.empty()) return;
  model.evals = std::move(history_);
  if (!early_stopping_ || !best_) return;
  model.best_iteration = *best_;
  model.best_score = best_score_;
  const size_t keep = (*best_ + 1) * outputs_;
  if (model.trees.size() > keep) {
    model.trees.resize(keep);
    model.tree_weights.resize(keep);
  }
  if (stopped_here) {
    const GradientBoostedTrees::EvalHistory& deciding = model.evals[model.evals.size() - metrics_.size()];
    model.rounds_run = round + 1;
    model.stop_reason = validation_stop_reason(round, deciding.metric, deciding.set, *early_stopping_, *best_);
  }
}

}  // namespace kestrune
