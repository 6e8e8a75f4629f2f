// Reading the IR document: RapidJSON DOM (iterative parse) converted into the records of
// ir_document.h. Every accessor call is preceded by a type check, so no input reaches
// RapidJSON's assertions.
//
// Three rules are enforced on the text before any record is read, because the DOM alone would
// hide them:
//   - every string and member name must be well-formed UTF-8 once its escapes are decoded:
//     the parser copies raw bytes unchecked and decodes a lone "\udc00" escape to a
//     surrogate, and neither could become a Python str (the text may arrive as bytes);
//   - every number must be a finite 64-bit float (or an integer): number texts are
//     converted here with std::from_chars, which is correctly rounded and reports overflow.
//     RapidJSON's own full-precision conversion misreads some values just above the largest
//     double instead of refusing them (99e307 read as -3.06e-308, 1.8e308 as infinity);
//   - no object may name a member twice: the reader would see the first copy and Python's
//     json module the last, so two readers could see two different models.
#include "ir/ir_json_read.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "common/utf8.h"

namespace kestrune {

namespace {

using namespace ir;
using Value = rapidjson::Value;
using rapidjson::SizeType;

// Whether a decimal number text (JSON grammar, already checked by the parser) has a magnitude
// of at least 1. std::from_chars reports overflow and underflow alike as out of range; only
// overflow is an error, underflow reads as a signed zero the way every JSON reader rounds it.
bool magnitude_at_least_one(std::string_view t) {
  // The minimum int64 value is a sentinel meaning no nonzero digit has been seen yet, so the text
  // so far is all zeros and has no leading power of ten.
  constexpr int64_t kZero = std::numeric_limits<int64_t>::min();
  int64_t power = kZero;  // power of ten of the first nonzero digit
  // JSON allows only a leading minus, never a plus, so skipping at most one '-' puts i on the
  // first digit of the integer part.
  size_t i = t[0] == '-' ? 1 : 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    // Leading zeros leave power at the sentinel. The first nonzero digit sets it to 0, and each
    // later integer digit raises it by one. For "0123" the power goes to 0 at '1' and ends at 2,
    // the power of ten of the leading '1'.
    if (power != kZero) ++power;
    else if (t[i] != '0') power = 0;
  }
  // In the fraction, position drops by one per digit. The first nonzero digit, if the integer part
  // had none, sets power to that position. For "0.005" the power becomes -3. Fraction digits after
  // a nonzero integer part do not change power.
  if (i < t.size() && t[i] == '.') {
    int64_t position = 0;
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      --position;
      if (power == kZero && t[i] != '0') power = position;
    }
  }
  // Every mantissa digit is zero, so the value is zero whatever the exponent. "0e999" therefore
  // counts as below one and can never be treated as an overflow.
  if (power == kZero) return false;
  int64_t exponent = 0;
  // The exponent is read with its sign. The sign is recorded before the optional '+' or '-' is
  // skipped, and it is applied once all the digits are read.
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
      exponent = std::min<int64_t>(exponent * 10 + (t[i] - '0'), int64_t{1} << 40);  // saturates
    if (negative) exponent = -exponent;
  }
  // The value is at least 1 exactly when the leading digit's power plus the exponent is
  // non-negative. For "12.5e-1" the power is 1 and the exponent -1, so the sum is 0 and 1.25
  // counts. For "0.5" the sum is -1. For "1e-400" it is -400, so that text is an underflow.
  return power + exponent >= 0;
}

// Forwards the parser's events to the DOM and turns number texts into numbers itself (the
// parser runs with kParseNumbersAsStringsFlag). Integers keep the parser's typing: signed or
// unsigned 64-bit when they fit, a float otherwise.
class NumberReadingHandler {
 public:
  // The handler writes into dom through a reference. It runs inside dom.Populate, so the document
  // outlives every event it forwards.
  explicit NumberReadingHandler(rapidjson::Document& dom) : dom_(dom) {}

