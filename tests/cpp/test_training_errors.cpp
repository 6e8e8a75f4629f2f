// TrainError message texts, enum names and the canary filter window.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vocabulary/config.h"
#include "vocabulary/train_error.h"

namespace kestrune {
namespace {

using K = TrainError::Kind;
// Infinities and NaN check how non-finite values are spelled inside messages.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct MessageCase {
  const char* name;
  // The error is built by the same factory the library uses, and expected is its whole message.
  TrainError error;
  std::string expected;
};

class TrainErrorMessage : public ::testing::TestWithParam<MessageCase> {};

// The whole message must match exactly, not just contain the text.
TEST_P(TrainErrorMessage, PrintsTheFixedText) { EXPECT_EQ(GetParam().error.message(), GetParam().expected); }

// A Boosting error carries free text. The boosting case below expects that text back unchanged as
// the message.
TrainError boosting(std::string text) {
  TrainError e{K::Boosting};
  e.text = std::move(text);
  return e;
}

// Non-finite targets print as NaN, inf and -inf together with their row. An empty target gives the
// same text for classifiers and regressors. Real values print in short form, such as -0.5 and 1.5.
// Feature 9 counts as out of range for a table with 9 features, since that table's indices are 0
// to 8.
INSTANTIATE_TEST_SUITE_P(
    AllVariants, TrainErrorMessage,
    ::testing::Values(
        MessageCase{"classifier_empty", TrainError::classifier_target(TargetError::empty_target()),
                    "Cannot train on an empty target vector."},
        MessageCase{"classifier_nan", TrainError::classifier_target(TargetError::non_finite(kNaN, 3)),
                    "Classification targets must be finite values. Found NaN at row 3."},
        MessageCase{"classifier_inf", TrainError::classifier_target(TargetError::non_finite(kInf, 12)),
                    "Classification targets must be finite values. Found inf at row 12."},
        MessageCase{"regressor_empty", TrainError::regressor_target(TargetError::empty_target()),
                    "Cannot train on an empty target vector."},
        MessageCase{"regressor_neg_inf", TrainError::regressor_target(TargetError::non_finite(-kInf, 0)),
                    "Regression targets must be finite values. Found -inf at row 0."},
        MessageCase{"boosting", boosting("learning_rate must be finite and positive. Received 0."),
                    "learning_rate must be finite and positive. Received 0."},
        MessageCase{"cores", TrainError::physical_cores(0, 6),
                    "Requested 0 physical cores, but the available physical core count is 6."},
        MessageCase{"pool", TrainError::pool_failed("out of threads"),
                    "Failed to build training thread pool: out of threads."},
        MessageCase{"configuration",
                    TrainError::unsupported_configuration(Task::Regression, TreeType::C45, Criterion::Mean),
                    "Unsupported training configuration: task=Regression, tree_type=C45, criterion=Mean."},
        MessageCase{"configuration_second_order",
                    TrainError::unsupported_configuration(Task::Classification, TreeType::Randomized,
                                                          Criterion::SecondOrder),
                    "Unsupported training configuration: task=Classification, tree_type=Randomized, "
                    "criterion=SecondOrder."},
        MessageCase{"split_strategy",
                    TrainError::unsupported_split_strategy(TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious,
                                                           SplitStrategy::Oblique),
                    "Unsupported split strategy: algorithm=Gbm, task=Regression, tree_type=Oblivious, "
                    "split_strategy=Oblique."},
        MessageCase{"max_depth", TrainError::count(K::InvalidMaxDepth, 0), "max_depth must be at least 1. Received 0."},
        MessageCase{"min_samples_split", TrainError::count(K::InvalidMinSamplesSplit, 0),
                    "min_samples_split must be at least 1. Received 0."},
        MessageCase{"min_samples_leaf", TrainError::count(K::InvalidMinSamplesLeaf, 0),
                    "min_samples_leaf must be at least 1. Received 0."},
        MessageCase{"lookahead_depth", TrainError::count(K::InvalidLookaheadDepth, 0),
                    "lookahead_depth must be at least 1. Received 0."},
        MessageCase{"lookahead_top_k", TrainError::count(K::InvalidLookaheadTopK, 0),
                    "lookahead_top_k must be at least 1. Received 0."},
        MessageCase{"lookahead_weight", TrainError::real(K::InvalidLookaheadWeight, -0.5),
                    "lookahead_weight must be finite and non-negative. Received -0.5."},
        MessageCase{"beam_width", TrainError::count(K::InvalidBeamWidth, 0), "beam_width must be at least 1. Received 0."},
        MessageCase{"tree_count", TrainError::count(K::InvalidTreeCount, 0),
                    "Random forest requires at least one tree. Received 0."},
        MessageCase{"max_features", TrainError::count(K::InvalidMaxFeatures, 0),
                    "max_features must be at least 1 when provided as an integer. Received 0."},
        MessageCase{"top_n", TrainError::count(K::InvalidCanaryFilterTopN, 0),
                    "canary_filter top-n must be at least 1. Received 0."},
        MessageCase{"top_fraction", TrainError::real(K::InvalidCanaryFilterTopFraction, 1.5),
                    "canary_filter top fraction must be finite and in (0, 1]. Received 1.5."},
        MessageCase{"top_fraction_nan", TrainError::real(K::InvalidCanaryFilterTopFraction, kNaN),
                    "canary_filter top fraction must be finite and in (0, 1]. Received NaN."},
        MessageCase{"feature_out_of_range", TrainError::feature_out_of_range(9, 9),
                    "missing_value_strategy references feature 9, but the training table only has 9 features."},
        MessageCase{"stopped", TrainError::stopped(), "Training was stopped before it finished."},
        MessageCase{"not_available",
                    TrainError::not_available_yet("algorithm='rf' is not available yet in this version of kestrune."),
                    "algorithm='rf' is not available yet in this version of kestrune."}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// variant_name gives the capitalised spelling that the configuration and split-strategy messages
// above embed. Examples are C45, SecondOrder and Gbm.
TEST(TrainConfigNames, VariantNamesAreTheMessageSpellings) {
  EXPECT_EQ(variant_name(Task::Classification), "Classification");
  EXPECT_EQ(variant_name(TreeType::Id3), "Id3");
  EXPECT_EQ(variant_name(TreeType::C45), "C45");
  EXPECT_EQ(variant_name(TreeType::Randomized), "Randomized");
  EXPECT_EQ(variant_name(Criterion::SecondOrder), "SecondOrder");
  EXPECT_EQ(variant_name(TrainAlgorithm::Gbm), "Gbm");
  EXPECT_EQ(variant_name(SplitStrategy::AxisAligned), "AxisAligned");
}

// lower_name gives the lower-case spelling, with an underscore between words. SecondOrder becomes
// second_order and AxisAligned becomes axis_aligned; the learner tests print these in failure
// labels.
TEST(TrainConfigNames, LowerNamesAreTheDocumentSpellings) {
  EXPECT_EQ(lower_name(Task::Regression), "regression");
  EXPECT_EQ(lower_name(TreeType::C45), "c45");
  EXPECT_EQ(lower_name(TreeType::Oblivious), "oblivious");
  EXPECT_EQ(lower_name(Criterion::SecondOrder), "second_order");
  EXPECT_EQ(lower_name(Criterion::Auto), "auto");
  EXPECT_EQ(lower_name(TrainAlgorithm::Rf), "rf");
  EXPECT_EQ(lower_name(SplitStrategy::AxisAligned), "axis_aligned");
  EXPECT_EQ(lower_name(BuilderStrategy::Lookahead), "lookahead");
}

struct WindowCase {
  // filter is built by top or top_fraction. expected is how many leading candidates window keeps
  // out of candidates.
  CanaryFilter filter;
  size_t candidates;
  size_t expected;
};

class CanaryWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(CanaryWindow, CountsLeadingCandidates) {
  // window takes only the candidate count and returns how many leading candidates pass the filter.
  EXPECT_EQ(GetParam().filter.window(GetParam().candidates), GetParam().expected);
}

// Across these cases the window is always between 1 and the candidate count, except that zero
// candidates still give 1. top_fraction(0.01) of 3 is 0.03, which rises to 1, and top(3) of 10
// keeps 3.
INSTANTIATE_TEST_SUITE_P(
    Filters, CanaryWindow,
    ::testing::Values(WindowCase{CanaryFilter::top(1), 10, 1}, WindowCase{CanaryFilter::top(3), 10, 3},
                      WindowCase{CanaryFilter::top(3), 2, 2},             // capped at the candidate count
                      WindowCase{CanaryFilter::top(0), 5, 1},             // never below one
                      WindowCase{CanaryFilter::top_fraction(0.25), 10, 3},  // ceil(2.5)
                      WindowCase{CanaryFilter::top_fraction(0.2), 10, 2},   // exact product is not rounded up
                      WindowCase{CanaryFilter::top_fraction(1.0), 7, 7},
                      WindowCase{CanaryFilter::top_fraction(0.01), 3, 1},
                      WindowCase{CanaryFilter::top_fraction(1.0), 0, 1}));

}  // namespace
}  // namespace kestrune
