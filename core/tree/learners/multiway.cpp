#include "tree/learners/multiway.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "common/float_order.h"
#include "common/hash.h"
#include "common/result.h"
#include "tree/builders.h"
#include "tree/canary_selection.h"
#include "tree/candidates.h"
#include "tree/impurity.h"
#include "tree/histogram.h"
#include "tree/depth_first.h"
#include "tree/lookahead.h"
#include "tree/learners/missing.h"

namespace kestrune {

namespace {

constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// Bin -> dense slot map over every 16-bit bin value, reset by touched entries only, so a
// node of five rows pays for five bins, not for the column's cap + 1 records.
struct BinSlots {
  std::vector<uint32_t> slot = std::vector<uint32_t>(size_t{1} << 16, kNoSlot);
  std::vector<uint16_t> touched;
  void reset() {
    for (uint16_t b : touched) slot[b] = kNoSlot;
    touched.clear();
  }
};

// Per-thread scratch of the sparse count and the partition (each call leaves it reset).
// Nothing here grows with the node's rows, so a thread keeps no large buffer after training.
struct SparseScratch {
  BinSlots slots;
  std::vector<uint32_t> cells;  // slot * K + class
};

SparseScratch& sparse_scratch() {
  thread_local SparseScratch s;
  return s;
}

// One column's counts at a node: branches ascending by bin, plus the missing rows. Weighed
// training adds each branch's class weights and their sums (count_sparse fills them).
struct BranchCounts {
  std::vector<uint16_t> bins;
  std::vector<uint64_t> rows;     // per branch
  std::vector<uint64_t> counts;   // branch * K + class
  std::vector<uint64_t> missing;  // K
  uint64_t missing_rows = 0;
  std::vector<double> mass;             // weighed: per branch, the sum of its class weights
  std::vector<double> weights;          // weighed: branch * K + class
  std::vector<double> missing_weights;  // weighed: K
  double missing_mass = 0.0;

