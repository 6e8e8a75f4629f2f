// Reading the artifact's CBOR payload into records, one item head at a time (cbor_reader.h).
//
// The IR document is turned into the value tree that the JSON reader checks (ir_json_read.h),
// so both encodings of the document share one set of record rules; the runtime is read
// straight into its records. Everywhere: map entries in any order, unknown keys skipped,
// a repeated key refused, a missing or null optional field absent, every other field
// required, and lists growing with the items actually read.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include <rapidjson/document.h>

#include "ir/ir_json_read.h"
#include "optimized/artifact_codec.h"
#include "optimized/cbor_reader.h"

namespace kestrune::artifact {

namespace {

using cbor::CborReader;
using cbor::Item;
using Type = Item::Type;

// Vectors of size_t, such as the feature projection, are read element by element through the
// uint64_t overload of value(), which matches only when size_t is that very type.
static_assert(std::is_same_v<size_t, uint64_t>, "indices are read as 64-bit unsigned integers");

// Text of a key or name for a message: at most 40 bytes, cut at a character boundary.
std::string quoted(std::string_view s) {
  // Example: a 50-byte key is shown as its first 40 bytes, or fewer when byte 40 continues a
  // multi-byte character, followed by an ellipsis inside the quotes.
  constexpr size_t kShown = 40;
  if (s.size() <= kShown) return "'" + std::string(s) + "'";
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return "'" + std::string(s.substr(0, cut)) + "...'";
}

// The fewest bytes an encoded list element can take, so that a list reserves no more
// elements than the remaining bytes could hold.
template <typename T>
constexpr size_t kMinBytes = 1;
template <>
constexpr size_t kMinBytes<double> = 3;  // a half-precision float
template <>
constexpr size_t kMinBytes<OptimizedBinaryRegressorNode> = 9;  // {"Leaf": half}
template <>
constexpr size_t kMinBytes<OptimizedBinaryClassifierNode> = 7;  // {"Leaf": []}
template <>
constexpr size_t kMinBytes<OptimizedClassifierNode> = 7;
template <>
constexpr size_t kMinBytes<OptimizedRuntime> = 18;  // {"BinaryRegressor": {}}

// Reads records depth-first from the shared CborReader. Each value() overload takes an item head
// that has already been read and consumes the rest of that item, while read() first pulls the
// head. Every method returns false once the reader has recorded a failure, and callers then stop
// at once without unwinding the path; read_payload only takes the reader's error text afterwards.
class PayloadReader {
 public:
  explicit PayloadReader(CborReader& r) : r_(r) {}

  bool payload(Payload& out) {
    Item h;
    if (!r_.next(h)) return false;
    static constexpr std::array<std::string_view, 3> kNames{"semantic_ir", "runtime", "feature_projection"};
    // The mask 0b011 requires semantic_ir (bit 0) and runtime (bit 1). feature_projection may be
    // absent, which leaves out.feature_projection untouched, or null, which resets it.
    return fields(h, kNames, 0b011, [&](size_t f) {
      switch (f) {
        case 0: return document(out.document.emplace());
        case 1: return read(out.runtime.emplace());
        default: return read(out.feature_projection);
      }
    });
  }

 private:
  CborReader& r_;

  // ---- scalars ----
  template <typename T>
  bool read(T& out) {
    Item h;
    return r_.next(h) && value(h, out);
  }

  bool value(const Item& h, uint64_t& out) {
    // Counts and indices are unsigned. A negative integer gets its own message rather than the
    // generic wrong-type one.
    if (h.type == Type::Negative) return r_.fail("negative integer where a count or index belongs", h.offset);
    if (h.type != Type::Unsigned) return r_.wrong_type(h, "an unsigned integer");
    out = h.number;
    return true;
  }
  bool value(const Item& h, uint16_t& out) {
    uint64_t v = 0;
    if (!value(h, v)) return false;
    // Example: 70000 is refused here rather than wrapped to 4464 by the cast.
    if (v > 0xFFFF) return r_.fail("integer " + std::to_string(v) + " beyond the 16-bit range", h.offset);
    out = static_cast<uint16_t>(v);
    return true;
  }
  bool value(const Item& h, double& out) {
    if (h.type != Type::Float) return r_.wrong_type(h, "a float");
    out = h.real;
    return true;
  }
  bool value(const Item& h, bool& out) {
    if (h.type != Type::Bool) return r_.wrong_type(h, "a boolean");
    out = h.flag;
    return true;
  }
  bool value(const Item& h, Link& out) {
    if (h.type != Type::Text) return r_.wrong_type(h, "a link name");
    // link_of maps the stored name back to a Link. A name it does not know yields no value and is
    // refused.
    const std::optional<Link> link = link_of(h.bytes);
    if (!link) return r_.fail("unknown link " + quoted(h.bytes), h.offset);
    out = *link;
    return true;
  }
  bool value(const Item& h, MissingBranchDirection& out) {
    if (h.type != Type::Text) return r_.wrong_type(h, "a missing direction");
    // Only these three exact, case-sensitive names are accepted; they are the names the writer
    // produces.
    if (h.bytes == "Left") out = MissingBranchDirection::Left;
    else if (h.bytes == "Right") out = MissingBranchDirection::Right;
    else if (h.bytes == "Node") out = MissingBranchDirection::Node;
    else return r_.fail("unknown missing direction " + quoted(h.bytes), h.offset);
    return true;
  }

