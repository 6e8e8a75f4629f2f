// TableAccess: the read interface over every table and view (feature index before row
// index in every per-cell operation), and DataView, the form hot loops actually read.
//
// Glossary
//   real feature   a caller's feature, index below n_features()
//   binned column  a real column (index < n_features) or a canary column after them:
//                  column n_features + c * n_features + f is canary copy c of feature f
//   cap            numeric_bin_cap(): the bin of a missing numeric value
//   view row       the row index a view presents; storage row = row_map ? row_map[r] : r
//
// The per-cell virtual operations below serve tests, prediction on odd inputs and
// everything that is not a hot loop. Learners and predictors call resolve() once and
// walk DataView's contiguous columns instead: no virtual call per cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kestrune {

inline constexpr uint16_t kMaxBinCount = 128;

struct BinnedColumnKind {
  bool canary = false;
  uint32_t source = 0;  // source feature index
  uint32_t copy = 0;    // canary copy number (0 for a real column)

  static BinnedColumnKind real(uint32_t f) { return {false, f, 0}; }
  static BinnedColumnKind canary_of(uint32_t f, uint32_t c) { return {true, f, c}; }
  bool operator==(const BinnedColumnKind&) const = default;
};

struct NumericBinBoundary {
  uint16_t bin = 0;
  double upper_bound = 0.0;  // the largest value that falls into the bin
  bool operator==(const NumericBinBoundary&) const = default;
};

// What a model keeps per real feature to map raw values onto its training-time bins.
struct FeaturePreprocessing {
  enum class Kind : uint8_t { Numeric, Binary };
  Kind kind = Kind::Numeric;
  std::vector<NumericBinBoundary> boundaries;  // Numeric: ascending in bin and upper bound
  uint16_t missing_bin = 0;                    // Numeric: the bin of NaN

  static FeaturePreprocessing binary() { return {Kind::Binary, {}, 0}; }
  static FeaturePreprocessing numeric(std::vector<NumericBinBoundary> b, uint16_t missing) {
    return {Kind::Numeric, std::move(b), missing};
  }
  bool is_binary() const { return kind == Kind::Binary; }
  bool operator==(const FeaturePreprocessing&) const = default;
};

// Bin of a raw value under a boundary list: the first boundary whose upper bound is >= v
// (a NaN bound never matches); above every bound the last boundary's bin; no boundaries: 0.
uint16_t bin_for_value(std::span<const NumericBinBoundary> boundaries, double v);

// One binned column as hot loops read it. Exactly one of u8/u16 is set.
//   numeric column: bins, missing rows hold missing_code (= the cap)
//   boolean column: u8 codes 0 = false, 1 = true, 2 = missing (missing_code = 2)
struct ColumnData {
  const uint8_t* u8 = nullptr;
  const uint16_t* u16 = nullptr;
  bool boolean = false;
  uint16_t missing_code = 0;
};

// Raw values of one real feature: numeric values (NaN missing) or boolean codes 0/1/2.
struct RawColumnData {
  const double* values = nullptr;
  const uint8_t* codes = nullptr;
};

class DataView {
 public:
  size_t n_rows = 0;
  size_t n_features = 0;
  size_t canaries = 0;
  size_t binned_count = 0;
  uint16_t cap = kMaxBinCount;
  const uint32_t* row_map = nullptr;   // null: view row r is storage row r
  const double* targets = nullptr;     // indexed by storage row; null means every target is 0.0
  const double* weights = nullptr;     // indexed by storage row; null means every row weighs 1
  std::vector<ColumnData> columns;     // binned_count entries
  std::vector<BinnedColumnKind> kinds; // binned_count entries
  std::vector<RawColumnData> raw;      // n_features entries
  std::vector<std::shared_ptr<const void>> keep_alive;  // buffers materialised for this view

  size_t storage_row(size_t r) const { return row_map ? row_map[r] : r; }
  uint16_t bin(size_t c, size_t r) const {
    const ColumnData& col = columns[c];
    size_t s = storage_row(r);
    return col.u8 ? col.u8[s] : col.u16[s];
  }
  bool binned_missing(size_t c, size_t r) const { return bin(c, r) == columns[c].missing_code; }
  double target(size_t r) const { return targets ? targets[storage_row(r)] : 0.0; }
  double weight(size_t r) const { return weights ? weights[storage_row(r)] : 1.0; }
  double raw_value(size_t f, size_t r) const {
    const RawColumnData& col = raw[f];
    size_t s = storage_row(r);
    if (col.values) return col.values[s];
    uint8_t code = col.codes[s];
    return code == 2 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(code);
  }
  bool is_canary(size_t c) const { return kinds[c].canary; }
};

// Column readers for kernels: reader[r] is the bin of view row r.
template <typename T>
struct DirectReader {
  const T* data;
  T operator[](size_t r) const { return data[r]; }
};
template <typename T>
struct MappedReader {
  const T* data;
  const uint32_t* map;
  T operator[](size_t r) const { return data[map[r]]; }
};

// Calls fn(reader) with the reader type that fits the column's width and the view's row map.
// The one place where those two runtime choices become template parameters.
template <typename Fn>
decltype(auto) with_column_reader(const DataView& view, size_t c, Fn&& fn) {
  const ColumnData& col = view.columns[c];
  if (view.row_map) {
    if (col.u8) return fn(MappedReader<uint8_t>{col.u8, view.row_map});
    return fn(MappedReader<uint16_t>{col.u16, view.row_map});
  }
  if (col.u8) return fn(DirectReader<uint8_t>{col.u8});
  return fn(DirectReader<uint16_t>{col.u16});
}

class TableAccess {
 public:
  virtual ~TableAccess() = default;

  virtual size_t n_rows() const = 0;
  virtual size_t n_features() const = 0;
  virtual size_t canaries() const = 0;
  virtual size_t numeric_bin_cap() const = 0;
  virtual size_t binned_feature_count() const = 0;
  virtual double feature_value(size_t f, size_t r) const = 0;
  virtual bool is_missing(size_t f, size_t r) const = 0;
  virtual bool is_binary_feature(size_t f) const = 0;
  virtual uint16_t binned_value(size_t f, size_t r) const = 0;
  virtual std::optional<bool> binned_boolean_value(size_t f, size_t r) const = 0;
  virtual BinnedColumnKind binned_column_kind(size_t f) const = 0;
  virtual bool is_binary_binned_feature(size_t f) const = 0;
  virtual double target_value(size_t r) const = 0;
  // Per-row weights: 1 for every row of an unweighted table.
  virtual double weight_value(size_t r) const { return 1.0; }
  virtual bool has_row_weights() const { return false; }
  bool is_canary_binned_feature(size_t f) const { return binned_column_kind(f).canary; }

  // The boundary list that produced the bins of numeric real feature f (empty for binary features).
  virtual std::vector<NumericBinBoundary> feature_boundaries(size_t f) const = 0;

  // The hot-loop form of this view. The view borrows this object: it lives no longer than it.
  virtual DataView resolve() const = 0;
};

// The view widened to `need` binned columns: the columns it lacks read as absent in every
// row, above every threshold and equal to their own missing code, so rows follow the splits'
// missing routes instead of reading past the view's columns.
DataView with_absent_columns(DataView view, size_t need);

// Feature preprocessing capture: for every real feature in order, Binary for binary features,
// otherwise Numeric with missing_bin = numeric_bin_cap() and the feature's boundary list.
std::vector<FeaturePreprocessing> capture_feature_preprocessing(const TableAccess& view);

}  // namespace kestrune