  void clear(size_t k) {
    bins.clear();
    rows.clear();
    counts.clear();
    missing.assign(k, 0);
    missing_rows = 0;
    mass.clear();
    weights.clear();
    missing_weights.clear();
    missing_mass = 0.0;
  }
  template <typename Cell>
  void add_branch(uint16_t bin, const Cell* record, size_t k) {
    uint64_t total = 0;
    for (size_t i = 0; i < k; ++i) {
      counts.push_back(record[i]);
      total += record[i];
    }
    if (total == 0) {  // an empty record is no branch
      counts.resize(counts.size() - k);
      return;
    }
    bins.push_back(bin);
    rows.push_back(total);
  }
  template <typename Cell>
  void set_missing(const Cell* record, size_t k) {
    for (size_t i = 0; i < k; ++i) {
      missing[i] = record[i];
      missing_rows += record[i];
    }
  }
};

// Sparse count of one column over `rows`: only the bins the rows show are touched.
void count_sparse(const ClassifierContext& ctx, size_t column, std::span<const uint32_t> rows, BranchCounts& out) {
  const size_t k = ctx.classes;
  const DataView& view = *ctx.view;
  const uint16_t missing_code = view.columns[column].missing_code;
  SparseScratch& s = sparse_scratch();
  s.cells.clear();
  with_class_stats<CountTally>(ctx, [&](auto stats) {
    with_column_reader(view, column, [&](auto reader) {
      uint32_t* slot = s.slots.slot.data();
      for (uint32_t r : rows) {
        const uint16_t b = reader[r];
        uint32_t at = slot[b];
        if (at == kNoSlot) {
          at = static_cast<uint32_t>(s.slots.touched.size());
          slot[b] = at;
          s.slots.touched.push_back(b);
          s.cells.resize(s.cells.size() + k, 0);
        }
        s.cells[size_t{at} * k + stats.row_stat(r)] += 1;
      }
    });
  });
  out.clear(k);
  std::vector<uint16_t>& bins = s.slots.touched;
  std::sort(bins.begin(), bins.end());
  for (uint16_t b : bins) {
    const uint32_t* record = s.cells.data() + size_t{s.slots.slot[b]} * k;
    if (b == missing_code) {
      out.set_missing(record, k);
    } else {
      out.add_branch(b, record, k);
    }
  }
  s.slots.reset();
}

// count_sparse of weighed training: the counts, and beside them each class's weight.
void count_sparse_weighed(const ClassifierContext& ctx, size_t column, std::span<const uint32_t> rows,
                          BranchCounts& out) {
  const size_t k = ctx.classes;
  const size_t stride = k + 1;  // the rows, then the class weights
  const DataView& view = *ctx.view;
  const uint16_t missing_code = view.columns[column].missing_code;
  SparseScratch& s = sparse_scratch();
  thread_local std::vector<uint32_t> cells;
  thread_local std::vector<double> sums;
  cells.clear();
  sums.clear();
  with_class_stats<CountTally>(ctx, [&](auto stats) {
    with_column_reader(view, column, [&](auto reader) {
      uint32_t* slot = s.slots.slot.data();
      for (uint32_t r : rows) {
        const uint16_t b = reader[r];
        uint32_t at = slot[b];
        if (at == kNoSlot) {
          at = static_cast<uint32_t>(s.slots.touched.size());
          slot[b] = at;
          s.slots.touched.push_back(b);
          cells.resize(cells.size() + k, 0);
          sums.resize(sums.size() + stride, 0.0);
        }
        const size_t c = stats.row_stat(r);
        cells[size_t{at} * k + c] += 1;
        sums[size_t{at} * stride + 1 + c] += ctx.weight_of[r];
      }
    });
  });
  out.clear(k);
  out.missing_weights.assign(k, 0.0);
  std::vector<uint16_t>& bins = s.slots.touched;
  std::sort(bins.begin(), bins.end());
  for (uint16_t b : bins) {
    const size_t at = s.slots.slot[b];
    const double* w = sums.data() + at * stride + 1;
    double m = 0.0;
    for (size_t i = 0; i < k; ++i) m += w[i];
    if (b == missing_code) {
      out.set_missing(cells.data() + at * k, k);
      std::copy(w, w + k, out.missing_weights.begin());
      out.missing_mass = m;
    } else {
      out.add_branch(b, cells.data() + at * k, k);
      out.weights.insert(out.weights.end(), w, w + k);
      out.mass.push_back(m);
    }
  }
  s.slots.reset();
}

// The same counts read from a column histogram built by the shared histogram module.
void counts_from_histogram(const ClassHistogramView& h, size_t k, BranchCounts& out) {
  out.clear(k);
  if (h.binary) {
    out.add_branch(0, h.false_side(), k);
    out.add_branch(1, h.true_side(), k);
    out.set_missing(h.missing(), k);
    return;
  }
  const size_t missing_record = h.records - 1;
  for (uint16_t b : h.observed) {
    if (b == missing_record) {
      out.set_missing(h.record(b), k);
    } else {
      out.add_branch(b, h.record(b), k);
    }
  }
}

template <typename V>
double weight_of(V part, V n) {
  return static_cast<double>(part) / static_cast<double>(n);
}

// The tallies score_counts reads from a column's counts: the counts themselves, or in weighed
// training the class weights (min_samples_leaf still counts the branches' rows).
template <typename V>
struct BranchTallies {
  const V* classes;          // branch * K + class
  const V* missing;          // K
  std::span<const V> total;  // per branch
  V missing_total;
};

BranchTallies<uint64_t> tallies_of(const BranchCounts& bc, CountTally) {
  return {bc.counts.data(), bc.missing.data(), bc.rows, bc.missing_rows};
}
BranchTallies<double> tallies_of(const BranchCounts& bc, WeightTally) {
  return {bc.weights.data(), bc.missing_weights.data(), bc.mass, bc.missing_mass};
}

// The multiway score of one column's counts; see the glossary of the header.
template <typename Tally>
std::optional<MultiwaySplitChoice> score_counts(const ClassifierContext& ctx, size_t column, const BranchCounts& bc,
                                                bool gain_ratio) {
  using V = typename Tally::Value;
  const size_t k = ctx.classes;
  const size_t branches = bc.bins.size();
  if (branches < 2) return std::nullopt;
  const size_t msl = ctx.options->min_samples_leaf;
  for (uint64_t nb : bc.rows)
    if (nb < msl) return std::nullopt;  // small branches are never merged
  const BranchTallies<V> t = tallies_of(bc, Tally{});
  if constexpr (Tally::kWeighted) {
    for (double wb : t.total)
      if (wb < ctx.min_leaf_weight) return std::nullopt;
  }

  thread_local std::vector<V> total;
  total.assign(t.missing, t.missing + k);
  V n = t.missing_total;
  for (size_t b = 0; b < branches; ++b) {
    n += t.total[b];
    for (size_t i = 0; i < k; ++i) total[i] += t.classes[b * k + i];
  }
  const double parent = classification_impurity(total.data(), k, n, ctx.criterion);
  const V m = t.missing_total;

  // Terms of every branch as it is, and (with missing rows) as the missing rows' home.
  // Reused per thread: small nodes score many columns, and allocation would dominate them.
  thread_local std::vector<double> term, split, aug_term, aug_split;
  term.resize(branches);
  split.resize(branches);
  for (size_t b = 0; b < branches; ++b) {
    const V* c = t.classes + b * k;
    term[b] = weight_of(t.total[b], n) * classification_impurity(c, k, t.total[b], ctx.criterion);
    const double p = weight_of(t.total[b], n);
    split[b] = p * std::log2(p);
  }
  MultiwaySplitChoice choice;
  choice.branch_bins = bc.bins;
  choice.feature_index = static_cast<uint32_t>(column);

  if (bc.missing_rows == 0) {
    double sum = 0.0;
    for (size_t b = 0; b < branches; ++b) sum += term[b];
    const double gain = parent - sum;
    if (!gain_ratio) {
      choice.score = gain;
      return choice;
    }
    double s = 0.0;
    for (size_t b = 0; b < branches; ++b) s += split[b];
    s = -s;
    if (s == 0.0) return std::nullopt;
    choice.score = gain / s;
    return choice;
  }

  aug_term.resize(branches);
  aug_split.resize(branches);
  for (size_t b = 0; b < branches; ++b) {
    const V nb = t.total[b] + m;
    const V* c = t.classes + b * k;
    aug_term[b] = weight_of(nb, n) * classification_impurity_of_sum(c, t.missing, k, nb, ctx.criterion);
    const double p = weight_of(nb, n);
    aug_split[b] = p * std::log2(p);
  }
  std::optional<size_t> kept;
  double best = 0.0;
  for (size_t i = 0; i < branches; ++i) {
    // Summed in branch order with branch i's term replaced, exactly as the formula reads.
    double sum = 0.0;
    for (size_t b = 0; b < branches; ++b) sum += b == i ? aug_term[b] : term[b];
    double score = parent - sum;
    if (gain_ratio) {
      double s = 0.0;
      for (size_t b = 0; b < branches; ++b) s += b == i ? aug_split[b] : split[b];
      s = -s;
      if (s == 0.0) continue;  // branch i is no admissible home
      score = score / s;
    }
    // Greater or equal: equal scores send the missing rows to the higher bin.
    if (!kept || total_greater_equal(score, best)) {
      kept = i;
      best = score;
    }
  }
  if (!kept) return std::nullopt;
  choice.score = best;
  choice.missing_branch_bin = bc.bins[*kept];
  return choice;
}

bool is_pure(const std::vector<uint64_t>& counts, uint64_t n) {
  for (uint64_t c : counts)
    if (c == n) return true;
  return false;
}

std::vector<uint64_t> node_class_counts(const ClassifierContext& ctx, std::span<const uint32_t> rows) {
  std::vector<uint64_t> counts(ctx.classes, 0);
  with_class_stats<CountTally>(ctx, [&](auto stats) {
    for (uint32_t r : rows) counts[stats.row_stat(r)] += 1;
  });
  return counts;
}

// Weighed training: each class's weight over `rows`, summed in row order.
std::vector<double> node_class_weights(const ClassifierContext& ctx, std::span<const uint32_t> rows) {
  std::vector<double> weights(ctx.classes, 0.0);
  with_class_stats<CountTally>(ctx, [&](auto stats) {
    for (uint32_t r : rows) weights[stats.row_stat(r)] += ctx.weight_of[r];
  });
  return weights;
}

// One column's score over `rows`, counted or weighed as the context trains.
std::optional<MultiwaySplitChoice> score_branch_counts(const ClassifierContext& ctx, size_t column,
                                                       const BranchCounts& bc, bool gain_ratio) {
  if (ctx.weighted()) return score_counts<WeightTally>(ctx, column, bc, gain_ratio);
  return score_counts<CountTally>(ctx, column, bc, gain_ratio);
}

// Below this many row visits per column record a node is counted sparsely: the dense
// histogram would spend more on zeroing its records than on its rows.
constexpr size_t kDenseRowsPerRecord = 4;

// Scratch of one growth (and of the look-ahead it runs on the same thread): a histogram
// list for large nodes and the row statistics the histogram module gathers.
struct Workspace {
  const ClassifierContext* ctx = nullptr;
  std::unique_ptr<HistogramList<uint32_t>> hist;
  std::vector<uint32_t> gathered32;
  std::vector<uint16_t> gathered16;
  std::vector<uint8_t> gathered8;

  bool dense(size_t n) const {
    const ClassifierContext& c = *ctx;
    return c.layout && c.layout->stride == c.classes &&
           n >= kDenseRowsPerRecord * (size_t(c.view->cap) + 1) * c.classes;
  }

  void build(std::span<const uint32_t> rows, std::span<const size_t> columns, const Parallel& par) {
    const ClassifierContext& c = *ctx;
    if (!hist) hist = std::make_unique<HistogramList<uint32_t>>(*c.layout);
    hist->clear_present();
    with_class_stats<CountTally>(c, [&](auto stats) {
      using RowStat = typename decltype(stats)::RowStat;
      if constexpr (sizeof(RowStat) == 1) build_histograms(*c.view, stats, rows, columns, *hist, gathered8, par);
      else if constexpr (sizeof(RowStat) == 2) build_histograms(*c.view, stats, rows, columns, *hist, gathered16, par);
      else build_histograms(*c.view, stats, rows, columns, *hist, gathered32, par);
    });
  }
};

// Scores every candidate column over `rows`; the present choices in candidate order.
// Columns are scored in parallel when `par` has 2 or more threads and the node is large
// enough to pay for the tasks; the result is the same either way.
std::vector<MultiwaySplitChoice> score_candidates(Workspace& ws, std::span<const uint32_t> rows,
                                                  std::span<const size_t> candidates, bool gain_ratio,
                                                  const Parallel& par) {
  const ClassifierContext& ctx = *ws.ctx;
  std::vector<std::optional<MultiwaySplitChoice>> slots(candidates.size());
  const bool dense = ws.dense(rows.size());
  if (dense) ws.build(rows, candidates, par);
  auto body = [&](size_t i) {
    thread_local BranchCounts bc;
    if (dense) {
      counts_from_histogram(ws.hist->column(candidates[i]), ctx.classes, bc);
    } else if (ctx.weighted()) {
      count_sparse_weighed(ctx, candidates[i], rows, bc);
    } else {
      count_sparse(ctx, candidates[i], rows, bc);
    }
    slots[i] = score_branch_counts(ctx, candidates[i], bc, gain_ratio);
  };
  if (par.parallel() && rows.size() * candidates.size() >= histogram_detail::kParallelWork) {
    par.for_each(candidates.size(), body);
  } else {
    for (size_t i = 0; i < candidates.size(); ++i) body(i);
  }
  std::vector<MultiwaySplitChoice> out;
  out.reserve(candidates.size());
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

void partition_into(const DataView& view, size_t column, std::span<const uint16_t> branch_bins,
                    std::optional<uint16_t> missing_branch_bin, std::span<uint32_t> rows,
                    std::vector<uint32_t>& scratch, std::vector<uint16_t>& branch_scratch,
                    std::vector<MultiwayBranchRange>& out) {
  SparseScratch& s = sparse_scratch();
  BinSlots& slots = s.slots;
  const size_t branches = branch_bins.size();
  if (branches > 0x10000u) unreachable("branch bins must cover all observed bins");
  for (size_t i = 0; i < branches; ++i) {
    slots.slot[branch_bins[i]] = static_cast<uint32_t>(i);
    slots.touched.push_back(branch_bins[i]);
  }
  const uint16_t missing_code = view.columns[column].missing_code;
  const uint32_t missing_slot =
      missing_branch_bin && slots.slot[*missing_branch_bin] != kNoSlot ? slots.slot[*missing_branch_bin] : kNoSlot;
  std::vector<size_t> offset(branches + 1, 0);
  branch_scratch.resize(rows.size());
  uint16_t* branch_of = branch_scratch.data();
  with_column_reader(view, column, [&](auto reader) {
    const uint32_t* slot = slots.slot.data();
    for (size_t i = 0; i < rows.size(); ++i) {
      const uint16_t b = reader[rows[i]];
      uint32_t at;
      if (b == missing_code) {
        if (!missing_branch_bin) unreachable("training-time missing values must map to a branch");
        at = missing_slot;
      } else {
        at = slot[b];
      }
      if (at == kNoSlot) unreachable("branch bins must cover all observed bins");
      branch_of[i] = static_cast<uint16_t>(at);
      offset[at + 1] += 1;
    }
  });
  slots.reset();
  for (size_t i = 0; i < branches; ++i) offset[i + 1] += offset[i];
  out.clear();
  for (size_t i = 0; i < branches; ++i) out.push_back({branch_bins[i], offset[i], offset[i + 1]});
  scratch.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) scratch[offset[branch_of[i]]++] = rows[i];
  std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(rows.size()), rows.begin());
}

// The multiway look-ahead hooks (tree/lookahead.h): a choice has one hypothetical child per
// branch. Scoring shares the workspace's histograms and gather buffers, so every ranking
// runs on one thread.
struct MultiwayLookahead : LookaheadTreeHooks {
  using Choice = MultiwaySplitChoice;
  static constexpr bool kOptimalRanksEveryChoice = false;

