// Random forest training: bootstrap members in parallel, widened to the forest's labels, and
// the out-of-bag score.
#include "ensemble/forest_train.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>
#include <utility>

#include "common/float_order.h"
#include "common/hash.h"
#include "ensemble/bootstrap.h"
#include "ensemble/sampled_table.h"
#include "predict/model.h"

namespace kestrune {

size_t forest_report_group(size_t n_trees) { return std::max<size_t>(1, (n_trees + 99) / 100); }

std::vector<double> forest_labels(const DataView& dv) {
  std::vector<uint64_t> keys;
  uint64_t last = 0;
  bool have_last = false;
  for (size_t r = 0; r < dv.n_rows; ++r) {
    const double v = dv.target(r);
    if (!std::isfinite(v)) continue;  // the members report it
    const uint64_t key = total_order_ukey(v);
    if (have_last && key == last) continue;
    last = key;
    have_last = true;
    keys.push_back(key);
    if (keys.size() > 4096) {  // keep the list short on long tables with few labels
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<double> out;
  out.reserve(keys.size());
  for (uint64_t key : keys) {
    const uint64_t bits = (key & 0x8000000000000000ull) ? (key & 0x7FFFFFFFFFFFFFFFull) : ~key;
    out.push_back(std::bit_cast<double>(bits));
  }
  return out;
}

void widen_classes(DecisionTreeClassifier& tree, const std::vector<double>& labels) {
  if (tree.class_labels.size() == labels.size()) return;  // a subset of equal size is the list
  std::vector<uint32_t> position(tree.class_labels.size());
  for (size_t i = 0; i < tree.class_labels.size(); ++i) {
    const int64_t key = total_order_key(tree.class_labels[i]);
    auto it = std::lower_bound(labels.begin(), labels.end(), key,
                               [](double l, int64_t k) { return total_order_key(l) < k; });
    if (it == labels.end() || total_order_key(*it) != key) unreachable("member label outside the forest labels");
    position[i] = static_cast<uint32_t>(it - labels.begin());
  }
  const size_t k = labels.size();
  auto widen = [&](std::vector<uint64_t>& counts) {
    std::vector<uint64_t> wide(k, 0);
    for (size_t i = 0; i < counts.size() && i < position.size(); ++i) wide[position[i]] = counts[i];
    counts = std::move(wide);
  };
  auto remap = [&](uint32_t c) { return c < position.size() ? position[c] : c; };
  ClassifierStructure& s = tree.structure;
  s.nodes.relabel_classes(position, k);
  for (uint32_t& c : s.levels.leaf_classes) c = remap(c);
  for (auto& counts : s.levels.leaf_class_counts) widen(counts);
  for (auto& weights : s.levels.leaf_class_weights) {
    std::vector<double> wide(k, 0.0);
    for (size_t i = 0; i < weights.size() && i < position.size(); ++i) wide[position[i]] = weights[i];
    weights = std::move(wide);
  }
  tree.class_labels = labels;
}

namespace {

// A trained member as the forest keeps it: no preprocessing copy, forest labels.
Model finish_member(Model trained, const std::vector<double>* labels) {
  Model::Variant v = std::move(trained).take_variant();
  if (auto* c = std::get_if<DecisionTreeClassifier>(&v)) {
    c->preprocessing.clear();
    if (labels) widen_classes(*c, *labels);
  } else if (auto* r = std::get_if<DecisionTreeRegressor>(&v)) {
    r->preprocessing.clear();
  }
  return Model(std::move(v));
}

// Bytes per row that one member in flight holds besides the shared table: its sample, the
// learner's row buffers and targets or classes, and the learner's packed bins (counted as at
// least one byte per binned column, an upper bound).
size_t member_bytes_per_row(const DataView& dv) {
  size_t narrow = 0;
  for (const ColumnData& c : dv.columns) narrow += c.u8 ? 1 : 0;
  size_t packed = 1;
  while (packed < narrow && packed < 64) packed *= 2;
  if (narrow > 64) packed = (narrow + 63) / 64 * 64;
  return 4 + 1 + 8 + 8 + std::max(packed, dv.binned_count);
}

size_t table_bytes_per_row(const DataView& dv) {
  size_t bytes = 8;  // target
  for (const RawColumnData& r : dv.raw) bytes += r.values ? 8 : 1;
  for (const ColumnData& c : dv.columns) bytes += c.u8 ? 1 : 2;
  return bytes;
}

// Members trained at the same time. Each member's working copies scale with the rows, so on
// machines with many cores the count is held to what fits in twice the table's own size
// (never below one, never limited for tables under 128 MiB of working memory in total).
size_t members_in_flight(const DataView& dv, size_t threads, size_t n_trees) {
  size_t slots = std::min(threads, n_trees);
  const size_t rows = std::max<size_t>(dv.n_rows, 1);
  const size_t member = member_bytes_per_row(dv) * rows;
  const size_t budget = std::max<size_t>(2 * table_bytes_per_row(dv) * rows, size_t{128} << 20);
  const size_t cap = std::max<size_t>(1, budget / std::max<size_t>(member, 1));
  return std::max<size_t>(1, std::min(slots, cap));
}

// Progress of the members for an observer: which members are trained, how long the prefix of
// trained members is, and a report at every forest_report_group members of that prefix.
// Workers finish members out of order; the prefix advances under a lock (once per member,
// against a member's whole training) and reports go out in order while it is held, so an
// answer to stop at k trees comes before any report past k. Without an observer nothing is
// tracked.
class TreeProgress {
 public:
  TreeProgress(TrainObserver* observer, size_t count)
      : observer_(observer), count_(count), group_(forest_report_group(count)), limit_(count) {
    if (observer_) trained_.assign(count, 0);
  }

  // Members to train: all of them, or the count the observer chose to stop at.
  size_t limit() const { return limit_.load(std::memory_order_relaxed); }

  // Member i trained without error.
  void finished(size_t i) {
    if (!observer_) return;
    std::lock_guard<std::mutex> lock(mu_);
    trained_[i] = 1;
    while (prefix_ < limit() && trained_[prefix_]) {
      ++prefix_;
      if (prefix_ % group_ != 0 && prefix_ != count_) continue;
      TrainProgress p;
      p.round = (prefix_ + group_ - 1) / group_;
      p.trees = prefix_;
      p.n_trees = count_;
      if (!observer_->report(p)) limit_.store(prefix_, std::memory_order_relaxed);
    }
  }

 private:
  TrainObserver* observer_;
  size_t count_;
  size_t group_;
  std::atomic<size_t> limit_;
  std::mutex mu_;
  std::vector<uint8_t> trained_;  // guarded by mu_
  size_t prefix_ = 0;             // guarded by mu_
};

// R^2 of the out-of-bag predictions with row weights: 1 - sum w e^2 / sum w (y - m)^2 about
// the weighted mean m of the scored rows (sums in row order).
std::optional<double> weighted_regression_oob(const DataView& dv, const std::vector<double>& sum,
                                              const std::vector<uint32_t>& count) {
  double weight = 0.0, total = 0.0;
  for (size_t r = 0; r < count.size(); ++r) {
    if (count[r] == 0) continue;
    weight += dv.weight(r);
    total += dv.weight(r) * dv.target(r);
  }
  if (!(weight > 0.0)) return std::nullopt;
  const double mean = total / weight;
  double ss_tot = 0.0, ss_res = 0.0;
  for (size_t r = 0; r < count.size(); ++r) {
    if (count[r] == 0) continue;
    const double w = dv.weight(r);
    const double y = dv.target(r);
    const double d = y - mean;
    const double e = y - sum[r] / static_cast<double>(count[r]);
    ss_tot += w * (d * d);
    ss_res += w * (e * e);
  }
  if (ss_tot == 0.0) return std::nullopt;
  return 1.0 - ss_res / ss_tot;
}

std::optional<double> regression_oob(const DataView& dv, const std::vector<double>& sum,
                                     const std::vector<uint32_t>& count) {
  if (dv.weights != nullptr) return weighted_regression_oob(dv, sum, count);
  size_t scored = 0;
  double total = 0.0;
  for (size_t r = 0; r < count.size(); ++r) {
    if (count[r] == 0) continue;
    ++scored;
    total += dv.target(r);
  }
  if (scored == 0) return std::nullopt;
  const double mean = total / static_cast<double>(scored);
  double ss_tot = 0.0, ss_res = 0.0;
  for (size_t r = 0; r < count.size(); ++r) {
    if (count[r] == 0) continue;
    const double y = dv.target(r);
    const double d = y - mean;
    const double e = y - sum[r] / static_cast<double>(count[r]);
    ss_tot += d * d;
    ss_res += e * e;
  }
  if (ss_tot == 0.0) return std::nullopt;
  return 1.0 - ss_res / ss_tot;
}

// Out-of-bag score. Members' OOB rows are drawn again from their seeds rather than kept
// (that would be 0.37 x rows x members indices). A group of members predicts in parallel,
// then their answers are added in member order, so the sums do not depend on the threads.
std::optional<double> out_of_bag_score(const TableAccess& view, const std::vector<Model>& trees, uint64_t base,
                                       Task task, const Parallel& par) {
  const size_t n = view.n_rows();
  const DataView dv = view.resolve();
  std::vector<double> labels;
  if (task == Task::Classification) {
    std::optional<std::vector<double>> l = trees.front().class_labels();
    if (!l || l->empty()) return std::nullopt;
    labels = std::move(*l);
  }
  const size_t k = task == Task::Classification ? labels.size() : 1;
  std::vector<double> sum(n * k, 0.0);
  std::vector<uint32_t> count(n, 0);
  const size_t group = std::max<size_t>(1, par.threads());
  for (size_t g0 = 0; g0 < trees.size(); g0 += group) {
    if (par.stop_requested()) return std::nullopt;  // the forest is discarded
    const size_t m = std::min(group, trees.size() - g0);
    std::vector<std::vector<uint32_t>> oob(m);
    std::vector<ProbabilityRows> answers(m);
    par.for_each(m, [&](size_t j) {
      const size_t i = g0 + j;
      oob[j] = BootstrapSampler::out_of_bag(n, member_seed(base, i));
      if (oob[j].empty()) return;
      SampledTable rows(view, oob[j]);
      if (task == Task::Regression) {
        answers[j].values = trees[i].predict_table(rows);
        answers[j].width = 1;
        return;
      }
      auto p = trees[i].predict_proba_table(rows);
      if (!p) unreachable("classification forest members give probabilities");
      answers[j] = std::move(*p);
    });
    for (size_t j = 0; j < m; ++j) {
      const std::vector<uint32_t>& rows = oob[j];
      if (rows.empty()) continue;
      const ProbabilityRows& a = answers[j];
      const size_t w = std::min(k, a.width);
      for (size_t q = 0; q < rows.size(); ++q) {
        double* s = sum.data() + static_cast<size_t>(rows[q]) * k;
        const double* p = a.values.data() + q * a.width;
        for (size_t c = 0; c < w; ++c) s[c] += p[c];
        count[rows[q]] += 1;
      }
    }
  }
  if (task == Task::Regression) return regression_oob(dv, sum, count);
  if (dv.weights) {
    // Weighted: the share of the scored rows' weight that the forest classifies correctly.
    bool any = false;
    double scored = 0.0, correct = 0.0;
    for (size_t r = 0; r < n; ++r) {
      if (count[r] == 0) continue;
      any = true;
      const double w = dv.weight(r);
      scored += w;
      const size_t pos = argmax_total_order(sum.data() + r * k, k);
      if (bitwise_equal(labels[pos], dv.target(r))) correct += w;
    }
    if (!any || !(scored > 0.0)) return std::nullopt;
    return correct / scored;
  }
  size_t scored = 0, correct = 0;
  for (size_t r = 0; r < n; ++r) {
    if (count[r] == 0) continue;
    ++scored;
    const size_t pos = argmax_total_order(sum.data() + r * k, k);
    correct += bitwise_equal(labels[pos], dv.target(r)) ? 1 : 0;
  }
  if (scored == 0) return std::nullopt;
  return static_cast<double>(correct) / static_cast<double>(scored);
}

}  // namespace

Result<RandomForest, TrainError> train_forest(const TableAccess& table, const ForestParams& params, const Parallel& par,
                                              const ForestMemberTrainer& train_member, TrainObserver* observer) {
  using K = TrainError::Kind;
  if (params.n_trees == 0) return Err{TrainError::count(K::InvalidTreeCount, 0)};
  if (params.max_features.kind == MaxFeatures::Kind::Count && params.max_features.count == 0)
    return Err{TrainError::count(K::InvalidMaxFeatures, 0)};

  const NoCanaryTable view(table);
  const size_t n = view.n_rows();
  RandomForest forest;
  forest.task = params.task;
  forest.tree_type = params.tree_type;
  forest.criterion = params.criterion;
  forest.feature_preprocessing = capture_feature_preprocessing(view);
  forest.num_features = view.n_features();
  forest.max_features = std::max<size_t>(1, params.resolved_max_features);
  forest.seed = params.seed;
  forest.compute_oob = params.compute_oob;
  const uint64_t base = params.seed.value_or(kDefaultForestSeed);

  const DataView dv = view.resolve();
  std::vector<double> labels;
  if (params.task == Task::Classification) labels = forest_labels(dv);
  const std::vector<double>* label_list = params.task == Task::Classification ? &labels : nullptr;

  auto train_one = [&](size_t i) -> Result<Model, TrainError> {
    const uint64_t s = member_seed(base, i);
    // A row drawn c times enters c times: with row weights, its weight counts c times over.
    BootstrapSample sample = BootstrapSampler::sample_with_oob(n, s);
    sample.oob = {};
    const SampledTable rows(view, sample.rows);
    TreeOptions options = params.tree_options;
    options.max_features = forest.max_features;
    options.seed = s;
    Result<Model, TrainError> member = train_member(rows, options);
    if (!member) return Err{std::move(member).error()};
    return finish_member(std::move(member).value(), label_list);
  };

  // One task per slot; each slot takes the next member index until none is left. Results
  // land in their member's own entry; a failure stops members after it from starting (the
  // reported error is the first in member order, which only earlier members can change).
  // A stop request ends every slot before its next member; an observer's chosen count ends
  // them before the first member past it.
  size_t count = params.n_trees;
  std::vector<std::optional<Result<Model, TrainError>>> done(count);
  std::atomic<size_t> next{0};
  std::atomic<size_t> first_failed{count};
  TreeProgress progress(observer, count);
  const size_t slots = par.parallel() ? members_in_flight(dv, par.threads(), count) : 1;
  par.for_each(slots, [&](size_t) {
    for (;;) {
      if (par.stop_requested()) return;
      const size_t i = next.fetch_add(1);
      if (i >= count || i >= progress.limit()) return;
      if (i > first_failed.load()) continue;
      done[i].emplace(train_one(i));
      if (!done[i]->ok()) {
        size_t seen = first_failed.load();
        while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
        }
      } else {
        progress.finished(i);
      }
    }
  });
  if (par.stop_requested()) return Err{TrainError::stopped()};
  count = std::min(count, progress.limit());
  forest.trees.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (!done[i]) unreachable("forest member skipped without an earlier failure");
    if (!done[i]->ok()) return Err{std::move(*done[i]).error()};
    forest.trees.push_back(std::move(*done[i]).value());
    done[i].reset();
  }
  if (params.compute_oob) forest.oob_score = out_of_bag_score(view, forest.trees, base, params.task, par);
  if (par.stop_requested()) return Err{TrainError::stopped()};
  return forest;
}

}  // namespace kestrune
