// JSON text of the IR document: compact (no whitespace) and pretty (two-space indent).
//
// Members are written in the record order of ir_document.h. Floats use the shortest text
// that reads back to the same double, always with a decimal point or an exponent ("1.0",
// "0.25", "1e-07"); NaN and the infinities are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ir/ir_document.h"

namespace kestrune {

std::string write_ir_json(const ir::ModelPackageIr& doc, bool pretty);

// One record on its own, compact, exactly as it appears inside the document's text.
std::string write_ir_record_json(const ir::TreeDefinition& tree);
std::string write_ir_record_json(const ir::NodeTreeNode& node);
std::string write_ir_record_json(const ir::ObliviousLevel& level);
std::string write_ir_record_json(const ir::IndexedLeaf& leaf);

// The document as a stream of events, for writers of other encodings (the compiled
// artifact's CBOR): members and elements in the order and with the optional-field rules of
// the JSON text, but floats arrive as numbers, NaN and infinities included, where the JSON
// text writes null for a non-finite value.
class IrEventSink {
 public:
  virtual ~IrEventSink() = default;
  virtual void start_object() = 0;
  virtual void end_object() = 0;
  virtual void start_array() = 0;
  virtual void end_array() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void text(std::string_view value) = 0;
  virtual void uint(uint64_t value) = 0;
  virtual void boolean(bool value) = 0;
  virtual void null() = 0;
  virtual void real(double value) = 0;
};
void write_ir_events(const ir::ModelPackageIr& doc, IrEventSink& sink);

// Appends the shortest round-trip text of a finite double to out (with ".0" when the
// shortest form is a whole number); returns the number of characters written (at most 32).
size_t format_ir_float(double v, char* out);

}  // namespace kestrune
