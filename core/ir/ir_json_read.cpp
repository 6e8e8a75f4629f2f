// Reading the IR document: RapidJSON DOM (iterative, full-precision floats) converted into
// the records of ir_document.h. Every accessor call is preceded by a type check, so no
// input reaches RapidJSON's assertions.
#include "ir/ir_json_read.h"

#include <algorithm>
#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace kestrune {

namespace {

using namespace ir;
using Value = rapidjson::Value;

class DocReader {
 public:
  bool document(const Value& v, ModelPackageIr& d) {
    if (!object(v)) return false;
    return field(v, "ir_version", d.ir_version) && field(v, "format_name", d.format_name) &&
           field(v, "producer", d.producer) && field(v, "model", d.model) &&
           field(v, "input_schema", d.input_schema) && field(v, "output_schema", d.output_schema) &&
           field(v, "inference_options", d.inference_options) && field(v, "preprocessing", d.preprocessing) &&
           field(v, "postprocessing", d.postprocessing) && field(v, "training_metadata", d.training_metadata) &&
           field(v, "integrity", d.integrity);
  }

  const std::string& error() const { return error_; }

 private:
  struct Segment {
    const char* key;  // null for an array element
    size_t index;
  };
  std::vector<Segment> path_;
  std::string error_;

  std::string path_text() const {
    std::string p = "$";
    for (const Segment& s : path_) {
      if (s.key) {
        p += '.';
        p += s.key;
      } else {
        p += '[';
        p += std::to_string(s.index);
        p += ']';
      }
    }
    return p;
  }

  bool fail(const std::string& what) {
    error_ = what + " at " + path_text();
    return false;
  }

  bool object(const Value& v) { return v.IsObject() ? true : fail("expected an object"); }

  // ---- scalars ----
  bool val(const Value& v, std::string& out) {
    if (!v.IsString()) return fail("expected a string");
    out.assign(v.GetString(), v.GetStringLength());
    return true;
  }
  bool val(const Value& v, uint64_t& out) {
    if (!v.IsUint64()) return fail("expected an unsigned integer");
    out = v.GetUint64();
    return true;
  }
  bool val(const Value& v, uint16_t& out) {
    if (!v.IsUint64() || v.GetUint64() > 0xFFFFu) return fail("expected an integer in 0..65535");
    out = static_cast<uint16_t>(v.GetUint64());
    return true;
  }
  bool val(const Value& v, uint8_t& out) {
    if (!v.IsUint64() || v.GetUint64() > 0xFFu) return fail("expected an integer in 0..255");
    out = static_cast<uint8_t>(v.GetUint64());
    return true;
  }
  bool val(const Value& v, double& out) {
    if (!v.IsNumber()) return fail(v.IsNull() ? "expected a number, found null" : "expected a number");
    out = v.GetDouble();
    return true;
  }
  bool val(const Value& v, bool& out) {
    if (!v.IsBool()) return fail("expected a boolean");
    out = v.GetBool();
    return true;
  }
  template <typename T>
  bool val(const Value& v, std::vector<T>& out) {
    if (!v.IsArray()) return fail("expected an array");
    out.clear();
    // Records can be far larger than the text of a malformed element ({} is 3 bytes), so
    // the list grows with the elements actually read instead of trusting the array size.
    out.reserve(std::min<size_t>(v.Size(), 4096));
    path_.push_back({nullptr, 0});
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
      path_.back().index = i;
      if (!val(v[i], out.emplace_back())) return false;
    }
    path_.pop_back();
    return true;
  }

  // ---- members ----
  // The member `name` of object v, or null when it is missing.
  static const Value* find(const Value& v, const char* name) {
    auto it = v.FindMember(name);
    return it == v.MemberEnd() ? nullptr : &it->value;
  }

  template <typename T>
  bool field(const Value& obj, const char* name, T& out) {
    const Value* m = find(obj, name);
    if (!m) return fail(std::string("missing member '") + name + "'");
    path_.push_back({name, 0});
    if (!val(*m, out)) return false;
    path_.pop_back();
    return true;
  }

  template <typename T>
  bool field(const Value& obj, const char* name, std::optional<T>& out) {
    const Value* m = find(obj, name);
    if (!m || m->IsNull()) {
      out.reset();
      return true;
    }
    path_.push_back({name, 0});
    out.emplace();
    if (!val(*m, *out)) return false;
    path_.pop_back();
    return true;
  }

