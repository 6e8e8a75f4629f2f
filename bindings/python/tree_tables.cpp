/*
 * Turns one tree or every tree of a model's IR document into a table with one row per node, level
 * or leaf, and hands it to Python as a data frame. tree_rows_json writes the rows as a JSON array
 * of objects, picking node-tree or oblivious-level walking per tree. RowWriter emits each row with
 * a fixed set of keys in a fixed order, writing null for anything the row lacks.
 * to_dataframe_member converts the model, writes the JSON, turns it into Python values and passes
 * them to build_dataframe, which prefers polars and falls back to pyarrow. The weighted flag is
 * computed once for the whole model and shared by every RowWriter, so every row has the same keys.
 */
#include "tree_tables.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <variant>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "args.h"
#include "errors.h"
#include "introspection/introspection.h"
#include "ir/ir_json.h"
#include "ir/model_ir.h"
#include "model_ir.h"

namespace kestrune::python {

namespace {

using namespace kestrune::ir;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// A failed record raises through raise_core_error and never returns, so callers only ever see the
// unwrapped value, which is moved out of the result.
template <typename T>
T unwrap_record(Result<T, IntrospectionError>&& r) {
  if (!r.ok()) raise_core_error(r.error());
  return std::move(r).value();
}

// The six split columns (11 to 16); absent members stay null.
struct SplitColumns {
  std::optional<uint64_t> feature;
  const std::string* feature_name = nullptr;
  std::optional<std::string_view> split_type;
  std::optional<uint16_t> threshold_bin;
  std::optional<double> threshold_upper_bound;
  const std::string* op = nullptr;
};

// The name and operator pointers borrow from the split, so the returned columns must not outlive
// it. A numeric bin threshold fills all six columns, while a boolean test fills only the type,
// feature and feature name.
SplitColumns split_columns(const BinarySplit& split) {
  SplitColumns c;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        c.split_type = S::kTag;
        if constexpr (std::is_same_v<S, NumericBinThreshold>) {
          c.feature = s.feature_index, c.feature_name = &s.feature_name;
          c.threshold_bin = s.threshold_bin, c.threshold_upper_bound = s.threshold_upper_bound, c.op = &s.op;
        } else if constexpr (std::is_same_v<S, BooleanTest>) {
          c.feature = s.feature_index, c.feature_name = &s.feature_name;
        } else {  // oblique: plural feature members, so only the type and the operator
          c.op = &s.op;
        }
      },
      split);
  return c;
}

// Every oblivious split variant names a feature; only ObliviousNumericThreshold also has a bin,
// upper bound and operator, which stay null for the others.
SplitColumns split_columns(const ir::ObliviousSplit& split) {
  SplitColumns c;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        c.split_type = S::kTag;
        c.feature = s.feature_index, c.feature_name = &s.feature_name;
        if constexpr (std::is_same_v<S, ObliviousNumericThreshold>) {
          c.threshold_bin = s.threshold_bin, c.threshold_upper_bound = s.threshold_upper_bound, c.op = &s.op;
        }
      },
      split);
  return c;
}

// A multiway split has no single threshold, so its threshold columns and operator stay null; its
// bins appear in the branch columns instead.
SplitColumns split_columns(const MultiwaySplit& split) {
  SplitColumns c;
  c.feature = split.feature_index, c.feature_name = &split.feature_name, c.split_type = split.split_type;
  return c;
}

// Stats columns: either the row's own NodeStats or the unmatched-leaf subset of its node's.
struct StatsColumns {
  const NodeStats* stats = nullptr;
  bool counts_only = false;  // unmatched leaf: sample_count and class_counts (and weights) alone
};

// Keeps references to the writer and the labels, so both must outlive it. Every row it writes
// carries the same tree index and representation text.
class RowWriter {
 public:
  // weighted: the model was trained with row weights, and every row gets the weight and
  // class_weights columns (null where its record has none, as on oblivious levels).
  RowWriter(Writer& w, const ClassLabels& labels, uint64_t tree_index, const char* representation, bool weighted)
      : w_(w), labels_(labels), tree_index_(tree_index), representation_(representation), weighted_(weighted) {}

