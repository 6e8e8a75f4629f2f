// The categorical model's document: the inner model's document with the raw input schema and
// the categorical transform section, and the way back.
#pragma once

#include "categorical/categorical_model.h"

namespace kestrune {

inline constexpr const char* kCategoricalNotes =
    "Numeric features use serialized training-time rank bins. Categorical transforms are serialized alongside the "
    "model and applied before numeric/binary inference.";
inline constexpr const char* kCategoricalOptimizedNotes =
    "Numeric features use serialized training-time rank bins. Categorical transforms are serialized alongside the "
    "model and applied before optimized inference.";

ModelPackageIr categorical_document(const CategoricalModel& model, const char* notes);

// The encoder, raw schema and configuration a section describes, checked against a model of
// `model_features` encoded features (InvalidPreprocessing for anything that is not).
struct CategoricalParts {
  CoreEncoder encoder;
  std::vector<ir::InputFeature> raw_features;
  CategoricalConfig config;
};
Result<CategoricalParts, IrError> categorical_parts_from_section(ir::CategoricalTransformSection section,
                                                                  size_t model_features);

}  // namespace kestrune
