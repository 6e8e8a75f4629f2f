// Lowering of single trees to raw-value walks, and the walks themselves.
#include "predict/raw_predictor.h"

#include "predict/input_resolution.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vocabulary/probabilities.h"
#include "vocabulary/walk_rules.h"

namespace kestrune {

namespace {

// Marks a multiway bin with no branch, or no missing branch: the walk then ends at the multiway
// node itself.
constexpr uint32_t kStop = 0xFFFFFFFFu;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Leaf ends the walk, Axis compares one raw value with a threshold, Multiway maps a value's bin to
// a child, Oblique defers to the oblique split rules.
enum class Kind : uint8_t { Leaf, Axis, Multiway, Oblique };

// Whether a numeric boundary list supports the raw-value rewrite (see the header).
bool lowerable(const FeaturePreprocessing& p) {
  // The rewrite holds when bins and upper bounds never decrease along the list, no bound is NaN
  // and the missing bin is no boundary's bin, so only NaN takes the missing route. An empty list
  // puts every value in bin 0, so the missing bin must then differ from 0.
  if (p.is_binary()) return true;
  const auto& b = p.boundaries;
  if (b.empty()) return p.missing_bin != 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (std::isnan(b[i].upper_bound) || b[i].bin == p.missing_bin) return false;
    if (i > 0 && (b[i].bin < b[i - 1].bin || b[i].upper_bound < b[i - 1].upper_bound)) return false;
  }
  return true;
}

// "bin(v) <= t" as "v <= ub" for a non-NaN raw value v. A binary feature's code is 1 for
// v > 0 and 0 otherwise, so code <= 0 is v <= 0, and every code is <= t from t = 1 on.
double upper_bound_for(const FeaturePreprocessing& p, uint16_t t) {
  if (p.is_binary()) return t == 0 ? 0.0 : kInf;
  const auto& b = p.boundaries;
  if (b.empty()) return kInf;  // every value takes bin 0
  // k ends as the last boundary whose bin is at most t; bins never decrease, so every value up to
  // b[k].upper_bound has bin <= t. With boundaries (1.5, 0), (3.0, 1), (7.0, 2): t = 1 gives 3.0;
  // t = 2 gives infinity, since the last bin already passes; a t below the first bin gives NaN,
  // and v <= NaN is false for every v, so all values go right.
  size_t k = b.size();
  for (size_t i = 0; i < b.size(); ++i)
    if (b[i].bin <= t) k = i;
  if (k == b.size()) return kNaN;
  if (k + 1 == b.size()) return kInf;
  return b[k].upper_bound;
}

// Bin of a non-NaN raw value (binary features: code 1 for v > 0, else 0).
uint16_t bin_of(const FeaturePreprocessing& p, double v) {
  if (p.is_binary()) return v > 0.0 ? 1 : 0;
  const auto& b = p.boundaries;
  if (b.empty()) return 0;
  // lower_bound finds the first boundary whose upper bound is at least v; values above the last
  // bound take the last bin. With the boundaries above, 3.0 gets bin 1, 5.0 bin 2 and 9.0 bin 2.
  auto it = std::lower_bound(b.begin(), b.end(), v, [](const NumericBinBoundary& nb, double x) { return nb.upper_bound < x; });
  return it == b.end() ? b.back().bin : it->bin;
}

uint8_t missing_step(MissingBranchDirection d) { return static_cast<uint8_t>(step_for_missing(d)); }

// Row adapters giving terminal() one indexing syntax over a contiguous row and over a row whose
// values lie stride apart.
struct ContiguousRow {
  const double* p;
  double operator[](size_t c) const { return p[c]; }
};
struct StridedRow {
  const double* p;
  std::ptrdiff_t stride;
  double operator[](size_t c) const { return p[static_cast<std::ptrdiff_t>(c) * stride]; }
};

}  // namespace

