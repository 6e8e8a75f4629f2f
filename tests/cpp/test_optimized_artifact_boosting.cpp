// The boosted layouts that carry a link: the multiclass record and the regressor's optional
// link. Trained models through the artifact, the bytes of today's records, the link entry as
// read, and the checks against the document's model with a clear reason for every edit that
// could not serve it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "optimized/compiled.h"
#include "test_optimized_artifact_fixtures.h"
#include "test_optimized_fixtures.h"

namespace kestrune {
namespace {

using namespace artifact_testing;
using Kind = CompiledArtifactError::Kind;
using Bytes = std::vector<uint8_t>;
using cbor::CborWriter;

// Searches the raw bytes for the text, so it finds a key wherever it was written.
bool contains(const Bytes& bytes, std::string_view text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// Only the runtime record is written, with no header, document or projection.
Bytes runtime_bytes(const OptimizedRuntime& r) {
  CborWriter w;
  artifact::write_runtime(w, r);
  return std::move(w).take();
}

// Models trained with each link: the artifact loads to the same records and predictions, and
// writes the same bytes again.
TEST(BoostedLayoutCodec, TrainedModelsRoundTrip) {
  using testing::ModelKind;
  const ModelKind kinds[] = {
      {"softmax", TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart, SplitStrategy::AxisAligned, 5, 5,
       Objective::Softmax},
      {"poisson", TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious, SplitStrategy::AxisAligned, 8, 4,
       Objective::Poisson},
  };
  for (const ModelKind& k : kinds) {
    SCOPED_TRACE(k.name);
    // trained.skip holds the reason when no model could be trained.
    testing::TrainedModel trained = testing::train_kind(k, testing::make_opt_data(600, 17));
    ASSERT_TRUE(trained.model) << trained.skip;
    auto om = OptimizedModel::create(*trained.model, 1, std::nullopt);
    ASSERT_TRUE(om.ok());
    auto bytes = serialize_compiled(*om);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    auto back = deserialize_compiled(*bytes, 2);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->runtime(), om->runtime());
    // Writing the loaded model again must give the same bytes.
    EXPECT_EQ(*serialize_compiled(*back), *bytes);
    const RowBatch rows = RowBatch::from_rows(testing::make_opt_data(2000, 5, true).rows);
    EXPECT_TRUE(testing::same_bits(*back->predict_rows(rows), *trained.model->predict_rows(rows)));
    // Classifiers must also give bit-identical probabilities.
    if (k.task == Task::Classification)
      EXPECT_TRUE(testing::same_bits(back->predict_proba_rows(rows)->values,
                                     trained.model->predict_proba_rows(rows)->values));
  }
}

// A squared-error model's runtime is the three-field record every earlier artifact holds, byte
// for byte; exp is written as a fourth field.
TEST(BoostedLayoutCodec, LinkWrittenOnlyWhenNotIdentity) {
  // Empty trees and weights and a base score of 1.5, which fits a half float.
  runtime::BoostedRegressor r{{}, {}, 1.5};
  // {"BoostedRegressor": {"trees": [], "tree_weights": [], "base_score": 1.5 (half float)}}
  Bytes want{0xA1, 0x70};
  // The expected bytes are a one-entry map keyed by the 16-character layout name, whose value is a
  // three-entry map.
  for (char ch : std::string_view("BoostedRegressor")) want.push_back(static_cast<uint8_t>(ch));
  want.push_back(0xA3);
  for (auto [key, item] : {std::pair<std::string_view, Bytes>{"trees", {0x80}},
                           {"tree_weights", {0x80}},
                           {"base_score", {0xF9, 0x3E, 0x00}}}) {
    // In CBOR, 0x60 plus the length is the head of a text shorter than 24 bytes. For example,
    // "tree_weights" has 12 characters, giving 0x6C.
    want.push_back(static_cast<uint8_t>(0x60 + key.size()));
    want.insert(want.end(), key.begin(), key.end());
    want.insert(want.end(), item.begin(), item.end());
  }
  EXPECT_EQ(runtime_bytes(OptimizedRuntime{r}), want);
  r.link = Link::Exp;
  const Bytes exp = runtime_bytes(OptimizedRuntime{r});
  // Skip the map head, the text head and the 16 name bytes. The inner map head there must now
  // count four entries.
  EXPECT_EQ(exp[2 + 16], 0xA4);
  // The link is written last, as the 4-character key "link" and the 3-character value "exp".
  Bytes tail{0x64, 'l', 'i', 'n', 'k', 0x63, 'e', 'x', 'p'};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), exp.end() - tail.size()));
  // The fixture's squared-error regressor must carry no link key at all.
  EXPECT_FALSE(contains(runtime_bytes(case_named("BoostedRegressor").runtime), "link"));
}

