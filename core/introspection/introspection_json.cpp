/*
 * Serialises the introspection results to compact JSON with rapidjson. Summaries and statistics
 * are written member by member, with doubles passed through real, while the tree, node, level and
 * leaf records are passed to write_ir_record_json.
 */
#include "introspection/introspection_json.h"

#include <cmath>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "ir/ir_json.h"

namespace kestrune {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void key(Writer& w, const char* k) { w.Key(k); }

// A non-finite value becomes null; a finite one is formatted by format_ir_float and written as a
// raw number, so rapidjson does not reformat it.
void real(Writer& w, double v) {
  if (!std::isfinite(v)) {
    w.Null();
    return;
  }
  char buf[40];
  const size_t n = format_ir_float(v, buf);
  w.RawValue(buf, n, rapidjson::kNumberType);
}

std::string text_of(const rapidjson::StringBuffer& b) { return std::string(b.GetString(), b.GetSize()); }

}  // namespace

std::string record_json(const TreeStructureSummary& s) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  key(w, "representation");
  // The length is passed explicitly, so the whole string is written even if it contains a NUL
  // byte.
  w.String(s.representation.data(), static_cast<rapidjson::SizeType>(s.representation.size()));
  key(w, "node_count"), w.Uint64(s.node_count);
  key(w, "internal_node_count"), w.Uint64(s.internal_node_count);
  key(w, "leaf_count"), w.Uint64(s.leaf_count);
  key(w, "actual_depth"), w.Uint64(s.actual_depth);
  key(w, "shortest_path"), w.Uint64(s.shortest_path);
  key(w, "longest_path"), w.Uint64(s.longest_path);
  // average_path is a double, so it goes through real like every other float.
  key(w, "average_path"), real(w, s.average_path);
  w.EndObject();
  return text_of(buffer);
}

std::string record_json(const PredictionValueStats& s) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  key(w, "count"), w.Uint64(s.count);
  key(w, "unique_count"), w.Uint64(s.unique_count);
  key(w, "min"), real(w, s.min);
  key(w, "max"), real(w, s.max);
  key(w, "mean"), real(w, s.mean);
  key(w, "std_dev"), real(w, s.std_dev);
  // Histogram entries are written in the order the statistics already hold them, with no
  // re-sorting.
  key(w, "histogram");
  w.StartArray();
  for (const PredictionHistogramEntry& e : s.histogram) {
    w.StartObject();
    key(w, "prediction"), real(w, e.prediction);
    key(w, "count"), w.Uint64(e.count);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return text_of(buffer);
}

// Delegating to the IR writer keeps these records' text the same as inside a whole document.
std::string record_json(const ir::TreeDefinition& tree) { return write_ir_record_json(tree); }
std::string record_json(const ir::NodeTreeNode& node) { return write_ir_record_json(node); }
std::string record_json(const ir::ObliviousLevel& level) { return write_ir_record_json(level); }
std::string record_json(const ir::IndexedLeaf& leaf) { return write_ir_record_json(leaf); }

}  // namespace kestrune
