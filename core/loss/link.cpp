#include "loss/link.h"

#include <algorithm>

#include "common/float_order.h"

namespace kestrune {

namespace {

// Softmax probabilities of k scores.
void softmax_row(const double* raw, size_t k, double* out) {
  double top = raw[0];
  for (size_t c = 1; c < k; ++c) top = std::max(top, raw[c]);
  double sum = 0.0;
  for (size_t c = 0; c < k; ++c) {
    out[c] = std::exp(raw[c] - top);
    sum += out[c];
  }
  for (size_t c = 0; c < k; ++c) out[c] /= sum;
}

}  // namespace

void link_probabilities_row(Link link, const double* raw, size_t outputs, double* out) {
  if (link == Link::Logistic) {
    const double p = logistic(raw[0]);
    out[0] = 1.0 - p;
    out[1] = p;
    return;
  }
  softmax_row(raw, outputs, out);
}

size_t link_class_row(Link link, const double* raw, size_t outputs) {
  if (link == Link::Logistic) return logistic(raw[0]) >= 0.5 ? 1 : 0;
  // The probabilities, not the scores: exp can round two close scores to one probability,
  // and the prediction must then be the class predict_proba ranks first.
  constexpr size_t kStack = 64;
  double stack[kStack];
  std::vector<double> heap;
  double* p = stack;
  if (outputs > kStack) {
    heap.resize(outputs);
    p = heap.data();
  }
  softmax_row(raw, outputs, p);
  size_t best = 0;
  for (size_t c = 1; c < outputs; ++c)
    if (total_greater(p[c], p[best])) best = c;
  return best;
}

void link_values(Link link, const double* raw, size_t n, double* out) {
  if (link == Link::Exp) {
    for (size_t r = 0; r < n; ++r) out[r] = std::exp(raw[r]);
  } else if (out != raw) {
    std::copy_n(raw, n, out);
  }
}

void link_probabilities(Link link, const double* raw, size_t n, size_t outputs, double* out) {
  const size_t width = link_width(link, outputs);
  for (size_t r = 0; r < n; ++r) link_probabilities_row(link, raw + r * outputs, outputs, out + r * width);
}

void link_labels(Link link, const double* raw, size_t n, size_t outputs, const double* labels, double* out) {
  // out may alias raw for one output per row: row r's score is read before out[r] is written.
  for (size_t r = 0; r < n; ++r) out[r] = labels[link_class_row(link, raw + r * outputs, outputs)];
}

}  // namespace kestrune
