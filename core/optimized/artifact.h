// The compiled artifact: a stored optimized model that loads without lowering again.
//
//   offset 0  4 bytes  magic "KRCA"
//          4  2 bytes  version 1, little-endian
//          6  2 bytes  backend 1, little-endian
//          8  rest     one CBOR item, a map:
//                        "semantic_ir"         the IR document (same keys, nesting and
//                                              optional-field rules as its JSON text)
//                        "runtime"             the OptimizedRuntime (runtime.h names)
//                        "feature_projection"  the used feature indices, or null
//
// CBOR as written: definite lengths, shortest heads, each float in the shortest of the half,
// single and double forms that keeps its exact value (NaN and the infinities natively, so a
// model with such values loads again, unlike its JSON text, which writes them as null).
//
// Reading trusts nothing (artifact_read.cpp, artifact_check.cpp): map entries may come in any
// order and unknown keys are skipped, but a repeated key, an integer out of its field's range,
// a negative count, a wrong type, nesting beyond 256 levels and any byte after the payload
// are Decode errors, and no list reserves more than the remaining bytes could hold. The
// decoded runtime and projection are then checked against the document's model, so that
// every index a walker follows stays inside its list and every walk ends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "ir/ir_document.h"
#include "ir/ir_error.h"
#include "optimized/runtime.h"
#include "predict/model.h"

namespace kestrune {

struct CompiledArtifactError {
  enum class Kind : uint8_t { TooShort, InvalidMagic, UnsupportedVersion, UnsupportedBackend, Encode, Decode, Ir, Optimize };
  Kind kind = Kind::Decode;
  uint64_t expected = 0, found = 0;  // TooShort
  std::array<uint8_t, 4> magic{};    // InvalidMagic: the first four bytes
  uint16_t number = 0;               // UnsupportedVersion: the version; UnsupportedBackend: the backend
  std::string text;                  // Encode, Decode: the codec's text; Optimize: the optimize error's message
  IrError ir;                        // Ir

  std::string message() const;

  static CompiledArtifactError too_short(uint64_t expected, uint64_t found);
  static CompiledArtifactError invalid_magic(std::array<uint8_t, 4> bytes);
  static CompiledArtifactError unsupported_version(uint16_t version);
  static CompiledArtifactError unsupported_backend(uint16_t backend);
  static CompiledArtifactError encode(std::string text);
  static CompiledArtifactError decode(std::string text);
  static CompiledArtifactError from_ir(IrError error);
  static CompiledArtifactError optimize(std::string message);
};

inline constexpr std::array<uint8_t, 4> kArtifactMagic{'K', 'R', 'C', 'A'};
inline constexpr uint16_t kArtifactVersion = 1;
inline constexpr uint16_t kArtifactBackend = 1;
inline constexpr size_t kArtifactHeaderSize = 8;

// Header and payload. The runtime and projection are checked against the model first, with
// the checks the reader makes, so a file that is written also loads (failure: Encode).
Result<std::vector<uint8_t>, CompiledArtifactError> encode_compiled_artifact(
    const Model& model, const OptimizedRuntime& runtime, const std::vector<size_t>& feature_projection);

// The same container with another semantic IR: a document that embeds `model`'s own (the
// categorical model's, whose inner model is `model`). The runtime is checked against `model`.
Result<std::vector<uint8_t>, CompiledArtifactError> encode_compiled_document(
    const ModelPackageIr& document, const Model& model, const OptimizedRuntime& runtime,
    const std::vector<size_t>& feature_projection);

// Header and CBOR only: the document as read, not yet turned into a model.
struct DecodedPayload {
  ModelPackageIr document;
  OptimizedRuntime runtime;
  std::optional<std::vector<size_t>> feature_projection;  // absent: every feature, in order
};
Result<DecodedPayload, CompiledArtifactError> decode_compiled_payload(std::span<const uint8_t> bytes);

struct DecodedArtifact {
  Model model;
  OptimizedRuntime runtime;
  std::optional<std::vector<size_t>> feature_projection;  // absent: every feature, in order
};

// Header, CBOR, IR and the validation of the runtime and projection against the IR. Never
// lowers.
Result<DecodedArtifact, CompiledArtifactError> decode_compiled_artifact(std::span<const uint8_t> bytes);

// The reason `runtime` and `projection` (absent: every feature) cannot serve `model`, or
// nothing when a walker of the runtime stays in bounds and ends (artifact_check.cpp).
std::optional<std::string> check_runtime_against_model(const Model& model, const OptimizedRuntime& runtime,
                                                       const std::optional<std::vector<size_t>>& projection);

}  // namespace kestrune
