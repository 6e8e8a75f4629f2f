// Reading an IR document from JSON text.
//
// Encoding rules: a missing or null optional member is absent; every other member is
// required; members of unknown names are ignored; an unknown tag, a value of the wrong JSON
// type, an integer outside its field's range (uint, uint16, uint8) or a null in a float
// field are errors. Every failure is IrError InvalidJson whose detail names the problem and
// the JSON path where it was found (e.g. "$.model.trees[0].nodes[3].kind").
//
// The text is parsed iteratively (no recursion on hostile nesting) into a DOM, which is
// then converted record by record; the conversion only descends where the document format
// has records, so its depth is bounded by the format, not by the text.
#pragma once

#include <string_view>

#include <rapidjson/fwd.h>

#include "common/result.h"
#include "ir/ir_document.h"
#include "ir/ir_error.h"

namespace kestrune {

Result<ir::ModelPackageIr, IrError> read_ir_json(std::string_view text);

// The records of a document that is already a value tree, decoded from another encoding (the
// compiled artifact's CBOR). The tree may hold non-finite floats, which read as they are.
// The caller has checked what read_ir_json checks on the text itself: well-formed UTF-8, and
// no object naming a member twice.
Result<ir::ModelPackageIr, IrError> read_ir_value(const rapidjson::Value& root);

}  // namespace kestrune
