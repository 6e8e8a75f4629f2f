// Inside the compiled artifact codec: the CBOR payload on its own, without the header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ir/ir_document.h"
#include "optimized/cbor_writer.h"
#include "optimized/runtime.h"

namespace kestrune::artifact {

// The stored name of a runtime layout ("BinaryClassifier", ...).
const char* layout_name(const OptimizedRuntime& runtime);

// The payload's items on their own (the payload writer, and tests that compose payloads).
// write_document fails with the encoder's text (text that is not well-formed UTF-8).
std::optional<std::string> write_document(cbor::CborWriter& w, const ModelPackageIr& document);
void write_runtime(cbor::CborWriter& w, const OptimizedRuntime& runtime);

// Appends the payload map to `out` (which holds the header). Fails with the encoder's text
// (text that is not well-formed UTF-8, which the reader would refuse).
std::optional<std::string> write_payload(const ModelPackageIr& document, const OptimizedRuntime& runtime,
                                         const std::vector<size_t>& feature_projection, std::vector<uint8_t>& out);

struct Payload {
  std::optional<ModelPackageIr> document;
  std::optional<OptimizedRuntime> runtime;
  std::optional<std::vector<size_t>> feature_projection;
};

// Reads the payload item from bytes[start..], which must end exactly where the item ends.
// Fails with the decoder's text.
std::optional<std::string> read_payload(std::span<const uint8_t> bytes, size_t start, Payload& out);

}  // namespace kestrune::artifact
