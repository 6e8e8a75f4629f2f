/*
 * Builds the readable message of an IrError. The kind picks the sentence, and the one or two
 * fields filled by the factory that built the error complete it: text for most kinds, count for a
 * tree count, and count with declared for a schema mismatch. Each message ends with a period.
 */
#include "ir/ir_error.h"

namespace kestrune {

std::string IrError::message() const {
  switch (kind) {
    case Kind::UnsupportedIrVersion: return "Unsupported IR version: " + text + ".";
    case Kind::UnsupportedFormat: return "Unsupported IR format: " + text + ".";
    case Kind::UnsupportedAlgorithm: return "Unsupported algorithm: " + text + ".";
    case Kind::UnsupportedTask: return "Unsupported task: " + text + ".";
    case Kind::UnsupportedTreeType: return "Unsupported tree type: " + text + ".";
    case Kind::InvalidSingleTreeCount:
      // count holds the number of trees found. For example, 3 gives "Expected exactly one tree in
      // the IR, found 3."
      return "Expected exactly one tree in the IR, found " + std::to_string(count) + ".";
    case Kind::UnsupportedRepresentation: return "Unsupported tree representation: " + text + ".";
    case Kind::InputSchemaMismatch:
      // count is the input schema's feature count and declared is the preprocessing section's, the
      // order schema_mismatch stores them in.
      return "Input schema declares " + std::to_string(count) + " features, but preprocessing declares " +
             std::to_string(declared) + ".";
    case Kind::MissingClassLabels: return "Classification IR requires explicit class labels.";
    case Kind::InvalidLeafPayload: return "Invalid leaf payload: " + text + ".";
    case Kind::InvalidTreeNode: return "Invalid tree node: " + text + ".";
    case Kind::InvalidPreprocessing: return "Invalid preprocessing section: " + text + ".";
    case Kind::InvalidInferenceOptions: return "Invalid inference options: " + text + ".";
    case Kind::UnsupportedAggregation: return "Unsupported aggregation kind: " + text + ".";
    case Kind::UnsupportedObjective: return "Unsupported objective: " + text + ".";
    case Kind::InvalidAggregation: return "Invalid aggregation: " + text + ".";
    case Kind::InvalidTrainingMetadata: return "Invalid training metadata: " + text + ".";
    case Kind::InvalidJson: return "Invalid JSON: " + text + ".";
  }
  // Reached only when kind holds a value outside the enumerators, such as one made by a cast. It
  // then falls back to the InvalidJson wording.
  return "Invalid JSON: " + text + ".";
}

}  // namespace kestrune
