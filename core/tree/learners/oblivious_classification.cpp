/*
 * Grows oblivious classification trees, in which every node of a level splits on the same column
 * and threshold. Each of the two learners, one counting rows and one weighing them, builds leaf
 * states (class tallies, predicted class, impurity) and scores a column by adding, over all active
 * leaves, each leaf's impurity reduction at every threshold. best_oblivious_threshold then chooses
 * among those summed totals. train_oblivious_structure picks the weighed learner when row weights
 * are given, runs ObliviousGrower with it, and copies the grown levels and per-leaf statistics
 * into the returned structure.
 */
#include "tree/learners/oblivious_classification.h"

#include "tree/impurity.h"
#include "tree/histogram.h"

namespace kestrune {

ObliviousClassificationLearner::ObliviousClassificationLearner(const DataView& view,
                                                               std::span<const uint32_t> class_of, size_t classes,
                                                               Criterion criterion, const TreeOptions& options)
    : view_(view), class_of_(class_of), classes_(classes), criterion_(criterion), options_(options) {
  // Only Gini and entropy are accepted; any other criterion stops construction.
  if (criterion != Criterion::Gini && criterion != Criterion::Entropy)
    unreachable("classification impurity only supports gini or entropy");
  std::vector<uint64_t> counts(classes_, 0);
  for (uint32_t c : class_of_) counts[c] += 1;
  // root_impurity_ covers every row in class_of_, with the row count as the total.
  root_impurity_ = classification_impurity(counts.data(), classes_, class_of_.size(), criterion_);
}

ObliviousLeafState ObliviousClassificationLearner::leaf_of(std::span<const uint32_t> rows) const {
  Leaf leaf;
  leaf.counts.assign(classes_, 0);
  for (uint32_t r : rows) leaf.counts[class_of_[r]] += 1;
  leaf.class_index = predicted_class(leaf.counts.data(), classes_);
  // An empty row set gets impurity 0 instead of calling the impurity with a zero total.
  leaf.impurity = rows.empty() ? 0.0 : classification_impurity(leaf.counts.data(), classes_, rows.size(), criterion_);
  return leaf;
}

ObliviousLeafState ObliviousClassificationLearner::root_leaf(std::span<const uint32_t> rows) const {
  return leaf_of(rows);
}

ObliviousLeafState ObliviousClassificationLearner::child_leaf(std::span<const uint32_t> rows,
                                                              const Leaf& parent) const {
  Leaf leaf = leaf_of(rows);
  // An empty child has all-zero counts, so it takes its parent's predicted class.
  if (rows.empty()) leaf.class_index = parent.class_index;
  return leaf;
}

ObliviousClassificationLearner::Prepared ObliviousClassificationLearner::prepare(const ObliviousLevelRows& level,
                                                                                 std::span<const Leaf>) const {
  Prepared p;
  // Without a level table the key stays empty, which makes scoring use for_each_slot_histogram
  // instead.
  if (!level.table) return p;
  // Each slot holds cap+1 bins of k class counts; for example, cap 255 and 3 classes give 768
  // cells per slot.
  const size_t per_slot = (size_t(view_.cap) + 1) * classes_;
  // Folded keys must fit in uint32_t; when slots times per_slot exceeds that, the empty key again
  // selects the histogram path.
  if (level.slots() * per_slot > 0xFFFFFFFFull) return p;
  p.key.resize(level.slot_of.size());
  // key[r] folds row r's slot and class into one cell offset; the row's bin is added later as
  // reader[r] * k.
  for (size_t r = 0; r < p.key.size(); ++r)
    p.key[r] = static_cast<uint32_t>(level.slot_of[r] * per_slot + class_of_[r]);
  return p;
}

std::optional<ObliviousSplitCandidate> ObliviousClassificationLearner::score_oblivious_split(
    const ObliviousLevelRows& level, std::span<const Leaf> leaves, const Prepared& prepared, size_t column) const {
  const size_t k = classes_;
  const size_t msl = options_.min_samples_leaf;
  const bool binary = view_.columns[column].boolean;
  // A boolean column has a single threshold; any other column has one per bin up to cap.
  const size_t thresholds = binary ? 1 : size_t(view_.cap);
  std::vector<double> totals(thresholds, 0.0);
  std::vector<uint8_t> occupied;
  std::vector<uint64_t> left(k), right(k);
  bool contributed = false;
  ClassCountStats<uint32_t> stats{class_of_.data(), k};
  // Part gains per leaf; a bin without rows of the leaf repeats the leaf's previous gain.
  auto contribute = [&](size_t slot, const uint32_t* h) {
    // n is the leaf's row count from its begin/end range, and parent is n times its impurity, so
    // gains are in row units: 10 rows at Gini 0.5 give a parent of 5.
    const Leaf& leaf = leaves[level.active[slot]];
    const uint64_t n = leaf.end - leaf.begin;
    const double parent = static_cast<double>(n) * leaf.impurity;
    std::fill(left.begin(), left.end(), uint64_t{0});
    uint64_t nl = 0;
    bool have = false;
    double gain = 0.0;
    for (size_t t = 0; t < thresholds; ++t) {
      const uint32_t* rec = h + t * k;
      uint64_t added = 0;
      for (size_t i = 0; i < k; ++i) {
        left[i] += rec[i];
        added += rec[i];
      }
      if (added != 0) {
        nl += added;
        // nl only grows across thresholds, so nr only falls, which is why the break below is
        // final.
        const uint64_t nr = n - nl;
        if (nr < msl) break;  // only shrinks from here on
        // Once a threshold leaves min_samples_leaf rows on both sides, later thresholds that add
        // no rows keep reusing that gain.
        have = nl >= msl;
        if (have) {
          for (size_t i = 0; i < k; ++i) right[i] = leaf.counts[i] - left[i];
          gain = parent - (static_cast<double>(nl) * classification_impurity(left.data(), k, nl, criterion_) +
                           static_cast<double>(nr) * classification_impurity(right.data(), k, nr, criterion_));
        }
      }
      if (have) {
        // Gains from all leaves add up per threshold, because every leaf of a level takes the same
        // split.
        totals[t] += gain;
        contributed = true;
      }
    }
  };
  if (!prepared.key.empty()) {
    // Table path with folded keys (same cells, same counts as for_each_slot_histogram).
    const size_t records = binary ? 3 : size_t(view_.cap) + 1;
    const size_t per_slot = (size_t(view_.cap) + 1) * k;
    std::vector<uint32_t> cells(level.slots() * per_slot, 0);
    const uint32_t* key = prepared.key.data();
    with_column_reader(view_, column, [&](auto reader) {
      uint32_t* base = cells.data();
      const size_t n = prepared.key.size();
      // Each row increments cell slot*per_slot + bin*k + class, through its precomputed key plus
      // its bin value.
      for (size_t r = 0; r < n; ++r) base[key[r] + size_t(reader[r]) * k] += 1;
    });
    // A bin counts as occupied when rows of any slot fall into it.
    occupied.assign(records, 0);
    for (size_t slot = 0; slot < level.slots(); ++slot)
      for (size_t b = 0; b < records; ++b)
        if (ClassCountStats<uint32_t>::occupied(cells.data() + slot * per_slot + b * k, k)) occupied[b] = 1;
    // Gains are contributed from every slot except the last one.
    for (size_t slot = 0; slot + 1 < level.slots(); ++slot) contribute(slot, cells.data() + slot * per_slot);
  } else {
    for_each_slot_histogram(level, column, stats, class_of_.data(), occupied, contribute);
  }
  if (binary) {
    // A boolean column yields a candidate only when some leaf contributed and the summed gain is
    // strictly positive; a NaN total also fails this test.
    if (!contributed || !(totals[0] > 0.0)) return std::nullopt;
    return ObliviousSplitCandidate{static_cast<uint32_t>(column), totals[0], 0};
  }
  // Other columns pass their per-threshold totals and bin occupancy to best_oblivious_threshold.
  return best_oblivious_threshold(column, totals, occupied);
}

WeighedObliviousClassificationLearner::WeighedObliviousClassificationLearner(
    const DataView& view, std::span<const uint32_t> class_of, std::span<const double> weight_of, size_t classes,
    Criterion criterion, const TreeOptions& options, double min_leaf_weight)
    : view_(view),
      class_of_(class_of),
      weight_of_(weight_of),
      classes_(classes),
      criterion_(criterion),
      options_(options),
      min_leaf_weight_(min_leaf_weight) {
  if (criterion != Criterion::Gini && criterion != Criterion::Entropy)
    unreachable("classification impurity only supports gini or entropy");
  // row_stats_ pairs each row's weight with its class, in the form the weighed histogram reads.
  row_stats_.resize(class_of_.size());
  std::vector<double> weights(classes_, 0.0);
  for (size_t r = 0; r < class_of_.size(); ++r) {
    row_stats_[r] = {weight_of_[r], class_of_[r]};
    weights[class_of_[r]] += weight_of_[r];
  }
  double total = 0.0;
  for (double w : weights) total += w;
  // The weighted root impurity uses per-class weight sums, with their sum as the total.
  root_impurity_ = classification_impurity(weights.data(), classes_, total, criterion_);
}

WeighedObliviousLeafState WeighedObliviousClassificationLearner::leaf_of(std::span<const uint32_t> rows) const {
  Leaf leaf;
  leaf.counts.assign(classes_, 0);
  leaf.weights.assign(classes_, 0.0);
  for (uint32_t r : rows) {
    leaf.counts[class_of_[r]] += 1;
    leaf.weights[class_of_[r]] += weight_of_[r];
  }
  for (double w : leaf.weights) leaf.weight += w;
  // The predicted class comes from class weights, not from row counts.
  leaf.class_index = predicted_class(leaf.weights.data(), classes_);
  leaf.impurity = rows.empty() ? 0.0 : classification_impurity(leaf.weights.data(), classes_, leaf.weight, criterion_);
  return leaf;
}

WeighedObliviousLeafState WeighedObliviousClassificationLearner::root_leaf(std::span<const uint32_t> rows) const {
  return leaf_of(rows);
}

WeighedObliviousLeafState WeighedObliviousClassificationLearner::child_leaf(std::span<const uint32_t> rows,
                                                                            const Leaf& parent) const {
  Leaf leaf = leaf_of(rows);
  if (rows.empty()) leaf.class_index = parent.class_index;
  return leaf;
}

std::optional<ObliviousSplitCandidate> WeighedObliviousClassificationLearner::score_oblivious_split(
    const ObliviousLevelRows& level, std::span<const Leaf> leaves, const Prepared&, size_t column) const {
  const size_t k = classes_;
  const uint64_t msl = options_.min_samples_leaf;
  const bool binary = view_.columns[column].boolean;
  const size_t thresholds = binary ? 1 : size_t(view_.cap);
  std::vector<double> totals(thresholds, 0.0);
  std::vector<uint8_t> occupied;
  std::vector<double> left(k), right(k);
  bool contributed = false;
  ClassWeightStats<uint32_t> stats{class_of_.data(), weight_of_.data(), k};
  // A record holds stride values; below, rec[0] is read as the bin's row count and rec[1..k] as
  // its per-class weights.
  const size_t stride = stats.stride();
  // As the counted learner: part gains per leaf, a bin without rows of the leaf repeating the
  // leaf's previous gain.
  auto contribute = [&](size_t slot, const double* h) {
    const Leaf& leaf = leaves[level.active[slot]];
    const uint64_t n = leaf.end - leaf.begin;
    // The parent term is weighted by the leaf's total weight, so gains here are in weight units.
    const double parent = leaf.weight * leaf.impurity;
    std::fill(left.begin(), left.end(), 0.0);
    uint64_t nl = 0;
    bool have = false;
    double gain = 0.0;
    for (size_t t = 0; t < thresholds; ++t) {
      const double* rec = h + t * stride;
      // The row count stored as a double in rec[0] is converted back to an integer.
      const uint64_t added = static_cast<uint64_t>(rec[0]);
      if (added != 0) {
        for (size_t i = 0; i < k; ++i) left[i] += rec[1 + i];
        nl += added;
        const uint64_t nr = n - nl;
        double wl = 0.0, wr = 0.0;
        for (size_t i = 0; i < k; ++i) {
          right[i] = leaf.weights[i] - left[i];
          wl += left[i];
          wr += right[i];
        }
        // The right side must meet both the row floor and min_leaf_weight_; both totals only fall
        // as thresholds advance, so no later threshold can pass.
        if (nr < msl || wr < min_leaf_weight_) break;  // only shrinks from here on
        // The left side must meet the same two floors before a gain is computed.
        have = nl >= msl && wl >= min_leaf_weight_;
        if (have)
          gain = parent - (wl * classification_impurity(left.data(), k, wl, criterion_) +
                           wr * classification_impurity(right.data(), k, wr, criterion_));
      }
      if (have) {
        totals[t] += gain;
        contributed = true;
      }
    }
  };
  // Weighed scoring always uses the slot histograms and never the folded-key table path.
  for_each_slot_histogram(level, column, stats, row_stats_.data(), occupied, contribute);
  if (binary) {
    if (!contributed || !(totals[0] > 0.0)) return std::nullopt;
    return ObliviousSplitCandidate{static_cast<uint32_t>(column), totals[0], 0};
  }
  return best_oblivious_threshold(column, totals, occupied);
}

ClassifierObliviousStructure train_oblivious_structure(const DataView& view, std::span<const uint32_t> class_of,
                                                       size_t classes, Criterion criterion, const Parallel& par,
                                                       const TreeOptions& options, std::span<const double> weight_of,
                                                       double min_leaf_weight) {
  ClassifierObliviousStructure out;
  // A non-empty weight_of selects the weighed learner, and the function returns early with its
  // results.
  if (!weight_of.empty()) {
    WeighedObliviousClassificationLearner learner(view, class_of, weight_of, classes, criterion, options,
                                                  min_leaf_weight);
    ObliviousGrower<WeighedObliviousClassificationLearner> grower(
        view, learner, options, par, oblivious_level_limit(options.max_depth, classes + 2));
    auto grown = grower.grow();
    out.levels = std::move(grown.levels);
    for (WeighedObliviousLeafState& leaf : grown.leaves) {
      out.leaf_classes.push_back(leaf.class_index);
      // Each leaf's sample count comes from its row range.
      out.leaf_sample_counts.push_back(leaf.end - leaf.begin);
      out.leaf_class_counts.push_back(std::move(leaf.counts));
      // Only the weighed path fills leaf_weights and leaf_class_weights; the counted path leaves
      // them empty.
      out.leaf_weights.push_back(leaf.weight);
      out.leaf_class_weights.push_back(std::move(leaf.weights));
    }
    return out;
  }
  ObliviousClassificationLearner learner(view, class_of, classes, criterion, options);
  ObliviousGrower<ObliviousClassificationLearner> grower(view, learner, options, par,
                                                        oblivious_level_limit(options.max_depth, classes + 2));
  auto grown = grower.grow();
  out.levels = std::move(grown.levels);
  for (ObliviousLeafState& leaf : grown.leaves) {
    out.leaf_classes.push_back(leaf.class_index);
    out.leaf_sample_counts.push_back(leaf.end - leaf.begin);
    out.leaf_class_counts.push_back(std::move(leaf.counts));
  }
  return out;
}

}  // namespace kestrune
