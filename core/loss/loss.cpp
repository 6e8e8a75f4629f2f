// The objectives' losses. Each keeps the arithmetic of its unweighted form when no weights
// are given (boosted models trained before weights existed stay bit-identical).
#include "loss/loss.h"

#include <algorithm>
#include <cmath>

#include "common/float_order.h"
#include "common/format.h"
#include "common/result.h"

namespace kestrune {

// Builds the text for a failed check_targets. The negative case names the offending target and its
// row; the zero-sum case reports neither.
std::string LossError::message() const {
  switch (kind) {
    case Kind::NegativePoissonTarget:
      return "objective 'poisson' needs targets of at least 0 (counts). Found " + format_float(value) + " at row " +
             format_count(row) + ".";
    case Kind::ZeroPoissonSum:
      return "objective 'poisson' needs targets with a positive sum, but every target is 0.";
  }
  // Reached only for a kind outside the enum.
  return "objective 'poisson' needs targets of at least 0 (counts).";
}

// Example with unit weights: values 3, 1, 2, 4 sort to 1, 2, 3, 4, so the total is 4. With alpha
// 0.5 the target is 2, hit exactly at 2 with a pair after it, giving (2 + 3) / 2 = 2.5. With alpha
// 0.3 the target is 1.2, first reached at 2, which is returned as is.
std::optional<double> weighted_quantile(std::vector<std::pair<double, double>>& pairs, double alpha) {
  // The test is !(w > 0), so NaN weights are dropped along with zero and negative ones.
  std::erase_if(pairs, [](const std::pair<double, double>& p) { return !(p.second > 0.0); });
  if (pairs.empty()) return std::nullopt;
  // Values are ordered by IEEE total order. Bitwise-equal values are then ordered by weight, so
  // the input order cannot change which pair comes next.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return total_less(a.first, b.first) || (bitwise_equal(a.first, b.first) && a.second < b.second);
  });
  double total = 0.0;
  for (const auto& p : pairs) total += p.second;
  const double target = alpha * total;
  double cumulative = 0.0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    cumulative += pairs[i].second;
    if (cumulative < target) continue;
    // An exact hit with a pair after it returns the mean of the two values. On the last pair, the
    // value itself is returned.
    if (cumulative == target && i + 1 < pairs.size()) return 0.5 * (pairs[i].first + pairs[i + 1].first);
    return pairs[i].first;
  }
  return pairs.back().first;  // rounding left the cumulative weight a hair below the target
}

