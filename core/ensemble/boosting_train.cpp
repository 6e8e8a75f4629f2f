// Gradient boosting training: settings, targets, and the rounds (derivatives, one-side
// sampling, one second-order tree, raw-score update).
//
// Rounds are sequential; the parallel work inside a round (derivatives, the tree, the score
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
#include "tree/histogram.h"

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

OneSideSample one_side_sample(std::span<const uint32_t> candidates, std::span<const double> g,
                              std::span<const double> h, double top, double other, uint64_t seed,
                              const Parallel& par) {
  const size_t m = candidates.size();
  OneSideSample out;
  if (m == 0) return out;
  // Order: |g| descending in total order, ties by ascending row. Candidates are first put in
  // ascending row order (a counting pass; repeats are identical entries), then sorted.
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
  auto sort = [&] { sort_by_descending_magnitude(order, g, par); };
  auto shuffle = [&] {
    if (k == 0) return;
    drawn.resize(m - t);
    std::iota(drawn.begin(), drawn.end(), uint32_t{0});
    SeededRng rng(seed ^ kBoostingSampleSalt);
    rng.shuffle(std::span<uint32_t>(drawn));
    drawn.resize(k);
  };
  par.invoke(sort, shuffle);

  const double scale = k > 0 ? (1.0 - top) / other : 1.0;
  out.rows.resize(t + k);
  out.gradients.resize(t + k);
  out.hessians.resize(t + k);
  for_chunks(par, t + k, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const bool top_row = i < t;
      const uint32_t r = top_row ? order[i] : order[t + drawn[i - t]];
      out.rows[i] = r;
      out.gradients[i] = top_row ? g[r] : g[r] * scale;
      out.hessians[i] = top_row ? h[r] : h[r] * scale;
    }
  });
  return out;
}