  bool Null() { return dom_.Null(); }
  bool Bool(bool b) { return dom_.Bool(b); }
  bool Int(int i) { return dom_.Int(i); }
  bool Uint(unsigned u) { return dom_.Uint(u); }
  bool Int64(int64_t i) { return dom_.Int64(i); }
  bool Uint64(uint64_t u) { return dom_.Uint64(u); }
  bool Double(double d) { return dom_.Double(d); }
  // String values and member names are checked for UTF-8 before they reach the DOM. Returning
  // false stops the parser at once, and error_ keeps the reason for read_ir_json.
  bool String(const char* s, SizeType n, bool copy) { return utf8(s, n) && dom_.String(s, n, copy); }
  bool StartObject() { return dom_.StartObject(); }
  bool Key(const char* s, SizeType n, bool copy) { return utf8(s, n) && dom_.Key(s, n, copy); }
  bool EndObject(SizeType members) { return dom_.EndObject(members); }
  bool StartArray() { return dom_.StartArray(); }
  bool EndArray(SizeType elements) { return dom_.EndArray(elements); }

  // This method is called instead of Int/Uint/Double because the parser runs with numbers as
  // strings. The text has already matched the JSON number grammar, so t is non-empty and has no
  // leading '+'.
  bool RawNumber(const char* s, SizeType n, bool) {
    const std::string_view t(s, n);
    const char* end = s + n;
    // A text with no fraction and no exponent is tried as an integer first. This matches the
    // parser's own typing, so "7" becomes an unsigned integer that the integer val overloads
    // accept, while "7.0" becomes a double they reject.
    if (t.find_first_of(".eE") == std::string_view::npos) {
      // Negative texts go to int64 and the rest to uint64. If either conversion fails, for example
      // "18446744073709551616" overflows uint64, control falls through and the value is stored as
      // a double.
      if (t[0] == '-') {
        int64_t i = 0;
        const auto r = std::from_chars(s, end, i);
        if (r.ec == std::errc() && r.ptr == end) return dom_.Int64(i);
      } else {
        uint64_t u = 0;
        const auto r = std::from_chars(s, end, u);
        if (r.ec == std::errc() && r.ptr == end) return dom_.Uint64(u);
      }
    }
    // Any text that reaches this point is converted by from_chars as a double, which is correctly
    // rounded and reports both overflow and underflow as result_out_of_range.
    double d = 0.0;
    const auto r = std::from_chars(s, end, d);
    // An out-of-range result below one is an underflow. It is stored as a zero with the text's
    // sign, so "-1e-400" reads as -0.0 and "1e-400" as 0.0.
    if (r.ec == std::errc::result_out_of_range && !magnitude_at_least_one(t)) {
      d = t[0] == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != end) {
      // At most the first 40 characters of the number are quoted, with "..." added when the text
      // is longer, so a huge digit string cannot bloat the error message.
      constexpr size_t kShown = 40;
      error_ = "number " + std::string(t.substr(0, kShown)) + (t.size() > kShown ? "..." : "") +
               " does not fit a 64-bit float";
      return false;
    }
    return dom_.Double(d);
  }

  // This is empty unless the handler itself stopped the parse. read_ir_json uses that to choose
  // between this message and RapidJSON's own parse error.
  const std::string& error() const { return error_; }

 private:
  bool utf8(const char* s, SizeType n) {
    if (is_valid_utf8(std::string_view(s, n))) return true;
    error_ = "string is not valid UTF-8";
    return false;
  }

  rapidjson::Document& dom_;
  std::string error_;
};