  Workspace& ws;
  bool gain_ratio = false;

  MultiwayLookahead(Workspace& w, bool ratio)
      : LookaheadTreeHooks{w.ctx->view, w.ctx->options, &w.ctx->par}, ws(w), gain_ratio(ratio) {}

  double own_score(const Choice& c) const { return c.score; }
  bool continues(double s) const { return !(s <= 0.0); }

  template <typename Visit>
  void for_each_child(Node rows, const Choice& c, Visit&& visit) const {
    std::vector<uint32_t> copy(rows.begin(), rows.end());
    std::vector<uint32_t> scratch;
    std::vector<uint16_t> branch_scratch;
    std::vector<MultiwayBranchRange> ranges;
    partition_into(*ws.ctx->view, c.feature_index, c.branch_bins, c.missing_branch_bin, copy, scratch,
                   branch_scratch, ranges);
    for (const MultiwayBranchRange& r : ranges) visit(Node(copy.data() + r.start, r.end - r.start));
  }

  std::optional<std::vector<Choice>> hypothetical_choices(Node rows, size_t depth) {
    const ClassifierContext& ctx = *ws.ctx;
    const TreeOptions& o = *ctx.options;
    const size_t n = rows.size();
    if (n == 0 || n < o.min_samples_split) return std::nullopt;
    if (is_pure(node_class_counts(ctx, rows), n)) return std::nullopt;
    const uint64_t seed = node_seed(o.seed, depth, rows, kClassifierNodeSalt);
    std::vector<size_t> candidates = candidate_feature_indices(*ctx.view, o.max_features, seed);
    return score_candidates(ws, rows, candidates, gain_ratio, Parallel());
  }
};

std::vector<RankedMultiwaySplitChoice> rank_choices(Workspace& ws, std::span<const uint32_t> rows, size_t depth,
                                                    bool gain_ratio, std::span<const MultiwaySplitChoice> choices,
                                                    const BuilderParams& p) {
  MultiwayLookahead learner(ws, gain_ratio);
  const std::vector<double> ranking = lookahead_rank(learner, rows, depth, choices, p);
  std::vector<RankedMultiwaySplitChoice> out(choices.size());
  for (size_t i = 0; i < choices.size(); ++i) out[i] = {choices[i], ranking[i]};
  return out;
}

// Growth is the depth-first walk of tree/depth_first.h. A frame's rows are partitioned into
// its branch ranges once; its children are grown one after another in branch order and the
// frame appends itself last.
class MultiwayGrower {
 public:
  MultiwayGrower(const ClassifierContext& ctx, TreeNodes& nodes)
      : ctx_(ctx), o_(*ctx.options), nodes_(nodes), gain_ratio_(ctx.tree_type == TreeType::C45) {
    ws_.ctx = &ctx;
  }

