// The losses against naive twins: derivatives written out per row from the textbook
// formulas, initial scores and renewed values checked as minimisers of the loss itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/float_order.h"
#include "loss/link.h"
#include "loss/loss.h"
#include "loss/metric.h"

namespace kestrune {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// F holds n * outputs scores laid out output by output. The score of output c for row i sits at
// F[c * n + i], as the softmax test reads it.
struct Rows {
  std::vector<double> y, F, w;
};

// n rows of raw scores and targets for one output; classes > 0 draws class indices.
Rows random_rows(size_t n, size_t outputs, size_t classes, uint32_t seed) {
  // A fixed seed per caller draws the same rows on every run, so a failing row index can be
  // replayed.
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.5);
  std::uniform_real_distribution<double> unit(0.1, 3.0);
  Rows r;
  // All n * outputs scores are drawn first, and then targets and weights alternate per row.
  // Changing outputs therefore shifts every later draw.
  for (size_t i = 0; i < n * outputs; ++i) r.F.push_back(normal(gen));
  for (size_t i = 0; i < n; ++i) {
    // gen() % classes gives an integer class in [0, classes). With classes = 2 this is the 0/1
    // target logloss takes.
    if (classes > 0) r.y.push_back(static_cast<double>(gen() % classes));
    else r.y.push_back(std::round(std::fabs(normal(gen)) * 2.0));  // counts: valid for every objective
    // Weights lie in [0.1, 3.0), so every row carries weight and no weight equals 1 by design.
    r.w.push_back(unit(gen));
  }
  return r;
}

// This is the plain 1 / (1 + e^-s) with no guard. Test scores come from a normal of spread 1.5, so
// exp stays well inside range.
double naive_logistic(double s) { return 1.0 / (1.0 + std::exp(-s)); }

// (g, h) of one row for one-output objectives, from the formulas as written in textbooks.
std::pair<double, double> naive_derivatives(Objective o, double alpha, double F, double y) {
  // Each case returns g, the first derivative of the row's loss in the score F, and h, the value
  // used as its second derivative. For absolute error and quantile the twin expects h = 1 and not
  // the true 0. Softmax has several outputs and its own test below, so it falls through to the NaN
  // pair.
  switch (o) {
    case Objective::SquaredError: return {F - y, 1.0};
    case Objective::Logloss: {
      const double p = naive_logistic(F);
      // The logloss hessian p(1 - p) is floored at 1e-12, so a far-out score still gives a
      // positive h. For example, at F = 30, p(1 - p) is about 9.4e-14, so the floor is what is
      // expected.
      return {p - y, std::max(p * (1 - p), 1e-12)};
    }
    // At F == y the gradient is exactly 0, not +1 or -1.
    case Objective::AbsoluteError: return {F > y ? 1.0 : F < y ? -1.0 : 0.0, 1.0};
    // A tie F == y takes the 1 - alpha branch. With alpha = 0.9 and F above y, g is 0.1. With F
    // below y, g is -0.9.
    case Objective::Quantile: return {F >= y ? 1.0 - alpha : -alpha, 1.0};
    // The Poisson hessian is exp(F) scaled by the constant factor exp(kPoissonMaxDeltaStep) from
    // loss.h. The loss under test must use that same factor to match.
    case Objective::Poisson: return {std::exp(F) - y, std::exp(F) * std::exp(kPoissonMaxDeltaStep)};
    case Objective::Softmax: break;
  }
  return {kNaN, kNaN};
}

struct OneOutputCase {
  const char* name;
  Objective objective;
  double alpha;
  size_t classes;  // 2 for logloss targets, 0 for numeric targets
};

class OneOutputLoss : public ::testing::TestWithParam<OneOutputCase> {};

