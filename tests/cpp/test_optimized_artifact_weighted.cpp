// The compiled artifact of models trained with row weights: its CBOR document carries the
// weight members and reads back to the same records, and a second write is byte-identical.
#include <gtest/gtest.h>

#include "ir/ir_json.h"
#include "ir/model_ir.h"
#include "optimized/artifact.h"
#include "optimized/optimized_model.h"
#include "test_ir_weighted_fixtures.h"

namespace kestrune {
namespace {

using namespace ir_testing;

// Each parameter is an index from 0 to 6 that picks one weighted fixture in weighted_model.
class WeightedArtifact : public ::testing::TestWithParam<int> {};

// Indices 0 to 5 each pick their own fixture, and index 6 (like any other value) falls to the
// default boosted regressor, so the range below reaches every branch exactly once.
Model weighted_model(int i) {
  switch (i) {
    case 0: return Model(weighted(binary_classifier()));
    case 1: return Model(weighted(multiway_classifier()));
    case 2: return Model(weighted(oblivious_classifier()));
    case 3: return Model(weighted(oblique_regressor()));
    case 4: return Model(weighted(oblivious_regressor()));
    case 5: return Model(weighted_forest(Task::Classification));
    default: return Model(weighted_boosting(Task::Regression));
  }
}

TEST_P(WeightedArtifact, DocumentRoundTripsThroughCbor) {
  const Model m = weighted_model(GetParam());
  // The runtime is built with one thread and no missing-features list; encoding needs the model,
  // its runtime and the used feature indices together.
  auto opt = OptimizedModel::create(m, 1, std::nullopt);
  ASSERT_TRUE(opt.ok()) << opt.error().message();
  auto bytes = encode_compiled_artifact(m, opt->runtime(), opt->used_feature_indices());
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  auto decoded = decode_compiled_artifact(*bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  const ModelPackageIr doc = model_to_ir(m);
  // The decoded model must lower to the same IR as the original, checked both as values and as
  // compact JSON text.
  EXPECT_EQ(model_to_ir(decoded->model), doc);
  EXPECT_EQ(write_ir_json(model_to_ir(decoded->model), false), write_ir_json(doc, false));
  // For every decoded tree, the first node (node trees) or the first leaf (oblivious trees) must
  // still carry a weight, which shows the weight members survived the round trip.
  for (const ir::TreeDefinition& t : model_to_ir(decoded->model).model.trees) {
    const ir::NodeStats& first =
        std::holds_alternative<ir::NodeTreeDefinition>(t)
            ? std::visit([](const auto& n) -> const ir::NodeStats& { return n.stats; },
                         std::get<ir::NodeTreeDefinition>(t).nodes.at(0))
            : std::get<ir::ObliviousLevelsDefinition>(t).leaves.at(0).stats;
    EXPECT_TRUE(first.weight.has_value());
  }
  // Encoding again from the decoded parts must give the same bytes, so a write is deterministic;
  // this relies on decoding having filled the feature projection.
  auto again = encode_compiled_artifact(decoded->model, decoded->runtime, *decoded->feature_projection);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *bytes);
}

// Range's end is exclusive: parameters 0 to 6.
INSTANTIATE_TEST_SUITE_P(EveryKind, WeightedArtifact, ::testing::Range(0, 7));

}  // namespace
}  // namespace kestrune