  // ---- lists and optionals ----
  template <typename T>
  bool value(const Item& h, std::vector<T>& out) {
    if (h.type != Type::Array) return r_.wrong_type(h, "an array");
    if (!r_.enter(h)) return false;
    // Clears first so the list holds exactly the items read, whatever the target held before.
    out.clear();
    // The reservation does not trust the declared count: capacity_for is given the smallest
    // encoded size of one element, so a huge count in a short input does not reserve memory the
    // data could never fill. The loop still reads h.number items and fails on the first one the
    // data lacks.
    out.reserve(r_.capacity_for(h.number, kMinBytes<T>));
    // The element index sits on the reader's path, so a failure inside an element names where it
    // occurred; set_index updates it for each element.
    r_.push_index(0);
    for (uint64_t i = 0; i < h.number; ++i) {
      r_.set_index(i);
      // Each element is default-constructed in place and then filled. On failure the partly read
      // element stays in the list, but the whole read fails.
      if (!read(out.emplace_back())) return false;
    }
    // Pops the index before leaving, the reverse of enter followed by push_index.
    r_.pop();
    r_.leave();
    return true;
  }
  template <typename T, size_t N>
  bool value(const Item& h, std::array<T, N>& out) {
    if (h.type != Type::Array) return r_.wrong_type(h, "an array");
    // A fixed-size array must declare exactly N items. A longer or shorter one is refused before
    // any element is read.
    if (h.number != N)
      return r_.fail("expected an array of " + std::to_string(N) + " items, found " + std::to_string(h.number),
                     h.offset);
    if (!r_.enter(h)) return false;
    r_.push_index(0);
    for (size_t i = 0; i < N; ++i) {
      r_.set_index(i);
      if (!read(out[i])) return false;
    }
    r_.pop();
    r_.leave();
    return true;
  }
  template <typename T>
  bool value(const Item& h, std::optional<T>& out) {
    // Null means absent: it resets the optional instead of being read as a value of T.
    if (h.type == Type::Null) {
      out.reset();
      return true;
    }
    // emplace() replaces any earlier value with a default T, which the matching overload then
    // fills.
    return value(h, out.emplace());
  }

  // ---- maps ----
  bool repeated(const Item& key) { return r_.fail("repeated key " + quoted(key.bytes), key.offset); }

  // A record: a map of named fields in any order. read_field(i) reads the value of names[i];
  // unknown keys are skipped; the fields whose bit is set in `required` must be present.
  template <size_t N, typename ReadField>
  bool fields(const Item& h, const std::array<std::string_view, N>& names, uint32_t required, ReadField&& read_field) {
    // seen is a 32-bit mask with one bit per name, so a record can have at most 32 fields.
    static_assert(N <= 32);
    if (h.type != Type::Map) return r_.wrong_type(h, "a map");
    if (!r_.enter(h)) return false;
    uint32_t seen = 0;
    cbor::KeySet unknown;
    for (uint64_t i = 0; i < h.number; ++i) {
      Item k;
      if (!r_.next(k)) return false;
      if (k.type != Type::Text) return r_.wrong_type(k, "a text key");
      // f is the key's index in names, or N when the key is not one of them.
      const size_t f = static_cast<size_t>(std::find(names.begin(), names.end(), k.bytes) - names.begin());
      if (f == N) {
        // Unknown keys are remembered too, so an unknown key that appears twice is refused like a
        // known one.
        if (!unknown.insert(k.bytes)) return repeated(k);
        Item v;
        // The unknown key's value is read and skipped whole, nested items included.
        if (!r_.next(v) || !r_.skip(v)) return false;
        continue;
      }
      // Example: a second "weights" in one record finds its bit already set and is refused.
      if (seen & (1u << f)) return repeated(k);
      seen |= 1u << f;
      // The field name stays on the path while read_field runs, so errors in its value name it.
      r_.push(names[f]);
      if (!read_field(f)) return false;
      r_.pop();
    }
    r_.leave();
    // Reports only the lowest-numbered missing field. With required 0b1111 and seen 0b0101,
    // missing is 0b1010 and countr_zero gives names[1].
    if (const uint32_t missing = required & ~seen)
      return r_.fail("missing key '" + std::string(names[std::countr_zero(missing)]) + "'", h.offset);
    return true;
  }

  // A variant: a map of one entry whose key names it. Reads the head and the key, and leaves
  // the reader inside the map with the name on the path; end_variant() closes it.
  bool begin_variant(const Item& h, const char* what, Item& name) {
    if (h.type != Type::Map) return r_.wrong_type(h, what);
    // The map must have exactly one entry, since the single key alone chooses the variant. An
    // empty map or one with extra entries is refused.
    if (h.number != 1)
      return r_.fail(std::string("expected ") + what + " (a map of one entry), found a map of " +
                         std::to_string(h.number) + " entries",
                     h.offset);
    if (!r_.enter(h) || !r_.next(name)) return false;
    if (name.type != Type::Text) return r_.wrong_type(name, "a variant name");
    // The name stays on the path until end_variant() pops it. The caller then reads the body item.
    r_.push(name.bytes);
    return true;
  }
  void end_variant() {
    r_.pop();
    r_.leave();
  }
  bool unknown_variant(const Item& name, const char* what) {
    // Pops the name pushed by begin_variant so the path names the enclosing item; the message
    // quotes the unknown name instead.
    r_.pop();
    return r_.fail(std::string("unknown ") + what + " " + quoted(name.bytes), name.offset);
  }

  // ---- runtime nodes ----
  template <typename Payload>
  static constexpr std::string_view missing_name() {
    // Regressor nodes (Payload double) store one missing value, while other nodes store missing
    // probabilities. The writer makes the same choice, so the keys match.
    return std::is_same_v<Payload, double> ? "missing_value" : "missing_probabilities";
  }

  template <typename Payload>
  bool value(const Item& h, BinaryLayoutNode<Payload>& out) {
    using Node = BinaryLayoutNode<Payload>;
    Item name, body;
    // begin_variant leaves the reader just after the name key, and next(body) reads the head of
    // that entry's value. Each kind below then reads it directly with value() or fields().
    if (!begin_variant(h, "a node", name) || !r_.next(body)) return false;
    bool ok = false;
    if (name.bytes == "Leaf") {
      // A leaf's body is its bare payload value, not a map.
      ok = value(body, out.node.template emplace<typename Node::Leaf>().value);
    } else if (name.bytes == "Branch") {
      // emplace() switches the variant to a default Branch, so fields left out keep their
      // defaults.
      auto& b = out.node.template emplace<typename Node::Branch>();
      static constexpr std::array<std::string_view, 7> kNames{
          "feature_index", "threshold_bin", "jump_index", "jump_if_greater",
          "missing_bin",   "missing_jump_index", missing_name<Payload>()};
      // Bits 0 to 3 require the feature index, threshold bin, jump index and jump direction. The
      // three missing-value fields may be absent.
      ok = fields(body, kNames, 0b1111, [&](size_t f) {
        switch (f) {
          case 0: return read(b.feature_index);
          case 1: return read(b.threshold_bin);
          case 2: return read(b.jump_index);
          case 3: return read(b.jump_if_greater);
          case 4: return read(b.missing_bin);
          case 5: return read(b.missing_jump_index);
          default: return read(b.missing);
        }
      });
    } else if (name.bytes == "ObliqueBranch") {
      auto& o = out.node.template emplace<typename Node::ObliqueBranch>();
      static constexpr std::array<std::string_view, 7> kNames{
          "feature_indices", "weights", "missing_directions", "threshold", "jump_index", "jump_if_greater",
          missing_name<Payload>()};
      // All seven oblique fields are required (0b1111111).
      ok = fields(body, kNames, 0b1111111, [&](size_t f) {
        switch (f) {
          case 0: return read(o.feature_indices);
          case 1: return read(o.weights);
          case 2: return read(o.missing_directions);
          case 3: return read(o.threshold);
          case 4: return read(o.jump_index);
          case 5: return read(o.jump_if_greater);
          default: return read(o.missing);
        }
      });
    } else {
      return unknown_variant(name, "node kind");
    }
    // end_variant runs only on success, closing the one-entry map once its value has been read in
    // full.
    if (!ok) return false;
    end_variant();
    return true;
  }