TEST_P(OneOutputLoss, DerivativesMatchTheTextbookTwin) {
  const OneOutputCase& c = GetParam();
  // make_loss takes the spec {objective, alpha} and the class count from the table. The count is 0
  // for numeric targets.
  const auto loss = make_loss({c.objective, c.alpha}, c.classes);
  ASSERT_EQ(loss->outputs(), 1u);
  const size_t n = 200;
  const Rows r = random_rows(n, 1, c.classes, 7);
  // There are three runs. g, h are unweighted and built in two chunks. gw, hw use the random
  // weights. g1, h1 use explicit weights of exactly 1.
  std::vector<double> g(n), h(n), gw(n), hw(n), g1(n), h1(n);
  // Two ranges, as boosting calls it in chunks.
  loss->gradients(r.F.data(), r.y.data(), {}, n, 0, 70, g.data(), h.data());
  // The second call covers only [70, n) and writes into the same buffers. Rows 0 to 69 keep what
  // the first call wrote, so together the calls must fill every row correctly.
  loss->gradients(r.F.data(), r.y.data(), {}, n, 70, n, g.data(), h.data());
  loss->gradients(r.F.data(), r.y.data(), r.w, n, 0, n, gw.data(), hw.data());
  const std::vector<double> ones(n, 1.0);
  loss->gradients(r.F.data(), r.y.data(), ones, n, 0, n, g1.data(), h1.data());
  for (size_t i = 0; i < n; ++i) {
    const auto [tg, th] = naive_derivatives(c.objective, c.alpha, r.F[i], r.y[i]);
    // The tolerance grows with the value, 1e-12 * (1 + |t|). Large Poisson gradients such as
    // exp(F) - y therefore get proportional slack.
    EXPECT_NEAR(g[i], tg, 1e-12 * (1 + std::fabs(tg))) << i;
    EXPECT_NEAR(h[i], th, 1e-12 * (1 + std::fabs(th))) << i;
    // A weight multiplies both; weights of 1 change no bit.
    EXPECT_NEAR(gw[i], r.w[i] * g[i], 1e-12 * (1 + std::fabs(gw[i]))) << i;
    EXPECT_NEAR(hw[i], r.w[i] * h[i], 1e-12 * (1 + std::fabs(hw[i]))) << i;
    // bitwise_equal compares the bit patterns. An all-ones weight vector must give exactly the
    // same doubles as passing no weights.
    EXPECT_TRUE(bitwise_equal(g1[i], g[i]) && bitwise_equal(h1[i], h[i])) << i;
  }
}

TEST_P(OneOutputLoss, InitialScoreMinimisesTheWeightedLoss) {
  const OneOutputCase& c = GetParam();
  const auto loss = make_loss({c.objective, c.alpha}, c.classes);
  const size_t n = 101;
  const Rows r = random_rows(n, 1, c.classes, 11);
  // An empty span means unweighted. Each pass checks the initial score against the loss computed
  // under the same weights.
  for (const bool weighted : {false, true}) {
    const std::span<const double> w = weighted ? std::span<const double>(r.w) : std::span<const double>();
    const std::vector<double> init = loss->initial_scores(r.y, w);
    ASSERT_EQ(init.size(), 1u);
    // at(s) is the loss of the whole set when every row gets the same raw score s.
    const auto at = [&](double s) {
      const std::vector<double> F(n, s);
      return loss->evaluate(F.data(), r.y.data(), w, n);
    };
    const double best = at(init[0]);
    // The test probes on both sides of the initial score at distances from 1e-3 to 1. No probe may
    // beat it by more than 1e-12, which is what minimising the weighted loss requires for these
    // one-dimensional losses.
    for (double step : {1e-3, 1e-2, 0.1, 1.0})
      for (double s : {init[0] - step, init[0] + step}) EXPECT_LE(best, at(s) + 1e-12) << weighted << " " << s;
  }
}

