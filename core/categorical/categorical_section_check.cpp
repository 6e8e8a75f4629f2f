// The categorical transform section read back: every index, count and value it holds is
// checked before an encoder is built from it, so that encoding can index without bounds
// checks and produces the rows the inner model was trained on.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "categorical/categorical_ir.h"
#include "common/format.h"

namespace kestrune {

namespace {

using Check = Result<Unit, IrError>;

// Every rejection in this file is reported as a preprocessing error carrying this detail text.
IrError bad(std::string detail) { return IrError::preprocessing(std::move(detail)); }

// The inverse of strategy_name. Any other text, including a different letter case, yields nullopt
// and is rejected by the caller.
std::optional<CategoricalStrategy> strategy_of(const std::string& name) {
  if (name == "dummy") return CategoricalStrategy::Dummy;
  if (name == "target") return CategoricalStrategy::Target;
  if (name == "fisher") return CategoricalStrategy::Fisher;
  return std::nullopt;
}

// One entry per raw column, in index order, of a kind the writer produces.
Check check_raw_features(const ir::CategoricalTransformSection& s) {
  // A count that disagrees with the list length is refused before any entry is read.
  if (s.raw_features.size() != s.raw_feature_count)
    return Err(bad("raw_features lists " + format_count(s.raw_features.size()) + " features for a raw feature count of " +
                   format_count(s.raw_feature_count)));
  for (size_t j = 0; j < s.raw_features.size(); ++j) {
    const ir::InputFeature& f = s.raw_features[j];
    // The index must equal the entry's position, so later code can take raw_features[j] as raw
    // column j.
    if (f.index != j) return Err(bad("raw_features[" + format_count(j) + "] has the index " + format_count(f.index)));
    // Only two dtype and logical_type pairs are accepted: string with categorical, and float64
    // with numeric.
    const bool text = f.dtype == "string" && f.logical_type == "categorical";
    const bool number = f.dtype == "float64" && f.logical_type == "numeric";
    if (!text && !number)
      return Err(bad("raw feature " + format_count(j) + " has the unsupported type '" + f.dtype + "' / '" +
                     f.logical_type + "'"));
  }
  return Unit{};
}

// Passthrough and categorical columns: each list ascending, every raw column in exactly one.
Check check_columns(const std::vector<uint64_t>& passthrough, const std::vector<uint64_t>& categorical,
                    uint64_t raw_count) {
  // One flag per raw column. Each index is compared with raw_count before it is used to index the
  // flags.
  std::vector<uint8_t> seen(raw_count, 0);
  // The passthrough list is walked first, so a column in both lists is reported when the
  // categorical pass reaches it.
  for (const std::vector<uint64_t>* list : {&passthrough, &categorical}) {
    const char* what = list == &passthrough ? "passthrough" : "categorical";
    for (size_t i = 0; i < list->size(); ++i) {
      const uint64_t c = (*list)[i];
      if (c >= raw_count)
        return Err(bad(std::string(what) + " feature " + format_count(c) + " is not below the raw feature count " +
                       format_count(raw_count)));
      // Strictly ascending also rejects a repeat within one list. For example, [1, 3, 3] fails at
      // i = 2 with the order message rather than the both message.
      if (i > 0 && (*list)[i - 1] >= c) return Err(bad(std::string(what) + " features are not in ascending order"));
      // Only a flag set by the other list can reach here, since repeats within a list already
      // failed the order check.
      if (seen[c]) return Err(bad("feature " + format_count(c) + " is both passthrough and categorical"));
      seen[c] = 1;
    }
  }
  // Every raw column must be covered. For example, with raw_count 4, passthrough [0, 2] and
  // categorical [1], column 3 is unseen and refused.
  for (uint64_t c = 0; c < raw_count; ++c)
    if (!seen[c]) return Err(bad("raw feature " + format_count(c) + " is neither passthrough nor categorical"));
  return Unit{};
}

// The views are taken by value, so sorting reorders only this copy, not the spec's categories.
// After sorting, any duplicate sits next to its twin. For example, ["b", "a", "b"] sorts to a, b,
// b, and 'b' is reported.
Check check_distinct(std::vector<std::string_view> categories, uint64_t feature) {
  std::sort(categories.begin(), categories.end());
  const auto twice = std::adjacent_find(categories.begin(), categories.end());
  if (twice == categories.end()) return Unit{};
  return Err(bad("feature " + format_count(feature) + " lists the category '" + std::string(*twice) + "' twice"));
}

// NaN and both infinities fail isfinite and are refused.
Check check_finite(const std::vector<double>& values, uint64_t feature, const char* what) {
  for (double v : values)
    if (!std::isfinite(v))
      return Err(bad("feature " + format_count(feature) + " has the " + what + " " + format_float(v) +
                     "; encoded values must be finite"));
  return Unit{};
}

Result<TableCategoricalEncoder, IrError> table_encoder(ir::TableEncoder t, CategoricalStrategy strategy,
                                                       uint64_t raw_count) {
  // The caller sends only Dummy or Target here. Each strategy refuses the other strategy's spec
  // kind.
  if (strategy == CategoricalStrategy::Dummy && !t.target_specs.empty())
    return Err(bad("strategy 'dummy' cannot hold target specs"));
  if (strategy == CategoricalStrategy::Target && !t.dummy_specs.empty())
    return Err(bad("strategy 'target' cannot hold dummy specs"));
  // The dummy indices come first, then the target indices. check_columns requires this joined list
  // to be strictly ascending and, together with the numeric features, to cover each raw column
  // once.
  std::vector<uint64_t> categorical;
  for (const auto& spec : t.dummy_specs) categorical.push_back(spec.feature_index);
  for (const auto& spec : t.target_specs) categorical.push_back(spec.feature_index);
  if (auto ok = check_columns(t.numeric_features, categorical, raw_count); !ok) return Err(std::move(ok).error());

  TableCategoricalEncoder enc;
  enc.column_names = std::move(t.column_names);
  enc.passthrough = std::move(t.numeric_features);
  for (auto& spec : t.dummy_specs) {
    // The duplicate check reads views, and the categories are moved into the encoder only after it
    // passes.
    if (auto ok = check_distinct({spec.categories.begin(), spec.categories.end()}, spec.feature_index); !ok)
      return Err(std::move(ok).error());
    enc.dummy_specs.push_back({std::move(spec.categories), spec.feature_index});
  }
  for (auto& spec : t.target_specs) {
    const uint64_t f = spec.feature_index;
    // Empty priors are refused. Every mapping entry must then carry one encoded value per prior,
    // so with 3 priors each category needs exactly 3 values.
    if (spec.priors.empty()) return Err(bad("target spec of feature " + format_count(f) + " has no priors"));
    if (auto ok = check_finite(spec.priors, f, "prior"); !ok) return Err(std::move(ok).error());
    TargetFeatureSpec out;
    out.priors = std::move(spec.priors);
    out.column = f;
    for (auto& entry : spec.mapping) {
      if (entry.encoded.size() != out.priors.size())
        return Err(bad("category '" + entry.category + "' of feature " + format_count(f) + " has " +
                       format_count(entry.encoded.size()) + " encoded values for " + format_count(out.priors.size()) +
                       " priors"));
      if (auto ok = check_finite(entry.encoded, f, "encoded value"); !ok) return Err(std::move(ok).error());
      // emplace returns false when the category is already a key, which catches a category listed
      // twice.
      if (!out.mapping.emplace(std::move(entry.category), std::move(entry.encoded)).second)
        return Err(bad("feature " + format_count(f) + " lists a category twice"));
    }
    enc.target_specs.push_back(std::move(out));
  }
  return enc;
}

Result<FisherEncoder, IrError> fisher_encoder(ir::FisherEncoder t, uint64_t raw_count) {
  std::vector<uint64_t> categorical;
  for (const auto& spec : t.fisher_specs) categorical.push_back(spec.feature_index);
  if (auto ok = check_columns(t.passthrough_features, categorical, raw_count); !ok) return Err(std::move(ok).error());
  FisherEncoder enc;
  // The encoder keeps the raw column count the section declared, which check_raw_features has
  // already matched against the raw feature list.
  enc.raw_column_count = raw_count;
  enc.column_names = std::move(t.column_names);
  enc.passthrough = std::move(t.passthrough_features);
  for (auto& spec : t.fisher_specs) {
    FisherFeatureSpec out;
    out.column = spec.feature_index;
    for (auto& entry : spec.mapping) {
      // Only finiteness is checked; rank order and range are taken as stored.
      if (!std::isfinite(entry.rank))
        return Err(bad("feature " + format_count(out.column) + " has the rank " + format_float(entry.rank) +
                       "; ranks must be finite"));
      if (!out.ranks.emplace(std::move(entry.category), entry.rank).second)
        return Err(bad("feature " + format_count(out.column) + " lists a category twice"));
    }
    enc.specs.push_back(std::move(out));
  }
  return enc;
}

}  // namespace

// The checks run in a fixed order: strategy name, raw features, smoothing, categorical_features
// bounds, encoder kind, column names, encoder contents, and finally the encoded width against the
// model.
Result<CategoricalParts, IrError> categorical_parts_from_section(ir::CategoricalTransformSection s,
                                                                  size_t model_features) {
  const std::optional<CategoricalStrategy> strategy = strategy_of(s.strategy);
  if (!strategy) return Err(bad("unsupported categorical strategy '" + s.strategy + "'"));
  if (auto ok = check_raw_features(s); !ok) return Err(std::move(ok).error());
  const uint64_t raw_count = s.raw_feature_count;
  if (!valid_target_smoothing(s.target_smoothing))
    return Err(bad("target_smoothing must be finite and non-negative, found " + format_float(s.target_smoothing)));
  // categorical_features is only bounds-checked here; it is not compared with the encoder's own
  // column lists.
  if (s.categorical_features)
    for (uint64_t c : *s.categorical_features)
      if (c >= raw_count)
        return Err(bad("categorical_features lists " + format_count(c) + ", not below the raw feature count " +
                       format_count(raw_count)));

  const bool fisher = std::holds_alternative<ir::FisherEncoder>(s.encoder);
  // A Fisher encoder is required exactly when the strategy is fisher. The message names the
  // encoder kind the section actually holds.
  if (fisher != (*strategy == CategoricalStrategy::Fisher))
    return Err(bad("strategy '" + s.strategy + "' does not match the '" +
                   (fisher ? ir::FisherEncoder::kTag : ir::TableEncoder::kTag) + "' encoder"));
  const std::vector<std::string>& names = fisher ? std::get<ir::FisherEncoder>(s.encoder).column_names
                                                 : std::get<ir::TableEncoder>(s.encoder).column_names;
  if (names.size() != raw_count)
    return Err(bad("the encoder lists " + format_count(names.size()) + " column names for " + format_count(raw_count) +
                   " raw features"));
  // check_raw_features has already matched raw_features.size() to raw_count, so indexing by j is
  // in range.
  for (size_t j = 0; j < raw_count; ++j)
    if (s.raw_features[j].name != names[j])
      return Err(bad("raw feature " + format_count(j) + " is named '" + s.raw_features[j].name +
                     "', but the encoder's column is '" + names[j] + "'"));

  CategoricalParts parts;
  if (fisher) {
    auto enc = fisher_encoder(std::move(std::get<ir::FisherEncoder>(s.encoder)), raw_count);
    if (!enc) return Err(std::move(enc).error());
    parts.encoder = std::move(*enc);
  } else {
    auto enc = table_encoder(std::move(std::get<ir::TableEncoder>(s.encoder)), *strategy, raw_count);
    if (!enc) return Err(std::move(enc).error());
    parts.encoder = std::move(*enc);
  }
  // This ties the encoder to the inner model. For example, an encoder producing 7 features against
  // a model reading 6 is refused.
  const size_t width = encoded_width(parts.encoder);
  if (width != model_features)
    return Err(bad("the categorical encoder produces " + format_count(width) + " features, but the model reads " +
                   format_count(model_features)));
  // The section's values fill the parts only after every check has passed.
  parts.raw_features = std::move(s.raw_features);
  parts.config.features = std::move(s.categorical_features);
  parts.config.target_smoothing = s.target_smoothing;
  parts.config.strategy = *strategy;
  return parts;
}

}  // namespace kestrune