namespace {

// Sum of w (or the count) and of w * v over rows, in row order.
std::pair<double, double> weighted_sum(std::span<const double> v, std::span<const double> w) {
  // With no weights, the row count is the weight, so the mean is an unweighted sum divided by n.
  double weight = 0.0, sum = 0.0;
  if (w.empty()) {
    for (double x : v) sum += x;
    return {static_cast<double>(v.size()), sum};
  }
  for (size_t r = 0; r < v.size(); ++r) {
    weight += w[r];
    sum += w[r] * v[r];
  }
  return {weight, sum};
}

class SquaredErrorLoss final : public Loss {
 public:
  SquaredErrorLoss() : Loss({Objective::SquaredError}, 1) {}
  // The weighted mean of y. It is 0 when there are no rows or the total weight is 0.
  std::vector<double> initial_scores(std::span<const double> y, std::span<const double> w) const override {
    const auto [weight, sum] = weighted_sum(y, w);
    return {weight > 0.0 ? sum / weight : 0.0};
  }
  void gradients(const double* F, const double* y, std::span<const double> w, size_t, size_t begin, size_t end,
                 double* g, double* h) const override {
    // With no weights, h is exactly 1 and g is F - y, with no multiplication by 1.
    if (w.empty()) {
      for (size_t r = begin; r < end; ++r) {
        g[r] = F[r] - y[r];
        h[r] = 1.0;
      }
      return;
    }
    for (size_t r = begin; r < end; ++r) {
      g[r] = w[r] * (F[r] - y[r]);
      h[r] = w[r];
    }
  }
};

class LoglossLoss final : public Loss {
 public:
  LoglossLoss() : Loss({Objective::Logloss}, 1) {}
  std::vector<double> initial_scores(std::span<const double> y, std::span<const double> w) const override {
    const auto [weight, sum] = weighted_sum(y, w);
    // The weighted mean of the 0/1 labels, clamped so that all-0 or all-1 targets still give a
    // finite log-odds. Example: a mean of 0.25 gives log(1/3) ≈ -1.099. A total weight of 0 gives
    // 0.5, so the score is 0.
    const double p = std::clamp(weight > 0.0 ? sum / weight : 0.5, 0.000001, 0.999999);
    return {std::log(p / (1.0 - p))};
  }
  void gradients(const double* F, const double* y, std::span<const double> w, size_t, size_t begin, size_t end,
                 double* g, double* h) const override {
    for (size_t r = begin; r < end; ++r) {
      const double p = logistic(F[r]);
      g[r] = p - y[r];
      // The floor keeps a saturated probability (p near 0 or 1) from giving a zero hessian.
      h[r] = std::max(p * (1.0 - p), 1e-12);
    }
    // Weights are applied in a second pass, so the unweighted values are computed exactly as
    // without weights.
    if (!w.empty())
      for (size_t r = begin; r < end; ++r) {
        g[r] *= w[r];
        h[r] *= w[r];
      }
  }
};

// Softmax over K classes. The hessian carries Friedman's factor K / (K - 1): the K trees of a
// round all move at once, and the plain diagonal Newton step p (1 - p) overshoots by that much
// (the class scores are only defined up to a common shift).
class SoftmaxLoss final : public Loss {
 public:
  // Example: k = 3 gives a factor of 1.5. With k = 1 the factor is 1, which avoids dividing by
  // zero.
  explicit SoftmaxLoss(size_t k) : Loss({Objective::Softmax}, k), factor_(k > 1 ? double(k) / double(k - 1) : 1.0) {}
  std::vector<double> initial_scores(std::span<const double> y, std::span<const double> w) const override {
    const size_t k = outputs();
    std::vector<double> count(k, 0.0);
    double total = 0.0;
    for (size_t r = 0; r < y.size(); ++r) {
      const double wr = w.empty() ? 1.0 : w[r];
      // Each target must be a class index below k, because it indexes count directly.
      count[static_cast<size_t>(y[r])] += wr;
      total += wr;
    }
    std::vector<double> out(k);
    double mean = 0.0;
    for (size_t c = 0; c < k; ++c) {
      // A class with no weight gets log(1e-15) instead of minus infinity. A total weight of 0
      // gives every class 1/k.
      out[c] = std::log(std::clamp(total > 0.0 ? count[c] / total : 1.0 / double(k), 1e-15, 1.0));
      mean += out[c];
    }
    // Subtracting the mean makes the scores sum to 0 without changing their softmax. Example:
    // counts 3 and 1 give logs -0.288 and -1.386, mean -0.837, so the scores are 0.549 and -0.549.
    mean /= static_cast<double>(k);
    for (double& v : out) v -= mean;
    return out;
  }
  void gradients(const double* F, const double* y, std::span<const double> w, size_t n, size_t begin, size_t end,
                 double* g, double* h) const override {
    const size_t k = outputs();
    std::vector<double> raw(k), p(k);
    for (size_t r = begin; r < end; ++r) {
      // Gathers row r's k scores from the class-major layout.
      for (size_t c = 0; c < k; ++c) raw[c] = F[c * n + r];
      link_probabilities_row(Link::Softmax, raw.data(), k, p.data());
      const size_t label = static_cast<size_t>(y[r]);
      const double wr = w.empty() ? 1.0 : w[r];
      for (size_t c = 0; c < k; ++c) {
        g[c * n + r] = wr * (p[c] - (c == label ? 1.0 : 0.0));
        h[c * n + r] = wr * std::max(factor_ * p[c] * (1.0 - p[c]), 1e-12);
      }
    }
  }

