// Gradient boosting training: settings, targets, and the rounds (derivatives from the loss,
// one-side sampling, one second-order tree per output, leaf renewal where the loss asks for
// it, raw-score update).
//
// Rounds are sequential; the parallel work inside a round (derivatives, the trees, the score
// update) writes disjoint slices, so the model does not depend on the thread count.
#include "ensemble/boosting_train.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/float_order.h"
#include "common/hash.h"
#include "common/rng.h"
#include "ensemble/bootstrap.h"
#include "ensemble/boosting_validation.h"
#include "ensemble/sampled_table.h"
#include "tree/histogram.h"
#include "vocabulary/walk_rules.h"

namespace kestrune {

namespace {

constexpr size_t kChunk = size_t{1} << 15;

// Calls body(begin, end) over [0, n) in fixed chunks, in parallel when worthwhile.
template <typename Body>
void for_chunks(const Parallel& par, size_t n, Body&& body) {
  const size_t chunks = (n + kChunk - 1) / kChunk;
  auto run = [&](size_t k) { body(k * kChunk, std::min(n, (k + 1) * kChunk)); };
  if (chunks < 2) {
    for (size_t k = 0; k < chunks; ++k) run(k);
  } else {
    par.for_each(chunks, run);
  }
}

// Stable LSD radix sort of entries (key << 32 | position) by key, ascending, 11 bits a pass
// (three passes; a pass's 2048 counters stay in L1). Key and position travel as one word: one
// scatter stream per bucket instead of two. Each pass cuts the entries into `parts` contiguous
// parts that scatter from their own offsets (a bucket's slots go to part 0's entries first,
// then part 1's, ...), so the order is the one stable sort whatever the number of parts. A
// pass whose digit is the same for every entry is skipped.
void radix_sort_by_high_word(std::vector<uint64_t>& entries, const Parallel& par) {
  constexpr unsigned kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  constexpr unsigned kPasses = (32 + kBits - 1) / kBits;
  constexpr size_t kMinPart = size_t{1} << 16;
  const size_t n = entries.size();
  if (n < 2) return;
  const size_t parts = std::max<size_t>(1, std::min(par.threads(), n / kMinPart));
  auto part_begin = [&](size_t t) { return n / parts * t + std::min(t, n % parts); };
  auto each_part = [&](auto&& body) {
    if (parts < 2) body(0);
    else par.for_each(parts, body);
  };
  auto digit = [](uint64_t x, unsigned p) { return static_cast<size_t>(x >> (32 + p * kBits)) & (kBuckets - 1); };
  std::vector<size_t> count(parts * kBuckets);  // [part * kBuckets + digit], then that part's next slot
  std::vector<uint64_t> spare(n);
  for (unsigned p = 0; p < kPasses; ++p) {
    size_t* pass = count.data();
    each_part([&](size_t t) {
      size_t* c = pass + t * kBuckets;
      std::fill(c, c + kBuckets, size_t{0});
      for (size_t i = part_begin(t), e = part_begin(t + 1); i < e; ++i) ++c[digit(entries[i], p)];
    });
    const size_t first = digit(entries[0], p);
    size_t same = 0;
    for (size_t t = 0; t < parts; ++t) same += pass[t * kBuckets + first];
    if (same == n) continue;
    size_t sum = 0;
    for (size_t b = 0; b < kBuckets; ++b)
      for (size_t t = 0; t < parts; ++t) {
        const size_t x = pass[t * kBuckets + b];
        pass[t * kBuckets + b] = sum;
        sum += x;
      }
    each_part([&](size_t t) {
      size_t* o = pass + t * kBuckets;
      for (size_t i = part_begin(t), e = part_begin(t + 1); i < e; ++i) spare[o[digit(entries[i], p)]++] = entries[i];
    });
    entries.swap(spare);
  }
}

// The sort key of a candidate: ascending key is |g| descending in IEEE total order.
inline uint64_t descending_magnitude_key(double g) { return ~total_order_ukey(std::fabs(g)); }

// Sorts `order` (ascending rows) by descending |g| in total order, ties by ascending row.
// The radix sort runs on the top 32 significant bits of the keys' spread (key - min, cut
// below the highest bit in which any two keys differ), a third of the passes of the full
// 64-bit key; the rows whose cut keys tie, adjacent and still in row order, are then put in
// full-key order. The result is the unique (key, row) order, whatever the thread count.
void sort_by_descending_magnitude(std::vector<uint32_t>& order, std::span<const double> g, const Parallel& par) {
  const size_t m = order.size();
  const size_t chunks = (m + kChunk - 1) / kChunk;
  std::vector<uint64_t> lo(chunks, ~uint64_t{0}), hi(chunks, 0);
  for_chunks(par, m, [&](size_t b, size_t e) {
    uint64_t a = ~uint64_t{0}, z = 0;
    for (size_t i = b; i < e; ++i) {
      const uint64_t k = descending_magnitude_key(g[order[i]]);
      a = std::min(a, k);
      z = std::max(z, k);
    }
    lo[b / kChunk] = a;
    hi[b / kChunk] = z;
  });
  const uint64_t kmin = *std::min_element(lo.begin(), lo.end());
  const uint64_t kmax = *std::max_element(hi.begin(), hi.end());
  const int width = std::bit_width(kmax - kmin);
  const unsigned shift = width > 32 ? static_cast<unsigned>(width - 32) : 0u;
  std::vector<uint64_t> entries(m);
  for_chunks(par, m, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      entries[i] = ((descending_magnitude_key(g[order[i]]) - kmin) >> shift) << 32 | order[i];
  });
  radix_sort_by_high_word(entries, par);
  // Each chunk writes the rows of the runs of equal cut keys that start in it, a run that
  // holds different full keys in full-key order.
  const auto cut = [&](size_t i) { return entries[i] >> 32; };
  const auto row = [&](size_t i) { return static_cast<uint32_t>(entries[i]); };
  for_chunks(par, m, [&](size_t b, size_t e) {
    if (shift == 0) {  // the cut keys are the full keys
      for (size_t i = b; i < e; ++i) order[i] = row(i);
      return;
    }
    size_t i = b;
    while (i > 0 && i < e && cut(i - 1) == cut(i)) ++i;  // a run from the previous chunk
    std::vector<std::pair<uint64_t, uint32_t>> run;
    while (i < e) {
      size_t j = i + 1;
      while (j < m && cut(j) == cut(i)) ++j;
      // Most runs are rows of equal |g| (rows that shared every leaf so far): kept as they are.
      const uint64_t k0 = j - i > 1 ? descending_magnitude_key(g[row(i)]) : 0;
      size_t q = i + 1;
      while (q < j && descending_magnitude_key(g[row(q)]) == k0) ++q;
      if (q < j) {
        run.clear();
        for (size_t x = i; x < j; ++x) run.emplace_back(descending_magnitude_key(g[row(x)]), row(x));
        std::sort(run.begin(), run.end());
        for (size_t x = i; x < j; ++x) order[x] = run[x - i].second;
      } else {
        for (size_t x = i; x < j; ++x) order[x] = row(x);
      }
      i = j;
    }
  });
}

}  // namespace

OneSideRows one_side_rows(std::span<const uint32_t> candidates, std::span<const double> magnitude, double top,
                          double other, uint64_t seed, const Parallel& par) {
  const size_t m = candidates.size();
  OneSideRows out;
  if (m == 0) return out;
  // Order: |magnitude| descending in total order, ties by ascending row. Candidates are first
  // put in ascending row order (a counting pass; repeats are identical entries), then sorted.
  std::vector<uint32_t> order(m);
  bool ascending = true;
  for (size_t i = 1; i < m && ascending; ++i) ascending = candidates[i - 1] <= candidates[i];
  if (ascending) {
    std::copy(candidates.begin(), candidates.end(), order.begin());
  } else {
    const uint32_t max_row = *std::max_element(candidates.begin(), candidates.end());
    std::vector<uint32_t> count(size_t{max_row} + 1, 0);
    for (uint32_t r : candidates) ++count[r];
    size_t at = 0;
    for (uint32_t r = 0; r <= max_row; ++r)
      for (uint32_t c = 0; c < count[r]; ++c) order[at++] = r;
  }

  const double md = static_cast<double>(m);
  const double t_real = std::max(1.0, std::ceil(top * md));
  const size_t t = t_real >= md ? m : static_cast<size_t>(t_real);
  size_t k = 0;
  if (other > 0.0 && t < m) {
    const size_t rest = m - t;
    const double k_real = std::ceil(other * static_cast<double>(rest));
    k = k_real >= static_cast<double>(rest) ? rest : static_cast<size_t>(k_real);
  }
  // The rest are drawn by shuffling their sorted positions and keeping the first k; the
  // permutation depends only on their count and the seed, so it is drawn while the sort runs.
  std::vector<uint32_t> drawn;
  auto sort = [&] { sort_by_descending_magnitude(order, magnitude, par); };
  auto shuffle = [&] {
    if (k == 0) return;
    drawn.resize(m - t);
    std::iota(drawn.begin(), drawn.end(), uint32_t{0});
    SeededRng rng(seed ^ kBoostingSampleSalt);
    rng.shuffle(std::span<uint32_t>(drawn));
    drawn.resize(k);
  };
  par.invoke(sort, shuffle);

  out.top = t;
  out.scale = k > 0 ? (1.0 - top) / other : 1.0;
  out.rows.resize(t + k);
  for_chunks(par, t + k, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out.rows[i] = i < t ? order[i] : order[t + drawn[i - t]];
  });
  return out;
}

