// JSON text of the IR document: compact (no whitespace) and pretty (two-space indent).
//
// Members are written in the record order of ir_document.h. Floats use the shortest text
// that reads back to the same double, always with a decimal point or an exponent ("1.0",
// "0.25", "1e-07"); NaN and the infinities are written as null.
#pragma once

#include <string>

#include "ir/ir_document.h"

namespace kestrune {

std::string write_ir_json(const ir::ModelPackageIr& doc, bool pretty);

// One record on its own, compact, exactly as it appears inside the document's text.
std::string write_ir_record_json(const ir::TreeDefinition& tree);
std::string write_ir_record_json(const ir::NodeTreeNode& node);
std::string write_ir_record_json(const ir::ObliviousLevel& level);
std::string write_ir_record_json(const ir::IndexedLeaf& leaf);

// Appends the shortest round-trip text of a finite double to out (with ".0" when the
// shortest form is a whole number); returns the number of characters written (at most 32).
size_t format_ir_float(double v, char* out);

}  // namespace kestrune