  bool value(const Item& h, OptimizedClassifierNode& out) {
    Item name, body;
    if (!begin_variant(h, "a node", name) || !r_.next(body)) return false;
    bool ok = false;
    if (name.bytes == "Leaf") {
      ok = value(body, out.node.emplace<OptimizedClassifierNode::Leaf>().value);
    } else if (name.bytes == "Binary") {
      auto& b = out.node.emplace<OptimizedClassifierNode::Binary>();
      static constexpr std::array<std::string_view, 6> kNames{"feature_index", "threshold_bin", "children",
                                                              "missing_bin",   "missing_child", "missing_probabilities"};
      // Binary nodes require feature_index, threshold_bin and children (bits 0 to 2). The
      // missing-value fields are optional.
      ok = fields(body, kNames, 0b111, [&](size_t f) {
        switch (f) {
          case 0: return read(b.feature_index);
          case 1: return read(b.threshold_bin);
          case 2: return read(b.children);
          case 3: return read(b.missing_bin);
          case 4: return read(b.missing_child);
          default: return read(b.missing_probabilities);
        }
      });
    } else if (name.bytes == "Multiway") {
      auto& m = out.node.emplace<OptimizedClassifierNode::Multiway>();
      static constexpr std::array<std::string_view, 6> kNames{"feature_index", "child_lookup",  "max_bin_index",
                                                              "missing_bin",   "missing_child", "fallback_probabilities"};
      // 0b100111 requires fields 0, 1, 2 and 5: the lookup fields and fallback_probabilities.
      // missing_bin and missing_child may be absent.
      ok = fields(body, kNames, 0b100111, [&](size_t f) {
        switch (f) {
          case 0: return read(m.feature_index);
          case 1: return read(m.child_lookup);
          case 2: return read(m.max_bin_index);
          case 3: return read(m.missing_bin);
          case 4: return read(m.missing_child);
          default: return read(m.fallback_probabilities);
        }
      });
    } else {
      return unknown_variant(name, "node kind");
    }
    if (!ok) return false;
    end_variant();
    return true;
  }