namespace {

// The gradients and hessians of a sample's rows, the drawn rows' scaled.
void gather_derivatives(const OneSideRows& s, const double* g, const double* h, double* out_g, double* out_h,
                        const Parallel& par) {
  for_chunks(par, s.rows.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const uint32_t r = s.rows[i];
      const bool top_row = i < s.top;
      out_g[i] = top_row ? g[r] : g[r] * s.scale;
      out_h[i] = top_row ? h[r] : h[r] * s.scale;
    }
  });
}

}  // namespace

OneSideSample one_side_sample(std::span<const uint32_t> candidates, std::span<const double> g,
                              std::span<const double> h, double top, double other, uint64_t seed,
                              const Parallel& par) {
  OneSideRows rows = one_side_rows(candidates, g, top, other, seed, par);
  OneSideSample out;
  out.gradients.resize(rows.rows.size());
  out.hessians.resize(rows.rows.size());
  gather_derivatives(rows, g.data(), h.data(), out.gradients.data(), out.hessians.data(), par);
  out.rows = std::move(rows.rows);
  return out;
}

namespace {

using K = BoostingError::Kind;

// The objective of a configuration, checked against the task and the class count.
Result<ObjectiveSpec, BoostingError> resolve_objective(const TrainConfig& config, size_t n_classes) {
  const bool classification = config.task == Task::Classification;
  ObjectiveSpec spec;
  spec.objective = config.objective.value_or(default_objective(classification, n_classes));
  if (is_classification_objective(spec.objective) != classification) {
    BoostingError e;
    e.kind = K::ObjectiveForOtherTask;
    e.objective = spec.objective;
    return Err{e};
  }
  if (spec.objective == Objective::Logloss && n_classes != 2) {
    BoostingError e;
    e.kind = K::LoglossClassCount;
    e.count = n_classes;
    return Err{e};
  }
  if (spec.objective == Objective::Quantile) spec.alpha = config.alpha.value_or(kDefaultQuantileAlpha);
  return spec;
}

// The settings of the options that are not the objective's, in their order.
std::optional<BoostingError> check_boosting_settings(const TrainConfig& config) {
  if (config.alpha) {
    const double a = *config.alpha;
    if (config.objective != Objective::Quantile) return BoostingError::with_value(K::AlphaWithoutQuantile, a);
    if (!(a > 0.0 && a < 1.0)) return BoostingError::with_value(K::InvalidAlpha, a);
  }
  const std::pair<const char*, std::optional<double>> settings[] = {{"l2_regularization", config.l2_regularization},
                                                                    {"min_child_weight", config.min_child_weight},
                                                                    {"min_gain_to_split", config.min_gain_to_split}};
  for (const auto& [name, v] : settings) {
    if (v && !(std::isfinite(*v) && !(*v < 0.0))) {
      BoostingError e = BoostingError::with_value(K::InvalidSetting, *v);
      e.setting = name;
      return e;
    }
  }
  // Best-first growth picks one leaf at a time; an oblivious level splits every leaf at once.
  if (config.max_leaves && config.tree_type == TreeType::Oblivious) {
    BoostingError e;
    e.kind = K::MaxLeavesWithOblivious;
    return e;
  }
  if (config.max_leaves && *config.max_leaves < 2) {
    BoostingError e;
    e.kind = K::InvalidMaxLeaves;
    e.count = *config.max_leaves;
    return e;
  }
  return std::nullopt;
}

// The nodes a row passes through, root first, ending where its walk ends (the same routing
// as terminal_node). Oblivious trees report their leaf only.
template <typename Visit>
void walk_path(const DecisionTreeRegressor& tree, const DataView& v, size_t r, Visit&& visit) {
  const RegressionTreeStructure& s = tree.structure;
  if (s.oblivious) {
    visit(static_cast<uint32_t>(oblivious_leaf_index(s.levels.levels, v, r)));
    return;
  }
  const TreeNodes& nodes = s.nodes;
  uint32_t i = s.root;
  for (;;) {
    visit(i);
    Step step = Step::Stop;
    if (nodes.kind[i] == NodeKind::BinarySplit) {
      step = binary_split_step(v, nodes.feature_index[i], nodes.threshold_bin[i], nodes.missing_direction[i], r);
    } else if (nodes.kind[i] == NodeKind::ObliqueSplit) {
      const ObliqueSplitChoice& c = nodes.oblique_of(i);
      double x0 = 0.0, x1 = 0.0;
      const unsigned mask = oblique_mask(v, c, r, &x0, &x1);
      step = oblique_step(c, mask, x0, x1);
    }
    if (step == Step::Stop) return;
    i = step == Step::Left ? nodes.left_child[i] : nodes.right_child[i];
  }
}

// Renews every node value of a freshly grown tree from the residuals y - F of the rows it was
// grown on (view rows of `view`, each weighing `weight[i]`): a node takes the loss's renewed
// value of the rows that pass through it (a split too: rows missing at prediction may stop
// there). A node no row reaches keeps its value.
void renew_node_values(DecisionTreeRegressor& tree, const Loss& loss, const DataView& view, const double* y,
                       const double* F, std::span<const uint32_t> table_rows, std::span<const double> weight) {
  RegressionTreeStructure& s = tree.structure;
  const size_t slots = s.oblivious ? s.levels.leaf_values.size() : s.nodes.size();
  std::vector<std::vector<std::pair<double, double>>> residuals(slots);
  for (size_t i = 0; i < table_rows.size(); ++i) {
    const uint32_t r = table_rows[i];
    const std::pair<double, double> entry{y[r] - F[r], weight[i]};
    walk_path(tree, view, i, [&](uint32_t node) { residuals[node].push_back(entry); });
  }
  for (size_t node = 0; node < slots; ++node) {
    const std::optional<double> v = loss.renewed_value(residuals[node]);
    if (!v) continue;
    if (s.oblivious) s.levels.leaf_values[node] = *v;
    else s.nodes.value[node] = *v;
  }
}

}  // namespace

namespace {

// The rounds, on `table`; `held_out` (may be null) holds validation_fraction's rows.
Result<GradientBoostedTrees, BoostingError> train_rounds(const TableAccess& table, const TrainConfig& config,
                                                         const Parallel& par,
                                                         std::vector<MissingValueStrategy> strategies,
                                                         TrainObserver* observer,
                                                         std::span<const ValidationSet> validation,
                                                         const TableAccess* held_out) {
  // Settings, in order.
  const double lr = config.learning_rate.value_or(kDefaultLearningRate);
  if (!(std::isfinite(lr) && lr > 0.0)) return Err{BoostingError::with_value(K::InvalidLearningRate, lr)};
  // One-side sampling by default, except where the gradients cannot rank the rows.
  const bool sample = !config.objective || gradients_rank_rows(*config.objective);
  const double top = config.top_gradient_fraction.value_or(sample ? kDefaultTopGradientFraction : 1.0);
  if (!(std::isfinite(top) && top > 0.0 && top <= 1.0))
    return Err{BoostingError::with_value(K::InvalidTopGradientFraction, top)};
  const double other = config.other_gradient_fraction.value_or(sample ? kDefaultOtherGradientFraction : 0.0);
  if (!(std::isfinite(other) && !(other < 0.0) && other < 1.0 && top + other <= 1.0))
    return Err{BoostingError::with_value(K::InvalidOtherGradientFraction, other)};
  if (other > 0.0 && !std::isfinite((1.0 - top) / other))
    return Err{BoostingError::with_value(K::OtherGradientFractionTooSmall, other)};
  if (auto bad = check_boosting_settings(config)) return Err{*bad};
  if (config.tree_type != TreeType::Cart && config.tree_type != TreeType::Randomized &&
      config.tree_type != TreeType::Oblivious)
    unreachable("boosting tree type validated by training dispatch");

  GradientBoostedTrees model;
  model.task = config.task;
  model.tree_type = config.tree_type;
  model.bootstrap = config.bootstrap;
  model.learning_rate = lr;
  model.top_gradient_fraction = top;
  model.other_gradient_fraction = other;
  model.seed = config.seed;
  model.n_features = table.n_features();
  model.canaries = table.canaries();
  model.max_features = config.max_features.resolve(table.n_features(), config.task);
  model.l2_regularization = config.l2_regularization.value_or(kDefaultL2Regularization);
  model.min_child_weight = config.min_child_weight.value_or(kDefaultMinChildWeight);
  model.min_gain_to_split = config.min_gain_to_split.value_or(kDefaultMinGainToSplit);
  if (config.max_leaves) model.max_leaves = *config.max_leaves;

  SecondOrderTreeOptions so;
  so.tree = tree_options_of(config, std::move(strategies));
  TreeOptions& o = so.tree;
  // Best-first trees are bounded by their leaf count: without a depth of its own, a tree of
  // L leaves may reach depth L - 1.
  if (config.max_leaves && !config.max_depth) o.max_depth = *config.max_leaves - 1;
  so.max_leaves = config.max_leaves;
  // Sampling every feature is the identity sample: skip the per-node seed that would only feed it.
  if (model.max_features < table.n_features()) o.max_features = model.max_features;
  so.l2_regularization = model.l2_regularization;
  so.min_sum_hessian_in_leaf = model.min_child_weight;
  so.min_gain_to_split = model.min_gain_to_split;
  const uint64_t base_seed = config.seed.value_or(kDefaultBoostingSeed);
  const size_t rounds = config.n_trees.value_or(kDefaultBoostingRounds);
  model.preprocessing = capture_feature_preprocessing(table);

  // Targets.
  const DataView full = table.resolve();
  const size_t n = full.n_rows;
  for (size_t r = 0; r < n; ++r) {
    const double y = full.target(r);
    if (!std::isfinite(y)) {
      BoostingError e = BoostingError::with_value(K::NonFiniteTarget, y);
      e.row = r;
      return Err{e};
    }
  }
  std::vector<double> y;
  size_t n_classes = 0;
  if (config.task == Task::Classification) {
    auto targets = classification_targets(table);
    if (!targets) return Err{targets.error()};
    n_classes = targets->labels.size();
    model.class_labels = std::move(targets->labels);
    y = std::move(targets->y);
  } else {
    y.resize(n);
    for (size_t r = 0; r < n; ++r) y[r] = full.target(r);
  }
  auto spec = resolve_objective(config, n_classes);
  if (!spec) return Err{spec.error()};
  model.objective = *spec;
  const std::unique_ptr<Loss> loss = make_loss(model.objective, n_classes);
  if (auto bad = loss->check_targets(y)) {
    BoostingError e;
    e.kind = K::Target;
    e.loss = *bad;
    return Err{e};
  }
  // An empty table has no sample to fit: the learner's own refusal, before any round.
  if (n == 0) return Err{BoostingError::of_tree(SecondOrderRegressionTreeError{})};
  if (n > 0xFFFFFFFFull) unreachable("row indices are 32-bit");
  // Row weights enter through the loss, which multiplies them into the derivatives (and so
  // into one-side sampling's ranking and every statistic of the trees).
  std::vector<double> row_weights;
  if (table.has_row_weights()) {
    row_weights.resize(n);
    for (size_t r = 0; r < n; ++r) row_weights[r] = full.weight(r);
  }
  model.base_scores = loss->initial_scores(y, row_weights);
  const size_t outputs = loss->outputs();
  auto prepared = BoostingValidation::prepare(validation, held_out, config, model, full.binned_count, par);
  if (!prepared) return Err{std::move(prepared).error()};
  BoostingValidation valid = std::move(prepared).value();
  bool validation_stop = false;
  size_t blocked = 0;  // consecutive rounds the canary filter blocked

  // Raw scores, gradients and hessians, output-major (entry k * n + r).
  std::vector<double> F(n * outputs), g(n * outputs), h(n * outputs);
  for (size_t k = 0; k < outputs; ++k) std::fill_n(F.begin() + k * n, n, model.base_scores[k]);
  // Several outputs rank rows for one-side sampling by the norm of their gradient vector.
  std::vector<double> magnitude(outputs > 1 ? n : 0);
  std::vector<uint32_t> identity;
  if (!config.bootstrap) {
    identity.resize(n);
    std::iota(identity.begin(), identity.end(), 0u);
  }
  std::vector<uint32_t> storage_rows;
  std::vector<double> round_g, round_h, round_weight;
  // One row-major copy of the whole table; each round gathers its sampled lines from it.
  const bool frontier = config.tree_type != TreeType::Oblivious && o.max_depth > 2;
  const PackedBins full_packed = frontier && rounds > 0 ? PackedBins::for_view(full, par) : PackedBins{};
  const RowMajorBins full_rows{full_packed.lines(), full_packed.width, full_packed.slot};
  std::vector<SecondOrderTree> fitted(outputs);
  for (size_t j = 0; j < rounds; ++j) {
    if (par.stop_requested()) break;  // the caller discards the model
    const uint64_t sj = member_seed(base_seed, j);
    // Derivatives at the current raw scores.
    for_chunks(par, n, [&](size_t b, size_t e) {
      loss->gradients(F.data(), y.data(), row_weights, n, b, e, g.data(), h.data());
    });
    if (outputs > 1) {
      for_chunks(par, n, [&](size_t b, size_t e) {
        for (size_t r = b; r < e; ++r) {
          double sum = 0.0;
          for (size_t k = 0; k < outputs; ++k) sum += g[k * n + r] * g[k * n + r];
          magnitude[r] = std::sqrt(sum);
        }
      });
    }
    BootstrapSample boot;
    if (config.bootstrap) boot = BootstrapSampler::sample_with_oob(n, sj);
    std::span<const uint32_t> candidates = config.bootstrap ? std::span<const uint32_t>(boot.rows) : identity;
    const OneSideRows sample =
        one_side_rows(candidates, outputs > 1 ? std::span<const double>(magnitude) : std::span<const double>(g.data(), n),
                      top, other, sj, par);
    const size_t m = sample.rows.size();

    // The round's rows as a row-mapped view of the training table.
    DataView view = full;
    storage_rows.resize(m);
    for (size_t i = 0; i < m; ++i) storage_rows[i] = static_cast<uint32_t>(full.storage_row(sample.rows[i]));
    view.row_map = storage_rows.data();
    view.n_rows = m;
    const PackedBins round_packed =
        full_packed.empty() ? PackedBins{} : PackedBins::gather(full_packed, sample.rows, par);
    round_g.resize(m);
    round_h.resize(m);
    for (size_t k = 0; k < outputs; ++k) {
      gather_derivatives(sample, g.data() + k * n, h.data() + k * n, round_g.data(), round_h.data(), par);
      o.seed = member_seed(sj, k);  // sj itself for the first output
      if (auto bad = check_second_order_inputs(m, round_g, round_h, so)) return Err{BoostingError::of_tree(*bad)};
      fitted[k] = grow_second_order_tree(view, round_g, round_h, config.tree_type, par, so, {},
                                         full_packed.empty() ? nullptr : &round_packed);
      std::span<const uint32_t> grown_rows = sample.rows;
      const DataView* grown_view = &view;
      // One-side sampling fits the tree on a share of the rows. A root that the canary filter
      // blocks there may only mean that the share is too small to tell signal from noise (on a
      // few hundred rows it holds a few dozen), so the tree is fitted again on every candidate
      // row with its own derivatives, and that tree decides.
      if (fitted[k].root_canary_blocked && m < candidates.size()) {
        DataView all = full;
        std::vector<double> all_g(candidates.size()), all_h(candidates.size());
        std::vector<uint32_t> all_rows(candidates.size());
        for (size_t i = 0; i < candidates.size(); ++i) {
          all_g[i] = g[k * n + candidates[i]];
          all_h[i] = h[k * n + candidates[i]];
          all_rows[i] = static_cast<uint32_t>(full.storage_row(candidates[i]));
        }
        all.row_map = all_rows.data();
        all.n_rows = all_rows.size();
        const PackedBins all_packed =
            full_packed.empty() || !config.bootstrap ? PackedBins{} : PackedBins::gather(full_packed, candidates, par);
        const PackedBins* packed = full_packed.empty() ? nullptr : config.bootstrap ? &all_packed : &full_packed;
        fitted[k] = grow_second_order_tree(all, all_g, all_h, config.tree_type, par, so, {}, packed);
        if (loss->renews_leaves()) {
          round_weight.resize(candidates.size());
          for (size_t i = 0; i < candidates.size(); ++i)
            round_weight[i] = row_weights.empty() ? 1.0 : row_weights[candidates[i]];
          renew_node_values(fitted[k].tree, *loss, all, y.data(), F.data() + k * n, candidates, round_weight);
        }
        grown_view = nullptr;
      }
      if (grown_view && loss->renews_leaves()) {
        // A row's weight in its node's quantile: its one-side sampling weight times its own.
        round_weight.resize(m);
        for (size_t i = 0; i < m; ++i) {
          const double drawn = i < sample.top ? 1.0 : sample.scale;
          round_weight[i] = row_weights.empty() ? drawn : drawn * row_weights[sample.rows[i]];
        }
        renew_node_values(fitted[k].tree, *loss, *grown_view, y.data(), F.data() + k * n, grown_rows, round_weight);
      }
      if (par.stop_requested()) break;
    }
    // A root blocked only among the sampled features keeps its single-leaf tree (see the
    // canary stop in boosting.h); the stop needs every real feature to lose to noise, for
    // every output.
    const bool noise_everywhere = std::all_of(fitted.begin(), fitted.end(),
                                              [](const SecondOrderTree& t) { return t.noise_beats_every_feature; });
    // A blocked round adds no tree; canary_patience of them in a row end training.
    if (noise_everywhere) {
      if (++blocked < config.canary_patience) continue;
      model.rounds_run = j + 1;
      model.stop_reason = canary_stop_reason(j);
      break;
    }
    blocked = 0;
    // A tree cut short by a stop request is well formed but not the round's tree.
    if (par.stop_requested()) break;
    for (size_t k = 0; k < outputs; ++k) {
      double* Fk = F.data() + k * n;
      for_chunks(par, n, [&](size_t b, size_t e) {
        add_tree_outputs(fitted[k].tree, full, lr, Fk, b, e, full_packed.empty() ? nullptr : &full_rows);
      });
      model.trees.push_back(std::move(fitted[k].tree));
      model.tree_weights.push_back(lr);
    }
    validation_stop = valid.add_round(model, par);
    if (observer) {
      TrainProgress p;
      p.round = j + 1;
      p.trees = model.trees.size();
      p.n_trees = rounds;
      p.evals = valid.last();
      if (const std::optional<size_t> best = valid.best()) p.best_iteration = *best + 1;
      if (!observer->report(p)) {
        if (j + 1 < rounds) {
          model.rounds_run = j + 1;
          model.stop_reason = callback_stop_reason(j);
        }
        break;
      }
    }
    if (validation_stop) {
      valid.finish(model, j, true);
      break;
    }
  }
  if (!validation_stop) valid.finish(model, 0, false);
  if (!model.rounds_run) model.rounds_run = rounds;
  model.options = o;
  return model;
}

}  // namespace

Result<GradientBoostedTrees, BoostingError> train_boosted_trees(const TableAccess& table, const TrainConfig& config,
                                                                const Parallel& par,
                                                                std::vector<MissingValueStrategy> strategies,
                                                                TrainObserver* observer,
                                                                std::span<const ValidationSet> validation) {
  if (auto bad = check_validation_settings(config, validation.size())) return Err{*bad};
  if (!config.validation_fraction)
    return train_rounds(table, config, par, std::move(strategies), observer, validation, nullptr);
  // validation_fraction: the rounds train on the other rows and score the held-out ones.
  const HoldOut split = hold_out_rows(table, config.task, *config.validation_fraction,
                                      config.seed.value_or(kDefaultBoostingSeed));
  const SampledTable train_part(table, split.train);
  const SampledTable held(table, split.valid);
  return train_rounds(train_part, config, par, std::move(strategies), observer, validation, &held);
}

}  // namespace kestrune
