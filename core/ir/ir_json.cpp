// Writing the IR document as JSON text. One template walks the records for both the
// compact RapidJSON Writer and the PrettyWriter, so the two forms cannot drift apart.
#include "ir/ir_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <rapidjson/prettywriter.h>
#include <rapidjson/writer.h>

namespace kestrune {

// Output stream writing straight into the result string (no second copy of a document of
// hundreds of MB). Capacity is ensured before each token, so characters go in unchecked.
class StringOut {
 public:
  using Ch = char;
  // resize rather than reserve, so that characters up to the capacity already exist and put_unsafe
  // can assign through the index; used_ marks how much of text_ holds output.
  explicit StringOut(size_t capacity) { text_.resize(capacity); }
  void reserve_more(size_t count) {
    // Grows to the larger of double the size and exactly what is needed. For example, size 512,
    // used 510, count 4 gives 1024. Doubling keeps the number of regrowths logarithmic on large
    // documents.
    if (text_.size() - used_ < count) text_.resize(std::max(text_.size() * 2, used_ + count));
  }
  // No bounds check. A caller must have called reserve_more for at least this many characters
  // first, as Put does and as RapidJSON does through PutReserve.
  void put_unsafe(char c) { text_[used_++] = c; }
  void Put(char c) {
    reserve_more(1);
    put_unsafe(c);
  }
  void Flush() {}
  // Rvalue-qualified, so it is called as std::move(out).take(). It trims the unused tail of the
  // buffer and moves the string out, leaving the stream empty.
  std::string take() && {
    text_.resize(used_);
    return std::move(text_);
  }

 private:
  std::string text_;
  size_t used_ = 0;
};

}  // namespace kestrune

namespace rapidjson {
// These specializations route RapidJSON's reserve-then-write calls to StringOut. Without them, the
// library's generic forms would skip the reservation and send each character through Put, with one
// capacity check per character.
template <>
inline void PutReserve(kestrune::StringOut& stream, size_t count) {
  stream.reserve_more(count);
}
template <>
inline void PutUnsafe(kestrune::StringOut& stream, char c) {
  stream.put_unsafe(c);
}
}  // namespace rapidjson

namespace kestrune {

// Writes v in the shortest form that reads back to the same double, then appends ".0" when that
// form has neither '.' nor an exponent. For example, 3.0 becomes "3.0" and -2.0 becomes "-2.0", so
// whole numbers stay floats in the JSON; "0.5" and "1e+20" are kept as they are. to_chars is
// bounded to 32 characters, so with the two appended ones the output fits the caller's 40-byte
// buffer. Callers pass only finite values.
size_t format_ir_float(double v, char* out) {
  char* end = std::to_chars(out, out + 32, v).ptr;
  bool has_mark = false;
  for (char* p = out; p != end; ++p) {
    if (*p == '.' || *p == 'e') {
      has_mark = true;
      break;
    }
  }
  if (!has_mark) {
    *end++ = '.';
    *end++ = '0';
  }
  return static_cast<size_t>(end - out);
}

namespace {

using namespace ir;

// W is the compact Writer, the PrettyWriter or the SinkWriter. Every method emits members in the
// declaration order of its record, so JSON text and events list the same keys in the same order.
template <typename W>
class DocWriter {
 public:
  explicit DocWriter(W& w) : w_(w) {}

  // Section keys follow the field order of ModelPackageIr.
  void document(const ModelPackageIr& d) {
    w_.StartObject();
    key("ir_version"), text(d.ir_version);
    key("format_name"), text(d.format_name);
    key("producer"), producer(d.producer);
    key("model"), model(d.model);
    key("input_schema"), input_schema(d.input_schema);
    key("output_schema"), output_schema(d.output_schema);
    key("inference_options"), inference_options(d.inference_options);
    key("preprocessing"), preprocessing(d.preprocessing);
    key("postprocessing"), postprocessing(d.postprocessing);
    key("training_metadata"), training_metadata(d.training_metadata);
    key("integrity"), integrity(d.integrity);
    w_.EndObject();
  }

  // Single records, for callers that hand out one tree, node, level or leaf on its own.
  void record(const TreeDefinition& t) { tree(t); }
  // These overloads serialize one record without the document around it, for write_record.
  void record(const NodeTreeNode& n) { node(n); }
  void record(const ObliviousLevel& l) { level(l); }
  void record(const IndexedLeaf& l) { indexed_leaf(l); }

