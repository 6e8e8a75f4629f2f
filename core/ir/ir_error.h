// IrError: the error of reading an IR document and of rebuilding a model from it.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

struct IrError {
  enum class Kind : uint8_t {
    UnsupportedIrVersion,
    UnsupportedFormat,
    UnsupportedAlgorithm,
    UnsupportedTask,
    UnsupportedTreeType,
    InvalidSingleTreeCount,
    UnsupportedRepresentation,
    InputSchemaMismatch,
    MissingClassLabels,
    InvalidLeafPayload,
    InvalidTreeNode,
    InvalidPreprocessing,
    InvalidInferenceOptions,
    UnsupportedAggregation,   // an aggregation kind this reader does not know
    UnsupportedObjective,     // a boosting objective this reader does not know
    InvalidAggregation,       // a known kind that does not fit the model, or its lists
    InvalidTrainingMetadata,  // boosting settings out of range or given where they mean nothing
    InvalidJson,
  };
  Kind kind = Kind::InvalidJson;
  std::string text;      // found value or detail text
  uint64_t count = 0;    // InvalidSingleTreeCount; InputSchemaMismatch: schema count
  uint64_t declared = 0; // InputSchemaMismatch: preprocessing's feature count

  std::string message() const;

  static IrError with_text(Kind k, std::string t) {
    IrError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }
  static IrError single_tree_count(uint64_t n) {
    IrError e;
    e.kind = Kind::InvalidSingleTreeCount;
    e.count = n;
    return e;
  }
  static IrError schema_mismatch(uint64_t schema_count, uint64_t declared) {
    IrError e;
    e.kind = Kind::InputSchemaMismatch;
    e.count = schema_count;
    e.declared = declared;
    return e;
  }
  static IrError missing_class_labels() {
    IrError e;
    e.kind = Kind::MissingClassLabels;
    return e;
  }
  static IrError invalid_json(std::string detail) { return with_text(Kind::InvalidJson, std::move(detail)); }
  static IrError tree_node(std::string detail) { return with_text(Kind::InvalidTreeNode, std::move(detail)); }
  static IrError leaf_payload(std::string detail) { return with_text(Kind::InvalidLeafPayload, std::move(detail)); }
  static IrError preprocessing(std::string detail) { return with_text(Kind::InvalidPreprocessing, std::move(detail)); }
  static IrError inference_options(std::string detail) {
    return with_text(Kind::InvalidInferenceOptions, std::move(detail));
  }
  static IrError aggregation(std::string detail) { return with_text(Kind::InvalidAggregation, std::move(detail)); }
  static IrError training_metadata(std::string detail) {
    return with_text(Kind::InvalidTrainingMetadata, std::move(detail));
  }
};

}  // namespace kestrune