// The first object, in document order, that names a member twice: "duplicate member 'x' at
// $.path". Walks the DOM with an explicit stack, as deep as the text nests.
std::optional<std::string> duplicate_member(const Value& root) {
  // Index of the first member that repeats an earlier name of object v, or v's member count.
  std::vector<std::pair<std::string_view, SizeType>> names;
  // The names vector is captured from outside the lambda, so its storage is reused across objects.
  // Both branches return the lowest index j whose name equals some earlier member's name, so they
  // agree on which duplicate is reported.
  auto first_repeat = [&names](const Value& v) -> SizeType {
    const SizeType n = v.MemberCount();
    auto name = [&v](SizeType i) {
      const Value& k = v.MemberBegin()[i].name;
      return std::string_view(k.GetString(), k.GetStringLength());
    };
    // In {"a":1,"b":2,"a":3} the pairwise scan reaches j = 2, finds name 0 equal to it, and
    // returns 2.
    if (n <= 16) {  // records: a few members, compared pairwise
      for (SizeType j = 1; j < n; ++j)
        for (SizeType i = 0; i < j; ++i)
          if (name(i) == name(j)) return j;
      return n;
    }
    names.clear();
    for (SizeType i = 0; i < n; ++i) names.emplace_back(name(i), i);
    // Sorting (name, index) pairs puts equal names next to each other in ascending index order.
    // Every pair after the first of its run is a repeat, and the minimum index over those repeats
    // is the earliest member that repeats an earlier name.
    std::sort(names.begin(), names.end());
    SizeType first = n;
    for (size_t i = 1; i < names.size(); ++i)
      if (names[i].first == names[i - 1].first) first = std::min(first, names[i].second);
    return first;
  };

  // One frame is kept per open object or array on the current path, so the stack depth equals the
  // nesting depth of the text and no recursion is needed.
  struct Frame {
    const Value* v;
    SizeType next;  // the child visited last is next - 1
  };
  std::vector<Frame> stack;
  // The stack holds only the ancestors of obj, because enter reports before pushing. The path
  // therefore ends at obj's own position. For {"a":[{},{"x":1,"x":2}]} the message is "duplicate
  // member 'x' at $.a[1]".
  auto report = [&stack](const Value& obj, SizeType repeat) {
    std::string path = "$";
    for (const Frame& f : stack) {
      if (f.v->IsObject()) {
        const Value& k = f.v->MemberBegin()[f.next - 1].name;
        path += '.';
        path.append(k.GetString(), k.GetStringLength());
      } else {
        path += '[' + std::to_string(f.next - 1) + ']';
      }
    }
    const Value& k = obj.MemberBegin()[repeat].name;
    return "duplicate member '" + std::string(k.GetString(), k.GetStringLength()) + "' at " + path;
  };
  // Each object is checked when it is first entered, which gives a pre-order walk. The first
  // report therefore belongs to the first offending object in document order. Scalars are never
  // pushed.
  auto enter = [&](const Value& v) -> std::optional<std::string> {
    if (v.IsObject()) {
      const SizeType repeat = first_repeat(v);
      if (repeat != v.MemberCount()) return report(v, repeat);
    }
    if (v.IsObject() || v.IsArray()) stack.push_back({&v, 0});
    return std::nullopt;
  };
  if (auto e = enter(root)) return e;
  while (!stack.empty()) {
    // This is a reference into stack. It is used only before enter, because enter's push_back can
    // reallocate the vector and invalidate it; that is why next is incremented before the call.
    Frame& f = stack.back();
    const SizeType size = f.v->IsObject() ? f.v->MemberCount() : f.v->Size();
    // All children of this frame have been visited, so it is popped and the walk resumes in the
    // parent at its next child.
    if (f.next == size) {
      stack.pop_back();
      continue;
    }
    const Value& child = f.v->IsObject() ? f.v->MemberBegin()[f.next].value : (*f.v)[f.next];
    ++f.next;
    if (auto e = enter(child)) return e;
  }
  return std::nullopt;
}

// Converts a DOM into records by recursive overloads of val. path_ mirrors the current position so
// that each failure names where it happened. After a failure path_ keeps the failing position's
// segments, so each document needs a fresh reader, as read_ir_value creates.
class DocReader {
 public:
  // The sections are read in this order and && stops at the first failure, so only one error is
  // ever reported. Members that are not named here are never looked at.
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
  // key points at the literal name passed to field or tag, so it needs no copy. index is rewritten
  // in place as an array is walked.
  struct Segment {
    const char* key;  // null for an array element
    size_t index;
  };
  std::vector<Segment> path_;
  std::string error_;

  // Builds a JSONPath-like location such as "$.model.trees[3].nodes[0].split" from the segments
  // pushed so far.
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