// When missing is not Stop, terminal() follows child[missing] for a NaN value.
struct RawPredictor::Node {
  double threshold = 0.0;  // Axis: v <= threshold goes left
  uint32_t feature = 0;    // Axis / Multiway: raw feature; Oblique: entry of oblique_
  uint32_t child[2] = {kNoNode, kNoNode};  // Multiway: child[0] = entry of multiway_
  Kind kind = Kind::Leaf;
  uint8_t missing = 2;  // Step of a missing value
};

// Branch table of a multiway split, indexed by bin up to the largest bin any branch lists.
struct RawPredictor::Multiway {
  uint32_t feature = 0;
  std::vector<uint32_t> child_of_bin;  // first branch listing the bin, kStop for none
  uint32_t missing_child = kStop;
};

// One oblivious level: each row's bit for it comes from one comparison.
struct RawPredictor::Level {
  uint32_t feature = 0;
  double upper_bound = 0.0;  // bit 0 when v <= upper_bound
  uint32_t missing_bit = 1;  // bit of a missing value: its bin compared like any other
};

// Branch-free node: child[0] left, child[1] right, child[2] missing. A leaf points to itself.
struct RawPredictor::FlatNode {
  double threshold = 0.0;
  uint32_t feature = 0;
  uint32_t child[3] = {0, 0, 0};
};

RawPredictor::~RawPredictor() = default;

namespace {
// Deeper trees keep the plain walk: lockstep walking costs the full depth on every row.
constexpr uint32_t kMaxFlatSteps = 64;
}  // namespace

void RawPredictor::build_flat() {
  // Only standard trees built from leaves and axis splits are flattened; out maps each flat entry
  // back to its node. Leaves loop to themselves so a lane that finished early idles through the
  // remaining steps, letting every row walk the same number of steps.
  if (oblivious_ || n_features_ == 0 || nodes_.empty()) return;
  for (const Node& n : nodes_)
    if (n.kind != Kind::Leaf && n.kind != Kind::Axis) return;
  const size_t n_nodes = nodes_.size();
  std::vector<FlatNode> flat(n_nodes);
  std::vector<uint32_t> out(n_nodes);
  for (uint32_t i = 0; i < n_nodes; ++i) {
    const Node& n = nodes_[i];
    FlatNode& f = flat[i];
    out[i] = i;
    if (n.kind == Kind::Leaf) {
      f.child[0] = f.child[1] = f.child[2] = i;
      continue;
    }
    // A child index out of range abandons flattening and the plain walk is kept.
    if (n.child[0] >= n_nodes || n.child[1] >= n_nodes) return;
    f.threshold = n.threshold;
    f.feature = n.feature;
    f.child[0] = n.child[0];
    f.child[1] = n.child[1];
    // A missing value that stops here gets a fresh self-looping leaf whose output is this split
    // node i, so the flat walk ends where terminal() would return i.
    if (n.missing == static_cast<uint8_t>(Step::Stop)) {
      const uint32_t stop = static_cast<uint32_t>(flat.size());
      FlatNode leaf;
      leaf.child[0] = leaf.child[1] = leaf.child[2] = stop;
      flat.push_back(leaf);
      out.push_back(i);
      flat[i].child[2] = stop;
    } else {
      flat[i].child[2] = n.child[n.missing];
    }
  }
  // Longest path from the root, in steps; a cycle or an over-deep tree keeps the plain walk.
  std::vector<uint32_t> depth(flat.size(), 0);
  // depth holds the longest known path to each entry, and a node is pushed again whenever its
  // depth grows; a cycle would raise depths without end, so the kMaxFlatSteps check also stops it.
  // steps, the deepest entry, is how many iterations bring every lane to its leaf.
  std::vector<uint32_t> stack{root_};
  uint32_t steps = 0;
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    const FlatNode& f = flat[i];
    for (uint32_t c : f.child) {
      if (c == i) continue;
      if (depth[i] + 1 > kMaxFlatSteps) return;
      if (depth[c] < depth[i] + 1) {
        depth[c] = depth[i] + 1;
        steps = std::max(steps, depth[c]);
        stack.push_back(c);
      }
    }
  }
  flat_ = std::move(flat);
  flat_out_ = std::move(out);
  flat_steps_ = steps;
}