  // One row; null arguments become null members. Children, branches, split and leaf are
  // each optional as a group.
  void row(std::string_view node_type, const std::string& id, uint64_t depth, const std::string* parent,
           const std::string* left, const std::string* right, const MultiwayBranchNode* branches,
           const SplitColumns* split, const LeafPayload* leaf, StatsColumns stats) {
    // Key order is fixed: identity and links, branches, split, leaf, stats, then weights only when
    // weighted, so a weighted model adds two keys at the end of every row.
    w_.StartObject();
    key("tree_index"), w_.Uint64(tree_index_);
    key("representation"), text(representation_);
    key("node_type"), text(node_type);
    key("node_index"), text(id);
    key("depth"), w_.Uint64(depth);
    key("parent_index"), optional_text(parent);
    key("left_child"), optional_text(left);
    key("right_child"), optional_text(right);
    // branch_bins and branch_children come from the same branch list in the same order, so entry i
    // of one matches entry i of the other.
    key("branch_bins");
    if (branches) {
      w_.StartArray();
      for (const MultiwayBranch& b : branches->branches) w_.Uint(b.bin);
      w_.EndArray();
    } else {
      w_.Null();
    }
    key("branch_children");
    if (branches) {
      w_.StartArray();
      for (const MultiwayBranch& b : branches->branches) text(std::to_string(b.child));
      w_.EndArray();
    } else {
      w_.Null();
    }
    split_members(split);
    leaf_members(leaf);
    // Every caller passes a non-null NodeStats; this line dereferences it without checking.
    const NodeStats& s = *stats.stats;
    key("sample_count"), w_.Uint64(s.sample_count);
    // An unmatched leaf repeats its node's sample and class counts and weights but nulls impurity,
    // gain and variance, which describe the split rather than the leaf.
    key("impurity"), real(stats.counts_only ? std::nullopt : s.impurity);
    key("gain"), real(stats.counts_only ? std::nullopt : s.gain);
    key("variance"), real(stats.counts_only ? std::nullopt : s.variance);
    key("class_counts");
    if (s.class_counts) {
      w_.StartArray();
      for (uint64_t n : *s.class_counts) w_.Uint64(n);
      w_.EndArray();
    } else {
      w_.Null();
    }
    if (weighted_) {
      key("weight"), real(s.weight);
      key("class_weights");
      if (s.class_weights) {
        w_.StartArray();
        for (double v : *s.class_weights) real(v);
        w_.EndArray();
      } else {
        w_.Null();
      }
    }
    w_.EndObject();
  }

 private:
  void key(const char* k) { w_.Key(k); }
  void text(std::string_view s) { w_.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
  void optional_text(const std::string* s) { s ? text(*s) : void(w_.Null()); }
  // Absent, NaN and infinite values all become null. Other values go through format_ir_float and
  // are written as raw number text, so the writer does not reformat them.
  void real(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) {
      w_.Null();
      return;
    }
    char buf[40];
    const size_t n = format_ir_float(*v, buf);
    w_.RawValue(buf, n, rapidjson::kNumberType);
  }

  void split_members(const SplitColumns* c) {
    // A shared all-empty column set lets leaf rows write the same six split keys as split rows,
    // all null.
    static const SplitColumns kNone;
    if (!c) c = &kNone;
    key("split_feature"), c->feature ? void(w_.Uint64(*c->feature)) : void(w_.Null());
    key("split_feature_name"), optional_text(c->feature_name);
    key("split_type"), c->split_type ? text(*c->split_type) : void(w_.Null());
    key("threshold_bin"), c->threshold_bin ? void(w_.Uint(*c->threshold_bin)) : void(w_.Null());
    key("threshold_upper_bound"), real(c->threshold_upper_bound);
    key("operator"), optional_text(c->op);
  }

  void leaf_members(const LeafPayload* leaf) {
    std::optional<double> value;
    std::optional<uint64_t> class_index;
    const std::string* label = nullptr;
    if (leaf) {
      if (const auto* c = std::get_if<ClassIndexLeaf>(leaf)) {
        value = c->class_value, class_index = c->class_index;
        // A class index with no matching label, or a model without labels, still writes the index
        // but leaves leaf_label null.
        if (labels_ && c->class_index < labels_->size()) label = &(*labels_)[c->class_index];
      } else {
        // Any leaf that is not a ClassIndexLeaf is read as a RegressionValueLeaf, which has a
        // value but no class index.
        value = std::get<RegressionValueLeaf>(*leaf).value;
      }
    }
    key("leaf_value"), real(value);
    key("leaf_class_index"), class_index ? void(w_.Uint64(*class_index)) : void(w_.Null());
    key("leaf_label"), optional_text(label);
  }

  Writer& w_;
  const ClassLabels& labels_;
  uint64_t tree_index_;
  const char* representation_;
  bool weighted_;
};

// Saturating increment: a depth already at the largest uint64_t stays there instead of wrapping to
// 0 for the unmatched leaf row.
uint64_t plus_one(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

void node_tree_rows(RowWriter& out, const NodeTreeDefinition& tree) {
  const std::vector<NodeTreeNode>& nodes = tree.nodes;
  // Parent of each child id that names a node; the first parent met in node-id order wins
  // (a learner never shares a child, a hostile document may).
  std::vector<std::optional<uint64_t>> parent(nodes.size());
  auto link = [&](uint64_t child, uint64_t from) {
    if (child < parent.size() && !parent[child]) parent[child] = from;
  };
  for (const NodeTreeNode& n : nodes) {
    if (const auto* b = std::get_if<BinaryBranch>(&n)) {
      link(b->children.left, b->node_id), link(b->children.right, b->node_id);
    } else if (const auto* m = std::get_if<MultiwayBranchNode>(&n)) {
      for (const MultiwayBranch& br : m->branches) link(br.child, m->node_id);
    }
  }
  for (const NodeTreeNode& n : nodes) {
    std::visit(
        [&](const auto& node) {
          using N = std::decay_t<decltype(node)>;
          const std::string id = std::to_string(node.node_id);
          std::optional<std::string> parent_id;
          // Roots, and nodes whose id falls outside the parent table, get a null parent_index.
          if (node.node_id < parent.size() && parent[node.node_id]) parent_id = std::to_string(*parent[node.node_id]);
          const std::string* p = parent_id ? &*parent_id : nullptr;
          if constexpr (std::is_same_v<N, LeafNode>) {
            out.row("leaf", id, node.depth, p, nullptr, nullptr, nullptr, nullptr, &node.leaf, {&node.stats});
          } else if constexpr (std::is_same_v<N, BinaryBranch>) {
            const std::string left = std::to_string(node.children.left), right = std::to_string(node.children.right);
            const SplitColumns split = split_columns(node.split);
            out.row("split", id, node.depth, p, &left, &right, nullptr, &split, nullptr, {&node.stats});
          } else {
            const SplitColumns split = split_columns(node.split);
            out.row("split", id, node.depth, p, nullptr, nullptr, &node, &split, nullptr, {&node.stats});
            // Multiway node 7 at depth 2 also yields the row "7.missing" at depth 3 whose parent
            // is "7", holding the prediction for unlisted bins.
            out.row("unmatched_leaf", id + ".missing", plus_one(node.depth), &id, nullptr, nullptr, nullptr, nullptr,
                    &node.unmatched_leaf, {&node.stats, true});
          }
        },
        n);
  }
}

void oblivious_rows(RowWriter& out, const TreeDefinition& tree, const TreeStructureSummary& summary) {
  // One row per level, level_0 to level_{depth-1}, each the parent of the next. Each level is
  // fetched through tree_level and raises if that lookup fails.
  const uint64_t depth = summary.actual_depth;
  auto level_name = [](uint64_t k) { return "level_" + std::to_string(k); };
  for (uint64_t k = 0; k < depth; ++k) {
    const ObliviousLevel level = unwrap_record(tree_level(tree, k));
    const std::string id = level_name(k);
    const std::optional<std::string> parent = k == 0 ? std::nullopt : std::optional(level_name(k - 1));
    const SplitColumns split = split_columns(level.split);
    out.row("level", id, k, parent ? &*parent : nullptr, nullptr, nullptr, nullptr, &split, nullptr, {&level.stats});
  }
  // All leaves sit at the full depth under the last level. With actual_depth 3, leaves are at
  // depth 3 with parent "level_2"; with depth 0 they have no parent.
  const std::optional<std::string> parent = depth == 0 ? std::nullopt : std::optional(level_name(depth - 1));
  for (uint64_t i = 0; i < summary.leaf_count; ++i) {
    const IndexedLeaf leaf = unwrap_record(tree_leaf(tree, i));
    out.row("leaf", "leaf_" + std::to_string(i), depth, parent ? &*parent : nullptr, nullptr, nullptr, nullptr,
            nullptr, &leaf.leaf, {&leaf.stats});
  }
}

void tree_rows(Writer& w, const ModelPackageIr& doc, const ClassLabels& labels, uint64_t t, bool weighted) {
  // The structure summary is read and checked before the tree is indexed, even for node trees,
  // which do not use it.
  const TreeStructureSummary summary = unwrap_record(tree_structure(doc, t));
  const TreeDefinition& tree = doc.model.trees[t];
  if (const auto* nodes = std::get_if<NodeTreeDefinition>(&tree)) {
    RowWriter out(w, labels, t, kNodeTreeRepresentation, weighted);
    node_tree_rows(out, *nodes);
  } else {
    RowWriter out(w, labels, t, kObliviousLevelsRepresentation, weighted);
    oblivious_rows(out, tree, summary);
  }
}

}  // namespace