  // Tag text of a variant record; fails when missing or not a string.
  bool tag(const Value& obj, const char* key, const Value*& out) {
    if (!object(obj)) return false;
    out = find(obj, key);
    if (!out) return fail(std::string("missing member '") + key + "'");
    if (!out->IsString()) {
      path_.push_back({key, 0});
      return fail("expected a string");
    }
    return true;
  }
  static bool is(const Value* t, const char* text) {
    return t->GetStringLength() == std::strlen(text) && std::memcmp(t->GetString(), text, t->GetStringLength()) == 0;
  }
  bool unknown_tag(const Value* t, const char* key) {
    path_.push_back({key, 0});
    return fail("unknown variant '" + std::string(t->GetString(), t->GetStringLength()) + "'");
  }

  // ---- records ----
  bool val(const Value& v, ProducerMetadata& p) {
    return object(v) && field(v, "library", p.library) && field(v, "library_version", p.library_version) &&
           field(v, "language", p.language) && field(v, "platform", p.platform);
  }

  bool val(const Value& v, ModelSection& m) {
    return object(v) && field(v, "algorithm", m.algorithm) && field(v, "task", m.task) &&
           field(v, "tree_type", m.tree_type) && field(v, "representation", m.representation) &&
           field(v, "num_features", m.num_features) && field(v, "num_outputs", m.num_outputs) &&
           field(v, "supports_missing", m.supports_missing) && field(v, "supports_categorical", m.supports_categorical) &&
           field(v, "is_ensemble", m.is_ensemble) && field(v, "trees", m.trees) &&
           field(v, "aggregation", m.aggregation);
  }

  bool val(const Value& v, Aggregation& a) {
    return object(v) && field(v, "kind", a.kind) && field(v, "tree_weights", a.tree_weights) &&
           field(v, "normalize_by_weight_sum", a.normalize_by_weight_sum) && field(v, "base_score", a.base_score);
  }

  bool val(const Value& v, TreeDefinition& t) {
    const Value* k = nullptr;
    if (!tag(v, "representation", k)) return false;
    if (is(k, NodeTreeDefinition::kTag)) {
      NodeTreeDefinition& n = t.emplace<NodeTreeDefinition>();
      return field(v, "tree_id", n.tree_id) && field(v, "weight", n.weight) &&
             field(v, "root_node_id", n.root_node_id) && field(v, "nodes", n.nodes);
    }
    if (is(k, ObliviousLevelsDefinition::kTag)) {
      ObliviousLevelsDefinition& o = t.emplace<ObliviousLevelsDefinition>();
      return field(v, "tree_id", o.tree_id) && field(v, "weight", o.weight) && field(v, "depth", o.depth) &&
             field(v, "levels", o.levels) && field(v, "leaf_indexing", o.leaf_indexing) &&
             field(v, "leaves", o.leaves);
    }
    return unknown_tag(k, "representation");
  }

  bool val(const Value& v, LeafPayload& p) {
    const Value* k = nullptr;
    if (!tag(v, "prediction_kind", k)) return false;
    if (is(k, ClassIndexLeaf::kTag)) {
      ClassIndexLeaf& c = p.emplace<ClassIndexLeaf>();
      return field(v, "class_index", c.class_index) && field(v, "class_value", c.class_value);
    }
    if (is(k, RegressionValueLeaf::kTag)) return field(v, "value", p.emplace<RegressionValueLeaf>().value);
    return unknown_tag(k, "prediction_kind");
  }

  bool val(const Value& v, NodeStats& s) {
    return object(v) && field(v, "sample_count", s.sample_count) && field(v, "impurity", s.impurity) &&
           field(v, "gain", s.gain) && field(v, "class_counts", s.class_counts) && field(v, "variance", s.variance);
  }