struct RawLowering {
  // Copies the shared parts and checks that every tested feature lowers; false when not.
  static bool begin(RawPredictor& p, const std::vector<FeaturePreprocessing>& pre, const std::vector<uint32_t>& used) {
    p.n_features_ = pre.size();
    // The preprocessing is kept because multiway walks bin raw values at prediction time.
    p.preprocessing_ = pre;
    p.binary_.resize(pre.size());
    for (size_t f = 0; f < pre.size(); ++f) p.binary_[f] = pre[f].is_binary() ? 1 : 0;
    // Only features the tree tests must lower; an out-of-range or unlowerable one makes lower()
    // return null.
    for (uint32_t f : used)
      if (f >= pre.size() || !lowerable(pre[f])) return false;
    return true;
  }

  // The walk form of node i of a standard tree.
  static void lower_node(RawPredictor& p, const TreeNodes& nodes, uint32_t i, RawPredictor::Node& out) {
    // A leaf keeps the default Leaf node; an oblique node stores its entry of oblique_ in feature
    // and shares the left/right child copy below.
    switch (nodes.kind[i]) {
      case NodeKind::Leaf: return;
      case NodeKind::ObliqueSplit:
        out.kind = Kind::Oblique;
        out.feature = static_cast<uint32_t>(p.oblique_.size());
        p.oblique_.push_back(nodes.oblique_of(i));
        break;
      case NodeKind::BinarySplit: {
        const uint32_t f = nodes.feature_index[i];
        out.kind = Kind::Axis;
        out.feature = f;
        // threshold_bin becomes a raw upper bound, so the walk compares raw values without binning
        // them.
        out.threshold = upper_bound_for(p.preprocessing_[f], nodes.threshold_bin[i]);
        out.missing = missing_step(nodes.missing_direction[i]);
        break;
      }
      case NodeKind::MultiwaySplit: {
        RawPredictor::Multiway m;
        m.feature = nodes.feature_index[i];
        const std::span<const BinBranch> branches = nodes.branches_of(i);
        uint16_t max_bin = 0;
        for (const BinBranch& br : branches) max_bin = std::max(max_bin, br.bin);
        m.child_of_bin.assign(static_cast<size_t>(max_bin) + 1, kStop);
        // Filled from the last branch to the first so that when two branches list one bin the
        // first wins: branches (2 to A), (2 to B) leave child_of_bin[2] = A. Bins no branch lists
        // keep kStop.
        for (size_t b = branches.size(); b-- > 0;) m.child_of_bin[branches[b].bin] = branches[b].child;
        m.missing_child = nodes.missing_child[i];
        out.kind = Kind::Multiway;
        out.feature = m.feature;
        // child[0] of a multiway node indexes multiway_, whose table holds its children, so the
        // left/right copy below is skipped.
        out.child[0] = static_cast<uint32_t>(p.multiway_.size());
        p.multiway_.push_back(std::move(m));
        return;
      }
    }
    out.child[0] = nodes.left_child[i];
    out.child[1] = nodes.right_child[i];
  }

  // The shared parts of a standard tree; the caller adds each node's payload.
  static void lower_nodes(RawPredictor& p, const TreeNodes& nodes, uint32_t root) {
    p.root_ = root;
    p.nodes_.resize(nodes.size());
    for (uint32_t i = 0; i < nodes.size(); ++i) lower_node(p, nodes, i, p.nodes_[i]);
  }

