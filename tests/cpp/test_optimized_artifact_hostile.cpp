// Crafted artifacts: each is refused with its error kind and a text that names the fault,
// never a crash, a hang or an allocation beyond what the bytes could hold.
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "test_optimized_artifact_fixtures.h"

namespace kestrune {
namespace {

using namespace artifact_testing;
using Kind = CompiledArtifactError::Kind;
using Bytes = std::vector<uint8_t>;
using cbor::CborWriter;

// Decodes the bytes and hands back the error. If they decode, it records a non-fatal failure and
// returns a default error, so the caller's kind and text checks also fail instead of reading an
// empty result.
CompiledArtifactError refusal(const Bytes& bytes) {
  auto d = decode_compiled_artifact(bytes);
  if (d.ok()) {
    ADD_FAILURE() << "the artifact decoded";
    return {};
  }
  return std::move(d).error();
}

// ---- builders ----

Bytes valid(const std::string& layout) {
  const Case c = case_named(layout);
  // Writes the named case unchanged. Tests patch these bytes, so they must decode as written.
  return artifact_of(c.model, c.runtime, c.projection);
}

// The case `layout` with its runtime or projection changed (no check on the way out).
Bytes with_runtime(const std::string& layout, const std::function<void(OptimizedRuntime&)>& change,
                   std::optional<std::vector<size_t>> projection = std::nullopt) {
  Case c = case_named(layout);
  change(c.runtime);
  // The projection override replaces the case's own projection only when given.
  return artifact_of(c.model, c.runtime, projection.value_or(c.projection));
}

template <typename Layout>
Bytes with_layout(const std::string& layout, const std::function<void(Layout&)>& change) {
  // std::get throws bad_variant_access if the case's runtime is not a `Layout`, which fails the
  // test rather than patching the wrong layout.
  return with_runtime(layout, [&](OptimizedRuntime& r) { change(std::get<Layout>(r.layout)); });
}

Bytes with_projection(std::vector<size_t> p) {
  // The runtime is left as is; only the projection changes. This case's seven nodes read features
  // 0, 1 and 2, with feature 2 at node 4.
  return with_runtime("BinaryClassifier", [](OptimizedRuntime&) {}, std::move(p));
}

template <typename Node>
auto& branch(std::vector<Node>& nodes, size_t slot) {
  // The slot must hold a plain Branch; any other node kind throws from std::get.
  return std::get<typename Node::Branch>(nodes[slot].node);
}

// The BinaryClassifier case with the payload's three entries written by hand: `runtime`,
// `projection` replace the written items when given; `extra` adds entries at the end.
Bytes hand_payload(const std::function<void(CborWriter&)>& runtime,
                   const std::function<void(CborWriter&)>& projection = nullptr,
                   const std::function<void(CborWriter&)>& extra = nullptr, uint64_t extra_pairs = 0) {
  const Case c = case_named("BinaryClassifier");
  return compose([&](CborWriter& w) {
    // `extra` must write exactly `extra_pairs` key-value pairs. A larger count leaves the map
    // short, which PayloadMapClaimsOneMoreEntry relies on.
    w.map(3 + extra_pairs);
    w.text("semantic_ir");
    put_document(w, c.model);
    w.text("runtime");
    if (runtime) runtime(w);
    else artifact::write_runtime(w, c.runtime);
    w.text("feature_projection");
    if (projection) projection(w);
    else put_projection(w, c.projection);
    if (extra) extra(w);
  });
}

// {"BinaryRegressor": {"nodes": [{"Branch": {<fields>}}, {"Leaf": 0.5}, {"Leaf": 1.5}]}}
// with a Branch whose five required-or-not fields are written by `fields` (count `n`).
std::function<void(CborWriter&)> regressor_branch(uint64_t n, const std::function<void(CborWriter&)>& fields) {
  // Captures by copy because the returned writer runs after this call has returned.
  return [=](CborWriter& w) {
    w.map(1);
    w.text("BinaryRegressor");
    w.map(1);
    w.text("nodes");
    w.array(3);
    w.map(1);
    w.text("Branch");
    // `n` must equal the number of pairs that `fields` writes, or the branch map itself is
    // malformed.
    w.map(n);
    fields(w);
    // The two leaves sit at slots 1 and 2, and branch_feature's jump_index 2 points at the second.
    for (double v : {0.5, 1.5}) {
      w.map(1);
      w.text("Leaf");
      w.real(v);
    }
  };
}

// A Branch whose feature_index is written by `feature` (the other fields valid).
std::function<void(CborWriter&)> branch_feature(const std::function<void(CborWriter&)>& feature) {
  // Four pairs, so only the feature_index value decides whether the branch is refused.
  return regressor_branch(4, [=](CborWriter& w) {
    w.text("feature_index");
    feature(w);
    w.text("threshold_bin");
    w.uint(0);
    w.text("jump_index");
    w.uint(2);
    w.text("jump_if_greater");
    w.boolean(true);
  });
}

Bytes raw(std::initializer_list<uint8_t> bytes, Bytes into) {
  // The bytes go after the whole payload, past the end of the outer map.
  into.insert(into.end(), bytes);
  return into;
}

// Renames the first text `from` to `to` (same length) in the bytes.
Bytes renamed(Bytes bytes, std::string_view from, std::string_view to) {
  // Only the first match is patched. Equal lengths keep the CBOR text head, which holds the
  // length, still valid.
  const size_t at = find_bytes(bytes, from);
  std::memcpy(bytes.data() + at, to.data(), to.size());
  return bytes;
}

Bytes nested_arrays(size_t depth) {
  return hand_payload(nullptr, nullptr,
                      [=](CborWriter& w) {
                        w.text("deep");
                        // Each one-item array wraps the next item, so a depth of 300 nests 300
                        // arrays inside the payload map before the final 0.
                        for (size_t i = 0; i < depth; ++i) w.array(1);
                        w.uint(0);
                      },
                      1);
}

// ---- the table ----

struct Hostile {
  const char* name;
  std::function<Bytes()> bytes;
  Kind kind;
  // Matched as a substring, because messages also carry offsets and section paths.
  const char* text;  // part of the message
};

// gtest prints the case by its name instead of dumping the callable.
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileArtifact : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileArtifact, IsRefusedWithItsReason) {
  const Hostile& h = GetParam();
  // The builder runs inside the test body, so each case builds its own bytes.
  const CompiledArtifactError e = refusal(h.bytes());
  EXPECT_EQ(e.kind, h.kind) << e.message();
  const std::string message = e.message();
  EXPECT_NE(message.find(h.text), std::string::npos) << message;
  // rfind(prefix, 0) == 0 tests that the message starts with the prefix.
  if (h.kind == Kind::Decode) EXPECT_EQ(message.rfind("Failed to decode compiled artifact: ", 0), 0u);
  // The message must stay valid UTF-8 even when the input held invalid text, as KeyNotUtf8 checks.
  EXPECT_TRUE(is_valid_utf8(message));
}

// 0x9B is a CBOR array head with an 8-byte length; the next eight bytes are that length.
const uint8_t kHugeArray[] = {0x9B, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // 2^62 - 1 items

// Each entry sets a name, a builder, the expected error kind and a text that must appear in the
// message.
const Hostile kCases[] = {
    // Lying lengths: the reader must run out of bytes, not reserve what the head promises.
    {"ProjectionClaims2Pow62Items",
     [] { return hand_payload(nullptr, [](CborWriter& w) { w.raw(kHugeArray); w.uint(0); }); }, Kind::Decode,
     "unexpected end of data"},
    {"NodesClaim2Pow62Items",
     [] {
       // The BinaryRegressor case's document, with no feature_projection: the payload map holds
       // only two pairs.
       const Case c = case_named("BinaryRegressor");
       return compose([&](CborWriter& w) {
         w.map(2);
         w.text("semantic_ir");
         put_document(w, c.model);
         w.text("runtime");
         w.map(1);
         w.text("BinaryRegressor");
         w.map(1);
         w.text("nodes");
         // Only one node follows a head that promises 2^62 - 1, so the reader has to run out of
         // bytes before it has sized anything for that count.
         w.raw(kHugeArray);
         w.map(1);
         w.text("Leaf");
         w.real(1.0);
       });
     },
     Kind::Decode, "unexpected end of data at offset"},
    {"TextClaims2Pow64Bytes",
     [] {
       return hand_payload(nullptr, nullptr,
                           [](CborWriter& w) {
                             // 0x7B is a text head with an 8-byte length of all ones, 2^64 - 1
                             // bytes, followed by the single byte 'a'.
                             w.raw(std::vector<uint8_t>{0x7B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'});
                           },
                           1);
     },
     Kind::Decode, "unexpected end of data"},
    {"PayloadMapClaimsOneMoreEntry",
     [] { return hand_payload(nullptr, nullptr, [](CborWriter&) {}, 1); }, Kind::Decode, "unexpected end of data"},
    {"DocumentMapClaims2Pow32Entries",
     [] {
       return compose([](CborWriter& w) {
         w.map(1);
         w.text("semantic_ir");
         // The map head promises 2^32 entries, but one pair follows.
         w.map(uint64_t{1} << 32);
         w.text("a");
         w.uint(1);
       });
     },
     Kind::Decode, "unexpected end of data"},
    // The projection against the document.
    {"ProjectionBeyondFeatureCount", [] { return with_projection({0, 1, 5}); }, Kind::Decode,
     "feature_projection[2] is 5, but the model has 3 features"},
    {"ProjectionNotAscending", [] { return with_projection({0, 2, 1}); }, Kind::Decode,
     "feature_projection[2] is 1, not above the entry before it"},
    {"FeatureBeyondProjection", [] { return with_projection({0, 1}); }, Kind::Decode,
     "runtime: nodes[4] reads feature 2 of a projection of 2"},
    {"FeatureBeyondFeaturesWithoutProjection",
     [] {
       runtime::BinaryClassifier r = binary_classifier_runtime();
       // Node 4 now reads feature 3. With the projection written as null below, the message counts
       // the model's three features as the projection.
       branch(r.nodes, 4).feature_index = 3;
       return hand_payload([&](CborWriter& w) { artifact::write_runtime(w, rt(r)); },
                           [](CborWriter& w) { w.null(); });
     },
     Kind::Decode, "runtime: nodes[4] reads feature 3 of a projection of 3"},
    // Binary pre-order layouts: every step forward, inside the list.
    {"JumpBeyondNodes",
     [] { return with_layout<runtime::BinaryClassifier>("BinaryClassifier", [](auto& r) { branch(r.nodes, 0).jump_index = 99; }); },
     Kind::Decode, "runtime: nodes[0]: jump_index 99 does not point forward inside 7 nodes"},
    {"JumpBackward",
     [] { return with_layout<runtime::BinaryClassifier>("BinaryClassifier", [](auto& r) { branch(r.nodes, 4).jump_index = 1; }); },
     Kind::Decode, "nodes[4]: jump_index 1 does not point forward"},
    {"JumpToItselfLoops",
     [] { return with_layout<runtime::BinaryClassifier>("BinaryClassifier", [](auto& r) { branch(r.nodes, 1).jump_index = 1; }); },
     Kind::Decode, "nodes[1]: jump_index 1 does not point forward"},
    {"MissingJumpBackward",
     [] {
       // Node 4's missing target now points back at the root in slot 0.
       return with_layout<runtime::BinaryClassifier>("BinaryClassifier",
                                                     [](auto& r) { branch(r.nodes, 4).missing_jump_index = 0; });
     },
     Kind::Decode, "nodes[4]: missing_jump_index 0 does not point forward"},
    {"BranchInLastSlot",
     [] {
       return with_layout<runtime::BinaryRegressor>("BinaryRegressor", [](auto& r) {
         // Slot 4 is the last of five, and a branch there has no slot after it for its
         // fall-through child.
         r.nodes.back() = {RNode::Branch{0, 1, 4, true, std::nullopt, std::nullopt, std::nullopt}};
       });
     },
     Kind::Decode, "nodes[4]: a branch in the last slot"},
    {"EmptyNodeList",
     [] { return with_layout<runtime::BinaryRegressor>("BinaryRegressor", [](auto& r) { r.nodes.clear(); }); },
     Kind::Decode, "runtime: nodes is empty"},
    {"ObliqueFeatureBeyondProjection",
     [] {
       return with_layout<runtime::BinaryRegressor>("BinaryRegressor", [](auto& r) {
         // Feature 7 against a projection of 2 entries, {0, 2}.
         std::get<RNode::ObliqueBranch>(r.nodes[0].node).feature_indices[0] = 7;
       });
     },
     Kind::Decode, "nodes[0] reads feature 7 of a projection of 2"},
    // Node-list layout: children inside the list and no cycle.
    {"NodeListCycle",
     [] {
       return with_layout<runtime::StandardClassifier>("StandardClassifier", [](auto& r) {
         // Node 4's bin 0 now leads to the root, node 5, closing the loop 5 to 4 to 5.
         std::get<CNode::Multiway>(r.nodes[4].node).child_lookup[0] = 5;  // back to the root
       });
     },
     Kind::Decode, "nodes[4] leads back to nodes[5], a cycle"},
    {"NodeListMissingChildCycle",
     [] {
       return with_layout<runtime::StandardClassifier>("StandardClassifier", [](auto& r) {
         // Node 3 is a child of node 4, so a missing child of 4 closes the loop 4 to 3 to 4.
         std::get<CNode::Binary>(r.nodes[3].node).missing_child = 4;
       });
     },
     Kind::Decode, "nodes[3] leads back to nodes[4], a cycle"},
    {"NodeListChildBeyondNodes",
     [] {
       return with_layout<runtime::StandardClassifier>("StandardClassifier", [](auto& r) {
         // 6 equals the node count, one past the last index, 5.
         std::get<CNode::Binary>(r.nodes[3].node).children[1] = 6;
       });
     },
     Kind::Decode, "nodes[3]: child 6 is not one of 6 nodes"},
    {"RootBeyondNodes",
     [] { return with_layout<runtime::StandardClassifier>("StandardClassifier", [](auto& r) { r.root = 6; }); },
     Kind::Decode, "root 6 is not one of 6 nodes"},
    {"ChildLookupShorterThanMaxBin",
     [] {
       return with_layout<runtime::StandardClassifier>("StandardClassifier", [](auto& r) {
         // The lookup holds entries for bins 0 to 3; max_bin_index 9 would need 10.
         std::get<CNode::Multiway>(r.nodes[5].node).max_bin_index = 9;
       });
     },
     Kind::Decode, "nodes[5]: child_lookup holds 4 entries for max_bin_index 9"},
    {"MaxBinIndexAtUint64Max",
     [] {
       return with_layout<runtime::StandardClassifier>("StandardClassifier", [](auto& r) {
         // max_bin_index + 1 would wrap to 0, and the expected message refuses the value on the
         // 16-bit bin range.
         std::get<CNode::Multiway>(r.nodes[5].node).max_bin_index = std::numeric_limits<uint64_t>::max();
       });
     },
     Kind::Decode, "max_bin_index 18446744073709551615 beyond the 16-bit bins"},
    // Oblivious layouts.
    {"ObliviousLeavesShorterThan2PowLevels",
     [] {
       // Seven leaves where three levels need eight.
       return with_layout<runtime::ObliviousClassifier>("ObliviousClassifier", [](auto& r) { r.leaf_values.pop_back(); });
     },
     Kind::Decode, "leaf_values holds 7 leaves for 3 levels"},
    {"Oblivious64Levels",
     [] {
       return with_layout<runtime::ObliviousRegressor>("ObliviousRegressor", [](auto& r) {
         // 2^64 leaves cannot be counted in 64 bits; the expected message compares counts without
         // that number ever being formed.
         r.feature_indices.assign(64, 0);
         r.threshold_bins.assign(64, 0);
         r.leaf_values = {1.0};
       });
     },
     Kind::Decode, "leaf_values holds 1 leaves for 64 levels"},
    {"ObliviousThresholdsPerLevel",
     [] {
       // Three features but only two thresholds.
       return with_layout<runtime::ObliviousRegressor>("ObliviousRegressor", [](auto& r) { r.threshold_bins.pop_back(); });
     },
     Kind::Decode, "3 feature_indices but 2 threshold_bins"},
    // Class labels and rows.
    {"ProbabilityRowShorterThanLabels",
     [] {
       return with_layout<runtime::BinaryClassifier>("BinaryClassifier", [](auto& r) {
         // The leaf at slot 6 gets two values for three labels.
         std::get<BNode::Leaf>(r.nodes[6].node).value = {1.0, 0.0};
       });
     },
     Kind::Decode, "nodes[6] holds a probability row of 2 values for 3 class labels"},
    {"MissingRowShorterThanLabels",
     [] {
       // An empty missing row at the root.
       return with_layout<runtime::BinaryClassifier>("BinaryClassifier",
                                                     [](auto& r) { branch(r.nodes, 0).missing = ProbabilityRow{}; });
     },
     Kind::Decode, "nodes[0] holds a probability row of 0 values for 3 class labels"},
    {"ClassLabelsDifferInSignOfZero",
     [] {
       // -0.0 == 0.0 is true under ==, so only a comparison that tells the zeros apart by sign can
       // refuse this.
       return with_layout<runtime::BinaryClassifier>("BinaryClassifier", [](auto& r) { r.class_labels[1] = -0.0; });
     },
     Kind::Decode, "class_labels (3) differ from the document's class labels (3)"},
    {"ForestMemberLabelsDiffer",
     [] {
       return with_layout<runtime::ForestClassifier>("ForestClassifier", [](auto& r) {
         // The second member drops a label, while the forest and the document keep three.
         std::get<runtime::BinaryClassifier>(r.trees[1].layout).class_labels = {-1.0, 0.0};
       });
     },
     Kind::Decode, "runtime.trees[1]: class_labels (2) differ"},
    {"BoostedClassifierWithThreeLabels",
     [] {
       // A boosted binary classifier takes exactly two labels.
       return with_layout<runtime::BoostedBinaryClassifier>("BoostedBinaryClassifier",
                                                            [](auto& r) { r.class_labels = {0.0, 1.0, 2.0}; });
     },
     Kind::Decode, "a boosted classifier needs 2 class labels, found 3"},
    {"WeightsNotOnePerTree",
     [] { return with_layout<runtime::BoostedRegressor>("BoostedRegressor", [](auto& r) { r.tree_weights.pop_back(); }); },
     Kind::Decode, "tree_weights holds 1 weights for 2 trees"},
    // Layouts that do not fit the document's model.
    {"RegressorLayoutForClassifier",
     [] { return with_runtime("BinaryClassifier", [](auto& r) { r = rt(oblique_regressor_runtime()); }); },
     Kind::Decode, "runtime: a BinaryRegressor layout does not fit a single classification tree"},
    {"ForestMemberCount",
     [] { return with_layout<runtime::ForestRegressor>("ForestRegressor", [](auto& r) { r.trees.pop_back(); }); },
     Kind::Decode, "trees holds 1 members for the document's 2 trees"},
    {"ForestWithinForest",
     [] {
       return with_layout<runtime::ForestRegressor>("ForestRegressor", [](auto& r) {
         // A forest is put where a single tree belongs: member 1 becomes a forest holding a copy
         // of member 0.
         r.trees[1] = rt(runtime::ForestRegressor{{r.trees[0]}});
       });
     },
     Kind::Decode, "runtime.trees[1]: a ForestRegressor layout does not fit a single regression tree"},
    // Nesting.
    {"NestingDeeperThan256",
     [] { return nested_arrays(300); }, Kind::Decode, "nesting deeper than 256 levels"},
    {"NestingInsideTheDocument",
     [] {
       return compose([](CborWriter& w) {
         w.map(1);
         w.text("semantic_ir");
         w.map(1);
         w.text("deep");
         // 400 arrays nested inside the document map; the same depth limit applies inside
         // semantic_ir.
         for (int i = 0; i < 400; ++i) w.array(1);
         w.null();
       });
     },
     Kind::Decode, "nesting deeper than 256 levels"},
    // Wrong types, out-of-range and non-finite numbers.
    {"RuntimeIsText", [] { return hand_payload([](CborWriter& w) { w.text("BinaryRegressor"); }); }, Kind::Decode,
     "expected a runtime layout, found text at offset"},
    {"FeatureIndexIsFloat", [] { return hand_payload(branch_feature([](CborWriter& w) { w.real(1.0); })); },
     Kind::Decode, "expected an unsigned integer, found a float"},
    {"FeatureIndexIsNaN", [] { return hand_payload(branch_feature([](CborWriter& w) { w.real(kNaN); })); },
     Kind::Decode, "expected an unsigned integer, found a float"},
    {"FeatureIndexNegative", [] { return hand_payload(branch_feature([](CborWriter& w) { w.raw(Bytes{0x20}); })); },
     Kind::Decode, "negative integer where a count or index belongs"},
    {"ProjectionHoldsInfinity",
     [] {
       return hand_payload(nullptr, [](CborWriter& w) {
         w.array(2);
         w.uint(0);
         // Infinity sits where an unsigned index belongs, and the message names its position in
         // the list.
         w.real(std::numeric_limits<double>::infinity());
       });
     },
     Kind::Decode, "in feature_projection[1]"},
    {"ThresholdBinBeyond16Bits",
     [] {
       return hand_payload(regressor_branch(4, [](CborWriter& w) {
         w.text("feature_index");
         w.uint(0);
         w.text("threshold_bin");
         // 70000 exceeds 65535, the largest 16-bit value.
         w.uint(70000);
         w.text("jump_index");
         w.uint(2);
         w.text("jump_if_greater");
         w.boolean(true);
       }));
     },
     Kind::Decode, "integer 70000 beyond the 16-bit range"},
    {"MissingDirectionAsBytes",
     [] {
       return hand_payload([](CborWriter& w) {
         w.map(1);
         w.text("BinaryRegressor");
         w.map(1);
         w.text("nodes");
         w.array(1);
         w.map(1);
         // The node is truncated on purpose: the byte string must be refused before any required
         // field is found missing.
         w.text("ObliqueBranch");
         w.map(1);
         w.text("missing_directions");
         w.array(2);
         w.text("Left");
         // 0x44 is a CBOR byte-string head of four bytes, so "Node" arrives as bytes, not text.
         w.raw(Bytes{0x44, 'N', 'o', 'd', 'e'});
       });
     },
     Kind::Decode, "expected a missing direction, found a byte string"},
    {"RequiredFieldMissing",
     [] {
       // Three pairs with jump_index left out; the other required fields are present.
       return hand_payload(regressor_branch(3, [](CborWriter& w) {
         w.text("feature_index");
         w.uint(0);
         w.text("threshold_bin");
         w.uint(1);
         w.text("jump_if_greater");
         w.boolean(true);
       }));
     },
     Kind::Decode, "missing key 'jump_index'"},
    {"UnknownLayoutName",
     [] {
       return hand_payload([](CborWriter& w) {
         w.map(1);
         // A one-entry map whose key names no known layout.
         w.text("BinaryTree");
         w.map(0);
       });
     },
     Kind::Decode, "unknown runtime layout 'BinaryTree'"},
    {"LayoutMapOfTwoEntries",
     [] {
       return hand_payload([](CborWriter& w) {
         // A layout is a map of exactly one entry, so two names are refused whatever they are.
         w.map(2);
         w.text("BinaryRegressor");
         w.map(0);
         w.text("ForestRegressor");
         w.map(0);
       });
     },
     Kind::Decode, "found a map of 2 entries"},
    // Duplicate keys.
    {"PayloadKeyTwice",
     [] {
       const Case c = case_named("BinaryClassifier");
       return hand_payload(nullptr, nullptr,
                           [&](CborWriter& w) {
                             // A second "runtime" key as the fourth pair of the payload map.
                             w.text("runtime");
                             artifact::write_runtime(w, c.runtime);
                           },
                           1);
     },
     Kind::Decode, "repeated key 'runtime'"},
    {"DocumentKeyTwice", [] { return renamed(valid("BinaryClassifier"), "\x69tree_type", "\x69" "algorithm"); },
     Kind::Decode, "repeated key 'algorithm' at offset 186 in semantic_ir.model"},
    {"RepeatedKeyAmongManyUnknownKeys",
     [] {
       return hand_payload(nullptr, nullptr,
                           [](CborWriter& w) {
                             // Twenty distinct unknown keys come before "k3" repeats, so the
                             // repeat is found well after its first occurrence. The count of 21
                             // covers all these pairs.
                             for (int k = 0; k < 20; ++k) {
                               w.text("k" + std::to_string(k));
                               w.uint(k);
                             }
                             w.text("k3");
                             w.null();
                           },
                           21);
     },
     Kind::Decode, "repeated key 'k3'"},
    {"UnknownRecordKeyTwice",
     [] {
       return hand_payload(regressor_branch(6, [](CborWriter& w) {
         // "x" comes first and last, with the four real fields in between: six pairs in all.
         w.text("x");
         w.uint(1);
         w.text("feature_index");
         w.uint(0);
         w.text("threshold_bin");
         w.uint(1);
         w.text("jump_index");
         w.uint(2);
         w.text("jump_if_greater");
         w.boolean(true);
         w.text("x");
         w.uint(2);
       }));
     },
     Kind::Decode, "repeated key 'x'"},
    // Malformed CBOR and items the artifact never holds.
    {"TrailingByte", [] { return raw({0x00}, valid("BinaryClassifier")); }, Kind::Decode,
     "1 byte after the payload at offset"},
    {"IndefiniteLengthArray",
     [] { return hand_payload(nullptr, [](CborWriter& w) { w.raw(Bytes{0x9F, 0x00, 0x01, 0x02, 0xFF}); }); },
     Kind::Decode, "indefinite-length item"},
    {"ReservedHeadByte", [] { return hand_payload(nullptr, [](CborWriter& w) { w.raw(Bytes{0x1C}); }); },
     Kind::Decode, "malformed item at offset"},
    {"TagInTheDocument",
     [] {
       return compose([](CborWriter& w) {
         w.map(1);
         w.text("semantic_ir");
         // 0xC1 is the one-byte head of CBOR tag 1.
         w.raw(Bytes{0xC1});  // tag 1 (epoch time)
         w.uint(0);
       });
     },
     Kind::Decode, "found a tag"},
    {"KeyNotUtf8", [] { return renamed(valid("BinaryClassifier"), "format_name", "format\xFFname"); }, Kind::Decode,
     "text is not valid UTF-8 at offset 39 in semantic_ir"},
    {"RuntimeMissing",
     [] {
       const Case c = case_named("BinaryClassifier");
       return compose([&](CborWriter& w) {
         w.map(1);
         w.text("semantic_ir");
         // Only the document is written, with no runtime key.
         put_document(w, c.model);
       });
     },
     Kind::Decode, "missing key 'runtime'"},
    // The document: its own shape errors are Decode, its meaning is the IR reader's.
    {"DocumentIsNotAnIrDocument",
     [] {
       return compose([](CborWriter& w) {
         w.map(1);
         w.text("semantic_ir");
         // A well-formed but empty map fails the document reader's shape check and stays a Decode
         // error, with the path "$".
         w.map(0);
       });
     },
     Kind::Decode, "semantic_ir at offset 21: missing member 'ir_version' at $"},
    {"DocumentIrVersion",
     [] {
       const Case c = case_named("BinaryClassifier");
       ModelPackageIr doc = model_to_ir(c.model);
       // The version is changed after lowering, so the document is well formed and only its
       // meaning is refused, as Kind::Ir.
       doc.ir_version = "2.0.0";
       return compose([&](CborWriter& w) {
         w.map(2);
         w.text("semantic_ir");
         put_document(w, doc);
         w.text("runtime");
         artifact::write_runtime(w, c.runtime);
       });
     },
     Kind::Ir, "Unsupported IR version: 2.0.0."},
};

// Each instantiation is named after its Hostile name.
INSTANTIATE_TEST_SUITE_P(Crafted, HostileArtifact, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Cut anywhere, an artifact is refused as truncated, and the message names the section.
TEST(TruncatedArtifact, EveryCutIsUnexpectedEndInItsSection) {
  const Bytes bytes = valid("ForestClassifier");
  // 0x67 is the head of a 7-byte text, the length of "runtime".
  const size_t runtime_at = find_bytes(bytes, "\x67runtime");
  // 0x72 is the head of an 18-byte text. The literal is split because 'f' and 'e' are hex digits
  // that would otherwise extend the escape.
  const size_t projection_at = find_bytes(bytes, "\x72" "feature_projection");
  // `cut` is the number of bytes kept, from one past the header to one short of the whole
  // artifact.
  for (size_t cut = kArtifactHeaderSize + 1; cut < bytes.size(); ++cut) {
    const CompiledArtifactError e = refusal(Bytes(bytes.begin(), bytes.begin() + cut));
    ASSERT_EQ(e.kind, Kind::Decode) << cut;
    const std::string m = e.message();
    ASSERT_NE(m.find("unexpected end of data"), std::string::npos) << cut << ": " << m;
    // A cut inside a key leaves no section on the path.
    const char* section = cut >= projection_at + 19                       ? "in feature_projection"
                          : cut >= runtime_at + 8 && cut < projection_at  ? "in runtime"
                          : cut >= 21 && cut < runtime_at                 ? "in semantic_ir"
                                                                          : "";
    // find("") returns 0, so a cut inside a key passes with any section. Each key ends where its
    // bound starts: semantic_ir at 21 (8 header bytes, a map head, a text head and 11 characters),
    // runtime at runtime_at + 8, and feature_projection at projection_at + 19.
    ASSERT_NE(m.find(section), std::string::npos) << cut << ": " << m;
  }
}

}  // namespace
}  // namespace kestrune
