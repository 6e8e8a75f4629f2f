// The classification-tree learner (Cart and Randomized growth on binned columns, by the binary
// grower of tree/binary_grower.h, depth first; Id3 and C45 grow multiway trees).
//
// Histograms: the root's are built from all rows; at each split the smaller child's are
// built and the larger child's are the parent's minus them (computed in the parent's
// storage). A child that will be a leaf anyway (depth, size, purity) gets none: its class
// counts come from the split column's histogram, not from another pass over its rows.
#include "tree/learners/classifier.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "common/float_order.h"
#include "common/hash.h"
#include "tree/binary_grower.h"
#include "tree/learners/classification_lookahead.h"
#include "tree/canary_selection.h"
#include "tree/candidates.h"
#include "tree/histogram.h"
#include "tree/impurity.h"
#include "tree/learners/missing.h"
#include "tree/learners/multiway.h"
#include "tree/oblique.h"
#include "tree/learners/oblique_scoring.h"
#include "tree/learners/oblivious_classification.h"
#include "tree/partition.h"
#include "tree/learners/split_scoring.h"

namespace kestrune {

namespace {

// Above this size per histogram list, growth rebuilds each node's lists from its rows.
constexpr size_t kMaxKeptListBytes = size_t{64} << 20;
// Above this much in leased lists, pending right children give theirs back.
constexpr size_t kMaxLiveListBytes = size_t{256} << 20;

bool is_pure(const std::vector<uint64_t>& counts, uint64_t n) {
  for (uint64_t c : counts)
    if (c == n) return true;
  return false;
}

// The classification learner of the binary grower (tree/binary_grower.h): one class record
// per bin (tree/class_tally.h: K counts, or the rows and K class weights), depth-first order.
//
// Counted, a child's class counts come from the split column's histogram, not from another
// pass over its rows. Weighed, a child's counts and class weights are summed over its rows
// (one pass per split, against one per column for its histograms): weights read back from a
// histogram would carry the rounding of the parent-minus-sibling subtraction into the node's
// record, its purity and its predicted class, where row sums in row order are exact on
// integer weights and the same whatever the growth does with the histograms.
template <typename Index, typename Tally>
class ClassificationLearner {
 public:
  using Cell = typename Tally::Cell;
  using V = typename Tally::Value;
  using HistStats = std::conditional_t<Tally::kWeighted, ClassWeightStats<Index>, ClassCountStats<Index>>;
  struct NodeStats {
    std::vector<uint64_t> counts;
    uint64_t n = 0;
    uint64_t digest = 0;  // row_set_digest of the node's rows, once its candidates are drawn
    std::vector<double> weights;  // weighed: each class's weight
    double weight = 0.0;          // weighed: their sum (in class order)

    const V* tallies() const {
      if constexpr (Tally::kWeighted) {
        return weights.data();
      } else {
        return counts.data();
      }
    }
    V total() const {
      if constexpr (Tally::kWeighted) {
        return weight;
      } else {
        return n;
      }
    }
  };
  struct Hint {
    std::vector<uint64_t> counts;  // empty: count the node's rows
    std::vector<double> weights;   // weighed: with the counts
  };
  static constexpr GrowthOrder kOrder = GrowthOrder::DepthFirst;

  ClassificationLearner(const ClassifierContext& ctx, std::span<const Index> class_of)
      : ctx_(ctx), o_(*ctx.options), view_(*ctx.view), class_of_(class_of) {
    const size_t f = view_.n_features;
    // With a small per-node feature sample, building only the sampled columns from rows
    // beats keeping every column current by subtraction.
    full_ = !o_.max_features || *o_.max_features >= (f + 1) / 2;
    // Many classes make a list large (K counts per bin and column): then keep one list at a
    // time instead of one per pending subtree.
    if (ctx.layout->total_cells * sizeof(Cell) > kMaxKeptListBytes) full_ = false;
    all_columns_ = all_columns(view_);
    // Packing costs about one pass over every column; shallow trees would not earn it back.
    if (o_.max_depth >= 3) packed_ = PackedBins::for_view(view_, ctx_.par);
  }

  // ---- binary grower hooks

  bool uses_histograms() const { return true; }

  NodeStats stats(std::span<const uint32_t> rows, Hint&& hint) const {
    NodeStats s;
    s.n = rows.size();
    s.counts = std::move(hint.counts);
    s.weights = std::move(hint.weights);
    if (s.counts.empty()) tally_rows(rows, s.counts, s.weights);
    if constexpr (Tally::kWeighted)
      for (double w : s.weights) s.weight += w;
    return s;
  }
  bool splittable(const NodeStats& s, size_t, size_t depth) const { return grows(s, depth); }
  bool child_may_split(size_t n, size_t depth, const Hint& h) const { return grows(n, depth, h.counts); }

  std::vector<size_t> candidates(std::span<const uint32_t> rows, size_t depth, NodeStats& s) const {
    s.digest = row_set_digest(rows);
    return candidate_feature_indices(view_, o_.max_features,
                                     node_seed_of_digest(o_.seed, depth, s.digest, kClassifierNodeSalt));
  }
  void build_node(std::span<const uint32_t> rows, std::span<const size_t> candidates, const NodeStats&,
                  HistogramList<Cell>& list) {
    build(rows, full_ ? std::span<const size_t>(all_columns_) : candidates, list);
  }
  void build_child(std::span<const uint32_t> rows, HistogramList<Cell>& list, Hint&) {
    build(rows, all_columns_, list);
  }

  std::vector<SplitChoice> choices(std::span<const uint32_t> rows, size_t, NodeStats& s,
                                   const HistogramList<Cell>* list, std::span<const size_t> candidates) const {
    const ClassifierNodeOf<V> node{rows, s.digest, s.tallies(), s.total()};
    std::vector<SplitChoice> out = score_node_candidates<Tally>(ctx_, node, *list, candidates, ctx_.par);
    if (o_.split_strategy == SplitStrategy::Oblique)
      score_oblique_split_choices(ctx_, rows, s.tallies(), candidates, ctx_.par, out);
    return out;
  }
  CanarySelection pick(std::span<const uint32_t> rows, size_t depth, std::span<const SplitChoice> choices) const {
    return pick_classifier_split(ctx_, rows, depth, choices, ctx_.par);
  }
  bool accepts(double score) const { return score > 0.0; }
  double impurity(const NodeStats& s) const {
    return classification_impurity(s.tallies(), ctx_.classes, s.total(), ctx_.criterion);
  }
  MissingBranchDirection recorded_missing(const SplitChoice& c, const HistogramList<Cell>*) const {
    return c.missing_direction;
  }
  NodeClasses payload(const NodeStats& s) const {
    return {predicted_class(s.tallies(), ctx_.classes), s.counts, s.weights};
  }

  // The stable partition: every node's rows stay ascending, so the column gathers of the
  // histogram kernel walk memory forwards (about twice as fast on a million rows as the swap
  // partition's scrambled right sides). Class counts are integers, weights are summed in row
  // order, and every seed hashes the row set, not its order, so the tree is the same either way.
  size_t partition(const SplitChoice& choice, std::span<uint32_t> rows) {
    if (choice.oblique) return partition_rows_for_oblique_split(view_, *choice.oblique, rows);
    return stable_partition_rows_for_binary_split(view_, choice.feature_index, choice.threshold_bin,
                                                  choice.missing_direction, rows, right_scratch_);
  }

  // The children's class counts: the left side's bins of the split column, the right side the
  // rest (weighed: both summed over their rows).
  void child_hints(NodeStats& s, const SplitChoice& choice, const HistogramList<Cell>* list,
                   std::span<const uint32_t> rows, size_t g, Hint& left, Hint& right) const {
    if constexpr (Tally::kWeighted) {
      tally_rows(rows.first(g), left.counts, left.weights);
      tally_rows(rows.subspan(g), right.counts, right.weights);
    } else {
      counted_child_hints(s, choice, list, rows, g, left, right);
    }
  }
  void counted_child_hints(NodeStats& s, const SplitChoice& choice, const HistogramList<Cell>* list,
                           std::span<const uint32_t> rows, size_t g, Hint& left, Hint& right) const {
    const size_t k = ctx_.classes;
    left.counts.assign(k, 0);
    if (choice.oblique) {
      // An oblique side is no bin range of one column: count its rows.
      for (uint32_t r : rows.first(g)) left.counts[class_of_[r]] += 1;
    } else {
      ClassHistogramView h = list->column(choice.feature_index);
      auto add = [&](const uint32_t* record) {
        for (size_t i = 0; i < k; ++i) left.counts[i] += record[i];
      };
      if (h.binary) {
        add(h.false_side());
      } else {
        for (size_t b = 0; b <= choice.threshold_bin && b + 1 < h.records; ++b) add(h.record(b));
      }
      if (choice.missing_direction == MissingBranchDirection::Left) add(h.missing());
    }
    right.counts.resize(k);
    for (size_t i = 0; i < k; ++i) right.counts[i] = s.counts[i] - left.counts[i];
  }
  // Each child builds its sampled columns when the node's lists cover only its own sample.
  bool keeps_child_histograms() const { return full_; }
  // Every pending right subtree keeps its lists; a very deep tree would pile them up, so past
  // a budget the right child rebuilds its histograms from its rows instead. Class counts are
  // integers: the rebuilt lists are the same. Weights rebuilt differ from weights subtracted in
  // their last bits, but which lists are rebuilt depends only on the tree's shape, never on
  // the threads, so a weighed tree is as reproducible.
  bool keeps_right_histograms(size_t live_lists) const {
    return live_lists * ctx_.layout->total_cells * sizeof(Cell) <= kMaxLiveListBytes;
  }

 private:
  bool grows(size_t n, size_t depth, const std::vector<uint64_t>& counts) const {
    return n > 0 && depth < o_.max_depth && n >= o_.min_samples_split && !is_pure(counts, n);
  }
  bool grows(const NodeStats& s, size_t depth) const {
    if constexpr (Tally::kWeighted) {
      // Both children would have to keep the least leaf weight.
      if (s.weight < 2.0 * ctx_.min_leaf_weight) return false;
    }
    return grows(s.n, depth, s.counts);
  }

  // Class counts (and weighed, class weights) of `rows`, summed in row order.
  void tally_rows(std::span<const uint32_t> rows, std::vector<uint64_t>& counts, std::vector<double>& weights) const {
    counts.assign(ctx_.classes, 0);
    for (uint32_t r : rows) counts[class_of_[r]] += 1;
    if constexpr (Tally::kWeighted) {
      weights.assign(ctx_.classes, 0.0);
      for (uint32_t r : rows) weights[class_of_[r]] += ctx_.weight_of[r];
    }
  }

  void build(std::span<const uint32_t> rows, std::span<const size_t> columns, HistogramList<Cell>& list) {
    HistStats stats = hist_stats();
    build_histograms(view_, stats, rows, columns, list, scratch_, ctx_.par, &packed_);
  }
  HistStats hist_stats() const {
    if constexpr (Tally::kWeighted) {
      return HistStats{class_of_.data(), ctx_.weight_of, ctx_.classes};
    } else {
      return HistStats{class_of_.data(), ctx_.classes};
    }
  }

