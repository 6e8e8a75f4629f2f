// Compact JSON text of the introspection results, one object per record with its members in
// record order. The Python layer hands this text to json.loads, so it follows the IR writing
// rules: floats always with a decimal point or an exponent, NaN and infinities as null.
// Node, level and leaf records are written by the IR writer itself, so their text is the same
// as inside a whole document.
#pragma once

#include <string>

#include "introspection/introspection.h"

namespace kestrune {

std::string record_json(const TreeStructureSummary& summary);
std::string record_json(const PredictionValueStats& stats);
std::string record_json(const ir::TreeDefinition& tree);
std::string record_json(const ir::NodeTreeNode& node);
std::string record_json(const ir::ObliviousLevel& level);
std::string record_json(const ir::IndexedLeaf& leaf);

}  // namespace kestrune