// The name field becomes the test suffix, for example
// Objectives/OneOutputLoss.DerivativesMatchTheTextbookTwin/quantile_10.
INSTANTIATE_TEST_SUITE_P(Objectives, OneOutputLoss,
                         ::testing::Values(OneOutputCase{"squared_error", Objective::SquaredError, 0.5, 0},
                                           OneOutputCase{"logloss", Objective::Logloss, 0.5, 2},
                                           OneOutputCase{"absolute_error", Objective::AbsoluteError, 0.5, 0},
                                           OneOutputCase{"quantile_10", Objective::Quantile, 0.1, 0},
                                           OneOutputCase{"quantile_90", Objective::Quantile, 0.9, 0},
                                           OneOutputCase{"poisson", Objective::Poisson, 0.5, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SoftmaxLoss, DerivativesMatchTheTextbookTwin) {
  const size_t n = 50, k = 4;
  const auto loss = make_loss({Objective::Softmax}, k);
  ASSERT_EQ(loss->outputs(), k);
  EXPECT_EQ(loss->link(), Link::Softmax);
  // With outputs = k and classes = k, the rows hold n * k scores and class targets 0 to 3.
  const Rows r = random_rows(n, k, k, 3);
  std::vector<double> g(n * k), h(n * k);
  loss->gradients(r.F.data(), r.y.data(), {}, n, 0, n, g.data(), h.data());
  for (size_t i = 0; i < n; ++i) {
    // z is the softmax denominator of row i, the sum of exp over its k scores. It has no max
    // shift, which the modest test scores allow.
    double z = 0.0;
    for (size_t c = 0; c < k; ++c) z += std::exp(r.F[c * n + i]);
    for (size_t c = 0; c < k; ++c) {
      const double p = std::exp(r.F[c * n + i]) / z;
      const double onehot = static_cast<double>(c) == r.y[i] ? 1.0 : 0.0;
      EXPECT_NEAR(g[c * n + i], p - onehot, 1e-12);
      // The softmax hessian carries the factor k / (k - 1), so for k = 4 it is 4/3 * p(1 - p),
      // floored at 1e-12.
      EXPECT_NEAR(h[c * n + i], std::max(double(k) / double(k - 1) * p * (1 - p), 1e-12), 1e-12);
    }
  }
}

TEST(SoftmaxLoss, InitialScoresGiveTheClassShares) {
  const auto loss = make_loss({Objective::Softmax}, 3);
  // The class counts are 2, 1 and 5 out of 8 rows, so the expected shares are 0.25, 0.125 and
  // 0.625.
  const std::vector<double> y = {0, 0, 1, 2, 2, 2, 2, 2};
  const std::vector<double> init = loss->initial_scores(y, {});
  std::vector<double> p(3);
  // link_probabilities_row turns the three initial scores into probabilities. These must equal the
  // class shares to within 1e-15.
  link_probabilities_row(Link::Softmax, init.data(), 3, p.data());
  EXPECT_NEAR(p[0], 2.0 / 8, 1e-15);
  EXPECT_NEAR(p[1], 1.0 / 8, 1e-15);
  EXPECT_NEAR(p[2], 5.0 / 8, 1e-15);
  // Adding one constant to every score leaves softmax unchanged. A zero sum pins down one set of
  // scores among all that give these shares.
  EXPECT_NEAR(init[0] + init[1] + init[2], 0.0, 1e-15);  // centred
  // Weighted: class 1 now holds half the weight.
  const std::vector<double> w = {1, 1, 7, 1, 1, 1, 1, 1};
  const std::vector<double> wi = loss->initial_scores(y, w);
  link_probabilities_row(Link::Softmax, wi.data(), 3, p.data());
  EXPECT_NEAR(p[1], 0.5, 1e-15);
  // A class the targets never hold still gets a finite score.
  const std::vector<double> only0 = {0, 0, 0};
  for (double s : loss->initial_scores(only0, {})) EXPECT_TRUE(std::isfinite(s));
}

// The pinball loss of quantile alpha at v.
double pinball(const std::vector<std::pair<double, double>>& pairs, double alpha, double v) {
  // A value x at or above v costs alpha * (x - v), and one below costs (1 - alpha) * (v - x), each
  // times its weight. For example, with alpha = 0.9, v = 3 and x = 5, the cost is 1.8.
  double total = 0.0;
  for (const auto& [x, w] : pairs) total += w * (x >= v ? alpha * (x - v) : (1 - alpha) * (v - x));
  return total;
}

TEST(WeightedQuantile, MinimisesThePinballLossAmongTheValues) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> pairs;
    double alpha;
    double expected;  // NaN: only the minimiser property is checked
  };
  // In "heavy value wins", 2 holds 5 of the 7 units of weight. In "low quantile" with alpha = 0.1,
  // the answer is the smallest value, 1. In "zero weights ignored", 100 has no weight and so
  // cannot move the median.
  const std::vector<Case> cases = {
      {"odd median", {{3, 1}, {1, 1}, {2, 1}}, 0.5, 2},
      {"even median is the mean of the middle two", {{4, 1}, {1, 1}, {3, 1}, {2, 1}}, 0.5, 2.5},
      {"heavy value wins", {{1, 1}, {2, 5}, {10, 1}}, 0.5, 2},
      {"zero weights ignored", {{100, 0}, {1, 1}, {2, 1}, {3, 1}}, 0.5, 2},
      {"low quantile", {{5, 1}, {1, 1}, {4, 1}, {2, 1}, {3, 1}}, 0.1, 1},
      {"high quantile", {{5, 1}, {1, 1}, {4, 1}, {2, 1}, {3, 1}}, 0.9, 5},
      {"ties", {{2, 1}, {2, 1}, {2, 1}, {7, 1}}, 0.5, 2},
      {"single", {{-4.5, 0.3}}, 0.7, -4.5},
      {"fractional weights", {{1, 0.2}, {2, 0.3}, {3, 0.1}, {4, 0.4}}, 0.35, kNaN},
  };
  for (const Case& c : cases) {
    // The call gets a copy, so c.pairs stays as declared for the brute-force losses below.
    std::vector<std::pair<double, double>> pairs = c.pairs;
    const std::optional<double> q = weighted_quantile(pairs, c.alpha);
    ASSERT_TRUE(q.has_value()) << c.name;
    // A non-NaN expected value must match exactly, with no tolerance.
    if (!std::isnan(c.expected)) EXPECT_EQ(*q, c.expected) << c.name;
    // The brute-force twin: no value of the set has a smaller loss.
    for (const auto& [x, w] : c.pairs) EXPECT_LE(pinball(c.pairs, c.alpha, *q), pinball(c.pairs, c.alpha, x) + 1e-12) << c.name;
  }
  // With every weight zero there is no weight to split, so no quantile exists. The same holds for
  // an empty set.
  std::vector<std::pair<double, double>> none = {{1.0, 0.0}, {2.0, 0.0}};
  EXPECT_FALSE(weighted_quantile(none, 0.5).has_value());
  std::vector<std::pair<double, double>> empty;
  EXPECT_FALSE(weighted_quantile(empty, 0.5).has_value());
}