  // ---- runtime layouts ----
  bool value(const Item& h, OptimizedRuntime& out) {
    Item name, body;
    // The layout name chooses the alternative of out.layout. Each branch below lists its keys and
    // required bits, and its lambda maps the field index to the member that is read.
    if (!begin_variant(h, "a runtime layout", name) || !r_.next(body)) return false;
    const std::string_view n = name.bytes;
    bool ok = false;
    if (n == "BinaryClassifier") {
      auto& r = out.layout.emplace<runtime::BinaryClassifier>();
      static constexpr std::array<std::string_view, 2> kNames{"nodes", "class_labels"};
      // Index 0 reads nodes and any other index reads class_labels. fields() only calls with
      // indices below kNames.size().
      ok = fields(body, kNames, 0b11, [&](size_t f) { return f == 0 ? read(r.nodes) : read(r.class_labels); });
    } else if (n == "StandardClassifier") {
      auto& r = out.layout.emplace<runtime::StandardClassifier>();
      static constexpr std::array<std::string_view, 3> kNames{"nodes", "root", "class_labels"};
      ok = fields(body, kNames, 0b111, [&](size_t f) {
        return f == 0 ? read(r.nodes) : f == 1 ? read(r.root) : read(r.class_labels);
      });
    } else if (n == "ObliviousClassifier") {
      auto& r = out.layout.emplace<runtime::ObliviousClassifier>();
      static constexpr std::array<std::string_view, 4> kNames{"feature_indices", "threshold_bins", "leaf_values",
                                                              "class_labels"};
      ok = fields(body, kNames, 0b1111, [&](size_t f) {
        return f == 0 ? read(r.feature_indices)
               : f == 1 ? read(r.threshold_bins)
               : f == 2 ? read(r.leaf_values)
                        : read(r.class_labels);
      });
    } else if (n == "BinaryRegressor") {
      auto& r = out.layout.emplace<runtime::BinaryRegressor>();
      static constexpr std::array<std::string_view, 1> kNames{"nodes"};
      ok = fields(body, kNames, 0b1, [&](size_t) { return read(r.nodes); });
    } else if (n == "ObliviousRegressor") {
      auto& r = out.layout.emplace<runtime::ObliviousRegressor>();
      static constexpr std::array<std::string_view, 3> kNames{"feature_indices", "threshold_bins", "leaf_values"};
      ok = fields(body, kNames, 0b111, [&](size_t f) {
        return f == 0 ? read(r.feature_indices) : f == 1 ? read(r.threshold_bins) : read(r.leaf_values);
      });
    } else if (n == "ForestClassifier") {
      auto& r = out.layout.emplace<runtime::ForestClassifier>();
      static constexpr std::array<std::string_view, 2> kNames{"trees", "class_labels"};
      ok = fields(body, kNames, 0b11, [&](size_t f) { return f == 0 ? read(r.trees) : read(r.class_labels); });
    } else if (n == "ForestRegressor") {
      auto& r = out.layout.emplace<runtime::ForestRegressor>();
      static constexpr std::array<std::string_view, 1> kNames{"trees"};
      ok = fields(body, kNames, 0b1, [&](size_t) { return read(r.trees); });
    } else if (n == "BoostedBinaryClassifier") {
      auto& r = out.layout.emplace<runtime::BoostedBinaryClassifier>();
      static constexpr std::array<std::string_view, 4> kNames{"trees", "tree_weights", "base_score", "class_labels"};
      ok = fields(body, kNames, 0b1111, [&](size_t f) {
        return f == 0 ? read(r.trees) : f == 1 ? read(r.tree_weights) : f == 2 ? read(r.base_score) : read(r.class_labels);
      });
    } else if (n == "BoostedRegressor") {
      auto& r = out.layout.emplace<runtime::BoostedRegressor>();
      // "link" absent or null: identity, as every artifact written before the field existed.
      std::optional<Link> link;
      static constexpr std::array<std::string_view, 4> kNames{"trees", "tree_weights", "base_score", "link"};
      // 0b111 leaves link (bit 3) optional. It is read into the local optional so an absent link
      // can be told apart from a present one.
      ok = fields(body, kNames, 0b111, [&](size_t f) {
        return f == 0 ? read(r.trees) : f == 1 ? read(r.tree_weights) : f == 2 ? read(r.base_score) : read(link);
      });
      // Runs even when fields() failed; the result is then discarded by the false return below.
      r.link = link.value_or(Link::Identity);
    } else if (n == "BoostedMulticlassClassifier") {
      auto& r = out.layout.emplace<runtime::BoostedMulticlassClassifier>();
      static constexpr std::array<std::string_view, 4> kNames{"trees", "tree_weights", "base_scores", "class_labels"};
      ok = fields(body, kNames, 0b1111, [&](size_t f) {
        return f == 0   ? read(r.trees)
               : f == 1 ? read(r.tree_weights)
               : f == 2 ? read(r.base_scores)
                        : read(r.class_labels);
      });
    } else {
      return unknown_variant(name, "runtime layout");
    }
    if (!ok) return false;
    end_variant();
    return true;
  }

  // ---- the IR document ----
  bool document(ModelPackageIr& out) {
    Item h;
    if (!r_.next(h)) return false;
    rapidjson::Document dom;
    bool built = false;
    auto generate = [&](rapidjson::Document& handler) {
      built = value_tree(h, handler);
      return built;
    };
    // Populate calls generate with dom as the SAX handler and returns the document, not a success
    // flag, so success is taken from built. A failed build leaves the reader's error in place.
    dom.Populate(generate);
    if (!built) return false;
    // read_ir_value checks the record rules on the tree. Its error text is prefixed with the
    // offset of the semantic_ir item so the failure can be found in the bytes.
    auto doc = read_ir_value(dom);
    if (!doc.ok()) return r_.fail_with("semantic_ir at offset " + std::to_string(h.offset) + ": " + doc.error().text);
    out = std::move(*doc);
    return true;
  }

