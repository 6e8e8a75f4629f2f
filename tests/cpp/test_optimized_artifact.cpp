// The compiled artifact written and read back: every runtime layout, the header checks, the
// CBOR encoding rules, and what the reader accepts beyond what the writer produces.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "ir/ir_json.h"
#include "optimized/cbor_reader.h"
#include "test_optimized_artifact_fixtures.h"

namespace kestrune {
namespace {

using namespace artifact_testing;
using Kind = CompiledArtifactError::Kind;

// On failure this records the error and returns no bytes, so the caller's size check fails instead
// of crashing.
std::vector<uint8_t> encode_ok(const Case& c) {
  auto bytes = encode_compiled_artifact(c.model, c.runtime, c.projection);
  if (!bytes.ok()) ADD_FAILURE() << bytes.error().message();
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

// With no artifact to return, a failed decode records the message and aborts the test binary.
DecodedArtifact decode_ok(const std::vector<uint8_t>& bytes) {
  auto d = decode_compiled_artifact(bytes);
  if (!d.ok()) {
    ADD_FAILURE() << d.error().message();
    std::abort();
  }
  return std::move(*d);
}

// An unexpected success returns a default error, so the caller's kind and message checks fail too.
CompiledArtifactError decode_error(const std::vector<uint8_t>& bytes) {
  auto d = decode_compiled_artifact(bytes);
  if (d.ok()) {
    ADD_FAILURE() << "decoded";
    return {};
  }
  return d.error();
}

class LayoutRoundTrip : public ::testing::TestWithParam<std::string> {};

// Records equal after decoding, the document equal, and a second write byte-identical.
TEST_P(LayoutRoundTrip, ReadsBackTheSameRecordsAndBytes) {
  const Case c = case_named(GetParam());
  const std::vector<uint8_t> bytes = encode_ok(c);
  // The payload must follow the fixed-size header, so the file is longer than it.
  ASSERT_GT(bytes.size(), kArtifactHeaderSize);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), header());
  const DecodedArtifact d = decode_ok(bytes);
  EXPECT_EQ(d.runtime, c.runtime);
  EXPECT_EQ(d.feature_projection, std::optional<std::vector<size_t>>(c.projection));
  // The model is compared twice, once as IR and once as its JSON text, with the same flag on both
  // sides.
  EXPECT_EQ(model_to_ir(d.model), model_to_ir(c.model));
  EXPECT_EQ(write_ir_json(model_to_ir(d.model), false), write_ir_json(model_to_ir(c.model), false));
  std::vector<std::vector<double>> three;
  // Each probe row becomes three features: columns 0 and 3, and column 1 scaled and shifted.
  for (const auto& r : probe_rows(60, 5)) three.push_back({r[0], r[3], r[1] * 10.0 + 20.0});
  const RowBatch batch = RowBatch::from_rows(three);
  auto a = c.model.predict_rows(batch);
  auto b = d.model.predict_rows(batch);
  ASSERT_TRUE(a.ok() && b.ok());
  // same_bits requires bit-identical predictions from the original and the decoded model.
  EXPECT_TRUE(same_bits(*a, *b));
  // Encoding the decoded parts must give the original bytes, so decoding loses nothing the writer
  // uses and writing is deterministic.
  auto again = encode_compiled_artifact(d.model, d.runtime, *d.feature_projection);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, bytes);
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, LayoutRoundTrip,
                         ::testing::Values("BinaryClassifier", "ObliqueClassifier", "StandardClassifier",
                                           "ObliviousClassifier", "BinaryRegressor", "ObliviousRegressor",
                                           "ForestClassifier", "ForestRegressor", "BoostedBinaryClassifier",
                                           "BoostedRegressor", "BoostedPoissonRegressor",
                                           "BoostedMulticlassClassifier"),
                         [](const auto& info) { return info.param; });