  static void lower_levels(RawPredictor& p, const std::vector<ObliviousSplit>& levels) {
    p.oblivious_ = true;
    for (const ObliviousSplit& l : levels) {
      const FeaturePreprocessing& pre = p.preprocessing_[l.feature_index];
      RawPredictor::Level lv;
      lv.feature = l.feature_index;
      lv.upper_bound = upper_bound_for(pre, l.threshold_bin);
      // A missing value's bit compares its code with the level's threshold like any bin: binary
      // features use code 2, above a threshold of 0 or 1, giving bit 1; a numeric missing bin 5
      // against threshold 3 also gives 1.
      const uint16_t missing_code = pre.is_binary() ? 2 : pre.missing_bin;
      lv.missing_bit = missing_code > l.threshold_bin ? 1u : 0u;
      p.levels_.push_back(lv);
    }
  }
};

namespace {

std::vector<uint32_t> tested_features(const TreeNodes& nodes) {
  std::vector<uint32_t> used;
  nodes.for_each_tested_feature([&](uint32_t f) { used.push_back(f); });
  return used;
}

std::vector<uint32_t> level_features(const std::vector<ObliviousSplit>& levels) {
  std::vector<uint32_t> used;
  for (const ObliviousSplit& l : levels) used.push_back(l.feature_index);
  return used;
}

}  // namespace

std::shared_ptr<const RawPredictor> RawPredictor::lower(const DecisionTreeClassifier& tree) {
  // The one-argument forms use the tree's own preprocessing; the two-argument forms lower against
  // whatever preprocessing the caller passes.
  return lower(tree, tree.preprocessing);
}

std::shared_ptr<const RawPredictor> RawPredictor::lower(const DecisionTreeRegressor& tree) {
  return lower(tree, tree.preprocessing);
}

std::shared_ptr<const RawPredictor> RawPredictor::lower(const DecisionTreeClassifier& tree,
                                                        const std::vector<FeaturePreprocessing>& preprocessing) {
  std::shared_ptr<RawPredictor> p(new RawPredictor());
  const ClassifierStructure& s = tree.structure;
  // Only tested features are checked for lowering, so untested ones may have any binning.
  const auto used = s.oblivious ? level_features(s.levels.levels) : tested_features(s.nodes);
  if (!RawLowering::begin(*p, preprocessing, used)) return nullptr;
  p->width_ = tree.class_labels.size();
  if (s.oblivious) {
    RawLowering::lower_levels(*p, s.levels.levels);
    // Oblivious leaves give their class value by class index, then one probability row of width_
    // per leaf.
    for (uint32_t c : s.levels.leaf_classes) p->values_.push_back(tree.class_labels[c]);
    for (size_t i = 0; i < s.levels.leaf_class_counts.size(); ++i)
      {
        const size_t at = p->probs_.size();
        p->probs_.resize(at + p->width_, 0.0);
        leaf_probabilities(s.levels, i, p->width_, p->probs_.data() + at);
      }
    return p;
  }
  RawLowering::lower_nodes(*p, s.nodes, s.root);
  // Every node, not only leaves, gets a class value and a probability row, since a walk can end at
  // a split when a missing value or an unlisted bin stops it.
  for (uint32_t i = 0; i < s.nodes.size(); ++i) {
    p->values_.push_back(tree.class_labels[s.nodes.class_index[i]]);
    {
      const size_t at = p->probs_.size();
      p->probs_.resize(at + p->width_, 0.0);
      node_probabilities(s.nodes, i, p->width_, p->probs_.data() + at);
    }
  }
  p->build_flat();
  return p;
}

std::shared_ptr<const RawPredictor> RawPredictor::lower(const DecisionTreeRegressor& tree,
                                                        const std::vector<FeaturePreprocessing>& preprocessing) {
  std::shared_ptr<RawPredictor> p(new RawPredictor());
  const RegressionTreeStructure& s = tree.structure;
  const auto used = s.oblivious ? level_features(s.levels.levels) : tested_features(s.nodes);
  if (!RawLowering::begin(*p, preprocessing, used)) return nullptr;
  if (s.oblivious) {
    RawLowering::lower_levels(*p, s.levels.levels);
    // Regression leaves carry their values directly; no probability rows are built.
    p->values_ = s.levels.leaf_values;
    return p;
  }
  RawLowering::lower_nodes(*p, s.nodes, s.root);
  p->values_ = s.nodes.value;
  p->build_flat();
  return p;
}

Result<Unit, PredictError> RawPredictor::validate(const RowBatch& rows) const {
  // Raw walks read each row by feature index, so every row must hold exactly n_features_ values.
  return check_row_lengths(rows, n_features_);
}

// Node (standard) or leaf (oblivious) index where the walk of row x ends.
template <typename Row>
uint32_t RawPredictor::terminal(const Row& x) const {
  if (oblivious_) {
    // Bits are appended most significant first: three levels giving 1, 0, 1 reach leaf 5.
    uint32_t index = 0;
    for (const Level& l : levels_) {
      const double v = x[l.feature];
      const uint32_t bit = std::isnan(v) ? l.missing_bit : (v <= l.upper_bound ? 0u : 1u);
      index = index * 2 + bit;
    }
    return index;
  }
  const Node* nodes = nodes_.data();
  uint32_t i = root_;
  for (;;) {
    const Node& n = nodes[i];
    if (n.kind == Kind::Axis) [[likely]] {
      const double v = x[n.feature];
      if (std::isnan(v)) [[unlikely]] {
        // A Stop route ends the walk at this split, which then supplies the prediction.
        if (n.missing == static_cast<uint8_t>(Step::Stop)) return i;
        i = n.child[n.missing];
        continue;
      }
      i = n.child[v <= n.threshold ? 0 : 1];
      continue;
    }
    if (n.kind == Kind::Leaf) return i;
    if (n.kind == Kind::Multiway) {
      const Multiway& m = multiway_[n.child[0]];
      const double v = x[m.feature];
      uint32_t next;
      if (std::isnan(v)) {
        next = m.missing_child;
      } else {
        const uint16_t b = bin_of(preprocessing_[m.feature], v);
        // A bin past the table, or one no branch lists, stops the walk at this node.
        next = b < m.child_of_bin.size() ? m.child_of_bin[b] : kStop;
      }
      if (next == kStop) return i;
      i = next;
      continue;
    }
    // Oblique.
    const ObliqueSplitChoice& s = oblique_[n.feature];
    const double x0 = projection_input(s.features[0], x[s.features[0]]);
    const double x1 = projection_input(s.features[1], x[s.features[1]]);
    // Bit 0 marks a NaN first input and bit 1 a NaN second; oblique_step picks left, right or Stop
    // from the mask and the values.
    const unsigned mask = (std::isnan(x0) ? 1u : 0u) | (std::isnan(x1) ? 2u : 0u);
    const Step step = oblique_step(s, mask, x0, x1);
    if (step == Step::Stop) return i;
    i = n.child[static_cast<uint8_t>(step)];
  }
}

// Walks rows of a rectangular batch through flat_, eight rows in lockstep so that their
// dependent load chains overlap; emit(row, output entry).
template <typename Emit>
void RawPredictor::flat_walk(const RowBatch& rows, Emit&& emit) const {
  // Every block runs all lanes for exactly flat_steps_ iterations with no per-lane exit; the
  // self-looping leaves hold finished lanes in place.
  constexpr size_t kLanes = 16;
  const size_t n_rows = rows.n_rows();
  const double* base = rows.data();
  const std::ptrdiff_t rs = rows.row_stride(), cs = rows.col_stride();
  const FlatNode* flat = flat_.data();
  const uint32_t steps = flat_steps_;
  auto run_block = [&](size_t r0, size_t lanes) {
    uint32_t idx[kLanes];
    const double* row[kLanes];
    for (size_t l = 0; l < kLanes; ++l) {
      idx[l] = root_;
      // A short final block points its unused lanes at row r0, so they read real rows; their
      // results are never emitted.
      row[l] = base + static_cast<std::ptrdiff_t>(r0 + (l < lanes ? l : 0)) * rs;
    }
    for (uint32_t s = 0; s < steps; ++s) {
      for (size_t l = 0; l < kLanes; ++l) {
        const FlatNode& n = flat[idx[l]];
        const double v = row[l][static_cast<std::ptrdiff_t>(n.feature) * cs];
        uint32_t side = v <= n.threshold ? 0u : 1u;
        // NaN fails v == v, routing a missing value to child[2]; the comparison above alone would
        // send it right.
        side = v == v ? side : 2u;
        idx[l] = n.child[side];
      }
    }
    // flat_out_ maps a flat entry back to the node index that values_ and probs_ are indexed by.
    for (size_t l = 0; l < lanes; ++l) emit(r0 + l, flat_out_[idx[l]]);
  };
  size_t r0 = 0;
  for (; r0 + kLanes <= n_rows; r0 += kLanes) run_block(r0, kLanes);
  if (r0 < n_rows) run_block(r0, n_rows - r0);
}