TEST(WeightedQuantile, RandomSetsAgainstBruteForce) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> value(-10, 10), weight(0.0, 2.0);
  for (int trial = 0; trial < 200; ++trial) {
    // Set sizes run from 1 to 30.
    const size_t n = 1 + gen() % 30;
    std::vector<std::pair<double, double>> pairs(n);
    // Values are rounded to integers in [-10, 10], so equal values are common.
    for (auto& p : pairs) p = {std::round(value(gen)), weight(gen)};
    // alpha runs from 0.05 to 0.941 in steps of 0.009.
    const double alpha = 0.05 + 0.9 * (gen() % 100) / 100.0;
    std::vector<std::pair<double, double>> copy = pairs;
    const std::optional<double> q = weighted_quantile(copy, alpha);
    ASSERT_TRUE(q.has_value());
    // The slack is 1e-9 because each side sums up to 30 weighted terms of size up to 20.
    for (const auto& [x, w] : pairs) ASSERT_LE(pinball(pairs, alpha, *q), pinball(pairs, alpha, x) + 1e-9) << trial;
  }
}

TEST(RenewingLosses, OnlyTheQuantileLossesRenew) {
  // None of these four objectives may replace leaf values after a tree is grown.
  for (Objective o : {Objective::SquaredError, Objective::Logloss, Objective::Softmax, Objective::Poisson})
    EXPECT_FALSE(make_loss({o}, 3)->renews_leaves()) << objective_name(o);
  const auto q = make_loss({Objective::Quantile, 0.7}, 0);
  ASSERT_TRUE(q->renews_leaves());
  // For alpha = 0.7 with equal weights, the cumulative share reaches 0.6 at 3 and 0.8 at 4. The
  // renewed value is therefore 4.
  std::vector<std::pair<double, double>> residuals = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}};
  EXPECT_EQ(q->renewed_value(residuals), std::optional<double>(4.0));
  const auto a = make_loss({Objective::AbsoluteError}, 0);
  // Absolute error renews to the weighted median. The outlier 30 does not move it off 2.
  residuals = {{1, 1}, {2, 1}, {30, 1}};
  EXPECT_EQ(a->renewed_value(residuals), std::optional<double>(2.0));
}