  bool val(const Value& v, BinarySplit& s) {
    const Value* k = nullptr;
    if (!tag(v, "split_type", k)) return false;
    if (is(k, NumericBinThreshold::kTag)) {
      NumericBinThreshold& n = s.emplace<NumericBinThreshold>();
      return field(v, "feature_index", n.feature_index) && field(v, "feature_name", n.feature_name) &&
             field(v, "operator", n.op) && field(v, "threshold_bin", n.threshold_bin) &&
             field(v, "threshold_upper_bound", n.threshold_upper_bound) &&
             field(v, "comparison_dtype", n.comparison_dtype) && field(v, "missing_direction", n.missing_direction);
    }
    if (is(k, BooleanTest::kTag)) {
      BooleanTest& b = s.emplace<BooleanTest>();
      return field(v, "feature_index", b.feature_index) && field(v, "feature_name", b.feature_name) &&
             field(v, "false_child_semantics", b.false_child_semantics) &&
             field(v, "true_child_semantics", b.true_child_semantics) &&
             field(v, "missing_direction", b.missing_direction);
    }
    if (is(k, ObliqueLinearCombination::kTag)) {
      ObliqueLinearCombination& o = s.emplace<ObliqueLinearCombination>();
      return field(v, "feature_indices", o.feature_indices) && field(v, "feature_names", o.feature_names) &&
             field(v, "weights", o.weights) && field(v, "missing_directions", o.missing_directions) &&
             field(v, "operator", o.op) && field(v, "threshold", o.threshold);
    }
    return unknown_tag(k, "split_type");
  }

  bool val(const Value& v, BinaryChildren& c) {
    return object(v) && field(v, "left", c.left) && field(v, "right", c.right);
  }
  bool val(const Value& v, MultiwaySplit& s) {
    return object(v) && field(v, "split_type", s.split_type) && field(v, "feature_index", s.feature_index) &&
           field(v, "feature_name", s.feature_name) && field(v, "comparison_dtype", s.comparison_dtype);
  }
  bool val(const Value& v, MultiwayBranch& b) {
    return object(v) && field(v, "bin", b.bin) && field(v, "child", b.child);
  }

  bool val(const Value& v, NodeTreeNode& n) {
    const Value* k = nullptr;
    if (!tag(v, "kind", k)) return false;
    if (is(k, BinaryBranch::kTag)) {
      BinaryBranch& b = n.emplace<BinaryBranch>();
      return field(v, "node_id", b.node_id) && field(v, "depth", b.depth) && field(v, "split", b.split) &&
             field(v, "children", b.children) && field(v, "stats", b.stats) && field(v, "prediction", b.prediction);
    }
    if (is(k, LeafNode::kTag)) {
      LeafNode& l = n.emplace<LeafNode>();
      return field(v, "node_id", l.node_id) && field(v, "depth", l.depth) && field(v, "leaf", l.leaf) &&
             field(v, "stats", l.stats);
    }
    if (is(k, MultiwayBranchNode::kTag)) {
      MultiwayBranchNode& m = n.emplace<MultiwayBranchNode>();
      return field(v, "node_id", m.node_id) && field(v, "depth", m.depth) && field(v, "split", m.split) &&
             field(v, "branches", m.branches) && field(v, "unmatched_leaf", m.unmatched_leaf) &&
             field(v, "stats", m.stats) && field(v, "missing_child", m.missing_child);
    }
    return unknown_tag(k, "kind");
  }

  bool val(const Value& v, ObliviousSplit& s) {
    const Value* k = nullptr;
    if (!tag(v, "split_type", k)) return false;
    if (is(k, ObliviousBooleanTest::kTag)) {
      ObliviousBooleanTest& b = s.emplace<ObliviousBooleanTest>();
      return field(v, "feature_index", b.feature_index) && field(v, "feature_name", b.feature_name) &&
             field(v, "bit_when_false", b.bit_when_false) && field(v, "bit_when_true", b.bit_when_true);
    }
    if (is(k, ObliviousNumericThreshold::kTag)) {
      ObliviousNumericThreshold& n = s.emplace<ObliviousNumericThreshold>();
      return field(v, "feature_index", n.feature_index) && field(v, "feature_name", n.feature_name) &&
             field(v, "operator", n.op) && field(v, "threshold_bin", n.threshold_bin) &&
             field(v, "threshold_upper_bound", n.threshold_upper_bound) &&
             field(v, "comparison_dtype", n.comparison_dtype) && field(v, "bit_when_true", n.bit_when_true) &&
             field(v, "bit_when_false", n.bit_when_false);
    }
    return unknown_tag(k, "split_type");
  }

  bool val(const Value& v, ObliviousLevel& l) {
    return object(v) && field(v, "level", l.level) && field(v, "split", l.split) && field(v, "stats", l.stats);
  }
  bool val(const Value& v, LeafIndexing& l) {
    return object(v) && field(v, "bit_order", l.bit_order) && field(v, "index_formula", l.index_formula);
  }
  bool val(const Value& v, IndexedLeaf& l) {
    return object(v) && field(v, "leaf_index", l.leaf_index) && field(v, "leaf", l.leaf) &&
           field(v, "stats", l.stats);
  }

  bool val(const Value& v, InputFeature& f) {
    return object(v) && field(v, "index", f.index) && field(v, "name", f.name) && field(v, "dtype", f.dtype) &&
           field(v, "logical_type", f.logical_type) && field(v, "nullable", f.nullable);
  }
  bool val(const Value& v, InputSchema& s) {
    return object(v) && field(v, "feature_count", s.feature_count) && field(v, "features", s.features) &&
           field(v, "ordering", s.ordering) && field(v, "input_tensor_layout", s.input_tensor_layout) &&
           field(v, "accepts_feature_names", s.accepts_feature_names);
  }
  bool val(const Value& v, OutputField& f) {
    return object(v) && field(v, "name", f.name) && field(v, "kind", f.kind) && field(v, "shape", f.shape) &&
           field(v, "dtype", f.dtype);
  }
  bool val(const Value& v, OutputSchema& s) {
    return object(v) && field(v, "raw_outputs", s.raw_outputs) && field(v, "final_outputs", s.final_outputs) &&
           field(v, "class_order", s.class_order);
  }

  bool val(const Value& v, BoolEncoding& b) {
    return object(v) && field(v, "false_values", b.false_values) && field(v, "true_values", b.true_values);
  }
  bool val(const Value& v, TieBreaking& t) {
    return object(v) && field(v, "classification", t.classification) && field(v, "argmax", t.argmax);
  }
  bool val(const Value& v, Determinism& d) {
    return object(v) && field(v, "guaranteed", d.guaranteed) && field(v, "notes", d.notes);
  }
  bool val(const Value& v, InferenceOptions& o) {
    return object(v) && field(v, "numeric_precision", o.numeric_precision) &&
           field(v, "threshold_comparison", o.threshold_comparison) && field(v, "nan_policy", o.nan_policy) &&
           field(v, "bool_encoding", o.bool_encoding) && field(v, "tie_breaking", o.tie_breaking) &&
           field(v, "determinism", o.determinism);
  }

  bool val(const Value& v, BinBoundary& b) {
    return object(v) && field(v, "bin", b.bin) && field(v, "upper_bound", b.upper_bound);
  }
  bool val(const Value& v, FeatureBinning& f) {
    const Value* k = nullptr;
    if (!tag(v, "kind", k)) return false;
    if (is(k, BinaryFeatureBinning::kTag)) return field(v, "feature_index", f.emplace<BinaryFeatureBinning>().feature_index);
    if (is(k, NumericFeatureBinning::kTag)) {
      NumericFeatureBinning& n = f.emplace<NumericFeatureBinning>();
      return field(v, "feature_index", n.feature_index) && field(v, "boundaries", n.boundaries);
    }
    return unknown_tag(k, "kind");
  }
  bool val(const Value& v, NumericBinning& n) {
    return object(v) && field(v, "kind", n.kind) && field(v, "features", n.features);
  }

