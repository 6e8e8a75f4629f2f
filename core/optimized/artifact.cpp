// The compiled artifact's header, its error texts, and the order of the reader's checks.
#include "optimized/artifact.h"

#include "ir/model_ir.h"
#include "optimized/artifact_codec.h"

namespace kestrune {

// Builds the text from the fields that this kind fills and ignores the rest. Invalid magic prints
// the four bytes as decimal numbers, so bytes 1, 2, 3, 4 read "[1, 2, 3, 4]".
std::string CompiledArtifactError::message() const {
  switch (kind) {
    case Kind::TooShort:
      return "Compiled artifact is too short: expected at least " + std::to_string(expected) + " bytes, found " +
             std::to_string(found) + ".";
    case Kind::InvalidMagic: {
      std::string list = "[";
      for (size_t i = 0; i < magic.size(); ++i) list += (i ? ", " : "") + std::to_string(magic[i]);
      return "Compiled artifact has invalid magic bytes: " + list + "].";
    }
    case Kind::UnsupportedVersion: return "Unsupported compiled artifact version: " + std::to_string(number) + ".";
    case Kind::UnsupportedBackend: return "Unsupported compiled artifact backend: " + std::to_string(number) + ".";
    case Kind::Encode: return "Failed to encode compiled artifact: " + text + ".";
    case Kind::Decode: return "Failed to decode compiled artifact: " + text + ".";
    case Kind::Ir: return ir.message();
    case Kind::Optimize: return text;
  }
  // Reached only for a kind outside the enum, which then reads as a decode error.
  return "Failed to decode compiled artifact: " + text + ".";
}

// Each factory starts from a default error and sets only its kind and that kind's fields.
CompiledArtifactError CompiledArtifactError::too_short(uint64_t expected, uint64_t found) {
  CompiledArtifactError e;
  e.kind = Kind::TooShort;
  e.expected = expected;
  e.found = found;
  return e;
}
CompiledArtifactError CompiledArtifactError::invalid_magic(std::array<uint8_t, 4> bytes) {
  CompiledArtifactError e;
  e.kind = Kind::InvalidMagic;
  e.magic = bytes;
  return e;
}
CompiledArtifactError CompiledArtifactError::unsupported_version(uint16_t version) {
  CompiledArtifactError e;
  e.kind = Kind::UnsupportedVersion;
  e.number = version;
  return e;
}
CompiledArtifactError CompiledArtifactError::unsupported_backend(uint16_t backend) {
  CompiledArtifactError e;
  e.kind = Kind::UnsupportedBackend;
  e.number = backend;
  return e;
}
CompiledArtifactError CompiledArtifactError::encode(std::string text) {
  CompiledArtifactError e;
  e.kind = Kind::Encode;
  e.text = std::move(text);
  return e;
}
CompiledArtifactError CompiledArtifactError::decode(std::string text) {
  CompiledArtifactError e;
  e.kind = Kind::Decode;
  e.text = std::move(text);
  return e;
}
CompiledArtifactError CompiledArtifactError::from_ir(IrError error) {
  CompiledArtifactError e;
  e.kind = Kind::Ir;
  e.ir = std::move(error);
  return e;
}
CompiledArtifactError CompiledArtifactError::optimize(std::string message) {
  CompiledArtifactError e;
  e.kind = Kind::Optimize;
  e.text = std::move(message);
  return e;
}

namespace {

// Header fields are little-endian bytes on every host.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  // Low byte first: 0x0102 is written as 0x02, then 0x01.
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Needs two readable bytes at p; the decoder calls it only after checking the eight-byte header
// length.
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

Result<std::vector<uint8_t>, CompiledArtifactError> encode_compiled_artifact(
    const Model& model, const OptimizedRuntime& runtime, const std::vector<size_t>& feature_projection) {
  // Stores the model's own IR document, so encode_compiled_document checks the runtime against the
  // same model the document describes.
  return encode_compiled_document(model_to_ir(model), model, runtime, feature_projection);
}

Result<std::vector<uint8_t>, CompiledArtifactError> encode_compiled_document(
    const ModelPackageIr& document, const Model& model, const OptimizedRuntime& runtime,
    const std::vector<size_t>& feature_projection) {
  // Checks before writing any byte, with the checks the reader makes, so an artifact that encodes
  // also passes them on load. The projection passed here is always present, so each entry is
  // checked.
  if (auto why = check_runtime_against_model(model, runtime, feature_projection))
    return Err(CompiledArtifactError::encode(std::move(*why)));
  // Header: four magic bytes, then version and backend, two bytes each, eight bytes in all to
  // match kArtifactHeaderSize; the CBOR payload follows.
  std::vector<uint8_t> out(kArtifactMagic.begin(), kArtifactMagic.end());
  put_u16(out, kArtifactVersion);
  put_u16(out, kArtifactBackend);
  if (auto why = artifact::write_payload(document, runtime, feature_projection, out))
    return Err(CompiledArtifactError::encode(std::move(*why)));
  return out;
}

Result<DecodedPayload, CompiledArtifactError> decode_compiled_payload(std::span<const uint8_t> bytes) {
  // Header checks run as length, magic, version, backend, and only the first failure is reported;
  // a five-byte input gives TooShort with expected 8 and found 5.
  if (bytes.size() < kArtifactHeaderSize) return Err(CompiledArtifactError::too_short(kArtifactHeaderSize, bytes.size()));
  const std::array<uint8_t, 4> magic{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (magic != kArtifactMagic) return Err(CompiledArtifactError::invalid_magic(magic));
  if (const uint16_t version = get_u16(&bytes[4]); version != kArtifactVersion)
    return Err(CompiledArtifactError::unsupported_version(version));
  if (const uint16_t backend = get_u16(&bytes[6]); backend != kArtifactBackend)
    return Err(CompiledArtifactError::unsupported_backend(backend));

  artifact::Payload payload;
  // Parsing starts at offset 8, right after the header; the reader's reason becomes a Decode
  // error.
  if (auto why = artifact::read_payload(bytes, kArtifactHeaderSize, payload))
    return Err(CompiledArtifactError::decode(std::move(*why)));
  // The projection stays optional here: absent means every feature, in order.
  return DecodedPayload{std::move(*payload.document), std::move(*payload.runtime),
                        std::move(payload.feature_projection)};
}

Result<DecodedArtifact, CompiledArtifactError> decode_compiled_artifact(std::span<const uint8_t> bytes) {
  // Stages run in order: header and CBOR, then the model from the IR, then the runtime check.
  // Header and codec errors pass through unchanged, an IR failure becomes Ir, and a runtime
  // mismatch becomes Decode.
  auto payload = decode_compiled_payload(bytes);
  if (!payload.ok()) return Err(std::move(payload).error());
  auto model = model_from_ir(std::move(payload->document));
  if (!model.ok()) return Err(CompiledArtifactError::from_ir(std::move(model).error()));
  // The check needs the built model, with its feature count, task, algorithm, class labels and
  // tree count, so it can run only after model_from_ir succeeds.
  if (auto why = check_runtime_against_model(*model, payload->runtime, payload->feature_projection))
    return Err(CompiledArtifactError::decode(std::move(*why)));
  return DecodedArtifact{std::move(*model), std::move(payload->runtime), std::move(payload->feature_projection)};
}

}  // namespace kestrune