TEST(PoissonLoss, RefusesTargetsOutsideItsDomain) {
  const auto loss = make_loss({Objective::Poisson}, 0);
  // check_targets returns an empty optional for valid targets and an error object otherwise.
  EXPECT_FALSE(loss->check_targets(std::vector<double>{0, 1, 5}).has_value());
  const auto negative = loss->check_targets(std::vector<double>{0, 2, -1, 3});
  ASSERT_TRUE(negative.has_value());
  // The row in the message counts from 0, so -1 is at row 2.
  EXPECT_EQ(negative->message(), "objective 'poisson' needs targets of at least 0 (counts). Found -1 at row 2.");
  const auto zeros = loss->check_targets(std::vector<double>{0, 0});
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(zeros->message(), "objective 'poisson' needs targets with a positive sum, but every target is 0.");
  // The Poisson initial score is the log of the mean target: (1 + 2 + 3 + 6) / 4 = 3, giving log
  // 3.
  EXPECT_EQ(loss->initial_scores(std::vector<double>{1, 2, 3, 6}, {}), std::vector<double>{std::log(3.0)});
}

TEST(Links, LogisticIsStableAtTheExtremes) {
  EXPECT_EQ(logistic(0.0), 0.5);
  // The results at -800 and 800 must be exactly 0 and 1. At -1e308 the result must still not be
  // NaN.
  EXPECT_EQ(logistic(-800.0), 0.0);
  EXPECT_EQ(logistic(800.0), 1.0);
  EXPECT_FALSE(std::isnan(logistic(-1e308)));
}

TEST(Links, ProbabilitiesAndClasses) {
  double p[3];
  // Logistic: [1 - p, p], and a score of 0 predicts the second class.
  const double zero = 0.0;
  link_probabilities_row(Link::Logistic, &zero, 1, p);
  EXPECT_EQ(p[0], 0.5);
  EXPECT_EQ(p[1], 0.5);
  // A score of 0 gives p = 0.5, and that tie picks class 1.
  EXPECT_EQ(link_class_row(Link::Logistic, &zero, 1), 1u);
  // Softmax: no overflow at huge scores, rows sum to 1, ties go to the lowest class.
  const double huge[3] = {1e308, -1e308, 1e308};
  link_probabilities_row(Link::Softmax, huge, 3, p);
  EXPECT_EQ(p[0], 0.5);
  EXPECT_EQ(p[1], 0.0);
  EXPECT_EQ(p[2], 0.5);
  EXPECT_EQ(link_class_row(Link::Softmax, huge, 3), 0u);
  // Class 1 has the highest score, 2.0, so it is the predicted class.
  const double scores[3] = {0.1, 2.0, -1.0};
  link_probabilities_row(Link::Softmax, scores, 3, p);
  EXPECT_NEAR(p[0] + p[1] + p[2], 1.0, 1e-15);
  EXPECT_EQ(link_class_row(Link::Softmax, scores, 3), 1u);
  // Many classes (beyond the stack buffer) still work.
  std::vector<double> many(100, 0.0);
  // A row of 100 classes with the single maximum at index 77.
  many[77] = 1.0;
  EXPECT_EQ(link_class_row(Link::Softmax, many.data(), many.size()), 77u);
  // Batch forms agree with the row forms, labels included, in place too.
  std::vector<double> raw = {0.3, -2.0, 5.0};
  const double labels[2] = {10.0, 20.0};
  link_labels(Link::Logistic, raw.data(), 3, 1, labels, raw.data());
  EXPECT_EQ(raw, (std::vector<double>{20.0, 10.0, 20.0}));
  std::vector<double> counts = {0.0, std::log(2.0)};
  // The Exp link maps 0 to exactly 1 and log 2 to 2 within rounding, in place.
  link_values(Link::Exp, counts.data(), 2, counts.data());
  EXPECT_EQ(counts[0], 1.0);
  EXPECT_NEAR(counts[1], 2.0, 1e-15);
}

