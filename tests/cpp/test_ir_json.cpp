// JSON text of the IR document: member order and layout of both forms, float text, and the
// reading rules (absent optionals, unknown members, unknown tags, types, ranges, hostile text).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/writer.h>

#include "ir/ir_json.h"
#include "ir/ir_json_read.h"
#include "ir/model_ir.h"
#include "test_ir_fixtures.h"
#include "test_tree_nodes.h"

namespace kestrune {
namespace {

using namespace ir_testing;

// Writes the model's document in compact form, since the second argument is false; passing true,
// as at 459, gives the pretty form with newlines and two-space indents.
std::string compact_of(const Model& m) { return model_to_ir_json(m, false); }

// Replaces the first occurrence of `from` (which must exist) by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // If `from` is missing, the expectation fails but the text comes back unedited, so the test
  // reports the missing pattern and does not replace the wrong place.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Returns the reader's message so cases can compare whole strings. Every refusal must also be of
// kind InvalidJson, and a successful read returns a marker that no expected message equals.
std::string read_error(const std::string& text) {
  auto r = read_ir_json(text);
  if (r.ok()) return "read succeeded";
  EXPECT_EQ(r.error().kind, IrError::Kind::InvalidJson);
  return r.error().message();
}

// The cases show the text form: integral values keep a trailing .0 (100.0, -0.0), and exponent
// forms carry a sign and at least two exponent digits (1e-07, 1e+22).
TEST(IrJson, FloatTextIsShortestWithAMarkOfFloatness) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {{1.0, "1.0"},       {0.25, "0.25"},   {1e-7, "1e-07"},   {-0.0, "-0.0"},
                        {0.1, "0.1"},       {100.0, "100.0"}, {1e22, "1e+22"},   {-2.5e-300, "-2.5e-300"},
                        {5e-324, "5e-324"}, {123456789012.0, "123456789012.0"}};
  for (const Case& c : cases) {
    char buf[40];
    // The string is built from buf and format_ir_float's return value, which marks how much of buf
    // it wrote.
    EXPECT_EQ(std::string(buf, format_ir_float(c.v, buf)), c.text);
  }
}

TEST(IrJson, CompactTextStartsWithTheFixedHeader) {
  const std::string text = compact_of(Model(binary_classifier()));
  // rfind at position 0 is a prefix test. The finds that follow check that there are no newlines
  // and no space after a colon or comma.
  EXPECT_EQ(text.rfind(R"({"ir_version":"1.0.0","format_name":"kestrune-ir","producer":{"library":"kestrune-core",)", 0),
            0u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("\": "), std::string::npos);
  EXPECT_EQ(text.find(", \""), std::string::npos);
  EXPECT_NE(text.find(R"("library_version":"0.5.3","language":"cpp","platform":")"), std::string::npos);
  // A single tree is still written with an aggregation: one weight of 1.0 and a null base score.
  EXPECT_NE(text.find(R"("kind":"identity_single_tree","tree_weights":[1.0],"normalize_by_weight_sum":true,"base_score":null)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("shape":[])"), std::string::npos);
}

TEST(IrJson, PrettyTextIndentsByTwoSpaces) {
  const Model m(binary_classifier());
  const std::string text = model_to_ir_json(m, true);
  EXPECT_EQ(text.rfind("{\n  \"ir_version\": \"1.0.0\",\n  \"format_name\": \"kestrune-ir\",\n  \"producer\": {\n"
                       "    \"library\": \"kestrune-core\",\n",
                       0),
            0u);
  // Each nesting level indents two more spaces, and each array element goes on its own line, as
  // the one-element tree_weights shows.
  EXPECT_NE(text.find("\n    \"aggregation\": {\n      \"kind\": \"identity_single_tree\",\n"
                      "      \"tree_weights\": [\n        1.0\n      ],\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"shape\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"base_score\": null\n"), std::string::npos);
  // Both forms describe the same document.
  auto a = read_ir_json(text);
  auto b = read_ir_json(compact_of(m));
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  // Both forms also equal the in-memory document, so reading loses nothing the writer put in.
  EXPECT_EQ(*a, model_to_ir(m));
}

// A document holding every record kind, categorical section included, reads back equal.
TEST(IrJson, EveryRecordKindRoundTrips) {
  // The loop runs once per encoder kind, Fisher and table, because a categorical section holds one
  // encoder. The second Fisher name holds a quote, a backslash, a newline and a non-ASCII
  // character, which exercises string escaping.
  for (const ir::CategoricalEncoder& encoder :
       {ir::CategoricalEncoder(ir::FisherEncoder{{"a", "b"}, {1}, {{0, {{"x", 0.5}, {"y\"\\\n\u00e9", -1.0}}}}}),
        ir::CategoricalEncoder(ir::TableEncoder{{"c0"}, {2, 3}, {{0, {"u", "v"}}}, {{1, {0.25, 0.75}, {{"w", {0.1, 0.9}}}}}})}) {
    ModelPackageIr doc = model_to_ir(Model(multiway_classifier()));
    // Appends an oblique regression tree and an oblivious tree, so one document carries node trees
    // with multiway and oblique splits and a levels tree.
    doc.model.trees.push_back(model_to_ir(Model(oblique_regressor())).model.trees.at(0));
    doc.model.trees.push_back(model_to_ir(Model(oblivious_classifier())).model.trees.at(0));
    // There are three boosting weights, one per tree; 1e-7 forces the exponent float form.
    doc.model.aggregation = boosting_aggregation(Task::Classification, {0.5, 1.0, 1e-7}, -3.0);
    doc.preprocessing.categorical = ir::CategoricalTransformSection{
        2, {{0, "colour", "string", "categorical", true}}, "fisher", std::vector<uint64_t>{0}, 10.0, encoder};
    doc.training_metadata.oob_score = 0.875;
    doc.training_metadata.bootstrap = true;
    doc.training_metadata.learning_rate = 0.1;
    // The largest uint64 seed checks that the full unsigned range survives writing and reading.
    doc.training_metadata.seed = 18446744073709551615ull;
    doc.model.aggregation.base_scores = std::vector<double>{0.25, -1e-300};
    doc.model.aggregation.tree_classes = std::vector<uint64_t>{0, 1, 0};
    doc.training_metadata.objective = "quantile";
    doc.training_metadata.alpha = 0.75;
    doc.training_metadata.l2_regularization = 0.0;
    doc.training_metadata.min_child_weight = 3.5;
    doc.training_metadata.min_gain_to_split = 1e-9;
    doc.training_metadata.max_leaves = 31;
    // Each form must read back equal and rewrite to the very same text, so the written text
    // depends only on the document.
    for (bool pretty : {false, true}) {
      const std::string text = write_ir_json(doc, pretty);
      auto back = read_ir_json(text);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(*back, doc);
      EXPECT_EQ(write_ir_json(*back, pretty), text);
    }
  }
}

// The writer emits non-finite values as null instead of failing. The reader refuses null where a
// number is required and names the path of the leaf value.
TEST(IrJson, NanLeafValueIsWrittenAsNullAndRefusedOnRead) {
  DecisionTreeRegressor t = oblique_regressor();
  t.structure.nodes.value[0] = kNaN;
  t.structure.nodes.variance[1] = std::numeric_limits<double>::infinity();
  const std::string text = compact_of(Model(std::move(t)));
  EXPECT_NE(text.find(R"("leaf":{"prediction_kind":"regression_value","value":null})"), std::string::npos);
  EXPECT_NE(text.find(R"("variance":null)"), std::string::npos);
  EXPECT_EQ(read_error(text), "Invalid JSON: expected a number, found null at $.model.trees[0].nodes[0].leaf.value.");
  // Loading a model straight from the text fails with the same error kind, so a NaN leaf cannot
  // pass through JSON.
  auto m = model_from_ir_json(text);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, IrError::Kind::InvalidJson);
}

TEST(IrJson, UnknownMembersAreIgnoredAndOptionalsMayBeMissing) {
  const std::string text = compact_of(Model(binary_classifier()));
  // One edit adds an unknown nested object at the top, and the next adds an unknown member inside
  // a node; both must be skipped without changing the document.
  std::string extra = replaced(text, R"({"ir_version")", R"({"comment":{"deep":[1,2,{"x":null}]},"ir_version")");
  extra = replaced(extra, R"("kind":"leaf",)", R"("kind":"leaf","colour":"red",)");
  auto a = read_ir_json(extra);
  auto b = read_ir_json(text);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  // Dropping optional members (null or absent) reads as absent.
  std::string dropped = replaced(text, R"(,"base_score":null)", "");
  // n_trees is dropped together with the null base_score, so this checks two optional members at
  // different depths.
  dropped = replaced(dropped, R"("n_trees":null,)", "");
  auto c = read_ir_json(dropped);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(*c, *b);
}

// Reverses the member order of every object.
void reverse_members(rapidjson::Value& v, rapidjson::Document::AllocatorType& a) {
  // Arrays keep their element order; only the objects inside them are reversed.
  if (v.IsArray()) {
    for (auto& e : v.GetArray()) reverse_members(e, a);
    return;
  }
  if (!v.IsObject()) return;
  rapidjson::Value out(rapidjson::kObjectType);
  // The loop starts at MemberEnd, one past the last member, so it decrements before each use.
  // AddMember moves name and value out of v, which is why v is replaced by out only after the
  // loop.
  for (auto it = v.MemberEnd(); it != v.MemberBegin();) {
    --it;
    reverse_members(it->value, a);
    out.AddMember(it->name, it->value, a);
  }
  v = out;
}

// Readers find members by name: a writer that orders them otherwise is read the same.
TEST(IrJson, MemberOrderDoesNotMatterOnRead) {
  for (const Model& m : {Model(binary_classifier()), Model(multiway_classifier()), Model(oblivious_regressor())}) {
    const std::string text = compact_of(m);
    rapidjson::Document dom;
    // Full-precision parsing keeps every float exact, so re-serialising changes only the member
    // order and not the values.
    dom.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str());
    ASSERT_FALSE(dom.HasParseError());
    reverse_members(dom, dom.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    dom.Accept(w);
    const std::string reversed(buffer.GetString(), buffer.GetSize());
    // The reversed text must differ and must begin with integrity, which the writer places last at
    // top level.
    ASSERT_NE(reversed, text);
    ASSERT_EQ(reversed.rfind("{\"integrity\":", 0), 0u);
    auto a = read_ir_json(reversed);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(*a, model_to_ir(m));
    auto back = model_from_ir_json(reversed);
    ASSERT_TRUE(back.ok());
    // Importing the reordered text and writing it again gives the original text, so the writer's
    // member order does not follow the input's order.
    EXPECT_EQ(model_to_ir_json(*back, false), text);
  }
}

// from and to describe one textual replacement in the compact document of the binary classifier,
// and message is the whole expected error, path included.
struct BadText {
  const char* name;
  const char* from;
  const char* to;
  const char* message;
};

class IrJsonRejects : public ::testing::TestWithParam<BadText> {};

TEST_P(IrJsonRejects, WithPathInMessage) {
  const BadText& c = GetParam();
  // replaced edits only the first occurrence, so each case changes exactly one member.
  EXPECT_EQ(read_error(replaced(compact_of(Model(binary_classifier())), c.from, c.to)), c.message);
}

// In the last case, algorithm 7 alone would be a type error, yet the repeated task is the one
// reported: duplicates are found before member types are checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, IrJsonRejects,
    ::testing::Values(
        BadText{"UnknownNodeKind", R"("kind":"leaf")", R"("kind":"twig")",
                "Invalid JSON: unknown variant 'twig' at $.model.trees[0].nodes[0].kind."},
        BadText{"UnknownSplitType", R"("split_type":"boolean_test")", R"("split_type":"coin")",
                "Invalid JSON: unknown variant 'coin' at $.model.trees[0].nodes[2].split.split_type."},
        BadText{"UnknownPayload", R"("prediction_kind":"class_index")", R"("prediction_kind":"vote")",
                "Invalid JSON: unknown variant 'vote' at $.model.trees[0].nodes[0].leaf.prediction_kind."},
        BadText{"UnknownRepresentation", R"("representation":"node_tree","tree_id")",
                R"("representation":"forest","tree_id")",
                "Invalid JSON: unknown variant 'forest' at $.model.trees[0].representation."},
        BadText{"TagNotText", R"("kind":"leaf")", R"("kind":7)",
                "Invalid JSON: expected a string at $.model.trees[0].nodes[0].kind."},
        BadText{"MissingRequired", R"("ir_version":"1.0.0",)", "",
                "Invalid JSON: missing member 'ir_version' at $."},
        BadText{"MissingNested", R"("sample_count":6,)", "",
                "Invalid JSON: missing member 'sample_count' at $.model.trees[0].nodes[0].stats."},
        BadText{"NullRequired", R"("algorithm":"dt")", R"("algorithm":null)",
                "Invalid JSON: expected a string at $.model.algorithm."},
        BadText{"StringForBool", R"("supports_missing":false)", R"("supports_missing":"false")",
                "Invalid JSON: expected a boolean at $.model.supports_missing."},
        BadText{"FloatForUint", R"("num_outputs":1)", R"("num_outputs":1.0)",
                "Invalid JSON: expected an unsigned integer at $.model.num_outputs."},
        BadText{"NegativeUint", R"("num_outputs":1)", R"("num_outputs":-1)",
                "Invalid JSON: expected an unsigned integer at $.model.num_outputs."},
        BadText{"Uint16Range", R"("threshold_bin":7)", R"("threshold_bin":65536)",
                "Invalid JSON: expected an integer in 0..65535 at $.model.trees[0].nodes[5].split.threshold_bin."},
        BadText{"BoundaryBinRange", R"("bin":3,)", R"("bin":70000,)",
                "Invalid JSON: expected an integer in 0..65535 at "
                "$.preprocessing.numeric_binning.features[0].boundaries[3].bin."},
        BadText{"StringForFloat", R"("upper_bound":-1.0)", R"("upper_bound":"-1")",
                "Invalid JSON: expected a number at $.preprocessing.numeric_binning.features[0].boundaries[0].upper_bound."},
        BadText{"ObjectForArray", R"("trees":[)", R"("trees":{"a":1},"x":[)",
                "Invalid JSON: expected an array at $.model.trees."},
        BadText{"ArrayElementType", R"("class_counts":[5,1,0])", R"("class_counts":[5,"1",0])",
                "Invalid JSON: expected an unsigned integer at $.model.trees[0].nodes[0].stats.class_counts[1]."},
        // A member named twice is refused wherever it is, even with equal values and in
        // members the reader ignores: another reader could pick the other copy.
        BadText{"DuplicateTopLevel", R"({"ir_version":"1.0.0",)", R"({"ir_version":"1.0.0","ir_version":"1.0.0",)",
                "Invalid JSON: duplicate member 'ir_version' at $."},
        BadText{"DuplicateInNode", R"("kind":"leaf",)", R"("kind":"leaf","node_id":9,)",
                "Invalid JSON: duplicate member 'node_id' at $.model.trees[0].nodes[0]."},
        BadText{"DuplicateUnknown", R"({"ir_version")", R"({"note":1,"note":2,"ir_version")",
                "Invalid JSON: duplicate member 'note' at $."},
        BadText{"DuplicateInsideUnknown", R"({"ir_version")", R"({"note":{"a":[0,{"b":1,"c":{},"b":2}]},"ir_version")",
                "Invalid JSON: duplicate member 'b' at $.note.a[1]."},
        BadText{"DuplicateBeforeShapeErrors", R"("algorithm":"dt")", R"("algorithm":7,"task":"x")",
                "Invalid JSON: duplicate member 'task' at $.model."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IrJson, ObliviousBitFieldsAreUint8) {
  const std::string text = compact_of(Model(oblivious_regressor()));
  // Both member orders of the bit pair occur among the written levels.
  EXPECT_NE(text.find(R"("bit_when_true":0,"bit_when_false":1})"), std::string::npos);
  EXPECT_NE(text.find(R"("bit_when_false":0,"bit_when_true":1})"), std::string::npos);
  // 256 is one past the uint8 range and is refused with that range. 255 is accepted, so the reader
  // checks the type's range, not whether the value is a bit.
  EXPECT_EQ(read_error(replaced(text, R"("bit_when_false":0,)", R"("bit_when_false":256,)")),
            "Invalid JSON: expected an integer in 0..255 at $.model.trees[0].levels[0].split.bit_when_false.");
  EXPECT_TRUE(read_ir_json(replaced(text, R"("bit_when_false":0,)", R"("bit_when_false":255,)")).ok());
}

TEST(IrJson, MalformedAndHostileText) {
  // Errors from the parser report a byte offset, while shape errors report a $ path.
  EXPECT_EQ(read_error(""), "Invalid JSON: The document is empty at offset 0.");
  EXPECT_EQ(read_error("[1,2]"), "Invalid JSON: expected an object at $.");
  EXPECT_EQ(read_error("{\"ir_version\": 1e999}"), "Invalid JSON: Number too big to be stored in double at offset 15.");
  // The string is 10 bytes long, so the embedded NUL is passed in. The error offset 7 is the NUL's
  // position, counting from 0.
  EXPECT_EQ(read_error(std::string("{\"a\":\"x\0y\"", 10)),
            "Invalid JSON: Missing a closing quotation mark in string at offset 7.");
  const std::string valid = compact_of(Model(binary_classifier()));
  // The offset is the size of the valid text plus one: the position of the x after the space.
  EXPECT_EQ(read_error(valid + " x"), "Invalid JSON: The document root must not be followed by other values at offset " +
                                          std::to_string(valid.size() + 1) + ".");
  // Nesting far beyond any stack: parsed iteratively, refused as a value of the wrong shape.
  const size_t depth = 2'000'000;
  // The brackets form a legal nested array as the value of ir_version. Parsing succeeds, and only
  // the type check refuses it.
  std::string deep = "{\"ir_version\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(read_error(deep), "Invalid JSON: expected a string at $.ir_version.");
  // Only the prefix is checked, because the message for unclosed text comes from the parser.
  std::string unclosed(depth, '{');
  EXPECT_NE(read_error(unclosed).find("Invalid JSON: "), std::string::npos);
  // Millions of empty elements fail at the first one without building millions of records.
  std::string empties = compact_of(Model(binary_classifier()));
  // The empty objects replace the opening of the nodes array, and the original nodes follow under
  // an unused member, so the text stays well formed.
  std::string many = "[{}";
  for (int i = 0; i < 3'000'000; ++i) many += ",{}";
  empties = replaced(empties, R"("nodes":[)", "\"nodes\":" + many + "],\"unused\":[");
  // The first element lacks kind, so the error names nodes[0].
  EXPECT_EQ(read_error(empties), "Invalid JSON: missing member 'kind' at $.model.trees[0].nodes[0].");
  std::string arrays(depth, '[');
  // Two million open brackets with no closers are refused with a parser message.
  EXPECT_NE(read_error(arrays).find("Invalid JSON: "), std::string::npos);
}

// Objects of many members are checked by sorting their names: the member reported is still
// the first one, in member order, that repeats an earlier name.
TEST(IrJson, DuplicateInALargeObject) {
  // Forty members k0 to k39 come first, then k39x, which is new. After it, k7 and k3 both repeat
  // earlier names. k7 comes first in member order, so it is reported even though k3 sorts before
  // it.
  std::string note = "{";
  for (int i = 0; i < 40; ++i) note += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  note += R"("k39x":0,"k7":1,"k3":2})";
  const std::string text =
      replaced(compact_of(Model(binary_classifier())), R"({"ir_version")", "{\"note\":" + note + ",\"ir_version\"");
  EXPECT_EQ(read_error(text), "Invalid JSON: duplicate member 'k7' at $.note.");
}

// Every number must be an integer or a finite 64-bit float. Text just above the largest
// double must be refused rather than misread (99e307 once read as -3.06e-308); below the
// smallest subnormal it rounds to a signed zero as in any JSON reader.
TEST(IrJson, NumbersBeyondTheFloatRangeAreRefused) {
  const std::string text = compact_of(Model(binary_classifier()));
  const std::string field = R"("upper_bound":-1.0)";
  // at is the offset of the number's first character, which is where every message below points.
  const size_t at = text.find(field) + std::string(R"("upper_bound":)").size();
  for (const char* number : {"99e307", "1.8e308", "-1.8e308", "1.7976931348623159e308", "179.76931348623159e306",
                             "0.0000017976931348623159e314"}) {
    EXPECT_EQ(read_error(replaced(text, field, std::string(R"("upper_bound":)") + number)),
              "Invalid JSON: number " + std::string(number) + " does not fit a 64-bit float at offset " +
                  std::to_string(at) + ".")
        << number;
  }
  // Beyond the parser's own exponent limit the parser's message stands.
  EXPECT_EQ(read_error(replaced(text, field, R"("upper_bound":1e999)")),
            "Invalid JSON: Number too big to be stored in double at offset " + std::to_string(at) + ".");
  // Long number texts are shortened in the message.
  const std::string digits = "1.9" + std::string(60, '7') + "e308";
  // With sixty sevens the text runs past 40 characters, so the message keeps the first 40 and adds
  // an ellipsis.
  EXPECT_EQ(read_error(replaced(text, field, R"("upper_bound":)" + digits)),
            "Invalid JSON: number " + digits.substr(0, 40) + "... does not fit a 64-bit float at offset " +
                std::to_string(at) + ".");

  struct Fits {
    const char* number;
    double value;
  };
  // -1.7976931348623158e308 rounds to the largest double instead of being refused. Values below
  // the smallest subnormal become zeros that keep their sign, and a 30-digit integer reads as the
  // nearest double.
  for (const Fits& c : {Fits{"1.7976931348623157e308", 1.7976931348623157e308},
                        Fits{"-1.7976931348623158e308", -1.7976931348623157e308},  // rounds down to the largest
                        Fits{"4.9e-324", 5e-324}, Fits{"1e-400", 0.0}, Fits{"-1e-400", -0.0},
                        Fits{"-0.0", -0.0}, Fits{"0.1E+1", 1.0}, Fits{"123456789012345678901234567890", 1.2345678901234568e29},
                        Fits{"-3", -3.0}}) {
    auto doc = read_ir_json(replaced(text, field, std::string(R"("upper_bound":)") + c.number));
    ASSERT_TRUE(doc.ok()) << c.number << ": " << doc.error().message();
    const auto& f0 = std::get<ir::NumericFeatureBinning>(doc->preprocessing.numeric_binning.features[0]);
    // same_bits tells -0.0 from 0.0, which plain equality would not.
    EXPECT_TRUE(same_bits({f0.boundaries[0].upper_bound}, {c.value})) << c.number;
  }
  // Integer fields keep their integer reading at the ends of their range.
  auto wide = read_ir_json(replaced(text, R"("sample_count":6,)", R"("sample_count":18446744073709551615,)"));
  ASSERT_TRUE(wide.ok()) << wide.error().message();
  // 2^64 - 1 is accepted above, and one more is refused with the unsigned-integer message and not
  // a float message.
  EXPECT_EQ(read_error(replaced(text, R"("sample_count":6,)", R"("sample_count":18446744073709551616,)")),
            "Invalid JSON: expected an unsigned integer at $.model.trees[0].nodes[0].stats.sample_count.");
}

// Floats come back bit for bit, extremes and negative zero included.
TEST(IrJson, FloatsReadBackExactly) {
  // The values include subnormals, the smallest normal, both extremes, negative zero, and values
  // whose shortest text needs many digits.
  const double values[] = {0.1, -0.0, 1e-7, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308,
                           0.30000000000000004, 123456.789e-20, -1.7976931348623157e308, 2.2250738585072009e-308,
                           9007199254740993.0, 1e23, 8.98846567431158e307};
  ModelPackageIr doc = model_to_ir(Model(oblique_regressor()));
  // Tree weights serve only as a carrier for arbitrary floats: read_ir_json alone is used here, so
  // the count need not match the trees.
  doc.model.aggregation.tree_weights.assign(std::begin(values), std::end(values));
  auto back = read_ir_json(write_ir_json(doc, false));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->model.aggregation.tree_weights.size(), std::size(values));
  EXPECT_TRUE(same_bits(back->model.aggregation.tree_weights, doc.model.aggregation.tree_weights));
  // And any finite bit pattern, written shortest.
  std::mt19937_64 rng(3);
  std::vector<double> random;
  while (random.size() < 20000) {
    // Casting raw 64-bit patterns covers every exponent and sign, subnormals included.
    const double v = std::bit_cast<double>(rng());
    // NaN and infinities are skipped, since the writer emits them as null, which a required number
    // refuses.
    if (std::isfinite(v)) random.push_back(v);
  }
  doc.model.aggregation.tree_weights = random;
  back = read_ir_json(write_ir_json(doc, false));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(same_bits(back->model.aggregation.tree_weights, random));
}

}  // namespace
}  // namespace kestrune
