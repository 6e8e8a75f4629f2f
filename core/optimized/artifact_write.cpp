// Writing the artifact's CBOR payload: the IR document from its event stream (ir_json.h), the
// runtime record by record with the names of runtime.h, and the feature projection.
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/utf8.h"
#include "ir/ir_json.h"
#include "optimized/artifact_codec.h"
#include "optimized/cbor_writer.h"

namespace kestrune::artifact {

namespace {

using cbor::CborWriter;

// The document's events as CBOR. Its objects and arrays announce their size only at their
// end, so each one is written with a head that is widened once the count is known.
class DocumentSink final : public IrEventSink {
 public:
  explicit DocumentSink(CborWriter& w) : w_(w) {}

  // A container counts as one item of its parent when it opens; its own head is reserved and its
  // count filled in at close().
  void start_object() override { open(CborWriter::Major::Map); }
  void end_object() override { close(); }
  void start_array() override { open(CborWriter::Major::Array); }
  void end_array() override { close(); }
  void key(std::string_view name) override { text(name); }
  // Keys and strings both land here. Only the first invalid text is recorded, and the text is
  // written anyway, so the stream continues and the item counts stay in step with the items.
  void text(std::string_view value) override {
    count();
    if (!error_ && !is_valid_utf8(value)) error_ = "the IR document holds text that is not well-formed UTF-8";
    w_.text(value);
  }
  void uint(uint64_t value) override {
    // Each scalar first adds one to the innermost open container's item count.
    count();
    w_.uint(value);
  }
  void boolean(bool value) override {
    count();
    w_.boolean(value);
  }
  void null() override {
    count();
    w_.null();
  }
  void real(double value) override {
    count();
    w_.real(value);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  struct Open {
    // The position begin_patched returned for the reserved head, later handed to end_patched.
    size_t head;
    CborWriter::Major major;
    uint64_t items;  // keys and values alike
  };

  void count() {
    // A value outside any container, such as the document's root, is counted by no one.
    if (!open_.empty()) ++open_.back().items;
  }
  void open(CborWriter::Major major) {
    // The new container counts as an item of the one enclosing it, so it is counted before its own
    // frame is pushed.
    count();
    open_.push_back({w_.begin_patched(), major, 0});
  }
  void close() {
    const Open o = open_.back();
    open_.pop_back();
    // Maps count keys and values as items, so the entry count is half. An object with 3 keys gives
    // 6 items and a map head of 3.
    w_.end_patched(o.head, o.major, o.major == CborWriter::Major::Map ? o.items / 2 : o.items);
  }

  CborWriter& w_;
  std::vector<Open> open_;
  std::optional<std::string> error_;
};

// Field names and order as runtime.h lists them.
class RuntimeWriter {
 public:
  explicit RuntimeWriter(CborWriter& w) : w_(w) {}

  void runtime(const OptimizedRuntime& rt) {
    // std::visit dispatches on the held alternative to the matching layout() overload.
    std::visit([this](const auto& layout) { this->layout(layout); }, rt.layout);
  }

 private:
  CborWriter& w_;

  // {"Name": {<fields> entries}}
  void tagged(std::string_view name, uint64_t fields) {
    // Writes a one-entry map keyed by the variant name, whose value is a map declared to hold
    // `fields` entries. Each caller must then write exactly that many field() pairs for the counts
    // to match the items.
    w_.map(1);
    w_.text(name);
    w_.map(fields);
  }
  void key(std::string_view k) { w_.text(k); }