Result<GradientBoostedTrees, BoostingError> train_boosted_trees(const TableAccess& table, const TrainConfig& config,
                                                                const Parallel& par,
                                                                std::vector<MissingValueStrategy> strategies,
                                                                TrainObserver* observer) {
  using K = BoostingError::Kind;
  // Settings, in order.
  const double lr = config.learning_rate.value_or(kDefaultLearningRate);
  if (!(std::isfinite(lr) && lr > 0.0)) return Err{BoostingError::with_value(K::InvalidLearningRate, lr)};
  const double top = config.top_gradient_fraction.value_or(kDefaultTopGradientFraction);
  if (!(std::isfinite(top) && top > 0.0 && top <= 1.0))
    return Err{BoostingError::with_value(K::InvalidTopGradientFraction, top)};
  const double other = config.other_gradient_fraction.value_or(kDefaultOtherGradientFraction);
  if (!(std::isfinite(other) && !(other < 0.0) && other < 1.0 && top + other <= 1.0))
    return Err{BoostingError::with_value(K::InvalidOtherGradientFraction, other)};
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

  SecondOrderTreeOptions so;
  so.tree = tree_options_of(config, std::move(strategies));
  TreeOptions& o = so.tree;
  // Sampling every feature is the identity sample: skip the per-node seed that would only feed it.
  if (model.max_features < table.n_features()) o.max_features = model.max_features;
  so.l2_regularization = 1.0;
  so.min_sum_hessian_in_leaf = 0.001;
  so.min_gain_to_split = 0.0;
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
  const bool classification = config.task == Task::Classification;
  if (classification) {
    auto targets = binary_classification_targets(table);
    if (!targets) return Err{targets.error()};
    model.class_labels = std::vector<double>{targets->labels[0], targets->labels[1]};
    y = std::move(targets->y);
    double sum = 0.0;
    for (double v : y) sum += v;
    const double p = std::clamp(sum / static_cast<double>(n), 0.000001, 0.999999);
    model.base_score = std::log(p / (1.0 - p));
  } else {
    // An empty table has no sample to fit: the learner's own refusal, before any round.
    if (n == 0) return Err{BoostingError::of_tree(SecondOrderRegressionTreeError{})};
    y.resize(n);
    double sum = 0.0;
    for (size_t r = 0; r < n; ++r) {
      y[r] = full.target(r);
      sum += y[r];
    }
    model.base_score = sum / static_cast<double>(n);
  }
  if (n > 0xFFFFFFFFull) unreachable("row indices are 32-bit");

  std::vector<double> F(n, model.base_score), g(n), h(n);
  std::vector<uint32_t> identity;
  if (!config.bootstrap) {
    identity.resize(n);
    std::iota(identity.begin(), identity.end(), 0u);
  }
  std::vector<uint32_t> storage_rows;
  // One row-major copy of the whole table; each round gathers its sampled lines from it.
  const bool frontier = config.tree_type != TreeType::Oblivious && o.max_depth > 2;
  const PackedBins full_packed = frontier && rounds > 0 ? PackedBins::for_view(full, par) : PackedBins{};
  const RowMajorBins full_rows{full_packed.lines(), full_packed.width, full_packed.slot};
  for (size_t j = 0; j < rounds; ++j) {
    if (par.stop_requested()) break;  // the caller discards the model
    const uint64_t sj = member_seed(base_seed, j);
    // Derivatives at the current raw scores.
    if (classification) {
      for_chunks(par, n, [&](size_t b, size_t e) {
        for (size_t r = b; r < e; ++r) {
          const double p = boosting_sigmoid(F[r]);
          g[r] = p - y[r];
          h[r] = std::max(p * (1.0 - p), 1e-12);
        }
      });
    } else {
      for_chunks(par, n, [&](size_t b, size_t e) {
        for (size_t r = b; r < e; ++r) {
          g[r] = F[r] - y[r];
          h[r] = 1.0;
        }
      });
    }
    BootstrapSample boot;
    if (config.bootstrap) boot = BootstrapSampler::sample_with_oob(n, sj);
    std::span<const uint32_t> candidates = config.bootstrap ? std::span<const uint32_t>(boot.rows) : identity;
    OneSideSample sample = one_side_sample(candidates, g, h, top, other, sj, par);

    // The round's rows as a row-mapped view of the training table.
    DataView view = full;
    storage_rows.resize(sample.rows.size());
    for (size_t i = 0; i < sample.rows.size(); ++i) storage_rows[i] = static_cast<uint32_t>(full.storage_row(sample.rows[i]));
    view.row_map = storage_rows.data();
    view.n_rows = storage_rows.size();
    o.seed = sj;
    if (auto bad = check_second_order_inputs(view.n_rows, sample.gradients, sample.hessians, so))
      return Err{BoostingError::of_tree(*bad)};
    const PackedBins round_packed =
        full_packed.empty() ? PackedBins{} : PackedBins::gather(full_packed, sample.rows, par);
    SecondOrderTree fitted = grow_second_order_tree(view, sample.gradients, sample.hessians, config.tree_type, par,
                                                    so, {}, full_packed.empty() ? nullptr : &round_packed);
    // One-side sampling fits the tree on a share of the rows. A root that the canary filter
    // blocks there may only mean that the share is too small to tell signal from noise (on a
    // few hundred rows it holds a few dozen), so the round is fitted again on every
    // candidate row with its own derivatives, and that tree decides the round.
    if (fitted.root_canary_blocked && sample.rows.size() < candidates.size()) {
      DataView all = full;
      std::vector<double> all_g(candidates.size()), all_h(candidates.size());
      storage_rows.resize(candidates.size());
      for (size_t i = 0; i < candidates.size(); ++i) {
        all_g[i] = g[candidates[i]];
        all_h[i] = h[candidates[i]];
        storage_rows[i] = static_cast<uint32_t>(full.storage_row(candidates[i]));
      }
      all.row_map = storage_rows.data();
      all.n_rows = storage_rows.size();
      const PackedBins all_packed =
          full_packed.empty() || !config.bootstrap ? PackedBins{} : PackedBins::gather(full_packed, candidates, par);
      const PackedBins* packed = full_packed.empty() ? nullptr : config.bootstrap ? &all_packed : &full_packed;
      fitted = grow_second_order_tree(all, all_g, all_h, config.tree_type, par, so, {}, packed);
    }
    // A root blocked only among the sampled features keeps its single-leaf tree (see the
    // canary stop in boosting.h); the stop needs every real feature to lose to noise.
    if (fitted.noise_beats_every_feature) {
      model.rounds_run = j + 1;
      model.stop_reason = canary_stop_reason(j);
      break;
    }
    // A tree cut short by a stop request is well formed but not the round's tree.
    if (par.stop_requested()) break;
    for_chunks(par, n, [&](size_t b, size_t e) {
      add_tree_outputs(fitted.tree, full, lr, F.data(), b, e, full_packed.empty() ? nullptr : &full_rows);
    });
    model.trees.push_back(std::move(fitted.tree));
    model.tree_weights.push_back(lr);
    if (observer) {
      TrainProgress p;
      p.round = j + 1;
      p.trees = model.trees.size();
      p.n_trees = rounds;
      if (!observer->report(p)) {
        if (j + 1 < rounds) {
          model.rounds_run = j + 1;
          model.stop_reason = callback_stop_reason(j);
        }
        break;
      }
    }
  }
  if (!model.rounds_run) model.rounds_run = rounds;
  model.options = o;
  return model;
}

}  // namespace kestrune