// The BoostedRegressor case with its runtime's "link" entry written by `link` (a fourth field).
Bytes regressor_with_link(const std::function<void(CborWriter&)>& link) {
  const Case c = case_named("BoostedRegressor");
  const auto& r = std::get<runtime::BoostedRegressor>(c.runtime.layout);
  // The outer map holds semantic_ir, runtime and feature_projection. In the runtime, link comes
  // first, unlike the writer, which puts it last.
  return compose([&](CborWriter& w) {
    w.map(3);
    w.text("semantic_ir");
    put_document(w, c.model);
    w.text("runtime");
    w.map(1);
    w.text("BoostedRegressor");
    w.map(4);
    w.text("link");
    link(w);
    w.text("trees");
    w.array(r.trees.size());
    for (const OptimizedRuntime& t : r.trees) artifact::write_runtime(w, t);
    w.text("tree_weights");
    w.array(r.tree_weights.size());
    for (double v : r.tree_weights) w.real(v);
    w.text("base_score");
    w.real(r.base_score);
    w.text("feature_projection");
    put_projection(w, c.projection);
  });
}

// A null or "identity" link is the identity; any other text must name a link, and the link
// must be the document's.
TEST(BoostedLayoutCodec, LinkEntryReadAndChecked) {
  // A null value and the text "identity" must both load as the identity link.
  for (const auto& link : std::vector<std::function<void(CborWriter&)>>{[](CborWriter& w) { w.null(); },
                                                                        [](CborWriter& w) { w.text("identity"); }}) {
    auto d = decode_compiled_artifact(regressor_with_link(link));
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(std::get<runtime::BoostedRegressor>(d->runtime.layout).link, Link::Identity);
  }
  struct Refused {
    std::function<void(CborWriter&)> link;
    std::string text;
  };
  // The refusals are an unknown name, a non-text value, and real links that differ from this
  // document's identity link.
  const std::vector<Refused> refused = {
      {[](CborWriter& w) { w.text("cubic"); }, "unknown link 'cubic' at offset"},
      {[](CborWriter& w) { w.uint(2); }, "expected a link name, found"},
      {[](CborWriter& w) { w.text("exp"); }, "runtime: link 'exp' is not the document's link 'identity'"},
      {[](CborWriter& w) { w.text("softmax"); }, "runtime: link 'softmax' is not the document's link 'identity'"},
  };
  for (const Refused& r : refused) {
    auto d = decode_compiled_artifact(regressor_with_link(r.link));
    ASSERT_FALSE(d.ok()) << r.text;
    EXPECT_EQ(d.error().kind, Kind::Decode);
    // Only a substring is checked, since the message also carries offsets.
    EXPECT_NE(d.error().message().find(r.text), std::string::npos) << d.error().message();
  }
}

// ---- the checks against the model ----

struct Edit {
  const char* name;
  const char* layout;  // the case edited
  // The edit applied to the case's valid runtime.
  std::function<void(OptimizedRuntime&)> change;
  const char* text;  // the whole reason
};

// Lets gtest print a parameter as the edit's name.
void PrintTo(const Edit& e, std::ostream* os) { *os << e.name; }

// Wraps a change to one layout type as a change to the runtime variant. std::get throws if the
// runtime holds a different layout.
template <typename Layout>
std::function<void(OptimizedRuntime&)> on(std::function<void(Layout&)> change) {
  return [=](OptimizedRuntime& r) { change(std::get<Layout>(r.layout)); };
}
using Multi = runtime::BoostedMulticlassClassifier;