TEST(ObjectiveNames, RoundTripAndDefaults) {
  for (Objective o : {Objective::SquaredError, Objective::Logloss, Objective::Softmax, Objective::AbsoluteError,
                      Objective::Quantile, Objective::Poisson})
    EXPECT_EQ(objective_of(objective_name(o)), o);
  for (Link l : {Link::Identity, Link::Logistic, Link::Exp, Link::Softmax}) EXPECT_EQ(link_of(link_name(l)), l);
  // Names are matched as written: "Softmax" with a capital letter is refused, and "sigmoid" is not
  // accepted as a link name.
  EXPECT_FALSE(objective_of("Softmax").has_value());
  EXPECT_FALSE(link_of("sigmoid").has_value());
  // A regression defaults to squared error, two classes to logloss, and three or more to softmax.
  EXPECT_EQ(default_objective(false, 0), Objective::SquaredError);
  EXPECT_EQ(default_objective(true, 2), Objective::Logloss);
  EXPECT_EQ(default_objective(true, 3), Objective::Softmax);
  EXPECT_EQ(make_loss({Objective::Softmax}, 5)->default_metric(), "multi_logloss");
}

// Exact AUC against the count of (positive, negative) pairs ranked right, ties counting half.
TEST(Metrics, WeightedAucAgainstEveryPair) {
  std::mt19937 gen(5);
  for (int trial = 0; trial < 20; ++trial) {
    const size_t n = 5 + gen() % 40;
    std::vector<double> score(n), w(n);
    std::vector<uint8_t> pos(n);
    for (size_t r = 0; r < n; ++r) {
      // Scores take only the values 0 to 5, so ties are frequent. About one row in three is
      // positive.
      score[r] = static_cast<double>(gen() % 6);  // many ties
      pos[r] = gen() % 3 == 0;
      // Odd trials use weights in steps of 0.25 from 0 to 1.75, zero included, and pass them. Even
      // trials use unit weights and pass no span.
      w[r] = trial % 2 ? 0.25 * static_cast<double>(gen() % 8) : 1.0;
    }
    // For every ordered (positive, negative) pair, the pair weight is the product of the two row
    // weights. A right ranking adds that weight to right, and a tie adds half.
    double right = 0.0, pairs = 0.0;
    for (size_t a = 0; a < n; ++a)
      for (size_t b = 0; b < n; ++b)
        if (pos[a] && !pos[b]) {
          const double ww = w[a] * w[b];
          pairs += ww;
          right += ww * (score[a] > score[b] ? 1.0 : score[a] == score[b] ? 0.5 : 0.0);
        }
    const std::optional<double> auc = weighted_auc(score, pos, trial % 2 ? std::span<const double>(w) : std::span<const double>());
    // If there is no weighted positive-negative pair, for example with no positive row, the AUC
    // must be absent.
    if (pairs > 0.0) {
      ASSERT_TRUE(auc.has_value());
      EXPECT_NEAR(*auc, right / pairs, 1e-12);
    } else {
      EXPECT_FALSE(auc.has_value());
    }
  }
}