  const ClassifierContext& ctx_;
  const TreeOptions& o_;
  const DataView& view_;
  std::span<const Index> class_of_;
  std::vector<typename HistStats::RowStat> scratch_;
  std::vector<uint32_t> right_scratch_;
  std::vector<size_t> all_columns_;
  PackedBins packed_;
  bool full_ = true;
};

// Distinct targets ascending in IEEE total order (compared bitwise: -0.0 and +0.0 differ).
struct Labels {
  std::vector<double> values;
  std::vector<uint64_t> keys;  // total_order_ukey of each value, ascending
};

Result<Labels, TargetError> collect_labels(const DataView& dv) {
  const size_t n = dv.n_rows;
  std::vector<uint64_t> seen;  // small linear set; a hash set once it grows
  std::unordered_set<uint64_t> big;
  uint64_t last = 0;
  bool have_last = false;
  for (size_t r = 0; r < n; ++r) {
    double v = dv.target(r);
    if (!std::isfinite(v)) return Err{TargetError::non_finite(v, r)};
    uint64_t key = total_order_ukey(v);
    if (have_last && key == last) continue;
    last = key;
    have_last = true;
    if (big.empty()) {
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      if (seen.size() > 64) big.insert(seen.begin(), seen.end());
    } else if (big.insert(key).second) {
      seen.push_back(key);
    }
  }
  std::sort(seen.begin(), seen.end());
  Labels out;
  out.keys = seen;
  out.values.reserve(seen.size());
  for (uint64_t key : seen) {
    // Recover the double from its order key (the inverse of total_order_ukey).
    uint64_t bits = (key & 0x8000000000000000ull) ? (key & 0x7FFFFFFFFFFFFFFFull) : ~key;
    out.values.push_back(std::bit_cast<double>(bits));
  }
  return out;
}

template <typename Index>
std::vector<Index> class_indices(const DataView& dv, const Labels& labels) {
  std::vector<Index> out(dv.n_rows);
  const std::vector<uint64_t>& keys = labels.keys;
  uint64_t last_key = 0;
  Index last_index = 0;
  bool have_last = false;
  for (size_t r = 0; r < dv.n_rows; ++r) {
    uint64_t key = total_order_ukey(dv.target(r));
    if (!have_last || key != last_key) {
      last_key = key;
      last_index = static_cast<Index>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
      have_last = true;
    }
    out[r] = last_index;
  }
  return out;
}

template <typename Index, typename Tally>
uint32_t grow_binary(const ClassifierContext& ctx, std::span<const Index> class_of, size_t n_rows, TreeNodes& nodes) {
  ClassificationLearner<Index, Tally> learner(ctx, class_of);
  BinaryGrower<ClassificationLearner<Index, Tally>> grower(learner, n_rows, *ctx.layout, ctx.par);
  const uint32_t root = grower.grow();
  nodes = grower.take_nodes();
  return root;
}

template <typename Index>
uint32_t grow_standard(ClassifierContext ctx, const DataView& dv, const Labels& labels, TreeNodes& nodes) {
  std::vector<Index> class_of = class_indices<Index>(dv, labels);
  ctx.class_of = class_of.data();
  ctx.class_width = sizeof(Index);
  if (ctx.tree_type == TreeType::Id3 || ctx.tree_type == TreeType::C45) {
    std::vector<uint32_t> rows(dv.n_rows);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint32_t>(i);
    return build_multiway_node_in_place(ctx, nodes, rows, 0);
  }
  const std::span<const Index> classes(class_of);
  if (ctx.weighted()) return grow_binary<Index, WeightTally>(ctx, classes, dv.n_rows, nodes);
  return grow_binary<Index, CountTally>(ctx, classes, dv.n_rows, nodes);
}

}  // namespace

Result<DecisionTreeClassifier, TargetError> train_classifier(const TableAccess& view, TreeType tree_type,
                                                             Criterion criterion, const Parallel& par,
                                                             const TreeOptions& options) {
  if (view.n_rows() == 0) return Err{TargetError::empty_target()};
  DataView dv = view.resolve();
  auto labels = collect_labels(dv);
  if (!labels.ok()) return Err{labels.error()};
  const size_t k = labels->values.size();

  DecisionTreeClassifier model;
  model.options = options;
  model.class_labels = labels->values;
  model.tree_type = tree_type;
  model.criterion = criterion;
  if (criterion != Criterion::Gini && criterion != Criterion::Entropy)
    unreachable("classification impurity only supports gini or entropy");
  model.preprocessing = capture_feature_preprocessing(view);
  model.n_features = view.n_features();
  model.canaries = view.canaries();
  // Weighed training: each view row's weight, and the least weight a leaf keeps. Counted
  // training turns min_weight_fraction_leaf into rows (a leaf of n rows weighs n).
  std::vector<double> weight_of;
  TreeOptions grow_options = model.options;
  const double min_fraction = options.min_weight_fraction_leaf;
  double min_leaf_weight = 0.0;
  if (dv.weights) {
    weight_of.resize(dv.n_rows);
    double total = 0.0;
    for (size_t r = 0; r < dv.n_rows; ++r) {
      weight_of[r] = dv.weight(r);
      total += weight_of[r];
    }
    if (min_fraction > 0.0) min_leaf_weight = min_fraction * total;
  } else if (min_fraction > 0.0) {
    const double least = std::ceil(min_fraction * static_cast<double>(dv.n_rows));
    grow_options.min_samples_leaf = std::max<size_t>(grow_options.min_samples_leaf, static_cast<size_t>(least));
  }

  if (tree_type == TreeType::Oblivious) {
    std::vector<uint32_t> class_of = class_indices<uint32_t>(dv, *labels);
    model.structure.oblivious = true;
    model.structure.levels =
        train_oblivious_structure(dv, class_of, k, criterion, par, grow_options, weight_of, min_leaf_weight);
    return model;
  }

  HistogramLayout layout = HistogramLayout::for_view(dv, dv.weights ? WeightTally::stride(k) : k);
  ClassifierContext ctx;
  ctx.view = &dv;
  ctx.classes = k;
  ctx.options = &grow_options;
  ctx.weight_of = weight_of.empty() ? nullptr : weight_of.data();
  ctx.min_leaf_weight = min_leaf_weight;
  ctx.layout = &layout;
  ctx.par = par;
  ctx.tree_type = tree_type;
  ctx.criterion = criterion;
  TreeNodes& nodes = model.structure.nodes;
  if (k <= 0x100) {
    model.structure.root = grow_standard<uint8_t>(ctx, dv, *labels, nodes);
  } else if (k <= 0x10000) {
    model.structure.root = grow_standard<uint16_t>(ctx, dv, *labels, nodes);
  } else {
    model.structure.root = grow_standard<uint32_t>(ctx, dv, *labels, nodes);
  }
  model.structure.oblivious = false;
  return model;
}

}  // namespace kestrune
