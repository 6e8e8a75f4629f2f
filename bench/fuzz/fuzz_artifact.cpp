// libFuzzer target: the compiled artifact reader (decode_compiled_artifact). Built and run by
// bench/fuzz/run.sh with AddressSanitizer, UndefinedBehaviorSanitizer and checked standard
// containers (_GLIBCXX_ASSERTIONS).
//
// Besides "no crash, no leak, no allocation beyond -malloc_limit_mb", an input that loads must
// keep the reader's promises:
//   - a plain walker of the runtime (below, every list read with checked indexing) stays in
//     bounds and ends within one step per node, for rows of arbitrary bins, missing bins
//     included: the checks against the document are what make the executor's unchecked
//     walks safe;
//   - the model, runtime and projection write again, and that file loads and writes the same
//     bytes;
//   - every error message is well-formed UTF-8 (it becomes a Python str).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <span>
#include <vector>

#include "common/utf8.h"
#include "optimized/artifact.h"

using namespace kestrune;

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_artifact: %s %s\n", what, detail.c_str());
  std::abort();
}

// Bins of one row, one per projected feature, drawn from the input so the walks differ.
struct Row {
  std::vector<uint16_t> bins;
  uint16_t bin(uint64_t f) const { return bins.at(f); }
};

class Walker {
 public:
  explicit Walker(const Row& row) : row_(row) {}

  void walk(const OptimizedRuntime& rt) {
    std::visit([this](const auto& l) { this->layout(l); }, rt.layout);
  }

 private:
  const Row& row_;

  static void row_of(const ProbabilityRow& p, size_t classes) {
    if (p.size() != classes) broken("probability row width");
  }
  static void row_of(double, size_t) {}

  template <typename Payload>
  void binary(const std::vector<BinaryLayoutNode<Payload>>& nodes, size_t classes) {
    using Node = BinaryLayoutNode<Payload>;
    size_t s = 0;
    for (size_t steps = 0;; ++steps) {
      if (steps > nodes.size()) broken("binary walk did not end");
      const auto& node = nodes.at(s).node;
      if (const auto* leaf = std::get_if<typename Node::Leaf>(&node)) {
        row_of(leaf->value, classes);
        return;
      }
      if (const auto* b = std::get_if<typename Node::Branch>(&node)) {
        const uint16_t bin = row_.bin(b->feature_index);
        if (b->missing_bin && bin == *b->missing_bin) {
          if (b->missing_jump_index) {
            if (*b->missing_jump_index <= s) broken("backward missing jump");
            s = *b->missing_jump_index;
            continue;
          }
          if (b->missing) {
            row_of(*b->missing, classes);
            return;
          }
        }
        const bool greater = bin > b->threshold_bin;
        const size_t next = greater == b->jump_if_greater ? b->jump_index : s + 1;
        if (next <= s) broken("backward jump");
        s = next;
        continue;
      }
      const auto& o = std::get<typename Node::ObliqueBranch>(node);
      const double sum = o.weights[0] * row_.bin(o.feature_indices[0]) + o.weights[1] * row_.bin(o.feature_indices[1]);
      row_of(o.missing, classes);
      const size_t next = (sum > o.threshold) == o.jump_if_greater ? o.jump_index : s + 1;
      if (next <= s) broken("backward oblique jump");
      s = next;
    }
  }

  void layout(const runtime::BinaryClassifier& r) { binary(r.nodes, r.class_labels.size()); }
  void layout(const runtime::BinaryRegressor& r) { binary(r.nodes, 0); }