TEST(Metrics, ValuesThroughTheLink) {
  // One output per row; F are raw scores.
  const std::vector<double> y = {0.0, 1.0, 1.0, 0.0};
  const std::vector<double> F = {-1.0, 2.0, 0.5, 0.3};
  const std::vector<double> w = {1.0, 2.0, 0.5, 1.5};
  auto eval = [&](Metric m, Objective o, std::span<const double> ww) {
    return evaluate_metric(m, ObjectiveSpec{o}, 1, F.data(), y.data(), ww, y.size());
  };
  // wl2 is the weighted squared error, wsum the weight total, and ll the unweighted logloss sum.
  double wl2 = 0.0, wsum = 0.0, ll = 0.0;
  for (size_t r = 0; r < 4; ++r) {
    wl2 += w[r] * (y[r] - F[r]) * (y[r] - F[r]);
    wsum += w[r];
    const double p = 1.0 / (1.0 + std::exp(-F[r]));
    ll += -std::log(y[r] > 0.5 ? p : 1.0 - p);
  }
  EXPECT_NEAR(eval(Metric::L2, Objective::SquaredError, w), wl2 / wsum, 1e-15);
  EXPECT_NEAR(eval(Metric::Rmse, Objective::SquaredError, w), std::sqrt(wl2 / wsum), 1e-15);
  EXPECT_NEAR(eval(Metric::Logloss, Objective::Logloss, {}), ll / 4.0, 1e-15);
  // Row 3 (p = 0.57) is the only row on the wrong side of 0.5.
  EXPECT_EQ(eval(Metric::Error, Objective::Logloss, {}), 0.25);
  // Row 3 carries weight 1.5 out of a total of 5.0.
  EXPECT_EQ(eval(Metric::Error, Objective::Logloss, w), 1.5 / 5.0);
  // The positives score 2.0 and 0.5, the negatives -1.0 and 0.3. Every positive outranks every
  // negative.
  EXPECT_EQ(eval(Metric::Auc, Objective::Logloss, {}), 1.0);
  // Poisson: mu = exp(F); a zero target contributes 2 mu.
  const double dev0 = 2.0 * std::exp(F[0]);
  // The deviance is 2 * (y * log(y / mu) - (y - mu)). With y = 1, log(y / mu) is -F[1], which
  // gives this line.
  const double dev1 = 2.0 * (1.0 * (0.0 - F[1]) - (1.0 - std::exp(F[1])));
  const std::vector<double> F2 = {F[0], F[1]};
  const std::vector<double> y2 = {0.0, 1.0};
  EXPECT_NEAR(evaluate_metric(Metric::Poisson, ObjectiveSpec{Objective::Poisson}, 1, F2.data(), y2.data(), {}, 2),
              (dev0 + dev1) / 2.0, 1e-14);
}

TEST(Metrics, NamesAliasesAndMisfits) {
  for (Metric m : {Metric::L2, Metric::Rmse, Metric::Mae, Metric::Quantile, Metric::Poisson, Metric::Logloss,
                   Metric::MultiLogloss, Metric::Error, Metric::Auc}) {
    EXPECT_EQ(metric_of(metric_name(m)), m);
    // metric_names() returns one string that must list every metric name.
    EXPECT_NE(std::string(metric_names()).find(metric_name(m)), std::string::npos);
  }
  // Aliases map to their canonical metric, but case still matters: "AUC" is refused.
  EXPECT_EQ(metric_of("mse"), Metric::L2);
  EXPECT_EQ(metric_of("l1"), Metric::Mae);
  EXPECT_EQ(metric_of("binary_logloss"), Metric::Logloss);
  EXPECT_FALSE(metric_of("AUC").has_value());
  EXPECT_EQ(default_metric(Objective::Softmax), Metric::MultiLogloss);
  EXPECT_EQ(make_loss({Objective::Logloss}, 2)->default_metric(), "logloss");
  // AUC is allowed for a three-class softmax, and MAE for Poisson.
  EXPECT_FALSE(metric_misfit(Metric::Auc, Objective::Softmax, 3).has_value());
  EXPECT_FALSE(metric_misfit(Metric::Mae, Objective::Poisson, 0).has_value());
  // Each refusal names the metric, the objective, its kind and the metrics that kind takes.
  EXPECT_EQ(metric_misfit(Metric::Auc, Objective::SquaredError, 0),
            std::optional<std::string>("eval_metric 'auc' scores classifiers, but objective 'squared_error' is a "
                                       "regression. Regression takes l2, rmse, mae, quantile and poisson."));
  EXPECT_EQ(metric_misfit(Metric::L2, Objective::Logloss, 2),
            std::optional<std::string>("eval_metric 'l2' scores regressions, but objective 'logloss' is a "
                                       "classification. Classification takes logloss, multi_logloss, error and auc."));
  EXPECT_EQ(metric_misfit(Metric::Logloss, Objective::Softmax, 3),
            std::optional<std::string>("eval_metric 'logloss' needs exactly 2 classes, but y has 3; use "
                                       "'multi_logloss'."));
}

}  // namespace
}  // namespace kestrune
