// Links: raw scores to predictions, written once for every prediction path (the model's
// own walks, the lowered raw-value walk, the optimized runtime and its vector kernels).
//
// A row's raw scores are `outputs` consecutive doubles: 1 for identity, exp and logistic,
// the class count for softmax. Classification links give a probability row of
// link_width(link, outputs) entries (logistic: [1 - p, p]) and a class index.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "loss/objective.h"

namespace kestrune {

// 1 / (1 + exp(-s)) for s >= 0, exp(s) / (1 + exp(s)) otherwise: no overflow on either side.
inline double logistic(double s) {
  if (s >= 0.0) return 1.0 / (1.0 + std::exp(-s));
  const double e = std::exp(s);
  return e / (1.0 + e);
}

inline bool is_classification_link(Link link) { return link == Link::Logistic || link == Link::Softmax; }

// Entries of a probability row.
inline size_t link_width(Link link, size_t outputs) { return link == Link::Logistic ? 2 : outputs; }

// A regression link's prediction of one raw score.
inline double link_value(Link link, double raw) { return link == Link::Exp ? std::exp(raw) : raw; }

// The probability row of one row's raw scores (link_width entries). Softmax subtracts the
// largest score before exponentiating, so no score overflows.
void link_probabilities_row(Link link, const double* raw, size_t outputs, double* out);

// The class index a row's raw scores predict. Logistic: 1 when the probability is at least
// 0.5 (a score of 0 included), else 0. Softmax: the first largest probability (the lowest
// class index on ties), so predict agrees with the argmax of predict_proba.
size_t link_class_row(Link link, const double* raw, size_t outputs);

// Row-major batch forms over n rows (raw: n * outputs).
void link_values(Link link, const double* raw, size_t n, double* out);
void link_probabilities(Link link, const double* raw, size_t n, size_t outputs, double* out);
// labels[class index] per row.
void link_labels(Link link, const double* raw, size_t n, size_t outputs, const double* labels, double* out);

}  // namespace kestrune