// NaN and the infinities travel as floats, so a model whose JSON text cannot load (null in a
// float field) still loads from its artifact.
TEST(ArtifactFloats, NonFiniteValuesLoad) {
  const double inf = std::numeric_limits<double>::infinity();
  DecisionTreeRegressor t = oblivious_regressor();
  t.structure.levels.leaf_values[1] = kNaN;
  t.structure.levels.leaf_values[2] = inf;
  t.structure.levels.leaf_values[3] = -inf;
  runtime::ObliviousRegressor r = oblivious_regressor_runtime();
  r.leaf_values[1] = kNaN;
  r.leaf_values[2] = inf;
  r.leaf_values[3] = -inf;
  const Model m(std::move(t));
  // The JSON IR cannot carry these values and is refused, while the artifact keeps them.
  EXPECT_FALSE(model_from_ir_json(model_to_ir_json(m, false)).ok());
  const DecodedArtifact d = decode_ok(encode_ok({"nan", m, rt(r), {0, 1, 2}}));
  const auto& back = std::get<runtime::ObliviousRegressor>(d.runtime.layout).leaf_values;
  EXPECT_TRUE(std::isnan(back[1]));
  EXPECT_EQ(back[2], inf);
  EXPECT_EQ(back[3], -inf);
  EXPECT_TRUE(std::signbit(back[5]));  // -0.0
  const auto& leaves = std::get<DecisionTreeRegressor>(d.model.variant()).structure.levels.leaf_values;
  EXPECT_TRUE(std::isnan(leaves[1]));
  EXPECT_EQ(leaves[2], inf);
  EXPECT_EQ(leaves[3], -inf);
}

// This writes one CBOR real through the writer, which picks its width.
std::vector<uint8_t> encoded_real(double v) {
  cbor::CborWriter w;
  w.real(v);
  return std::move(w).take();
}

// This reads one item from offset 0. It must be a Float and must use up every byte.
double decoded_real(const std::vector<uint8_t>& bytes) {
  cbor::CborReader r(bytes, 0);
  cbor::Item it;
  EXPECT_TRUE(r.next(it)) << r.error();
  EXPECT_EQ(it.type, cbor::Item::Type::Float);
  EXPECT_EQ(r.position(), bytes.size());
  return it.real;
}

// The shortest of half, single and double that keeps the exact value.
TEST(ArtifactFloats, ShortestExactForm) {
  struct Row {
    double value;
    std::vector<uint8_t> bytes;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {0.5, {0xF9, 0x38, 0x00}},
      {-0.0, {0xF9, 0x80, 0x00}},
      {65504.0, {0xF9, 0x7B, 0xFF}},                // largest half
      {std::ldexp(1.0, -24), {0xF9, 0x00, 0x01}},   // smallest half subnormal
      {std::ldexp(3.0, -20), {0xF9, 0x00, 0x30}},   // a half subnormal libcbor's encoder rounds
      {inf, {0xF9, 0x7C, 0x00}},
      {-inf, {0xF9, 0xFC, 0x00}},
      {kNaN, {0xF9, 0x7E, 0x00}},
      {65520.0, {0xFA, 0x47, 0x7F, 0xF0, 0x00}},    // beyond half range
      {0.1f, {0xFA, 0x3D, 0xCC, 0xCC, 0xCD}},
      {std::ldexp(1.0, -149), {0xFA, 0x00, 0x00, 0x00, 0x01}},  // float subnormal
      {0.1, {0xFB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      {1e300, {0xFB, 0x7E, 0x37, 0xE4, 0x3C, 0x88, 0x00, 0x75, 0x9C}},
  };
  // The encoded bytes must match the table, and decoding must restore the same 64-bit pattern. NaN
  // is compared with isnan only.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(encoded_real(r.value), r.bytes);
    const double back = decoded_real(r.bytes);
    if (std::isnan(r.value)) EXPECT_TRUE(std::isnan(back));
    else EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(r.value));
  }
  // Every half-precision value takes three bytes and comes back bit for bit.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    // e is the 5 exponent bits and m the 10 mantissa bits. For example, h = 0x3C00 gives e = 15
    // and m = 0.
    const int e = (h >> 10) & 31, m = h & 1023;
    if (e == 31 && m != 0) continue;  // NaN payloads collapse to one NaN
    // Subnormals are m * 2^-24 and normals are (m + 1024) * 2^(e - 25). In the example, 1024 *
    // 2^-10 = 1.0. An exponent of 31 with m = 0 is infinity.
    double v = e == 0 ? std::ldexp(m, -24) : e == 31 ? inf : std::ldexp(m + 1024, e - 25);
    // Bit 15 is the sign, so both zeros and both infinities are covered.
    if (h & 0x8000) v = -v;
    const std::vector<uint8_t> bytes = encoded_real(v);
    ASSERT_EQ(bytes.size(), 3u) << h;
    ASSERT_EQ(std::bit_cast<uint64_t>(decoded_real(bytes)), std::bit_cast<uint64_t>(v)) << h;
  }
}

// Heads are shortest, also for containers whose count is only known at their end.
TEST(ArtifactEncoding, ShortestHeads) {
  // The counts sit on each side of the head-size boundaries: 23/24, 255/256 and 65535/65536.
  for (uint64_t count : {0ull, 23ull, 24ull, 255ull, 256ull, 65535ull, 65536ull}) {
    SCOPED_TRACE(count);
    cbor::CborWriter definite, patched;
    definite.array(count);
    // begin_patched reserves the head before the count is known. end_patched must then give the
    // same bytes as a head written up front.
    const size_t head = patched.begin_patched();
    for (uint64_t i = 0; i < count; ++i) {
      definite.uint(i % 30);
      patched.uint(i % 30);
    }
    patched.end_patched(head, cbor::CborWriter::Major::Array, count);
    const std::vector<uint8_t> a = std::move(definite).take(), b = std::move(patched).take();
    EXPECT_EQ(a, b);
    size_t item_bytes = 0;
    // Values below 24 fit in the head byte. The values 24 to 29 need one more byte.
    for (uint64_t i = 0; i < count; ++i) item_bytes += i % 30 < 24 ? 1 : 2;
    // The head takes 1 byte below 24, 2 below 256, 3 below 65536, and 5 beyond that.
    const size_t head_bytes = count < 24 ? 1 : count < 256 ? 2 : count < 65536 ? 3 : 5;
    EXPECT_EQ(a.size(), head_bytes + item_bytes);
  }
}

// The reader takes entries in any order, skips unknown keys at every level, and reads a null
// or missing projection and missing optional fields as absent.
TEST(ArtifactDecoding, AcceptsAnyOrderUnknownKeysAndAbsentOptionals) {
  const Case c = case_named("BinaryRegressor");
  // The runtime by hand: unknown keys in the layout and in a node, the optional missing
  // fields left out of the Branch, fields in reverse order.
  auto runtime_by_hand = [](cbor::CborWriter& w) {
    // The layout map carries an unknown "note" entry whose value nests a null and a byte string,
    // which the reader must skip whole.
    w.map(1);
    w.text("BinaryRegressor");
    w.map(2);
    w.text("note");
    w.map(1);
    w.text("nested");
    w.array(2);
    w.null();
    w.raw(std::vector<uint8_t>{0x42, 0x01, 0x02});  // a byte string
    w.text("nodes");
    w.array(3);
    w.map(1);
    w.text("Branch");
    // The Branch map has five entries: an unknown key, then the four required fields in reverse
    // order, with the optional fields left out.
    w.map(5);
    w.text("unknown");
    w.real(1.5);
    w.text("jump_if_greater");
    w.boolean(true);
    w.text("jump_index");
    w.uint(2);
    w.text("threshold_bin");
    w.uint(3);
    w.text("feature_index");
    w.uint(1);
    w.map(1);
    w.text("Leaf");
    w.real(0.25);
    w.map(1);
    w.text("Leaf");
    w.real(-4.0);
  };
  runtime::BinaryRegressor expected;
  // This is the expected Branch: feature_index 1, threshold_bin 3, jump_index 2 and
  // jump_if_greater true, with the left-out optional fields empty.
  expected.nodes = {{RNode::Branch{1, 3, 2, true, std::nullopt, std::nullopt, std::nullopt}},
                    {RNode::Leaf{0.25}},
                    {RNode::Leaf{-4.0}}};
  for (int projection : {0, 1, 2}) {  // absent, null, present
    SCOPED_TRACE(projection);
    const std::vector<uint8_t> bytes = compose([&](cbor::CborWriter& w) {
      // The map has three entries (runtime, extra, semantic_ir), plus one when a
      // feature_projection entry is written as null or as a list.
      w.map(projection == 0 ? 3 : 4);
      if (projection == 1) {
        w.text("feature_projection");
        w.null();
      }
      if (projection == 2) {
        w.text("feature_projection");
        put_projection(w, {0, 2});
      }
      w.text("runtime");
      runtime_by_hand(w);
      w.text("extra");
      w.array(1);
      w.text("ignored");
      // semantic_ir comes after the runtime it is checked against, so the reader cannot depend on
      // entry order.
      w.text("semantic_ir");
      put_document(w, c.model);
    });
    const DecodedArtifact d = decode_ok(bytes);
    EXPECT_EQ(d.runtime, rt(expected));
    // A null projection and a missing one must both read as absent.
    if (projection == 2) EXPECT_EQ(d.feature_projection, std::optional<std::vector<size_t>>({0, 2}));
    else EXPECT_FALSE(d.feature_projection.has_value());
  }
}

struct HeaderCase {
  const char* name;
  std::vector<uint8_t> bytes;
  Kind kind;
  std::string message;  // the whole message, or its start for Decode
};

class ArtifactHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ArtifactHeader, RefusedWithItsError) {
  const HeaderCase& c = GetParam();
  const CompiledArtifactError e = decode_error(c.bytes);
  EXPECT_EQ(e.kind, c.kind);
  // For Decode errors only the start is compared, through rfind at 0, because the message goes on
  // with details.
  if (c.kind == Kind::Decode) EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
  else EXPECT_EQ(e.message(), c.message);
}

std::vector<uint8_t> with_payload(std::vector<uint8_t> head) {
  head.push_back(0xA0);  // an empty map
  return head;
}

// The header is bytes 0 to 3 magic, 4 to 5 version and 6 to 7 backend, both little-endian. The
// cases show the order of checks: length, then magic, then version before backend
// (Version2WrongBackend), then the payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArtifactHeader,
    ::testing::Values(
        HeaderCase{"Empty", {}, Kind::TooShort, "Compiled artifact is too short: expected at least 8 bytes, found 0."},
        HeaderCase{"SevenBytes", {'K', 'R', 'C', 'A', 1, 0, 1}, Kind::TooShort,
                   "Compiled artifact is too short: expected at least 8 bytes, found 7."},
        HeaderCase{"HeaderOnly", header(), Kind::Decode,
                   "Failed to decode compiled artifact: unexpected end of data at offset 8."},
        HeaderCase{"Magic1234", {1, 2, 3, 4, 1, 0, 1, 0, 0xA0}, Kind::InvalidMagic,
                   "Compiled artifact has invalid magic bytes: [1, 2, 3, 4]."},
        HeaderCase{"LowerCaseMagic", {'k', 'R', 'C', 'A', 1, 0, 1, 0}, Kind::InvalidMagic,
                   "Compiled artifact has invalid magic bytes: [107, 82, 67, 65]."},
        HeaderCase{"Version2WrongBackend", with_payload(header(2, 9)), Kind::UnsupportedVersion,
                   "Unsupported compiled artifact version: 2."},
        // Little-endian: bytes 00 01 are version 256, never 1 in another byte order.
        HeaderCase{"VersionBigEndianOne", with_payload({'K', 'R', 'C', 'A', 0, 1, 1, 0}), Kind::UnsupportedVersion,
                   "Unsupported compiled artifact version: 256."},
        HeaderCase{"Backend2", with_payload(header(1, 2)), Kind::UnsupportedBackend,
                   "Unsupported compiled artifact backend: 2."},
        HeaderCase{"BackendBigEndianOne", with_payload({'K', 'R', 'C', 'A', 1, 0, 0, 1}), Kind::UnsupportedBackend,
                   "Unsupported compiled artifact backend: 256."},
        HeaderCase{"EmptyPayloadMap", with_payload(header()), Kind::Decode,
                   "Failed to decode compiled artifact: missing key 'semantic_ir' at offset 8."}),
    [](const auto& info) { return std::string(info.param.name); });

// A write that the reader would refuse fails at writing time, so every written file loads.
TEST(ArtifactEncoding, RefusesWhatCouldNotLoad) {
  // A BinaryClassifier document is paired with an oblique regressor runtime, which the shared
  // check refuses.
  Case c = case_named("BinaryClassifier");
  auto bad_runtime = encode_compiled_artifact(c.model, rt(oblique_regressor_runtime()), c.projection);
  ASSERT_FALSE(bad_runtime.ok());
  EXPECT_EQ(bad_runtime.error().kind, Kind::Encode);
  EXPECT_EQ(bad_runtime.error().message(),
            "Failed to encode compiled artifact: runtime: a BinaryRegressor layout does not fit a single "
            "classification tree.");
  // The middle feature name is two bytes that the expected message reports as not well-formed
  // UTF-8.
  c.model.set_feature_names({"a", std::string("\xC3\x28", 2), "c"});
  auto bad_text = encode_compiled_artifact(c.model, c.runtime, c.projection);
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error().message(),
            "Failed to encode compiled artifact: the IR document holds text that is not well-formed UTF-8.");
}

TEST(ArtifactErrors, OptimizeAndIrKindsCarryTheirOwnMessages) {
  // The Optimize and Ir kinds pass their own message through without the "Failed to ... compiled
  // artifact" prefix.
  EXPECT_EQ(CompiledArtifactError::optimize("Requested 0 physical cores, but the available physical core count is 2.")
                .message(),
            "Requested 0 physical cores, but the available physical core count is 2.");
  EXPECT_EQ(CompiledArtifactError::from_ir(IrError::missing_class_labels()).message(),
            "Classification IR requires explicit class labels.");
}

}  // namespace
}  // namespace kestrune