 private:
  W& w_;

  // The array reference accepts only string literals; N counts the terminating NUL, so N - 1 is
  // the key's length.
  template <size_t N>
  void key(const char (&k)[N]) {
    w_.Key(k, N - 1);
  }
  void text(const std::string& s) { w_.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
  template <size_t N>
  void lit(const char (&s)[N]) {
    w_.String(s, N - 1);
  }
  // kTag is a pointer, not an array, so its length comes from strlen.
  void tag(const char* s) { w_.String(s, static_cast<rapidjson::SizeType>(std::strlen(s))); }
  void uint(uint64_t v) { w_.Uint64(v); }
  void boolean(bool v) { w_.Bool(v); }
  // The requires test picks the branch at compile time. Only a writer that declares kNativeFloats
  // gets the raw double.
  void real(double v) {
    if constexpr (requires { W::kNativeFloats; }) {
      w_.NativeDouble(v);  // an event sink (SinkWriter) takes NaN and the infinities as they are
    } else {
      // JSON has no NaN or infinities, so a non-finite value is written as null.
      if (!std::isfinite(v)) {
        w_.Null();
        return;
      }
      char buf[40];
      const size_t n = format_ir_float(v, buf);
      // RawValue writes the text from format_ir_float as is, instead of RapidJSON's own number
      // formatting, so every float carries its '.' or exponent.
      w_.RawValue(buf, n, rapidjson::kNumberType);
    }
  }
  // These three helpers write null for an absent value, the document's rule for optional members.
  void opt_real(const std::optional<double>& v) {
    if (v) real(*v);
    else w_.Null();
  }
  void opt_uint(const std::optional<uint64_t>& v) {
    if (v) uint(*v);
    else w_.Null();
  }
  void opt_text(const std::optional<std::string>& v) {
    if (v) text(*v);
    else w_.Null();
  }
  void reals(const std::vector<double>& v) {
    w_.StartArray();
    for (double x : v) real(x);
    w_.EndArray();
  }
  void uints(const std::vector<uint64_t>& v) {
    w_.StartArray();
    for (uint64_t x : v) uint(x);
    w_.EndArray();
  }
  void texts(const std::vector<std::string>& v) {
    w_.StartArray();
    for (const std::string& x : v) text(x);
    w_.EndArray();
  }
  // each is a pointer to a DocWriter member, called on this writer for every element, so one
  // helper serves every record list.
  template <typename T, typename F>
  void list(const std::vector<T>& v, F&& each) {
    w_.StartArray();
    for (const T& x : v) (this->*each)(x);
    w_.EndArray();
  }

  void producer(const ProducerMetadata& p) {
    w_.StartObject();
    key("library"), text(p.library);
    key("library_version"), text(p.library_version);
    key("language"), text(p.language);
    key("platform"), text(p.platform);
    w_.EndObject();
  }

  void model(const ModelSection& m) {
    w_.StartObject();
    key("algorithm"), text(m.algorithm);
    key("task"), text(m.task);
    key("tree_type"), text(m.tree_type);
    key("representation"), text(m.representation);
    key("num_features"), uint(m.num_features);
    key("num_outputs"), uint(m.num_outputs);
    key("supports_missing"), boolean(m.supports_missing);
    key("supports_categorical"), boolean(m.supports_categorical);
    key("is_ensemble"), boolean(m.is_ensemble);
    key("trees"), list(m.trees, &DocWriter::tree);
    key("aggregation"), aggregation(m.aggregation);
    w_.EndObject();
  }

  // base_score is always written, as null when absent. base_scores and tree_classes are left out
  // altogether when absent, so only softmax documents carry those keys.
  void aggregation(const Aggregation& a) {
    w_.StartObject();
    key("kind"), text(a.kind);
    key("tree_weights"), reals(a.tree_weights);
    key("normalize_by_weight_sum"), boolean(a.normalize_by_weight_sum);
    key("base_score"), opt_real(a.base_score);
    if (a.base_scores) key("base_scores"), reals(*a.base_scores);
    if (a.tree_classes) key("tree_classes"), uints(*a.tree_classes);
    w_.EndObject();
  }

  void tree(const TreeDefinition& t) {
    w_.StartObject();
    // The tag is written first, so a reader learns the kind before the members that depend on it.
    key("representation");
    if (const auto* n = std::get_if<NodeTreeDefinition>(&t)) {
      tag(NodeTreeDefinition::kTag);
      key("tree_id"), uint(n->tree_id);
      key("weight"), real(n->weight);
      key("root_node_id"), uint(n->root_node_id);
      key("nodes"), list(n->nodes, &DocWriter::node);
    } else {
      // TreeDefinition has two alternatives, so anything that is not a node tree is an
      // oblivious-levels tree.
      const auto& o = std::get<ObliviousLevelsDefinition>(t);
      tag(ObliviousLevelsDefinition::kTag);
      key("tree_id"), uint(o.tree_id);
      key("weight"), real(o.weight);
      key("depth"), uint(o.depth);
      key("levels"), list(o.levels, &DocWriter::level);
      key("leaf_indexing");
      w_.StartObject();
      key("bit_order"), text(o.leaf_indexing.bit_order);
      key("index_formula"), text(o.leaf_indexing.index_formula);
      w_.EndObject();
      key("leaves"), list(o.leaves, &DocWriter::indexed_leaf);
    }
    w_.EndObject();
  }

  // A class-index leaf writes both the index and its class value; a regression leaf writes only
  // the value.
  void payload(const LeafPayload& p) {
    w_.StartObject();
    key("prediction_kind");
    if (const auto* c = std::get_if<ClassIndexLeaf>(&p)) {
      tag(ClassIndexLeaf::kTag);
      key("class_index"), uint(c->class_index);
      key("class_value"), real(c->class_value);
    } else {
      tag(RegressionValueLeaf::kTag);
      key("value"), real(std::get<RegressionValueLeaf>(p).value);
    }
    w_.EndObject();
  }

  // class_counts is written as null when absent. weight and class_weights are left out entirely
  // when absent, so an unweighted model's stats keep their published bytes.
  void stats(const NodeStats& s) {
    w_.StartObject();
    key("sample_count"), uint(s.sample_count);
    key("impurity"), opt_real(s.impurity);
    key("gain"), opt_real(s.gain);
    key("class_counts");
    if (s.class_counts) uints(*s.class_counts);
    else w_.Null();
    key("variance"), opt_real(s.variance);
    if (s.weight) key("weight"), real(*s.weight);
    if (s.class_weights) key("class_weights"), reals(*s.class_weights);
    w_.EndObject();
  }

  // The three split kinds share the "split_type" tag key but write different members. The oblique
  // form writes its four lists, which are parallel, in the order weights are paired with features.
  void binary_split(const BinarySplit& s) {
    w_.StartObject();
    key("split_type");
    if (const auto* n = std::get_if<NumericBinThreshold>(&s)) {
      tag(NumericBinThreshold::kTag);
      key("feature_index"), uint(n->feature_index);
      key("feature_name"), text(n->feature_name);
      key("operator"), text(n->op);
      key("threshold_bin"), uint(n->threshold_bin);
      key("threshold_upper_bound"), opt_real(n->threshold_upper_bound);
      key("comparison_dtype"), text(n->comparison_dtype);
      key("missing_direction"), opt_text(n->missing_direction);
    } else if (const auto* b = std::get_if<BooleanTest>(&s)) {
      tag(BooleanTest::kTag);
      key("feature_index"), uint(b->feature_index);
      key("feature_name"), text(b->feature_name);
      key("false_child_semantics"), text(b->false_child_semantics);
      key("true_child_semantics"), text(b->true_child_semantics);
      key("missing_direction"), opt_text(b->missing_direction);
    } else {
      const auto& o = std::get<ObliqueLinearCombination>(s);
      tag(ObliqueLinearCombination::kTag);
      key("feature_indices"), uints(o.feature_indices);
      key("feature_names"), texts(o.feature_names);
      key("weights"), reals(o.weights);
      key("missing_directions"), texts(o.missing_directions);
      key("operator"), text(o.op);
      key("threshold"), real(o.threshold);
    }
    w_.EndObject();
  }

  // A binary branch writes prediction as null when it has none. A multiway node writes
  // missing_child as null. A leaf has neither member.
  void node(const NodeTreeNode& n) {
    w_.StartObject();
    key("kind");
    if (const auto* b = std::get_if<BinaryBranch>(&n)) {
      tag(BinaryBranch::kTag);
      key("node_id"), uint(b->node_id);
      key("depth"), uint(b->depth);
      key("split"), binary_split(b->split);
      key("children");
      w_.StartObject();
      key("left"), uint(b->children.left);
      key("right"), uint(b->children.right);
      w_.EndObject();
      key("stats"), stats(b->stats);
      key("prediction");
      if (b->prediction) payload(*b->prediction);
      else w_.Null();
    } else if (const auto* l = std::get_if<LeafNode>(&n)) {
      tag(LeafNode::kTag);
      key("node_id"), uint(l->node_id);
      key("depth"), uint(l->depth);
      key("leaf"), payload(l->leaf);
      key("stats"), stats(l->stats);
    } else {
      const auto& m = std::get<MultiwayBranchNode>(n);
      tag(MultiwayBranchNode::kTag);
      key("node_id"), uint(m.node_id);
      key("depth"), uint(m.depth);
      key("split");
      // The multiway split is a plain record, not a variant, so its split_type is the stored text
      // rather than a kTag.
      w_.StartObject();
      key("split_type"), text(m.split.split_type);
      key("feature_index"), uint(m.split.feature_index);
      key("feature_name"), text(m.split.feature_name);
      key("comparison_dtype"), text(m.split.comparison_dtype);
      w_.EndObject();
      key("branches");
      w_.StartArray();
      for (const MultiwayBranch& br : m.branches) {
        w_.StartObject();
        key("bin"), uint(br.bin);
        key("child"), uint(br.child);
        w_.EndObject();
      }
      w_.EndArray();
      key("unmatched_leaf"), payload(m.unmatched_leaf);
      key("stats"), stats(m.stats);
      key("missing_child"), opt_uint(m.missing_child);
    }
    w_.EndObject();
  }

  // The numeric threshold writes bit_when_true before bit_when_false, matching its declaration
  // order, which is the reverse of the boolean test's order.
  void level(const ObliviousLevel& l) {
    w_.StartObject();
    key("level"), uint(l.level);
    key("split");
    w_.StartObject();
    key("split_type");
    if (const auto* b = std::get_if<ObliviousBooleanTest>(&l.split)) {
      tag(ObliviousBooleanTest::kTag);
      key("feature_index"), uint(b->feature_index);
      key("feature_name"), text(b->feature_name);
      key("bit_when_false"), uint(b->bit_when_false);
      key("bit_when_true"), uint(b->bit_when_true);
    } else {
      const auto& n = std::get<ObliviousNumericThreshold>(l.split);
      tag(ObliviousNumericThreshold::kTag);
      key("feature_index"), uint(n.feature_index);
      key("feature_name"), text(n.feature_name);
      key("operator"), text(n.op);
      key("threshold_bin"), uint(n.threshold_bin);
      key("threshold_upper_bound"), opt_real(n.threshold_upper_bound);
      key("comparison_dtype"), text(n.comparison_dtype);
      key("bit_when_true"), uint(n.bit_when_true);
      key("bit_when_false"), uint(n.bit_when_false);
    }
    w_.EndObject();
    key("stats"), stats(l.stats);
    w_.EndObject();
  }

  void indexed_leaf(const IndexedLeaf& l) {
    w_.StartObject();
    key("leaf_index"), uint(l.leaf_index);
    key("leaf"), payload(l.leaf);
    key("stats"), stats(l.stats);
    w_.EndObject();
  }

  void input_feature(const InputFeature& f) {
    w_.StartObject();
    key("index"), uint(f.index);
    key("name"), text(f.name);
    key("dtype"), text(f.dtype);
    key("logical_type"), text(f.logical_type);
    key("nullable"), boolean(f.nullable);
    w_.EndObject();
  }

  // feature_names is null for a model trained on arrays. The per-feature names are written
  // separately inside features.
  void input_schema(const InputSchema& s) {
    w_.StartObject();
    key("feature_count"), uint(s.feature_count);
    key("features"), list(s.features, &DocWriter::input_feature);
    key("ordering"), text(s.ordering);
    key("input_tensor_layout"), text(s.input_tensor_layout);
    key("accepts_feature_names"), boolean(s.accepts_feature_names);
    key("feature_names");
    if (s.feature_names) texts(*s.feature_names);
    else w_.Null();
    w_.EndObject();
  }

  void output_field(const OutputField& f) {
    w_.StartObject();
    key("name"), text(f.name);
    key("kind"), text(f.kind);
    key("shape"), uints(f.shape);
    key("dtype"), text(f.dtype);
    w_.EndObject();
  }

  // class_order and class_names are each null when absent.
  void output_schema(const OutputSchema& s) {
    w_.StartObject();
    key("raw_outputs"), list(s.raw_outputs, &DocWriter::output_field);
    key("final_outputs"), list(s.final_outputs, &DocWriter::output_field);
    key("class_order");
    if (s.class_order) reals(*s.class_order);
    else w_.Null();
    key("class_names");
    if (s.class_names) texts(*s.class_names);
    else w_.Null();
    w_.EndObject();
  }

  void inference_options(const InferenceOptions& o) {
    w_.StartObject();
    key("numeric_precision"), text(o.numeric_precision);
    key("threshold_comparison"), text(o.threshold_comparison);
    key("nan_policy"), text(o.nan_policy);
    key("bool_encoding");
    w_.StartObject();
    key("false_values"), texts(o.bool_encoding.false_values);
    key("true_values"), texts(o.bool_encoding.true_values);
    w_.EndObject();
    key("tie_breaking");
    w_.StartObject();
    key("classification"), text(o.tie_breaking.classification);
    key("argmax"), text(o.tie_breaking.argmax);
    w_.EndObject();
    key("determinism");
    w_.StartObject();
    key("guaranteed"), boolean(o.determinism.guaranteed);
    key("notes"), text(o.determinism.notes);
    w_.EndObject();
    w_.EndObject();
  }

  // A binary feature writes only its index. A numeric one lists its bin boundaries in stored
  // order.
  void feature_binning(const FeatureBinning& f) {
    w_.StartObject();
    key("kind");
    if (const auto* b = std::get_if<BinaryFeatureBinning>(&f)) {
      tag(BinaryFeatureBinning::kTag);
      key("feature_index"), uint(b->feature_index);
    } else {
      const auto& n = std::get<NumericFeatureBinning>(f);
      tag(NumericFeatureBinning::kTag);
      key("feature_index"), uint(n.feature_index);
      key("boundaries");
      w_.StartArray();
      for (const BinBoundary& b : n.boundaries) {
        w_.StartObject();
        key("bin"), uint(b.bin);
        key("upper_bound"), real(b.upper_bound);
        w_.EndObject();
      }
      w_.EndArray();
    }
    w_.EndObject();
  }

  // The encoder is tagged by "kind". A Fisher encoder writes a category-to-rank mapping per
  // feature. A table encoder writes dummy category lists and target-encoded mappings with their
  // priors.
  void categorical(const CategoricalTransformSection& c) {
    w_.StartObject();
    key("raw_feature_count"), uint(c.raw_feature_count);
    key("raw_features"), list(c.raw_features, &DocWriter::input_feature);
    key("strategy"), text(c.strategy);
    key("categorical_features");
    if (c.categorical_features) uints(*c.categorical_features);
    else w_.Null();
    key("target_smoothing"), real(c.target_smoothing);
    key("encoder");
    w_.StartObject();
    key("kind");
    if (const auto* f = std::get_if<FisherEncoder>(&c.encoder)) {
      tag(FisherEncoder::kTag);
      key("column_names"), texts(f->column_names);
      key("passthrough_features"), uints(f->passthrough_features);
      key("fisher_specs");
      w_.StartArray();
      for (const CategoricalFisherFeature& spec : f->fisher_specs) {
        w_.StartObject();
        key("feature_index"), uint(spec.feature_index);
        key("mapping");
        w_.StartArray();
        for (const CategoricalRankEntry& e : spec.mapping) {
          w_.StartObject();
          key("category"), text(e.category);
          key("rank"), real(e.rank);
          w_.EndObject();
        }
        w_.EndArray();
        w_.EndObject();
      }
      w_.EndArray();
    } else {
      const auto& t = std::get<TableEncoder>(c.encoder);
      tag(TableEncoder::kTag);
      key("column_names"), texts(t.column_names);
      key("numeric_features"), uints(t.numeric_features);
      key("dummy_specs");
      w_.StartArray();
      for (const CategoricalDummyFeature& spec : t.dummy_specs) {
        w_.StartObject();
        key("feature_index"), uint(spec.feature_index);
        key("categories"), texts(spec.categories);
        w_.EndObject();
      }
      w_.EndArray();
      key("target_specs");
      w_.StartArray();
      for (const CategoricalTargetFeature& spec : t.target_specs) {
        w_.StartObject();
        key("feature_index"), uint(spec.feature_index);
        key("priors"), reals(spec.priors);
        key("mapping");
        w_.StartArray();
        for (const CategoricalMappingEntry& e : spec.mapping) {
          w_.StartObject();
          key("category"), text(e.category);
          key("encoded"), reals(e.encoded);
          w_.EndObject();
        }
        w_.EndArray();
        w_.EndObject();
      }
      w_.EndArray();
    }
    w_.EndObject();
    w_.EndObject();
  }

  void preprocessing(const PreprocessingSection& p) {
    w_.StartObject();
    key("included_in_model"), boolean(p.included_in_model);
    key("numeric_binning");
    w_.StartObject();
    key("kind"), text(p.numeric_binning.kind);
    key("features"), list(p.numeric_binning.features, &DocWriter::feature_binning);
    w_.EndObject();
    key("categorical");
    // A document without categorical preprocessing writes null here.
    if (p.categorical) categorical(*p.categorical);
    else w_.Null();
    key("notes"), text(p.notes);
    w_.EndObject();
  }

  void postprocessing(const PostprocessingSection& p) {
    w_.StartObject();
    key("raw_output_kind"), text(p.raw_output_kind);
    key("steps");
    w_.StartArray();
    for (const PostprocessingStep& s : p.steps) {
      w_.StartObject();
      key("op");
      // Any step that is not a label map is the identity step, which writes its tag alone.
      if (const auto* m = std::get_if<MapClassIndexToLabel>(&s)) {
        tag(MapClassIndexToLabel::kTag);
        key("labels"), reals(m->labels);
      } else {
        tag(IdentityStep::kTag);
      }
      w_.EndObject();
    }
    w_.EndArray();
    w_.EndObject();
  }

  // The settings from max_depth to other_gradient_fraction are written as null when absent. Those
  // from rounds_run on are left out when absent, so a document without them keeps the bytes of the
  // published format.
  void training_metadata(const TrainingMetadata& m) {
    w_.StartObject();
    key("algorithm"), text(m.algorithm);
    key("task"), text(m.task);
    key("tree_type"), text(m.tree_type);
    key("criterion"), text(m.criterion);
    key("canaries"), uint(m.canaries);
    key("compute_oob"), boolean(m.compute_oob);
    key("max_depth"), opt_uint(m.max_depth);
    key("min_samples_split"), opt_uint(m.min_samples_split);
    key("min_samples_leaf"), opt_uint(m.min_samples_leaf);
    key("n_trees"), opt_uint(m.n_trees);
    key("max_features"), opt_uint(m.max_features);
    key("seed"), opt_uint(m.seed);
    key("oob_score"), opt_real(m.oob_score);
    key("class_labels");
    if (m.class_labels) reals(*m.class_labels);
    else w_.Null();
    key("learning_rate"), opt_real(m.learning_rate);
    key("bootstrap");
    if (m.bootstrap) boolean(*m.bootstrap);
    else w_.Null();
    key("top_gradient_fraction"), opt_real(m.top_gradient_fraction);
    key("other_gradient_fraction"), opt_real(m.other_gradient_fraction);
    if (m.rounds_run) {
      key("rounds_run");
      uint(*m.rounds_run);
    }
    if (m.stop_reason) {
      key("stop_reason");
      text(*m.stop_reason);
    }
    if (m.objective) key("objective"), text(*m.objective);
    if (m.alpha) key("alpha"), real(*m.alpha);
    if (m.l2_regularization) key("l2_regularization"), real(*m.l2_regularization);
    if (m.min_child_weight) key("min_child_weight"), real(*m.min_child_weight);
    if (m.min_gain_to_split) key("min_gain_to_split"), real(*m.min_gain_to_split);
    if (m.max_leaves) key("max_leaves"), uint(*m.max_leaves);
    w_.EndObject();
  }

  void integrity(const IntegritySection& i) {
    w_.StartObject();
    key("serialization"), text(i.serialization);
    key("canonical_json"), boolean(i.canonical_json);
    key("compatibility");
    w_.StartObject();
    key("minimum_runtime_version"), text(i.compatibility.minimum_runtime_version);
    key("required_capabilities"), texts(i.compatibility.required_capabilities);
    w_.EndObject();
    w_.EndObject();
  }
};

// A rough size guess so the buffer grows rarely on large documents.
size_t estimated_size(const ModelPackageIr& d, bool pretty) {
  // A node tree counts its nodes. An oblivious tree counts twice its leaf count.
  size_t nodes = 0;
  for (const TreeDefinition& t : d.model.trees) {
    if (const auto* n = std::get_if<NodeTreeDefinition>(&t)) nodes += n->nodes.size();
    else nodes += std::get<ObliviousLevelsDefinition>(t).leaves.size() * 2;
  }
  size_t boundaries = 0;
  for (const FeatureBinning& f : d.preprocessing.numeric_binning.features)
    if (const auto* n = std::get_if<NumericFeatureBinning>(&f)) boundaries += n->boundaries.size();
  // 4096 bytes cover the fixed sections. For example, 200 nodes and 1270 bin boundaries give 4096
  // + 84000 + 60960 = 149056 bytes, doubled to 298112 for the pretty form. A low guess costs only
  // regrowth.
  const size_t compact = 4096 + nodes * 420 + boundaries * 48;
  return pretty ? compact * 2 : compact;
}

}  // namespace

std::string write_ir_json(const ModelPackageIr& doc, bool pretty) {
  // out is sized before the writer is built, and the writer appends into out's buffer, so the
  // result needs no extra copy.
  StringOut out(estimated_size(doc, pretty));
  if (pretty) {
    rapidjson::PrettyWriter<StringOut> w(out);
    // Two-space indentation for the pretty form; the compact form has no whitespace.
    w.SetIndent(' ', 2);
    DocWriter<rapidjson::PrettyWriter<StringOut>>(w).document(doc);
  } else {
    rapidjson::Writer<StringOut> w(out);
    DocWriter<rapidjson::Writer<StringOut>>(w).document(doc);
  }
  return std::move(out).take();
}

// ---- events, for the compiled artifact's CBOR form ----

namespace {
// The writer interface DocWriter uses, forwarded to an IrEventSink.
class SinkWriter {
 public:
  // Its presence makes DocWriter::real hand doubles over unformatted, NaN and infinities included,
  // instead of writing text or null.
  static constexpr bool kNativeFloats = true;
  explicit SinkWriter(IrEventSink& sink) : sink_(sink) {}
  void StartObject() { sink_.start_object(); }
  void EndObject() { sink_.end_object(); }
  void StartArray() { sink_.start_array(); }
  void EndArray() { sink_.end_array(); }
  // The views point into the caller's characters and are valid only during the sink call.
  void Key(const char* s, rapidjson::SizeType n) { sink_.key(std::string_view(s, n)); }
  void String(const char* s, rapidjson::SizeType n) { sink_.text(std::string_view(s, n)); }
  void Uint64(uint64_t v) { sink_.uint(v); }
  void Bool(bool v) { sink_.boolean(v); }
  void Null() { sink_.null(); }
  void NativeDouble(double v) { sink_.real(v); }

 private:
  IrEventSink& sink_;
};
}  // namespace

// The same DocWriter walk as the JSON text, so the sink receives the events in the same key order
// and nesting.
void write_ir_events(const ModelPackageIr& doc, IrEventSink& sink) {
  SinkWriter w(sink);
  DocWriter<SinkWriter>(w).document(doc);
}

// ---- single records, compact (introspection hands these out one at a time) ----

namespace {
template <typename R>
std::string write_record(const R& r) {
  // A single record starts from 512 bytes and grows through reserve_more as needed.
  StringOut out(512);
  rapidjson::Writer<StringOut> w(out);
  DocWriter<rapidjson::Writer<StringOut>>(w).record(r);
  return std::move(out).take();
}
}  // namespace

// One overload per record kind that can be handed out alone; all four share write_record.
std::string write_ir_record_json(const ir::TreeDefinition& tree) { return write_record(tree); }
std::string write_ir_record_json(const ir::NodeTreeNode& node) { return write_record(node); }
std::string write_ir_record_json(const ir::ObliviousLevel& level) { return write_record(level); }
std::string write_ir_record_json(const ir::IndexedLeaf& leaf) { return write_record(leaf); }

}  // namespace kestrune