// The multiclass fixture has 3 class labels and 6 trees, two rounds of 3. Dropping one tree leaves
// 5, which is not a whole number of rounds. Resizing to 3 keeps one round for 6 trees. The last
// two swaps give each boosted classifier the other's layout.
const Edit kEdits[] = {
    {"BaseScoresShort", "BoostedMulticlassClassifier", on<Multi>([](auto& r) { r.base_scores.pop_back(); }),
     "runtime: base_scores holds 2 scores for 3 class labels"},
    {"BaseScoreNaN", "BoostedMulticlassClassifier", on<Multi>([](auto& r) { r.base_scores[1] = kNaN; }),
     "runtime: base_scores[1] is not finite"},
    {"BaseScoreInfinite", "BoostedMulticlassClassifier",
     on<Multi>([](auto& r) { r.base_scores[2] = -std::numeric_limits<double>::infinity(); }),
     "runtime: base_scores[2] is not finite"},
    {"ClassLabelCount", "BoostedMulticlassClassifier", on<Multi>([](auto& r) { r.class_labels.pop_back(); }),
     "runtime: class_labels (2) differ from the document's class labels (3)"},
    {"TreesNotWholeRounds", "BoostedMulticlassClassifier",
     on<Multi>([](auto& r) { r.trees.pop_back(), r.tree_weights.pop_back(); }),
     "runtime: trees holds 5 members, not a whole number of rounds of 3 classes"},
    {"RoundMissing", "BoostedMulticlassClassifier",
     on<Multi>([](auto& r) { r.trees.resize(3), r.tree_weights.resize(3); }),
     "runtime: trees holds 3 members for the document's 6 trees"},
    {"WeightsShort", "BoostedMulticlassClassifier", on<Multi>([](auto& r) { r.tree_weights.pop_back(); }),
     "runtime: tree_weights holds 5 weights for 6 trees"},
    {"MemberClassifier", "BoostedMulticlassClassifier",
     on<Multi>([](auto& r) { r.trees[4] = rt(binary_classifier_runtime()); }),
     "runtime.trees[4]: a BinaryClassifier layout does not fit a single regression tree"},
    {"BinaryLayoutForSoftmax", "BoostedMulticlassClassifier",
     [](OptimizedRuntime& r) { r = case_named("BoostedBinaryClassifier").runtime; },
     "runtime: a BoostedBinaryClassifier layout does not fit a boosted multiclass classifier"},
    {"MulticlassLayoutForLogistic", "BoostedBinaryClassifier",
     [](OptimizedRuntime& r) { r = case_named("BoostedMulticlassClassifier").runtime; },
     "runtime: a BoostedMulticlassClassifier layout does not fit a boosted classifier"},
    {"IdentityForPoisson", "BoostedPoissonRegressor",
     on<runtime::BoostedRegressor>([](auto& r) { r.link = Link::Identity; }),
     "runtime: link 'identity' is not the document's link 'exp'"},
    {"ExpForSquaredError", "BoostedRegressor", on<runtime::BoostedRegressor>([](auto& r) { r.link = Link::Exp; }),
     "runtime: link 'exp' is not the document's link 'identity'"},
};

class BoostedLayoutCheck : public ::testing::TestWithParam<Edit> {};

// The checker the reader and the writer share: a file holding such a runtime is refused, and
// the writer refuses to write one.
TEST_P(BoostedLayoutCheck, RefusedWithItsReason) {
  const Edit& e = GetParam();
  Case c = case_named(e.layout);
  // The unedited case must pass the check, so any refusal comes from the edit alone.
  EXPECT_EQ(check_runtime_against_model(c.model, c.runtime, c.projection), std::nullopt);
  e.change(c.runtime);
  // A file holding the edited runtime must be refused with kind Decode and exactly this reason.
  auto read = decode_compiled_artifact(artifact_of(c.model, c.runtime, c.projection));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, Kind::Decode);
  EXPECT_EQ(read.error().message(), std::string("Failed to decode compiled artifact: ") + e.text + ".");
  // The writer must refuse the same runtime with the same reason under its own prefix.
  auto written = encode_compiled_artifact(c.model, c.runtime, c.projection);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), std::string("Failed to encode compiled artifact: ") + e.text + ".");
}

INSTANTIATE_TEST_SUITE_P(Edits, BoostedLayoutCheck, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune
