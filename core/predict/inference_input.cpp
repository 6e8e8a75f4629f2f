// Inference input: validation of prediction input against a model's feature preprocessing
// and the mapping of raw values onto training-time bins.
//
// Every constructor funnels into from_columns, which checks the feature count, then each
// column in order (length first, then values), and stops at the first problem.
#include "predict/inference_input.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/format.h"
#include "predict/input_resolution.h"

namespace kestrune {

namespace {

PredictError feature_count_mismatch(size_t expected, size_t actual) {
  PredictError e{};
  e.kind = PredictError::Kind::FeatureCountMismatch;
  e.expected = expected;
  e.actual = actual;
  return e;
}

PredictError column_length_mismatch(std::string feature, size_t expected, size_t actual) {
  PredictError e{};
  e.kind = PredictError::Kind::ColumnLengthMismatch;
  e.name = std::move(feature);
  e.expected = expected;
  e.actual = actual;
  return e;
}

PredictError invalid_binary_value(size_t feature_index, size_t row, double value) {
  PredictError e{};
  e.kind = PredictError::Kind::InvalidBinaryValue;
  e.feature_index = feature_index;
  e.row = row;
  e.value = value;
  return e;
}

PredictError named(PredictError::Kind kind, std::string name) {
  PredictError e{};
  e.kind = kind;
  e.name = std::move(name);
  return e;
}

// Code of a raw value at a binary feature: 0 false, 1 true, 2 missing.
uint8_t binary_code(double v) {
  if (std::isnan(v)) return 2;
  return v > 0.0 ? 1 : 0;
}

// Bins a numeric column. Boundary lists written by training are ascending in upper bound,
// where the first bound >= v is a binary search away; any other list (NaN bounds, out of
// order) gets the plain first-match scan, which the search reproduces exactly when it applies.
void bin_numeric_column(const std::vector<double>& values, const FeaturePreprocessing& p, uint16_t* out) {
  const std::vector<NumericBinBoundary>& b = p.boundaries;
  if (b.empty()) {
    for (size_t r = 0; r < values.size(); ++r) out[r] = std::isnan(values[r]) ? p.missing_bin : 0;
    return;
  }
  bool sorted = !std::isnan(b[0].upper_bound);
  for (size_t i = 1; i < b.size() && sorted; ++i)
    sorted = !std::isnan(b[i].upper_bound) && b[i - 1].upper_bound <= b[i].upper_bound;
  const uint16_t last = b.back().bin;
  if (sorted) {
    std::vector<double> bounds(b.size());
    std::vector<uint16_t> bins(b.size() + 1);
    for (size_t i = 0; i < b.size(); ++i) {
      bounds[i] = b[i].upper_bound;
      bins[i] = b[i].bin;
    }
    bins[b.size()] = last;  // above every bound
    const double* first = bounds.data();
    for (size_t r = 0; r < values.size(); ++r) {
      const double v = values[r];
      // Branch-free lower bound: index of the first bound >= v (size when none is).
      const double* base = first;
      size_t len = bounds.size();
      while (len > 1) {
        const size_t half = len / 2;
        base = base[half] < v ? base + half : base;
        len -= half;
      }
      const size_t index = static_cast<size_t>(base - first) + (*base < v ? 1 : 0);
      out[r] = std::isnan(v) ? p.missing_bin : bins[index];
    }
    return;
  }
  for (size_t r = 0; r < values.size(); ++r) {
    const double v = values[r];
    if (std::isnan(v)) {
      out[r] = p.missing_bin;
      continue;
    }
    uint16_t bin = last;
    for (const NumericBinBoundary& nb : b) {
      if (nb.upper_bound >= v) {  // false for a NaN bound
        bin = nb.bin;
        break;
      }
    }
    out[r] = bin;
  }
}

// Parses a named-column key: 'f', at most one '+', then decimal digits that fit 64 bits.
bool parse_feature_key(const std::string& name, uint64_t* index) {
  size_t i = 0;
  if (name.size() < 2 || name[0] != 'f') return false;
  i = 1;
  if (name[i] == '+') ++i;
  if (i == name.size()) return false;
  uint64_t v = 0;
  for (; i < name.size(); ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  *index = v;
  return true;
}

// Columns `which` of rows whose lengths were checked.
std::vector<std::vector<double>> extract_columns(const RowBatch& rows, const std::vector<size_t>& which) {
  const size_t n_rows = rows.n_rows();
  std::vector<std::vector<double>> columns(which.size(), std::vector<double>(n_rows));
  if (n_rows == 0) return columns;
  if (rows.rectangular()) {
    // Transpose in row blocks so that each block of the source is read from cache once.
    constexpr size_t kBlock = 256;
    const double* base = rows.data();
    const std::ptrdiff_t rs = rows.row_stride(), cs = rows.col_stride();
    for (size_t r0 = 0; r0 < n_rows; r0 += kBlock) {
      const size_t r1 = std::min(n_rows, r0 + kBlock);
      for (size_t k = 0; k < which.size(); ++k) {
        double* out = columns[k].data();
        const double* src = base + static_cast<std::ptrdiff_t>(which[k]) * cs;
        for (size_t r = r0; r < r1; ++r) out[r] = src[static_cast<std::ptrdiff_t>(r) * rs];
      }
    }
  } else {
    for (size_t k = 0; k < which.size(); ++k) rows.gather_column(which[k], columns[k].data());
  }
  return columns;
}

// Used-feature lists come from the optimized model, never from callers' data.
void check_used(const std::vector<size_t>& used, size_t n) {
  for (size_t j : used)
    if (j >= n) unreachable("used feature index beyond the model's features");
}

std::vector<FeaturePreprocessing> project(const std::vector<FeaturePreprocessing>& pre, const std::vector<size_t>& used) {
  std::vector<FeaturePreprocessing> out;
  out.reserve(used.size());
  for (size_t j : used) out.push_back(pre[j]);
  return out;
}

size_t named_row_count(const std::map<std::string, std::vector<double>>& columns) {
  return columns.empty() ? 0 : columns.begin()->second.size();
}

// Name checks against all n features (missing names, then unexpected ones, only when the
// mapping does not hold exactly n names), then the columns named after `which`, in order,
// each checked against the row count. The columns are moved out of the mapping. Feature i is
// named "f{i}", or names[i] when the model keeps its training column names.
Result<std::vector<std::vector<double>>, PredictError> collect_named_columns(
    std::map<std::string, std::vector<double>>& columns, size_t n, const std::vector<size_t>& which,
    const std::vector<std::string>* names) {
  auto name_of = [&](size_t i) { return names ? (*names)[i] : feature_name(i); };
  if (columns.size() != n) {
    for (size_t i = 0; i < n; ++i) {
      std::string name = name_of(i);
      if (!columns.count(name)) return Err(named(PredictError::Kind::MissingFeature, std::move(name)));
    }
    // Every model name is present, so the mapping holds more names than the model.
    std::vector<std::string> known;
    if (names) {
      known = *names;
      std::sort(known.begin(), known.end());
    }
    for (const auto& entry : columns) {
      uint64_t index = 0;
      const bool ok = names ? std::binary_search(known.begin(), known.end(), entry.first)
                            : parse_feature_key(entry.first, &index) && index < n;
      if (!ok) return Err(named(PredictError::Kind::UnexpectedFeature, entry.first));
    }
  }
  const size_t n_rows = named_row_count(columns);
  std::vector<std::vector<double>> out(which.size());
  for (size_t k = 0; k < which.size(); ++k) {
    std::string name = name_of(which[k]);
    auto it = columns.find(name);
    if (it == columns.end()) return Err(named(PredictError::Kind::MissingFeature, std::move(name)));
    if (it->second.size() != n_rows) return Err(column_length_mismatch(std::move(name), n_rows, it->second.size()));
    out[k] = std::move(it->second);
  }
  return out;
}

}  // namespace

std::string feature_name(size_t i) { return "f" + std::to_string(i); }

Result<std::vector<size_t>, PredictError> match_feature_names(const std::vector<std::string>& input,
                                                              const std::vector<std::string>& model_names) {
  // Input positions sorted by name (stable, so equal names keep their input order).
  std::vector<size_t> by_name(input.size());
  for (size_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::stable_sort(by_name.begin(), by_name.end(), [&](size_t a, size_t b) { return input[a] < input[b]; });
  // The first repeat in input order: the smallest second-or-later position of an equal run.
  size_t repeat = input.size();
  for (size_t k = 1; k < by_name.size(); ++k)
    if (input[by_name[k]] == input[by_name[k - 1]]) repeat = std::min(repeat, by_name[k]);
  if (repeat < input.size()) return Err(named(PredictError::Kind::DuplicateFeature, input[repeat]));
  auto position_of = [&](const std::string& name) -> std::optional<size_t> {
    auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                               [&](size_t a, const std::string& n) { return input[a] < n; });
    if (it == by_name.end() || input[*it] != name) return std::nullopt;
    return *it;
  };
  std::vector<size_t> order(model_names.size());
  for (size_t i = 0; i < model_names.size(); ++i) {
    const std::optional<size_t> at = position_of(model_names[i]);
    if (!at) return Err(named(PredictError::Kind::MissingFeature, model_names[i]));
    order[i] = *at;
  }
  // Every model name was found at a distinct position; any input beyond them is unknown.
  if (input.size() != model_names.size()) {
    std::vector<bool> used(input.size(), false);
    for (size_t at : order) used[at] = true;
    for (size_t i = 0; i < input.size(); ++i)
      if (!used[i]) return Err(named(PredictError::Kind::UnexpectedFeature, input[i]));
  }
  return order;
}

std::string PredictError::message() const {
  switch (kind) {
    case Kind::ProbabilityPredictionRequiresClassification:
      return "predict_proba is only available for classification models.";
    case Kind::RaggedRows:
      return "Ragged inference row at index " + format_count(row) + ": expected " + format_count(expected) +
             " columns, found " + format_count(actual) + ".";
    case Kind::FeatureCountMismatch:
      return "Inference input has " + format_count(actual) + " features, but the model expects " +
             format_count(expected) + ".";
    case Kind::ColumnLengthMismatch:
      return "Feature '" + name + "' has " + format_count(actual) + " values, expected " + format_count(expected) + ".";
    case Kind::MissingFeature:
      return "Missing required feature '" + name + "'.";
    case Kind::UnexpectedFeature:
      return "Unexpected feature '" + name + "'.";
    case Kind::InvalidBinaryValue:
      return "Feature " + format_count(feature_index) + " at row " + format_count(row) +
             " must be binary for inference, found " + format_float(value) + ".";
    case Kind::NullValue:
      return "Feature '" + name + "' contains a null value at row " + format_count(row) + ".";
    case Kind::UnsupportedFeatureType:
      return "Feature '" + name + "' has unsupported dtype '" + dtype + "'.";
    case Kind::Polars:
      return "Polars inference failed: " + name + ".";
    case Kind::DuplicateFeature:
      return "Duplicate feature '" + name + "'.";
    case Kind::MissingValueNotCompiled:
      return "Feature '" + name + "' has a missing value at row " + format_count(row) +
             ", but the optimized model was built without missing-value handling for it; list it in "
             "missing_features.";
  }
  return {};
}

Result<InferenceTable, PredictError> InferenceTable::from_columns(std::vector<std::vector<double>> columns,
                                                                  const std::vector<FeaturePreprocessing>& preprocessing,
                                                                  size_t n_rows) {
  if (columns.size() != preprocessing.size()) return Err(feature_count_mismatch(preprocessing.size(), columns.size()));
  const size_t n = columns.size();
  InferenceTable t;
  t.n_rows_ = n_rows;
  t.binary_.assign(n, false);
  t.values_.resize(n);
  t.codes_.resize(n);
  t.bins_.resize(n);
  t.missing_bins_.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    std::vector<double>& col = columns[i];
    const FeaturePreprocessing& p = preprocessing[i];
    if (col.size() != n_rows) return Err(column_length_mismatch(feature_name(i), n_rows, col.size()));
    if (p.is_binary()) {
      // A feature that held only 0 and 1 in training routes any number as a numeric feature
      // trained on {0, 1} would: v <= 0 (-0 and -inf included) is false, v > 0 true, NaN
      // missing. Refusing other values would fail valid data whose training sample happened
      // to hold only 0 and 1 (a count column in one cross-validation fold).
      std::vector<uint8_t> codes(n_rows);
      for (size_t r = 0; r < n_rows; ++r) codes[r] = binary_code(col[r]);
      t.binary_[i] = true;
      t.codes_[i] = std::move(codes);
      t.missing_bins_[i] = 2;
      std::vector<double>().swap(col);
    } else {
      std::vector<uint16_t> bins(n_rows);
      bin_numeric_column(col, p, bins.data());
      t.bins_[i] = std::move(bins);
      t.missing_bins_[i] = p.missing_bin;
      t.values_[i] = std::move(col);
    }
  }
  return t;
}

Result<InferenceTable, PredictError> InferenceTable::from_rows(const RowBatch& rows,
                                                               const std::vector<FeaturePreprocessing>& preprocessing) {
  std::vector<size_t> all(preprocessing.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  if (auto valid = check_row_lengths(rows, preprocessing.size()); !valid.ok()) return Err(std::move(valid.error()));
  return from_columns(extract_columns(rows, all), preprocessing, rows.n_rows());
}

Result<InferenceTable, PredictError> InferenceTable::from_rows_projected(
    const RowBatch& rows, const std::vector<FeaturePreprocessing>& preprocessing, const std::vector<size_t>& used) {
  if (auto valid = check_row_lengths(rows, preprocessing.size()); !valid.ok()) return Err(std::move(valid.error()));
  check_used(used, preprocessing.size());
  return from_columns(extract_columns(rows, used), project(preprocessing, used), rows.n_rows());
}

Result<InferenceTable, PredictError> InferenceTable::from_named_columns(
    std::map<std::string, std::vector<double>> columns, const std::vector<FeaturePreprocessing>& preprocessing,
    const std::vector<std::string>* names) {
  if (names && names->size() != preprocessing.size()) unreachable("feature names and preprocessing differ in length");
  std::vector<size_t> all(preprocessing.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  const size_t n_rows = named_row_count(columns);
  auto collected = collect_named_columns(columns, preprocessing.size(), all, names);
  if (!collected) return Err(std::move(collected).error());
  return from_columns(std::move(collected).value(), preprocessing, n_rows);
}

Result<InferenceTable, PredictError> InferenceTable::from_named_columns_projected(
    std::map<std::string, std::vector<double>> columns, const std::vector<FeaturePreprocessing>& preprocessing,
    const std::vector<size_t>& used) {
  check_used(used, preprocessing.size());
  const size_t n_rows = named_row_count(columns);
  auto collected = collect_named_columns(columns, preprocessing.size(), used, nullptr);
  if (!collected) return Err(std::move(collected).error());
  return from_columns(std::move(collected).value(), project(preprocessing, used), n_rows);
}

Result<InferenceTable, PredictError> InferenceTable::from_table(const TableAccess& table,
                                                             const std::vector<FeaturePreprocessing>& preprocessing,
                                                             const std::vector<size_t>* order) {
  const size_t n = preprocessing.size();
  if (table.n_features() != n) return Err(feature_count_mismatch(n, table.n_features()));
  if (order && (order->size() != n || std::any_of(order->begin(), order->end(), [&](size_t j) { return j >= n; })))
    unreachable("table column order does not cover the model's features");
  const DataView view = table.resolve();
  const size_t n_rows = view.n_rows;
  std::vector<std::vector<double>> columns(n, std::vector<double>(n_rows));
  for (size_t i = 0; i < n; ++i) {
    const size_t f = order ? (*order)[i] : i;
    const RawColumnData& raw = view.raw[f];
    double* out = columns[i].data();
    if (raw.values) {
      for (size_t r = 0; r < n_rows; ++r) out[r] = raw.values[view.storage_row(r)];
    } else {
      for (size_t r = 0; r < n_rows; ++r) out[r] = view.raw_value(f, r);
    }
  }
  return from_columns(std::move(columns), preprocessing, n_rows);
}

Result<InferenceTable, PredictError> InferenceTable::from_sparse_binary_columns(
    size_t n_rows, size_t n_features, std::vector<std::vector<uint32_t>> columns,
    const std::vector<FeaturePreprocessing>& preprocessing) {
  if (n_features != preprocessing.size()) return Err(feature_count_mismatch(preprocessing.size(), n_features));
  // More row lists than features: report the count the dense conversion would see.
  if (columns.size() > preprocessing.size()) return Err(feature_count_mismatch(preprocessing.size(), columns.size()));
  std::vector<std::vector<double>> dense(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!preprocessing[i].is_binary()) return Err(invalid_binary_value(i, 0, 1.0));
    std::vector<double> col(n_rows, 0.0);
    for (uint32_t r : columns[i]) {
      if (r >= n_rows) return Err(column_length_mismatch(feature_name(i), n_rows, static_cast<size_t>(r) + 1));
      col[r] = 1.0;
    }
    dense[i] = std::move(col);
  }
  return from_columns(std::move(dense), preprocessing, n_rows);
}

Result<InferenceTable, PredictError> InferenceTable::from_sparse_binary_columns_projected(
    size_t n_rows, size_t n_features, std::vector<std::vector<uint32_t>> columns,
    const std::vector<FeaturePreprocessing>& preprocessing, const std::vector<size_t>& used) {
  if (n_features != preprocessing.size()) return Err(feature_count_mismatch(preprocessing.size(), n_features));
  check_used(used, preprocessing.size());
  std::vector<std::vector<double>> dense(used.size());
  for (size_t k = 0; k < used.size(); ++k) {
    const size_t j = used[k];
    if (!preprocessing[j].is_binary()) return Err(invalid_binary_value(k, 0, 1.0));
    std::vector<double> col(n_rows, 0.0);
    if (j < columns.size()) {  // a feature without a row list is all zeros
      for (uint32_t r : columns[j]) {
        if (r >= n_rows) return Err(column_length_mismatch(feature_name(j), n_rows, static_cast<size_t>(r) + 1));
        col[r] = 1.0;
      }
    }
    dense[k] = std::move(col);
  }
  return from_columns(std::move(dense), project(preprocessing, used), n_rows);
}

double InferenceTable::feature_value(size_t f, size_t r) const {
  if (binary_[f]) {
    const uint8_t c = codes_[f][r];
    return c == 2 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(c);
  }
  return values_[f][r];
}

bool InferenceTable::is_missing(size_t f, size_t r) const {
  return binary_[f] ? codes_[f][r] == 2 : std::isnan(values_[f][r]);
}

uint16_t InferenceTable::binned_value(size_t f, size_t r) const {
  return binary_[f] ? codes_[f][r] : bins_[f][r];
}

std::optional<bool> InferenceTable::binned_boolean_value(size_t f, size_t r) const {
  if (!binary_[f]) return std::nullopt;
  const uint8_t c = codes_[f][r];
  if (c == 2) return std::nullopt;
  return c != 0;
}

DataView InferenceTable::resolve() const {
  DataView v;
  const size_t n = binary_.size();
  v.n_rows = n_rows_;
  v.n_features = n;
  v.canaries = 0;
  v.binned_count = n;
  v.cap = kMaxBinCount;
  v.columns.resize(n);
  v.kinds.resize(n);
  v.raw.resize(n);
  for (size_t f = 0; f < n; ++f) {
    ColumnData& col = v.columns[f];
    if (binary_[f]) {
      col.u8 = codes_[f].data();
      col.boolean = true;
      col.missing_code = 2;
      v.raw[f].codes = codes_[f].data();
    } else {
      col.u16 = bins_[f].data();
      col.missing_code = missing_bins_[f];
      v.raw[f].values = values_[f].data();
    }
    v.kinds[f] = BinnedColumnKind::real(static_cast<uint32_t>(f));
  }
  return v;
}

CompactBinnedColumn compact_binned_column(const std::vector<uint16_t>& bins) {
  CompactBinnedColumn out;
  const bool narrow = std::find_if(bins.begin(), bins.end(), [](uint16_t b) { return b > 255; }) == bins.end();
  if (narrow) {
    out.kind = CompactBinnedColumn::Kind::U8;
    out.u8.assign(bins.begin(), bins.end());
  } else {
    out.kind = CompactBinnedColumn::Kind::U16;
    out.u16 = bins;
  }
  return out;
}

ColumnMajorBinnedMatrix ColumnMajorBinnedMatrix::from_table(const InferenceTable& table) {
  ColumnMajorBinnedMatrix m;
  m.n_rows = table.n_rows_;
  m.columns.reserve(table.binary_.size());
  for (size_t f = 0; f < table.binary_.size(); ++f) {
    if (table.binary_[f]) {
      CompactBinnedColumn c;
      c.kind = CompactBinnedColumn::Kind::U8;
      c.u8 = table.codes_[f];
      m.columns.push_back(std::move(c));
    } else {
      m.columns.push_back(compact_binned_column(table.bins_[f]));
    }
  }
  return m;
}

DataView ProjectedTableView::resolve() const {
  DataView inner = inner_->resolve();
  DataView v;
  const size_t n = columns_.size();
  v.n_rows = inner.n_rows;
  v.n_features = n;
  v.canaries = 0;
  v.binned_count = n;
  v.cap = inner.cap;
  v.row_map = inner.row_map;
  v.targets = inner.targets;
  v.columns.resize(n);
  v.kinds.resize(n);
  v.raw.resize(n);
  for (size_t k = 0; k < n; ++k) {
    const size_t j = columns_[k];
    v.columns[k] = inner.columns[j];
    v.kinds[k] = BinnedColumnKind::real(static_cast<uint32_t>(j));
    if (j < inner.raw.size()) v.raw[k] = inner.raw[j];
  }
  v.keep_alive = std::move(inner.keep_alive);
  return v;
}

}  // namespace kestrune