std::string tree_rows_json(const ModelPackageIr& doc, const ClassLabels& class_labels,
                           std::optional<uint64_t> tree_index) {
  // The whole model decides, so the frame of one tree has the columns of the frame of all.
  const bool weighted = records_weights(doc);
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  // Rows of all requested trees go into one flat array; tree_index distinguishes them.
  w.StartArray();
  if (tree_index) {
    tree_rows(w, doc, class_labels, *tree_index, weighted);
  } else {
    for (uint64_t t = 0; t < doc.model.trees.size(); ++t) tree_rows(w, doc, class_labels, t, weighted);
  }
  w.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

py::object build_dataframe(py::object rows) {
  py::object polars;
  try {
    polars = py::module_::import("polars");
  } catch (py::error_already_set& e) {
    // Any failure to import polars means "use pyarrow"; interrupts are not failures.
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (polars) {
    // Column types come from every row: polars' default looks at the first 100 only and
    // then refuses (or silently truncates) a later value of another kind, which trees
    // routinely have (a leaf column that is null over the first hundred split rows).
    return polars.attr("DataFrame")(rows, py::arg("infer_schema_length") = py::none());
  }
  py::object pyarrow;
  try {
    pyarrow = py::module_::import("pyarrow");
  } catch (py::error_already_set& e) {
    // Only an ImportError becomes the install message; any other error while importing pyarrow
    // propagates unchanged.
    if (!e.matches(PyExc_ImportError)) throw;
    // Neither package is a dependency of kestrune: say which one to install.
    PyErr_SetString(PyExc_ImportError,
                    "to_dataframe() needs polars or pyarrow; install one of them, e.g. `pip install polars`.");
    throw py::error_already_set();
  }
  return pyarrow.attr("Table").attr("from_pylist")(rows);
}

py::object to_dataframe_member(ModelRef self, const py::handle* args) {
  std::optional<uint64_t> tree_index;
  // An empty first argument means no tree index was given, so rows are written for every tree.
  if (args[0]) tree_index = arg_optional_unsigned(args[0], "tree_index");
  // The model is converted to its IR document on every call; nothing is cached between calls.
  const ModelPackageIr doc = model_to_ir(*self.model);
  return build_dataframe(json_text_to_python(tree_rows_json(doc, *self.class_labels, tree_index)));
}

}  // namespace kestrune::python
