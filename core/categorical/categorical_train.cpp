// Training a categorical model: fit the encoder, encode the training columns, build the
// training table from them and train the inner model through the core entry.
#include <cmath>
#include <string>

#include "categorical/categorical_model.h"

namespace kestrune {

namespace {

// Raw input feature j: text anywhere makes it categorical, a missing cell anywhere nullable.
std::vector<ir::InputFeature> raw_input_schema(const CategoricalColumns& rows, const std::vector<std::string>& names) {
  std::vector<ir::InputFeature> out;
  out.reserve(rows.n_cols());
  for (size_t j = 0; j < rows.n_cols(); ++j) {
    const CategoricalColumn& col = rows.columns[j];
    bool text = false, missing = false;
    for (size_t r = 0; r < rows.n_rows && !(text && missing); ++r) {
      const bool is_text = col.is_text(r);
      text = text || is_text;
      missing = missing || (!is_text && std::isnan(col.number(r)));
    }
    out.push_back({j, names[j], text ? "string" : "float64", text ? "categorical" : "numeric", missing});
  }
  return out;
}

Result<CoreEncoder, TableCategoricalError> fit_encoder(const CategoricalColumns& rows,
                                                       const std::vector<double>& targets,
                                                       std::vector<std::string> names,
                                                       const CategoricalConfig& categorical) {
  auto features = resolve_categorical_features(rows, categorical.features);
  if (!features) return Err(std::move(features).error());
  const double s = categorical.target_smoothing;
  TableCategoricalConfig table;
  table.features = categorical.features;
  table.target_smoothing = s;
  switch (categorical.strategy) {
    case CategoricalStrategy::Dummy: {
      table.strategy = TableCategoricalStrategy::Dummy;
      auto enc = TableCategoricalEncoder::fit(rows, targets, std::move(names), table);
      if (!enc) return Err(std::move(enc).error());
      return CoreEncoder(std::move(*enc));
    }
    case CategoricalStrategy::Target: {
      table.strategy = TableCategoricalStrategy::Target;
      table.smoothing_overrides = canary_informed_target_smoothing(rows, targets, *features, s);
      auto enc = TableCategoricalEncoder::fit(rows, targets, std::move(names), table);
      if (!enc) return Err(std::move(enc).error());
      return CoreEncoder(std::move(*enc));
    }
    case CategoricalStrategy::Fisher: {
      const std::map<uint64_t, double> smoothing = canary_informed_target_smoothing(rows, targets, *features, s);
      return CoreEncoder(FisherEncoder::fit(rows, targets, std::move(names), *features, smoothing, s));
    }
  }
  unreachable("categorical strategy");
}

// The training table's own copy of each encoded cell: its transposed 64-bit value, its bin,
// and one bin per canary.
double table_bytes_per_cell(size_t canaries) { return 8.0 + 1.0 + static_cast<double>(canaries); }

}  // namespace

Result<CategoricalModel, CategoricalError> CategoricalModel::train(const CategoricalColumns& rows,
                                                                  std::vector<double> targets,
                                                                  std::optional<std::vector<std::string>> column_names,
                                                                  size_t canaries, NumericBins bins,
                                                                  const TrainConfig& config,
                                                                  const CategoricalConfig& categorical,
                                                                  const TrainControl& control,
                                                                  std::optional<std::vector<double>> weights) {
  auto fail = [](auto error) { return Err(CategoricalError{std::move(error)}); };
  if (auto ok = check_fit_inputs(rows, targets, categorical.target_smoothing, {}); !ok)
    return fail(std::move(ok).error());
  std::vector<std::string> names;
  if (column_names) {
    if (column_names->size() != rows.n_cols()) return fail(TableCategoricalError::column_mismatch());
    names = std::move(*column_names);
  } else {
    for (size_t j = 0; j < rows.n_cols(); ++j) names.push_back("f" + std::to_string(j));
  }
  std::vector<ir::InputFeature> raw_features = raw_input_schema(rows, names);

  auto encoder = fit_encoder(rows, targets, std::move(names), categorical);
  if (!encoder) return fail(std::move(encoder).error());
  // The table is built on the training call's thread count, as the plain road builds it; the
  // encoded values are released once the table holds its own copy.
  std::optional<Result<Table, DenseTableError>> table;
  {
    auto encoded = encode_columns(*encoder, rows, table_bytes_per_cell(canaries));
    if (!encoded) return fail(std::move(encoded).error());
    const RowBatch batch = std::move(*encoded).into_batch();
    auto build = [&](const Parallel& par) {
      table.emplace(Table::with_options(batch, std::move(targets), canaries, bins, par));
    };
    const size_t threads = resolve_thread_count(config.physical_cores);
    if (!run_with_parallelism(threads, build, control.stop).ok() && !table) build(Parallel().with_stop(control.stop));
  }
  if (!table) unreachable("categorical table construction did not run");
  if (!table->ok()) return fail(std::move(*table).error());
  // The encodings are fitted on the rows as they are; the trees read the weights.
  if (weights) {
    auto weighted = Table::with_weights(std::move(**table), std::move(*weights));
    if (!weighted) return fail(std::move(weighted).error());
    table.emplace(std::move(weighted).value());
  }
  if (control.stop && control.stop->requested()) return fail(TrainError::stopped());

  auto inner = kestrune::train(**table, config, control);
  if (!inner) return fail(std::move(inner).error());
  return CategoricalModel(std::move(*inner), std::move(*encoder), std::move(raw_features), categorical);
}

}  // namespace kestrune
