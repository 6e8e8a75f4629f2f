// libFuzzer target: the JSON document reader (model_from_ir_json, what Model deserialize
// calls). Built and run by bench/fuzz/run.sh with AddressSanitizer, UndefinedBehaviorSanitizer
// and checked standard containers (_GLIBCXX_ASSERTIONS).
//
// An input that loads must also predict (a few rows of ordinary, missing and extreme values
// through the row road and the binned road), write its text again, and read that text back
// to a model that writes the same text; every error message is well-formed UTF-8.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "ir/model_ir.h"

using namespace kestrune;

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_ir_json: %s %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto model = model_from_ir_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!model.ok()) {
    if (!is_valid_utf8(model.error().message())) broken("message is not UTF-8");
    return 0;
  }
  const Model& m = *model;
  const size_t width = m.preprocessing().size();
  const double values[] = {0.0, std::nan(""), 1e300, -1e300, 0.5, 1.0};
  std::vector<std::vector<double>> rows;
  for (size_t r = 0; r < 4; ++r) {
    std::vector<double> row(width);
    for (size_t f = 0; f < width; ++f) row[f] = values[(r * 3 + f + data[(f + r) % size]) % 6];
    rows.push_back(std::move(row));
  }
  const RowBatch batch = RowBatch::from_rows(rows);
  auto predicted = m.predict_rows(batch);
  if (!predicted.ok() && !is_valid_utf8(predicted.error().message())) broken("message is not UTF-8");
  if (m.task() == Task::Classification) {
    auto proba = m.predict_proba_rows(batch);
    if (!proba.ok() && !is_valid_utf8(proba.error().message())) broken("message is not UTF-8");
  }
  auto table = InferenceTable::from_rows(batch, m.preprocessing());
  if (table.ok()) (void)m.predict_table(*table);

  const std::string text = model_to_ir_json(m, false);
  auto again = model_from_ir_json(text);
  if (!again.ok()) broken("a written document does not load:", again.error().message());
  if (model_to_ir_json(*again, false) != text) broken("writing is not stable");
  return 0;
}