  void layout(const runtime::StandardClassifier& r) {
    const size_t classes = r.class_labels.size();
    uint64_t s = r.root;
    for (size_t steps = 0;; ++steps) {
      if (steps > r.nodes.size()) broken("node-list walk did not end");
      const auto& node = r.nodes.at(s).node;
      if (const auto* leaf = std::get_if<OptimizedClassifierNode::Leaf>(&node)) {
        row_of(leaf->value, classes);
        return;
      }
      if (const auto* b = std::get_if<OptimizedClassifierNode::Binary>(&node)) {
        const uint16_t bin = row_.bin(b->feature_index);
        if (b->missing_bin && bin == *b->missing_bin && b->missing_child) s = *b->missing_child;
        else s = b->children.at(bin > b->threshold_bin ? 1 : 0);
        continue;
      }
      const auto& m = std::get<OptimizedClassifierNode::Multiway>(node);
      const uint16_t bin = row_.bin(m.feature_index);
      uint64_t child = kNoBranch;
      if (m.missing_bin && bin == *m.missing_bin && m.missing_child) child = *m.missing_child;
      else if (bin <= m.max_bin_index) child = m.child_lookup.at(bin);
      if (child == kNoBranch) {
        row_of(m.fallback_probabilities, classes);
        return;
      }
      s = child;
    }
  }

  template <typename Leaves>
  void oblivious(const std::vector<uint64_t>& features, const std::vector<uint16_t>& thresholds, const Leaves& leaves,
                 size_t classes) {
    uint64_t index = 0;
    for (size_t l = 0; l < features.size(); ++l)
      index = (index << 1) | (row_.bin(features[l]) > thresholds.at(l) ? 1u : 0u);
    row_of(leaves.at(index), classes);
  }
  void layout(const runtime::ObliviousClassifier& r) {
    oblivious(r.feature_indices, r.threshold_bins, r.leaf_values, r.class_labels.size());
  }
  void layout(const runtime::ObliviousRegressor& r) { oblivious(r.feature_indices, r.threshold_bins, r.leaf_values, 0); }

  void layout(const runtime::ForestClassifier& r) {
    for (const OptimizedRuntime& t : r.trees) walk(t);
  }
  void layout(const runtime::ForestRegressor& r) {
    for (const OptimizedRuntime& t : r.trees) walk(t);
  }
  void layout(const runtime::BoostedBinaryClassifier& r) {
    if (r.tree_weights.size() != r.trees.size() || r.class_labels.size() != 2) broken("boosting shape");
    for (const OptimizedRuntime& t : r.trees) walk(t);
  }
  void layout(const runtime::BoostedRegressor& r) {
    if (r.tree_weights.size() != r.trees.size()) broken("boosting shape");
    for (const OptimizedRuntime& t : r.trees) walk(t);
  }
  void layout(const runtime::BoostedMulticlassClassifier& r) {
    const size_t k = r.class_labels.size();
    if (r.tree_weights.size() != r.trees.size() || k == 0 || r.base_scores.size() != k || r.trees.size() % k != 0)
      broken("boosting shape");
    for (const OptimizedRuntime& t : r.trees) walk(t);
  }
};

void check_message(const CompiledArtifactError& e) {
  if (!is_valid_utf8(e.message())) broken("message is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = decode_compiled_artifact(std::span<const uint8_t>(data, size));
  if (!decoded.ok()) {
    check_message(decoded.error());
    return 0;
  }
  const DecodedArtifact& d = *decoded;
  std::vector<size_t> projection(d.model.preprocessing().size());
  std::iota(projection.begin(), projection.end(), size_t{0});
  if (d.feature_projection) projection = *d.feature_projection;

  // Rows: every bin 0, every bin 65535 (beyond every threshold, and the saturated missing bin),
  // and bins taken from the input bytes.
  Row row;
  for (int pattern = 0; pattern < 3; ++pattern) {
    row.bins.assign(projection.size(), 0);
    for (size_t f = 0; f < projection.size(); ++f)
      row.bins[f] = pattern == 0 ? 0 : pattern == 1 ? 65535 : static_cast<uint16_t>(data[(f * 7) % size] % 130);
    Walker(row).walk(d.runtime);
  }

  auto written = encode_compiled_artifact(d.model, d.runtime, projection);
  if (!written.ok()) broken("a loaded artifact does not write:", written.error().message());
  auto again = decode_compiled_artifact(*written);
  if (!again.ok()) broken("a written artifact does not load:", again.error().message());
  auto rewritten = encode_compiled_artifact(again->model, again->runtime, *again->feature_projection);
  if (!rewritten.ok() || *rewritten != *written) broken("writing is not stable");
  return 0;
}