  uint32_t grow(std::span<uint32_t> rows, size_t depth) {
    rows_ = rows;
    return grow_depth_first(*this, make_frame(0, rows.size(), depth));
  }

  // ---- depth-first walk hooks (tree/depth_first.h)

  struct Frame {
    size_t begin = 0, n = 0, depth = 0;
    std::vector<uint64_t> counts;
    std::vector<double> weights;  // weighed training: each class's weight
    MultiwaySplitChoice choice;
    double impurity = 0.0;
    std::vector<MultiwayBranchRange> ranges;  // one per child, in child order
  };

  size_t child_count(const Frame& f) const { return f.ranges.size(); }
  Frame child(Frame& f, size_t i) const {
    const MultiwayBranchRange& r = f.ranges[i];
    return make_frame(f.begin + r.start, r.end - r.start, f.depth + 1);
  }

  uint32_t append_split(Frame& f, std::span<const uint32_t> children) {
    std::vector<BinBranch> branches;
    branches.reserve(children.size());
    MultiwayTest test;
    test.missing_child = kNoNode;
    for (size_t i = 0; i < children.size(); ++i) {
      const uint16_t bin = f.ranges[i].bin;
      branches.push_back({bin, children[i]});
      if (f.choice.missing_branch_bin && *f.choice.missing_branch_bin == bin) test.missing_child = children[i];
    }
    test.feature_index = f.choice.feature_index;
    test.branches = branches;
    test.impurity = f.impurity;
    test.gain = f.choice.score;
    return nodes_.append_multiway(test, f.n, payload(f));
  }