  bool val(const Value& v, CategoricalDummyFeature& f) {
    return object(v) && field(v, "feature_index", f.feature_index) && field(v, "categories", f.categories);
  }
  bool val(const Value& v, CategoricalMappingEntry& e) {
    return object(v) && field(v, "category", e.category) && field(v, "encoded", e.encoded);
  }
  bool val(const Value& v, CategoricalTargetFeature& f) {
    return object(v) && field(v, "feature_index", f.feature_index) && field(v, "priors", f.priors) &&
           field(v, "mapping", f.mapping);
  }
  bool val(const Value& v, CategoricalRankEntry& e) {
    return object(v) && field(v, "category", e.category) && field(v, "rank", e.rank);
  }
  bool val(const Value& v, CategoricalFisherFeature& f) {
    return object(v) && field(v, "feature_index", f.feature_index) && field(v, "mapping", f.mapping);
  }
  bool val(const Value& v, CategoricalEncoder& e) {
    const Value* k = nullptr;
    if (!tag(v, "kind", k)) return false;
    if (is(k, FisherEncoder::kTag)) {
      FisherEncoder& f = e.emplace<FisherEncoder>();
      return field(v, "column_names", f.column_names) && field(v, "passthrough_features", f.passthrough_features) &&
             field(v, "fisher_specs", f.fisher_specs);
    }
    if (is(k, TableEncoder::kTag)) {
      TableEncoder& t = e.emplace<TableEncoder>();
      return field(v, "column_names", t.column_names) && field(v, "numeric_features", t.numeric_features) &&
             field(v, "dummy_specs", t.dummy_specs) && field(v, "target_specs", t.target_specs);
    }
    return unknown_tag(k, "kind");
  }
  bool val(const Value& v, CategoricalTransformSection& c) {
    return object(v) && field(v, "raw_feature_count", c.raw_feature_count) &&
           field(v, "raw_features", c.raw_features) && field(v, "strategy", c.strategy) &&
           field(v, "categorical_features", c.categorical_features) &&
           field(v, "target_smoothing", c.target_smoothing) && field(v, "encoder", c.encoder);
  }
  bool val(const Value& v, PreprocessingSection& p) {
    return object(v) && field(v, "included_in_model", p.included_in_model) &&
           field(v, "numeric_binning", p.numeric_binning) && field(v, "categorical", p.categorical) &&
           field(v, "notes", p.notes);
  }

  bool val(const Value& v, PostprocessingStep& s) {
    const Value* k = nullptr;
    if (!tag(v, "op", k)) return false;
    if (is(k, IdentityStep::kTag)) {
      s.emplace<IdentityStep>();
      return true;
    }
    if (is(k, MapClassIndexToLabel::kTag)) return field(v, "labels", s.emplace<MapClassIndexToLabel>().labels);
    return unknown_tag(k, "op");
  }
  bool val(const Value& v, PostprocessingSection& p) {
    return object(v) && field(v, "raw_output_kind", p.raw_output_kind) && field(v, "steps", p.steps);
  }

  bool val(const Value& v, TrainingMetadata& m) {
    return object(v) && field(v, "algorithm", m.algorithm) && field(v, "task", m.task) &&
           field(v, "tree_type", m.tree_type) && field(v, "criterion", m.criterion) &&
           field(v, "canaries", m.canaries) && field(v, "compute_oob", m.compute_oob) &&
           field(v, "max_depth", m.max_depth) && field(v, "min_samples_split", m.min_samples_split) &&
           field(v, "min_samples_leaf", m.min_samples_leaf) && field(v, "n_trees", m.n_trees) &&
           field(v, "max_features", m.max_features) && field(v, "seed", m.seed) &&
           field(v, "oob_score", m.oob_score) && field(v, "class_labels", m.class_labels) &&
           field(v, "learning_rate", m.learning_rate) && field(v, "bootstrap", m.bootstrap) &&
           field(v, "top_gradient_fraction", m.top_gradient_fraction) &&
           field(v, "other_gradient_fraction", m.other_gradient_fraction) &&
           field(v, "rounds_run", m.rounds_run) && field(v, "stop_reason", m.stop_reason);
  }

  bool val(const Value& v, Compatibility& c) {
    return object(v) && field(v, "minimum_runtime_version", c.minimum_runtime_version) &&
           field(v, "required_capabilities", c.required_capabilities);
  }
  bool val(const Value& v, IntegritySection& i) {
    return object(v) && field(v, "serialization", i.serialization) &&
           field(v, "canonical_json", i.canonical_json) && field(v, "compatibility", i.compatibility);
  }
};

}  // namespace

Result<ModelPackageIr, IrError> read_ir_json(std::string_view text) {
  rapidjson::Document dom;
  constexpr unsigned kFlags = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag;
  dom.Parse<kFlags>(text.data(), text.size());
  if (dom.HasParseError()) {
    std::string what = rapidjson::GetParseError_En(dom.GetParseError());
    if (!what.empty() && what.back() == '.') what.pop_back();
    return Err(IrError::invalid_json(what + " at offset " + std::to_string(dom.GetErrorOffset())));
  }
  ModelPackageIr doc;
  DocReader reader;
  if (!reader.document(dom, doc)) return Err(IrError::invalid_json(reader.error()));
  return doc;
}

}  // namespace kestrune