  // Feeds the item whose head is `head` to a RapidJSON DOM handler, with an explicit stack
  // (as deep as the nesting limit allows). Only JSON's kinds of values belong in a document.
  bool value_tree(const Item& head, rapidjson::Document& dom) {
    // One open array or map: the member count it declared, how many members have been read, the
    // keys seen so far for repeat detection, and whether the current key is on the reader's path.
    struct Open {
      bool map = false;
      uint64_t size = 0;  // items of an array, pairs of a map
      uint64_t done = 0;
      cbor::KeySet keys;
      bool key_on_path = false;
    };
    std::vector<Open> stack;
    // RapidJSON takes sizes as rapidjson::SizeType, so longer texts and larger arrays or maps are
    // refused rather than truncated by the casts below.
    constexpr uint64_t kMaxMembers = std::numeric_limits<rapidjson::SizeType>::max();
    auto item = [&](const Item& it) {
      switch (it.type) {
        case Type::Unsigned: return dom.Uint64(it.number);
        case Type::Negative:
          // A CBOR negative integer n stands for -1 - n, so n up to INT64_MAX reaches down to
          // INT64_MIN. Example: n = 0 gives -1, while n = 2^63 has no int64_t value and is
          // refused.
          if (it.number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return r_.fail("integer below the 64-bit range", it.offset);
          return dom.Int64(-1 - static_cast<int64_t>(it.number));
        case Type::Float: return dom.Double(it.real);
        case Type::Bool: return dom.Bool(it.flag);
        case Type::Null: return dom.Null();
        case Type::Text:
          if (it.bytes.size() > kMaxMembers) return r_.fail("text too long", it.offset);
          // The last argument makes the DOM copy the bytes rather than refer to the input buffer.
          return dom.String(it.bytes.data(), static_cast<rapidjson::SizeType>(it.bytes.size()), true);
        case Type::Array:
        case Type::Map:
          if (it.number > kMaxMembers) return r_.fail("unexpected end of data", r_.position() + r_.remaining());
          // Entering an array or map pushes a stack frame. Its members are fed by the loop below
          // rather than by recursion, so nesting costs no native stack.
          if (!r_.enter(it)) return false;
          stack.emplace_back();
          stack.back().map = it.type == Type::Map;
          stack.back().size = it.number;
          // Arrays keep an element index on the path from the start; maps push each key as it is
          // read.
          if (it.type == Type::Array) r_.push_index(0);
          return it.type == Type::Map ? dom.StartObject() : dom.StartArray();
        // Any type outside the cases above has no JSON counterpart and is refused.
        default: return r_.wrong_type(it, "a JSON value (null, boolean, number, text, array or map)");
      }
    };
    // A scalar head is emitted here and leaves the stack empty, so the loop does not run.
    if (!item(head)) return false;
    while (!stack.empty()) {
      Open& o = stack.back();
      // Once all members are read, this pops the path entry (an array's index, or a map's last
      // key), drops the frame, leaves the container and closes it in the DOM with its count. An
      // empty map pushed no key, so nothing is popped for it.
      if (o.done == o.size) {
        const auto n = static_cast<rapidjson::SizeType>(o.size);
        if (!o.map || o.key_on_path) r_.pop();
        // Copies map before pop_back(), which destroys the frame o refers to.
        const bool map = o.map;
        stack.pop_back();
        r_.leave();
        if (!(map ? dom.EndObject(n) : dom.EndArray(n))) return false;
        continue;
      }
      if (o.map) {
        if (o.key_on_path) r_.pop();  // the path names the map while its next key is read
        o.key_on_path = false;
        Item k;
        if (!r_.next(k)) return false;
        if (k.type != Type::Text) return r_.wrong_type(k, "a text key");
        // Keys are checked per map, so the same key in two different maps is allowed.
        if (!o.keys.insert(k.bytes)) return repeated(k);
        r_.push(k.bytes);
        o.key_on_path = true;
        dom.Key(k.bytes.data(), static_cast<rapidjson::SizeType>(k.bytes.size()), true);
      } else {
        // The path index is the position of the element about to be read, which done still holds.
        r_.set_index(o.done);
      }
      // Incrementing after item() would go through o, which stack growth may have left dangling.
      ++o.done;  // before item(), which may grow the stack
      Item v;
      if (!r_.next(v) || !item(v)) return false;
    }
    return true;
  }
};

}  // namespace

std::optional<std::string> read_payload(std::span<const uint8_t> bytes, size_t start, Payload& out) {
  CborReader r(bytes, start);
  // All state lives in r, whose error() gives the failure text.
  if (!PayloadReader(r).payload(out)) return r.error();
  // The payload must end exactly at the end of the bytes. Example: 100 bytes with the payload
  // ending at 98 give "2 bytes after the payload at offset 98".
  if (r.position() != bytes.size()) {
    const size_t extra = bytes.size() - r.position();
    return std::to_string(extra) + (extra == 1 ? " byte" : " bytes") + " after the payload at offset " +
           std::to_string(r.position());
  }
  return std::nullopt;
}

}  // namespace kestrune::artifact