  // Always returns false, so callers can write `return fail(...)`. The message is fixed at this
  // moment, with the path as it stands at the failure.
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
    // A number written with a fraction or exponent, such as "3.0", was stored as a double, so
    // IsUint64 is false and it is rejected here. Negative integers are rejected as well.
    if (!v.IsUint64()) return fail("expected an unsigned integer");
    out = v.GetUint64();
    return true;
  }
  bool val(const Value& v, uint16_t& out) {
    // The value is range-checked before narrowing. 65535 is accepted; 65536 fails instead of
    // wrapping to 0.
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
    // Integers are accepted too and converted by GetDouble. null gets its own message because the
    // JSON writer writes a non-finite float as null, and such a value cannot be read back into a
    // double field.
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
    // The vector is cleared before reading, so it holds only this array's elements. If an element
    // fails, the elements read before it remain.
    if (!v.IsArray()) return fail("expected an array");
    out.clear();
    // Records can be far larger than the text of a malformed element ({} is 3 bytes), so
    // the list grows with the elements actually read instead of trusting the array size.
    out.reserve(std::min<size_t>(v.Size(), 4096));
    // A single index segment stands for the whole array and is renumbered for each element, so an
    // error inside element 5 reports "[5]".
    path_.push_back({nullptr, 0});
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
      path_.back().index = i;
      // emplace_back default-constructs the element in place, and the overload for its type then
      // fills it.
      if (!val(v[i], out.emplace_back())) return false;
    }
    // The segment is popped only on success. After a failure it stays so that the stored error
    // path is the failing one.
    path_.pop_back();
    return true;
  }

  // ---- members ----
  // The member `name` of object v, or null when it is missing.
  static const Value* find(const Value& v, const char* name) {
    // FindMember returns the first member with that name. After read_ir_json's duplicate check
    // that is the only one.
    auto it = v.FindMember(name);
    return it == v.MemberEnd() ? nullptr : &it->value;
  }

  template <typename T>
  bool field(const Value& obj, const char* name, T& out) {
    // A missing required member is reported at the path of the enclosing object, because its own
    // segment is not yet pushed, e.g. "missing member 'tree_id' at $.model.trees[0]".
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
    // An optional member that is missing or explicitly null both read as empty. A null in a
    // required field instead fails inside val with "expected ...".
    if (!m || m->IsNull()) {
      out.reset();
      return true;
    }
    path_.push_back({name, 0});
    // The optional is engaged with a default value before reading, so the overload for T can fill
    // it in place.
    out.emplace();
    if (!val(*m, *out)) return false;
    path_.pop_back();
    return true;
  }

  // Tag text of a variant record; fails when missing or not a string.
  bool tag(const Value& obj, const char* key, const Value*& out) {
    // Variant readers get their object check here, so they do not call object themselves.
    if (!object(obj)) return false;
    out = find(obj, key);
    if (!out) return fail(std::string("missing member '") + key + "'");
    if (!out->IsString()) {
      // The tag's own segment is pushed so that the error names the tag member, e.g.
      // "$.model.trees[0].representation".
      path_.push_back({key, 0});
      return fail("expected a string");
    }
    return true;
  }
  static bool is(const Value* t, const char* text) {
    // Compares lengths first and then bytes, so a tag with an embedded NUL or a prefix of the
    // expected text never matches. This relies on tag having already checked that t is a string.
    return t->GetStringLength() == std::strlen(text) && std::memcmp(t->GetString(), text, t->GetStringLength()) == 0;
  }
  bool unknown_tag(const Value* t, const char* key) {
    // The tag member's segment is pushed so that the error points at the unrecognized tag value.
    path_.push_back({key, 0});
    return fail("unknown variant '" + std::string(t->GetString(), t->GetStringLength()) + "'");
  }

  // ---- records ----
  bool val(const Value& v, ProducerMetadata& p) {
    // Member order in the text does not matter, since each member is found by name. The order here
    // only decides which missing or bad member is reported first.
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
           field(v, "normalize_by_weight_sum", a.normalize_by_weight_sum) && field(v, "base_score", a.base_score) &&
           field(v, "base_scores", a.base_scores) && field(v, "tree_classes", a.tree_classes);
  }

  bool val(const Value& v, TreeDefinition& t) {
    const Value* k = nullptr;
    // The alternative is chosen by the representation tag. emplace replaces whatever t held with a
    // default-constructed alternative, which is then filled member by member.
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
    // A tag that matches neither constant fails here. The other members of the object are not
    // read.
    return unknown_tag(k, "representation");
  }

  bool val(const Value& v, LeafPayload& p) {
    const Value* k = nullptr;
    // The leaf payload is chosen by its prediction_kind tag. The regression case reads only
    // "value"; the class case reads both the index and the value.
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
           field(v, "gain", s.gain) && field(v, "class_counts", s.class_counts) && field(v, "variance", s.variance) &&
           field(v, "weight", s.weight) && field(v, "class_weights", s.class_weights);
  }

  bool val(const Value& v, BinarySplit& s) {
    const Value* k = nullptr;
    // All three split kinds share the tag name "split_type". Each kind reads its own set of
    // members, and the JSON name "operator" is stored in op.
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
    // Node records are told apart by the "kind" tag. Node ids and child references are read as
    // plain numbers, and nothing here checks that they refer to nodes that exist.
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
    // For oblivious splits the two bit members appear in opposite orders in the two branches.
    // Since members are found by name, this changes only which missing bit is reported first.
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
           field(v, "accepts_feature_names", s.accepts_feature_names) && field(v, "feature_names", s.feature_names);
  }
  bool val(const Value& v, OutputField& f) {
    return object(v) && field(v, "name", f.name) && field(v, "kind", f.kind) && field(v, "shape", f.shape) &&
           field(v, "dtype", f.dtype);
  }
  bool val(const Value& v, OutputSchema& s) {
    return object(v) && field(v, "raw_outputs", s.raw_outputs) && field(v, "final_outputs", s.final_outputs) &&
           field(v, "class_order", s.class_order) && field(v, "class_names", s.class_names);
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
    // The feature binning's "kind" tag selects the alternative. The binary case carries only a
    // feature index, while the numeric case also reads its list of bin boundaries.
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
    // Both encoder kinds read "column_names" first. After that each reads its own per-feature spec
    // lists, which are parsed by the overloads above.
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
    // The identity step has no members to read, so any other members of its object are ignored.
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
    // Every training setting is read through field, so an optional-typed setting may be absent or
    // null, while a plain-typed one must be present.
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
           field(v, "rounds_run", m.rounds_run) && field(v, "stop_reason", m.stop_reason) &&
           field(v, "objective", m.objective) && field(v, "alpha", m.alpha) &&
           field(v, "l2_regularization", m.l2_regularization) && field(v, "min_child_weight", m.min_child_weight) &&
           field(v, "min_gain_to_split", m.min_gain_to_split) && field(v, "max_leaves", m.max_leaves);
  }

  bool val(const Value& v, Compatibility& c) {
    // The integrity section's compatibility record is read like every other nested record, through
    // field and the matching val overload.
    return object(v) && field(v, "minimum_runtime_version", c.minimum_runtime_version) &&
           field(v, "required_capabilities", c.required_capabilities);
  }
  bool val(const Value& v, IntegritySection& i) {
    return object(v) && field(v, "serialization", i.serialization) &&
           field(v, "canonical_json", i.canonical_json) && field(v, "compatibility", i.compatibility);
  }
};

}  // namespace