 private:
  double factor_;
};

// The pinball loss of quantile alpha; absolute error is its alpha = 0.5 twin with gradients
// sign(F - y) (0 at F = y) instead of 1 - alpha and -alpha.
class QuantileLoss final : public Loss {
 public:
  QuantileLoss(Objective objective, double alpha) : Loss({objective, alpha}, 1), alpha_(alpha) {}
  std::vector<double> initial_scores(std::span<const double> y, std::span<const double> w) const override {
    std::vector<std::pair<double, double>> pairs(y.size());
    for (size_t r = 0; r < y.size(); ++r) pairs[r] = {y[r], w.empty() ? 1.0 : w[r]};
    return {weighted_quantile(pairs, alpha_).value_or(0.0)};
  }
  void gradients(const double* F, const double* y, std::span<const double> w, size_t, size_t begin, size_t end,
                 double* g, double* h) const override {
    const bool absolute = objective() == Objective::AbsoluteError;
    for (size_t r = begin; r < end; ++r) {
      const double d = F[r] - y[r];
      const double wr = w.empty() ? 1.0 : w[r];
      // Example with alpha 0.9: a prediction above or equal to y gets 0.1, a prediction below y
      // gets -0.9, each times the weight.
      if (absolute) g[r] = wr * (d > 0.0 ? 1.0 : d < 0.0 ? -1.0 : 0.0);
      else g[r] = wr * (d >= 0.0 ? 1.0 - alpha_ : -alpha_);
      // The hessian is just the weight. The leaf values this gives are replaced by renewal
      // afterwards.
      h[r] = wr;
    }
  }
  bool renews_leaves() const override { return true; }
  // Returns nothing for an empty or all-zero-weight node.
  std::optional<double> renewed_value(std::vector<std::pair<double, double>>& residuals) const override {
    return weighted_quantile(residuals, alpha_);
  }

 private:
  double alpha_;
};

// Poisson with a log link: F = log(mean). The hessian is exp(F + kPoissonMaxDeltaStep).
class PoissonLoss final : public Loss {
 public:
  PoissonLoss() : Loss({Objective::Poisson}, 1) {}
  std::optional<LossError> check_targets(std::span<const double> y) const override {
    double sum = 0.0;
    for (size_t r = 0; r < y.size(); ++r) {
      // Stops at the first negative target in row order. Only after all rows pass does a sum that
      // is not above 0 become the second error.
      if (y[r] < 0.0) return LossError{LossError::Kind::NegativePoissonTarget, y[r], r};
      sum += y[r];
    }
    if (!(sum > 0.0)) return LossError{LossError::Kind::ZeroPoissonSum, sum, 0};
    return std::nullopt;
  }
  std::vector<double> initial_scores(std::span<const double> y, std::span<const double> w) const override {
    const auto [weight, sum] = weighted_sum(y, w);
    // The log of the weighted mean. If the mean cannot be taken or is not positive, the result is
    // log 1 = 0.
    return {std::log(weight > 0.0 && sum > 0.0 ? sum / weight : 1.0)};
  }
  void gradients(const double* F, const double* y, std::span<const double> w, size_t, size_t begin, size_t end,
                 double* g, double* h) const override {
    for (size_t r = begin; r < end; ++r) {
      const double wr = w.empty() ? 1.0 : w[r];
      g[r] = wr * (std::exp(F[r]) - y[r]);
      // exp(F + 0.7) is about 2.01 times the current mean. Dividing by it roughly halves each
      // Newton step, compared with a hessian of exp(F).
      h[r] = wr * std::exp(F[r] + kPoissonMaxDeltaStep);
    }
  }
};

}  // namespace

// Absolute error is built as QuantileLoss at 0.5. Its gradients take the sign branch, because its
// objective stays AbsoluteError.
std::unique_ptr<Loss> make_loss(ObjectiveSpec spec, size_t n_classes) {
  switch (spec.objective) {
    case Objective::SquaredError: return std::make_unique<SquaredErrorLoss>();
    case Objective::Logloss: return std::make_unique<LoglossLoss>();
    case Objective::Softmax: return std::make_unique<SoftmaxLoss>(n_classes);
    case Objective::AbsoluteError: return std::make_unique<QuantileLoss>(Objective::AbsoluteError, 0.5);
    case Objective::Quantile: return std::make_unique<QuantileLoss>(Objective::Quantile, spec.alpha);
    case Objective::Poisson: return std::make_unique<PoissonLoss>();
  }
  unreachable("every objective has a loss");
}

}  // namespace kestrune