  // The node's leaf index, or nothing once the frame holds its split and branch ranges.
  std::optional<uint32_t> expand(Frame& f) {
    std::span<uint32_t> rows = rows_.subspan(f.begin, f.n);
    f.counts = node_class_counts(ctx_, rows);
    if (ctx_.weighted()) f.weights = node_class_weights(ctx_, rows);
    if (f.n == 0 || f.depth >= o_.max_depth || f.n < o_.min_samples_split || is_pure(f.counts, f.n) ||
        ctx_.par.stop_requested())  // after a stop request every pending node closes as a leaf
      return append_leaf(f);
    if (ctx_.tree_type != TreeType::Id3 && ctx_.tree_type != TreeType::C45)
      unreachable("multiway builder only supports id3/c45");
    const uint64_t seed = node_seed(o_.seed, f.depth, rows, kClassifierNodeSalt);
    std::vector<size_t> candidates = candidate_feature_indices(*ctx_.view, o_.max_features, seed);
    std::vector<MultiwaySplitChoice> choices = score_candidates(ws_, rows, candidates, gain_ratio_, ctx_.par);

    // The look-ahead hooks share the grower's workspace, so the ranking stays sequential.
    MultiwayLookahead hooks(ws_, gain_ratio_);
    const std::span<const uint32_t> node(rows);
    const CanarySelection pick =
        pick_split(hooks, node, f.depth, std::span<const MultiwaySplitChoice>(choices), Parallel());
    if (!pick.chosen || !(choices[*pick.chosen].score > 0.0)) return append_leaf(f);
    f.choice = std::move(choices[*pick.chosen]);
    if (ctx_.weighted()) {
      double w = 0.0;
      for (double x : f.weights) w += x;
      f.impurity = classification_impurity(f.weights.data(), ctx_.classes, w, ctx_.criterion);
    } else {
      f.impurity = classification_impurity(f.counts.data(), ctx_.classes, f.n, ctx_.criterion);
    }
    partition_into(*ctx_.view, f.choice.feature_index, f.choice.branch_bins, f.choice.missing_branch_bin, rows,
                   scratch_, branch_scratch_, f.ranges);
    return std::nullopt;
  }