template <typename Emit>
void RawPredictor::for_each_terminal(const RowBatch& rows, Emit&& emit) const {
  const size_t n_rows = rows.n_rows();
  // The flat walk addresses values through row and column strides, so it needs a rectangular
  // batch.
  if (!flat_.empty() && rows.rectangular()) {
    flat_walk(rows, emit);
    return;
  }
  auto run = [&](auto&& row_at) {
    for (size_t r = 0; r < n_rows; ++r) emit(r, terminal(row_at(r)));
  };
  if (rows.rectangular()) {
    const double* base = rows.data();
    const std::ptrdiff_t rs = rows.row_stride(), cs = rows.col_stride();
    if (cs == 1) {
      run([&](size_t r) { return ContiguousRow{base + static_cast<std::ptrdiff_t>(r) * rs}; });
    } else {
      run([&](size_t r) { return StridedRow{base + static_cast<std::ptrdiff_t>(r) * rs, cs}; });
    }
    return;
  }
  // Owned rows stored one after another: copy each into a small buffer.
  std::vector<double> buffer(n_features_);
  run([&](size_t r) {
    for (size_t c = 0; c < n_features_; ++c) buffer[c] = rows.at(r, c);
    return ContiguousRow{buffer.data()};
  });
}

void RawPredictor::predict(const RowBatch& rows, double* out) const {
  const double* values = values_.data();
  for_each_terminal(rows, [&](size_t r, uint32_t t) { out[r] = values[t]; });
}

void RawPredictor::predict_proba(const RowBatch& rows, double* out) const {
  const double* probs = probs_.data();
  const size_t w = width_;
  // Copies the terminal's probability row; out holds width_ values per row.
  for_each_terminal(rows, [&](size_t r, uint32_t t) { std::copy_n(probs + static_cast<size_t>(t) * w, w, out + r * w); });
}

void RawPredictor::add_proba(const RowBatch& rows, double* acc) const {
  const double* probs = probs_.data();
  const size_t w = width_;
  // Adds each terminal's probability row onto acc, which the caller sizes at width_ per row and
  // initialises; for width 2 the two additions are written out.
  if (w == 2) {
    for_each_terminal(rows, [&](size_t r, uint32_t t) {
      acc[2 * r] += probs[2 * size_t(t)];
      acc[2 * r + 1] += probs[2 * size_t(t) + 1];
    });
    return;
  }
  for_each_terminal(rows, [&](size_t r, uint32_t t) {
    const double* p = probs + static_cast<size_t>(t) * w;
    double* a = acc + r * w;
    for (size_t c = 0; c < w; ++c) a[c] += p[c];
  });
}

void RawPredictor::add_predictions(const RowBatch& rows, double* acc) const {
  const double* values = values_.data();
  // Adds each row's terminal value onto acc[r] instead of overwriting it.
  for_each_terminal(rows, [&](size_t r, uint32_t t) { acc[r] += values[t]; });
}

}  // namespace kestrune