// The text is parsed with the handler placed between the parser and the DOM. Duplicates are
// checked on the finished DOM, and only then are records read. Each of these stages can end with
// an invalid_json error.
Result<ModelPackageIr, IrError> read_ir_json(std::string_view text) {
  rapidjson::Document dom;
  rapidjson::Reader parser;
  rapidjson::ParseResult parsed;
  NumberReadingHandler handler(dom);
  auto generate = [&](rapidjson::Document&) {
    // The iterative flag keeps deep nesting off the C++ call stack. The numbers-as-strings flag
    // routes every number to NumberReadingHandler::RawNumber.
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::MemoryStream memory(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);  // skips a BOM
    parsed = parser.Parse<kFlags>(stream, handler);
    return !parsed.IsError();
  };
  // Populate calls generate with the DOM's own handler already set up. The parse result is
  // captured in parsed, because Populate does not return it.
  dom.Populate(generate);
  if (parsed.IsError()) {
    // When the handler refused a string or number, the parser itself reports only that the handler
    // stopped it, so the handler's more specific message is used instead.
    std::string what = handler.error();
    if (what.empty()) {
      what = rapidjson::GetParseError_En(parsed.Code());
      // RapidJSON's messages end with a period, which is dropped so that " at offset N" reads as
      // one sentence.
      if (!what.empty() && what.back() == '.') what.pop_back();
    }
    return Err(IrError::invalid_json(what + " at offset " + std::to_string(parsed.Offset())));
  }
  // Duplicate members are checked only after a successful parse, over the whole DOM, before any
  // record is read.
  if (auto duplicate = duplicate_member(dom)) return Err(IrError::invalid_json(std::move(*duplicate)));
  return read_ir_value(dom);
}

// This entry reads records from an existing DOM. The UTF-8, number and duplicate-member checks run
// only in read_ir_json.
Result<ModelPackageIr, IrError> read_ir_value(const rapidjson::Value& root) {
  ModelPackageIr doc;
  DocReader reader;
  // On failure the document is discarded and only the reader's message, with its path, is
  // returned.
  if (!reader.document(root, doc)) return Err(IrError::invalid_json(reader.error()));
  return doc;
}

}  // namespace kestrune