 private:
  static Frame make_frame(size_t begin, size_t n, size_t depth) {
    Frame f;
    f.begin = begin;
    f.n = n;
    f.depth = depth;
    return f;
  }

  uint32_t append_leaf(Frame& f) { return nodes_.append_leaf(f.n, payload(f)); }

  // Weighed, a node predicts its heaviest class and keeps its class weights.
  static NodeClasses payload(const Frame& f) {
    if (!f.weights.empty()) return {predicted_class(f.weights.data(), f.weights.size()), f.counts, f.weights};
    return {predicted_class(f.counts.data(), f.counts.size()), f.counts, {}};
  }

  const ClassifierContext& ctx_;
  const TreeOptions& o_;
  TreeNodes& nodes_;
  const bool gain_ratio_;
  Workspace ws_;
  std::span<uint32_t> rows_;
  std::vector<uint32_t> scratch_;
  std::vector<uint16_t> branch_scratch_;
};

}  // namespace

std::optional<MultiwaySplitChoice> score_multiway_split_choice(const ClassifierContext& ctx, size_t column,
                                                               std::span<const uint32_t> rows, bool gain_ratio) {
  BranchCounts bc;
  if (ctx.weighted()) {
    count_sparse_weighed(ctx, column, rows, bc);
  } else {
    count_sparse(ctx, column, rows, bc);
  }
  return score_branch_counts(ctx, column, bc, gain_ratio);
}

std::vector<MultiwayBranchRange> partition_rows_for_multiway_split(const DataView& view, size_t column,
                                                                   std::span<const uint16_t> branch_bins,
                                                                   std::optional<uint16_t> missing_branch_bin,
                                                                   std::span<uint32_t> rows) {
  std::vector<uint32_t> scratch;
  std::vector<uint16_t> branch_scratch;
  std::vector<MultiwayBranchRange> out;
  partition_into(view, column, branch_bins, missing_branch_bin, rows, scratch, branch_scratch, out);
  return out;
}

std::vector<RankedMultiwaySplitChoice> rank_multiway_split_choices_with_limits(
    const ClassifierContext& ctx, std::span<const uint32_t> rows, size_t depth, TreeType tree_type,
    std::span<const MultiwaySplitChoice> choices, bool depth_limited, double weight, size_t depth_budget,
    size_t beam, size_t top_k) {
  Workspace ws;
  ws.ctx = &ctx;
  return rank_choices(ws, rows, depth, tree_type == TreeType::C45, choices,
                      lookahead_params(depth_limited, depth_budget, weight, beam, top_k));
}

double multiway_split_recursive_ranking_score(const ClassifierContext& ctx, std::span<const uint32_t> rows,
                                              size_t depth, TreeType tree_type, const MultiwaySplitChoice& choice,
                                              bool depth_limited, size_t depth_budget, double weight, size_t beam,
                                              size_t top_k) {
  Workspace ws;
  ws.ctx = &ctx;
  MultiwayLookahead learner(ws, tree_type == TreeType::C45);
  return lookahead_ranking_score(learner, rows, depth, choice,
                                 lookahead_params(depth_limited, depth_budget, weight, beam, top_k));
}

uint32_t build_multiway_node_in_place(const ClassifierContext& ctx, TreeNodes& nodes,
                                      std::span<uint32_t> rows, size_t depth) {
  MultiwayGrower grower(ctx, nodes);
  return grower.grow(rows, depth);
}

}  // namespace kestrune
