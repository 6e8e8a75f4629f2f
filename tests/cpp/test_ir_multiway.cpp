// Trained Id3 and C45 trees through the IR: export -> JSON -> import predicts the same on
// raw rows (missing values and unseen bins included) and writes the same bytes again.
#include <gtest/gtest.h>

#include "ir/model_ir.h"
#include "test_ir_fixtures.h"
#include "tree/learners/classifier.h"
#include "test_tree_nodes.h"

namespace kestrune {
namespace {

using namespace ir_testing;

// Counts the nodes whose kind is MultiwaySplit in the tree's node specs. The test uses it to make
// sure the trained tree really holds several multiway nodes, so that their export records are
// exercised.
size_t count_multiway(const DecisionTreeClassifier& t) {
  size_t n = 0;
  for (const NodeSpec& node : node_specs(t.structure.nodes)) n += node.kind == NodeKind::MultiwaySplit ? 1 : 0;
  return n;
}

// One parameter set for the multiway test. The name becomes the gtest case suffix, and threads is
// the parallelism passed to training.
struct MultiwayIrCase {
  const char* name;
  TreeType type;
  Criterion criterion;
  size_t threads;
};

class TrainedMultiwayRoundTrip : public ::testing::TestWithParam<MultiwayIrCase> {};

// Training runs inside run_with_parallelism with the case's thread count. The trained tree is
// captured by reference and emplaced only when training succeeds. A failed run therefore shows up
// as an empty optional at the next asserts, not as a dereference of a bad result.
TEST_P(TrainedMultiwayRoundTrip, PredictsAndWritesIdentically) {
  const MultiwayIrCase& c = GetParam();
  const Data d = make_data(2500, 17);
  auto table = Table::with_options(RowBatch::from_rows(d.rows), d.classes, 1, NumericBins::fixed(12));
  ASSERT_TRUE(table.ok());
  TreeOptions o;
  o.max_depth = 6;
  o.min_samples_leaf = 2;
  o.canary_filter = CanaryFilter::top(3);
  std::optional<DecisionTreeClassifier> tree;
  auto ran = run_with_parallelism(c.threads, [&](const Parallel& par) {
    auto t = train_classifier(*table, c.type, c.criterion, par, o);
    if (t.ok()) tree.emplace(std::move(*t));
  });
  ASSERT_TRUE(ran.ok());
  ASSERT_TRUE(tree);
  // More than one multiway split is required, so nested multiway records are written and read, not
  // just a single one.
  ASSERT_GT(count_multiway(*tree), 1u);
  bool has_missing_child = false;
  // At least one node must carry a missing_child, so the stored missing-child link is part of what
  // the round trip has to keep.
  for (const NodeSpec& n : node_specs(tree->structure.nodes)) has_missing_child = has_missing_child || n.missing_child.has_value();
  EXPECT_TRUE(has_missing_child);
  // The tree is moved into the Model here and is not touched afterwards.
  const Model model(std::move(*tree));

  const std::vector<std::vector<double>> rows = probe_rows(400, 5);
  const RowBatch batch = RowBatch::from_rows(rows);
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty ? "pretty" : "compact");
    const std::string text = model_to_ir_json(model, pretty);
    // The JSON must contain multiway_branch records, which shows the multiway nodes were exported
    // in that form.
    EXPECT_NE(text.find("multiway_branch"), std::string::npos);
    auto back = model_from_ir_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->tree_type(), c.type);
    auto pa = model.predict_rows(batch);
    auto pb = back->predict_rows(batch);
    ASSERT_TRUE(pa.ok() && pb.ok());
    // Class predictions and then probabilities from the imported model must match the original on
    // the probe rows.
    EXPECT_TRUE(same_bits(*pa, *pb));
    auto qa = model.predict_proba_rows(batch);
    auto qb = back->predict_proba_rows(batch);
    ASSERT_TRUE(qa.ok() && qb.ok());
    EXPECT_TRUE(same_bits(qa->values, qb->values));
    // Writing the imported model in the same text form must give exactly the same bytes.
    EXPECT_EQ(model_to_ir_json(*back, pretty), text);
    EXPECT_EQ(back->training_metadata(), model.training_metadata());
  }
}

// Three cases: Id3 and C45 with entropy on one thread, and C45 with Gini on two threads. The
// lambda turns each case name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(Trees, TrainedMultiwayRoundTrip,
                         ::testing::Values(MultiwayIrCase{"id3", TreeType::Id3, Criterion::Entropy, 1},
                                           MultiwayIrCase{"c45", TreeType::C45, Criterion::Entropy, 1},
                                           MultiwayIrCase{"c45_gini_two_threads", TreeType::C45, Criterion::Gini, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune
