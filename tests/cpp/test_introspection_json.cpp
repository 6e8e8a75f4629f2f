// Compact JSON of the introspection records: member order, float forms (always a decimal
// point, -0.0 kept, non-finite as null), and node/level/leaf text identical to the same
// record inside the whole document.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "introspection/introspection.h"
#include "introspection/introspection_json.h"
#include "ir/ir_json.h"
#include "test_introspection_fixtures.h"

namespace kestrune {
namespace {

using namespace introspection_testing;

// Feeds non-finite values into the statistics and leaf records, where the JSON writer must emit
// each of them as null.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The five node entries count as six nodes because the multiway node's unmatched leaf counts as
// both a node and a leaf. The leaf depths 1, 2, 2 and 2 (unmatched is multiway depth 1 + 1) give
// an average_path of 7/4 = 1.75.
TEST(IntrospectionJson, StructureSummary) {
  EXPECT_EQ(record_json(*tree_structure(multiway_tree())),
            R"({"representation":"node_tree","node_count":6,"internal_node_count":2,"leaf_count":4,)"
            R"("actual_depth":2,"shortest_path":1,"longest_path":2,"average_path":1.75})");
  // A depth-0 oblivious tree is a single leaf, and its zero average still prints with a decimal
  // point as 0.0.
  EXPECT_EQ(record_json(*tree_structure(oblivious(0, {1.0}))),
            R"({"representation":"oblivious_levels","node_count":1,"internal_node_count":0,"leaf_count":1,)"
            R"("actual_depth":0,"shortest_path":0,"longest_path":0,"average_path":0.0})");
}

// The expected std_dev is the population form: squared deviations 7.11 + 28.44 + 7.11 = 42.67,
// divided by 3 and square-rooted, gives 3.771.
TEST(IntrospectionJson, PredictionStats) {
  EXPECT_EQ(record_json(prediction_value_stats({2.0, 10.0, 2.0})),
            R"({"count":3,"unique_count":2,"min":2.0,"max":10.0,"mean":4.666666666666667,)"
            R"("std_dev":3.7712361663282534,"histogram":[{"prediction":10.0,"count":1},)"
            R"({"prediction":2.0,"count":2}]})");
  // Empty input yields zeros, not nulls, and an empty histogram.
  EXPECT_EQ(record_json(prediction_value_stats({})),
            R"({"count":0,"unique_count":0,"min":0.0,"max":0.0,"mean":0.0,"std_dev":0.0,"histogram":[]})");
}

// -0.0 and 0.0 are counted as distinct values (unique_count 2), and the sign survives in min and
// in the histogram.
TEST(IntrospectionJson, NegativeZeroAndNonFiniteValues) {
  EXPECT_EQ(record_json(prediction_value_stats({-0.0, 0.0})),
            R"({"count":2,"unique_count":2,"min":-0.0,"max":0.0,"mean":0.0,"std_dev":0.0,)"
            R"("histogram":[{"prediction":-0.0,"count":1},{"prediction":0.0,"count":1}]})");
  // An infinity in the input makes min, max, mean and std_dev all null, while the finite 0.25
  // still prints.
  EXPECT_EQ(record_json(prediction_value_stats({kInf, 0.25, -kInf})),
            R"({"count":3,"unique_count":3,"min":null,"max":null,"mean":null,"std_dev":null,)"
            R"("histogram":[{"prediction":null,"count":1},{"prediction":0.25,"count":1},)"
            R"({"prediction":null,"count":1}]})");
}

TEST(IntrospectionJson, LeafNodeRecord) {
  EXPECT_EQ(record_json(leaf(3, 2, 4.0, 11)),
            R"({"kind":"leaf","node_id":3,"depth":2,"leaf":{"prediction_kind":"regression_value","value":4.0},)"
            R"("stats":{"sample_count":11,"impurity":null,"gain":null,"class_counts":null,"variance":null}})");
  // A NaN leaf value is written as null.
  EXPECT_EQ(record_json(leaf(0, 0, kNaN)).find(R"("value":null)") != std::string::npos, true);
}

// The single-record text is the record's text inside the document, for every kind of record.
TEST(IntrospectionJson, RecordsReadAsInsideTheDocument) {
  const ModelPackageIr doc = document({multiway_tree(), oblivious(2, {1.5, -0.0, 2.0, 3.0})});
  // Substring search only matches if the whole-document text uses the same spacing as record_json.
  const std::string text = write_ir_json(doc, false);
  for (uint64_t i = 0; i < 5; ++i) {
    const std::string node = record_json(*tree_node(doc, 0, i));
    EXPECT_NE(text.find(node), std::string::npos) << node;
  }
  for (uint64_t k = 0; k < 2; ++k) {
    const std::string level = record_json(*tree_level(doc, 1, k));
    EXPECT_NE(text.find(level), std::string::npos) << level;
  }
  for (uint64_t i = 0; i < 4; ++i) {
    const std::string leaf = record_json(*tree_leaf(doc, 1, i));
    EXPECT_NE(text.find(leaf), std::string::npos) << leaf;
  }
  for (uint64_t t = 0; t < 2; ++t) {
    const std::string tree = record_json(*tree_definition(doc, t));
    EXPECT_NE(text.find(tree), std::string::npos) << tree;
  }
  // rfind with position 0 is a starts-with test, pinning the level record's leading members and
  // their order.
  EXPECT_EQ(record_json(*tree_level(doc, 1, 0)).rfind(R"({"level":0,"split":{"split_type":"numeric_bin_threshold",)", 0),
            0u);
}

}  // namespace
}  // namespace kestrune