  void value(uint64_t v) { w_.uint(v); }
  // uint16_t values are widened and written as plain unsigned integers. The reader narrows them
  // back with a range check.
  void value(uint16_t v) { w_.uint(v); }
  void value(double v) { w_.real(v); }
  void value(bool v) { w_.boolean(v); }
  void value(MissingBranchDirection d) {
    // These three names are the ones the reader's MissingBranchDirection overload accepts.
    w_.text(d == MissingBranchDirection::Left ? "Left" : d == MissingBranchDirection::Right ? "Right" : "Node");
  }
  // Written by name; the reader maps the name back through link_of.
  void value(Link l) { w_.text(link_name(l)); }
  void value(const OptimizedRuntime& rt) { runtime(rt); }
  template <typename T>
  void value(const std::vector<T>& v) {
    w_.array(v.size());
    for (const T& x : v) value(x);
  }
  template <typename T, size_t N>
  void value(const std::array<T, N>& v) {
    w_.array(N);
    for (const T& x : v) value(x);
  }
  template <typename T>
  void value(const std::optional<T>& v) {
    // An empty optional is written as null, which the reader takes as absent.
    if (v) value(*v);
    else w_.null();
  }
  template <typename T>
  void field(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  template <typename Payload>
  static constexpr std::string_view missing_name() {
    // Must choose the same key as the reader's missing_name, so that a written node reads back.
    return std::is_same_v<Payload, double> ? "missing_value" : "missing_probabilities";
  }

  template <typename Payload>
  void value(const BinaryLayoutNode<Payload>& n) {
    if (const auto* leaf = std::get_if<typename BinaryLayoutNode<Payload>::Leaf>(&n.node)) {
      // A leaf is {"Leaf": value}: one map entry holding the bare value, with no tagged body map.
      w_.map(1);
      field("Leaf", leaf->value);
    } else if (const auto* b = std::get_if<typename BinaryLayoutNode<Payload>::Branch>(&n.node)) {
      // All seven fields are written every time. The count given to tagged() must stay equal to
      // the number of field() calls below.
      tagged("Branch", 7);
      field("feature_index", b->feature_index);
      field("threshold_bin", b->threshold_bin);
      field("jump_index", b->jump_index);
      field("jump_if_greater", b->jump_if_greater);
      field("missing_bin", b->missing_bin);
      field("missing_jump_index", b->missing_jump_index);
      field(missing_name<Payload>(), b->missing);
    } else {
      // Anything that is not a Leaf or Branch is taken as an ObliqueBranch. std::get throws
      // std::bad_variant_access if the node holds another alternative.
      const auto& o = std::get<typename BinaryLayoutNode<Payload>::ObliqueBranch>(n.node);
      tagged("ObliqueBranch", 7);
      field("feature_indices", o.feature_indices);
      field("weights", o.weights);
      field("missing_directions", o.missing_directions);
      field("threshold", o.threshold);
      field("jump_index", o.jump_index);
      field("jump_if_greater", o.jump_if_greater);
      field(missing_name<Payload>(), o.missing);
    }
  }

  void value(const OptimizedClassifierNode& n) {
    if (const auto* leaf = std::get_if<OptimizedClassifierNode::Leaf>(&n.node)) {
      w_.map(1);
      field("Leaf", leaf->value);
    } else if (const auto* b = std::get_if<OptimizedClassifierNode::Binary>(&n.node)) {
      // All six fields are written, though the reader requires only the first three.
      tagged("Binary", 6);
      field("feature_index", b->feature_index);
      field("threshold_bin", b->threshold_bin);
      field("children", b->children);
      field("missing_bin", b->missing_bin);
      field("missing_child", b->missing_child);
      field("missing_probabilities", b->missing_probabilities);
    } else {
      const auto& m = std::get<OptimizedClassifierNode::Multiway>(n.node);
      tagged("Multiway", 6);
      field("feature_index", m.feature_index);
      field("child_lookup", m.child_lookup);
      field("max_bin_index", m.max_bin_index);
      field("missing_bin", m.missing_bin);
      field("missing_child", m.missing_child);
      field("fallback_probabilities", m.fallback_probabilities);
    }
  }

  void layout(const runtime::BinaryClassifier& r) {
    tagged("BinaryClassifier", 2);
    field("nodes", r.nodes);
    field("class_labels", r.class_labels);
  }
  void layout(const runtime::StandardClassifier& r) {
    tagged("StandardClassifier", 3);
    field("nodes", r.nodes);
    field("root", r.root);
    field("class_labels", r.class_labels);
  }
  void layout(const runtime::ObliviousClassifier& r) {
    tagged("ObliviousClassifier", 4);
    field("feature_indices", r.feature_indices);
    field("threshold_bins", r.threshold_bins);
    field("leaf_values", r.leaf_values);
    field("class_labels", r.class_labels);
  }
  void layout(const runtime::BinaryRegressor& r) {
    tagged("BinaryRegressor", 1);
    field("nodes", r.nodes);
  }
  void layout(const runtime::ObliviousRegressor& r) {
    tagged("ObliviousRegressor", 3);
    field("feature_indices", r.feature_indices);
    field("threshold_bins", r.threshold_bins);
    field("leaf_values", r.leaf_values);
  }
  void layout(const runtime::ForestClassifier& r) {
    tagged("ForestClassifier", 2);
    field("trees", r.trees);
    field("class_labels", r.class_labels);
  }
  void layout(const runtime::ForestRegressor& r) {
    tagged("ForestRegressor", 1);
    field("trees", r.trees);
  }
  void layout(const runtime::BoostedBinaryClassifier& r) {
    tagged("BoostedBinaryClassifier", 4);
    field("trees", r.trees);
    field("tree_weights", r.tree_weights);
    field("base_score", r.base_score);
    field("class_labels", r.class_labels);
  }
  // The link only when it is not identity: a squared-error model's record keeps the three
  // fields it has always had, byte for byte.
  void layout(const runtime::BoostedRegressor& r) {
    // The reader takes an absent link as Identity, so leaving it out loses nothing on the way
    // back.
    const bool linked = r.link != Link::Identity;
    tagged("BoostedRegressor", linked ? 4 : 3);
    field("trees", r.trees);
    field("tree_weights", r.tree_weights);
    field("base_score", r.base_score);
    if (linked) field("link", r.link);
  }
  void layout(const runtime::BoostedMulticlassClassifier& r) {
    tagged("BoostedMulticlassClassifier", 4);
    field("trees", r.trees);
    field("tree_weights", r.tree_weights);
    field("base_scores", r.base_scores);
    field("class_labels", r.class_labels);
  }
};

// A rough size guess so the buffer grows rarely on large models.
size_t estimated_size(const ModelPackageIr& d, size_t already) {
  size_t nodes = 0;
  for (const ir::TreeDefinition& t : d.model.trees) {
    // Nodes are counted per tree, and an oblivious tree counts twice its leaves.
    if (const auto* n = std::get_if<ir::NodeTreeDefinition>(&t)) nodes += n->nodes.size();
    else nodes += std::get<ir::ObliviousLevelsDefinition>(t).leaves.size() * 2;
  }
  // Example: 1000 nodes with a 16-byte header already in out give 16 + 4096 + 320000 = 324112
  // bytes.
  return already + 4096 + nodes * 320;
}

}  // namespace

const char* layout_name(const OptimizedRuntime& runtime) {
  // Indexed by the variant's index(), so the order must follow the alternatives of
  // OptimizedRuntime::Layout; the static_assert checks only the count.
  static constexpr const char* kNames[] = {"BinaryClassifier",   "StandardClassifier", "ObliviousClassifier",
                                           "BinaryRegressor",    "ObliviousRegressor", "ForestClassifier",
                                           "ForestRegressor",    "BoostedBinaryClassifier", "BoostedRegressor",
                                           "BoostedMulticlassClassifier"};
  static_assert(std::size(kNames) == std::variant_size_v<OptimizedRuntime::Layout>);
  return kNames[runtime.layout.index()];
}

std::optional<std::string> write_document(CborWriter& w, const ModelPackageIr& document) {
  DocumentSink sink(w);
  // Invalid text does not stop the events. The whole document is written and the first error is
  // returned afterwards.
  write_ir_events(document, sink);
  return sink.error();
}

void write_runtime(CborWriter& w, const OptimizedRuntime& runtime) { RuntimeWriter(w).runtime(runtime); }

std::optional<std::string> write_payload(const ModelPackageIr& document, const OptimizedRuntime& runtime,
                                         const std::vector<size_t>& feature_projection, std::vector<uint8_t>& out) {
  // The hint includes the header bytes already in out, since the writer continues the same buffer.
  const size_t hint = estimated_size(document, out.size());
  CborWriter w(std::move(out), hint);
  // Three entries, with keys written in this order; the reader accepts them in any order.
  w.map(3);
  w.text("semantic_ir");
  // On a document error the payload is left unfinished and the error text is returned.
  if (auto why = write_document(w, document)) return why;
  w.text("runtime");
  write_runtime(w, runtime);
  w.text("feature_projection");
  w.array(feature_projection.size());
  // The projection is a plain array of unsigned integers, one per entry.
  for (size_t f : feature_projection) w.uint(f);
  // take() hands the whole buffer, header and payload, back into out.
  out = std::move(w).take();
  return std::nullopt;
}

}  // namespace kestrune::artifact
