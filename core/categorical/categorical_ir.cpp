// Export: the inner model's document with the raw schema and the transform section.
// Import: the section set aside, the inner model read from the rest with its plain schema
// restored, then the section checked against it (categorical_section_check.cpp).
#include "categorical/categorical_ir.h"

#include "ir/ir_json.h"
#include "ir/ir_json_read.h"
#include "ir/model_ir.h"

namespace kestrune {

namespace {

ir::TableEncoder table_section(const TableCategoricalEncoder& enc) {
  ir::TableEncoder out;
  out.column_names = enc.column_names;
  out.numeric_features = enc.passthrough;
  for (const DummyFeatureSpec& spec : enc.dummy_specs) out.dummy_specs.push_back({spec.column, spec.categories});
  for (const TargetFeatureSpec& spec : enc.target_specs) {
    ir::CategoricalTargetFeature f;
    f.feature_index = spec.column;
    f.priors = spec.priors;
    for (const auto& [category, encoded] : spec.mapping) f.mapping.push_back({category, encoded});
    out.target_specs.push_back(std::move(f));
  }
  return out;
}

ir::FisherEncoder fisher_section(const FisherEncoder& enc) {
  ir::FisherEncoder out;
  out.column_names = enc.column_names;
  out.passthrough_features = enc.passthrough;
  for (const FisherFeatureSpec& spec : enc.specs) {
    ir::CategoricalFisherFeature f;
    f.feature_index = spec.column;
    for (const auto& [category, rank] : spec.ranks) f.mapping.push_back({category, rank});
    out.fisher_specs.push_back(std::move(f));
  }
  return out;
}

// The input schema a plain model of `count` features has ("f0", ...; boolean where the
// binning says so). Left without features when the binning cannot describe them all (the
// model import then refuses the document before it reads the schema's size).
ir::InputSchema plain_input_schema(uint64_t count, const std::vector<ir::FeatureBinning>& binning) {
  ir::InputSchema schema;
  schema.feature_count = count;
  if (count > binning.size()) return schema;
  std::vector<bool> binary(count, false);
  for (const ir::FeatureBinning& b : binning)
    if (const auto* x = std::get_if<ir::BinaryFeatureBinning>(&b); x && x->feature_index < count)
      binary[x->feature_index] = true;
  for (uint64_t i = 0; i < count; ++i)
    schema.features.push_back(
        {i, "f" + std::to_string(i), binary[i] ? "bool" : "float64", binary[i] ? "boolean" : "numeric", false});
  return schema;
}

}  // namespace

ir::CategoricalTransformSection categorical_transform_section(const CoreEncoder& encoder,
                                                              const CategoricalConfig& config,
                                                              const std::vector<ir::InputFeature>& raw_features) {
  ir::CategoricalTransformSection s;
  s.raw_feature_count = raw_features.size();
  s.raw_features = raw_features;
  s.strategy = strategy_name(config.strategy);
  s.categorical_features = config.features;
  s.target_smoothing = config.target_smoothing;
  if (const auto* table = std::get_if<TableCategoricalEncoder>(&encoder)) s.encoder = table_section(*table);
  else s.encoder = fisher_section(std::get<FisherEncoder>(encoder));
  return s;
}

ModelPackageIr categorical_document(const CategoricalModel& model, const char* notes) {
  ModelPackageIr d = model_to_ir(model.inner());
  ir::InputSchema& schema = d.input_schema;
  schema = ir::InputSchema{};
  schema.feature_count = model.raw_features().size();
  schema.features = model.raw_features();
  d.model.supports_categorical = true;
  d.preprocessing.categorical = categorical_transform_section(model.encoder(), model.config(), model.raw_features());
  d.preprocessing.notes = notes;
  return d;
}

ModelPackageIr CategoricalModel::to_ir() const { return categorical_document(*this, kCategoricalNotes); }

std::string CategoricalModel::to_ir_json(bool pretty) const { return write_ir_json(to_ir(), pretty); }

Result<CategoricalModel, IrError> CategoricalModel::deserialize(std::string_view text) {
  auto doc = read_ir_json(text);
  if (!doc) return Err(std::move(doc).error());
  return categorical_model_from_ir(std::move(*doc));
}

Result<CategoricalModel, IrError> categorical_model_from_ir(ModelPackageIr doc) {
  if (!doc.model.supports_categorical)
    return Err(IrError::inference_options("categorical transform metadata is missing"));
  if (!doc.preprocessing.categorical) return Err(IrError::preprocessing("categorical preprocessing block is missing"));
  ir::CategoricalTransformSection section = std::move(*doc.preprocessing.categorical);
  // What the inner model's own document holds: no categorical section, and an input schema of
  // the encoded features (the section's raw schema is wider or narrower than that).
  doc.preprocessing.categorical.reset();
  doc.preprocessing.notes = ir::kPlainPreprocessingNotes;
  doc.model.supports_categorical = false;
  doc.input_schema = plain_input_schema(doc.model.num_features, doc.preprocessing.numeric_binning.features);
  auto inner = model_from_ir(std::move(doc));
  if (!inner) return Err(std::move(inner).error());
  auto parts = categorical_parts_from_section(std::move(section), inner->preprocessing().size());
  if (!parts) return Err(std::move(parts).error());
  return CategoricalModel(std::move(*inner), std::move(parts->encoder), std::move(parts->raw_features),
                          std::move(parts->config));
}

}  // namespace kestrune
