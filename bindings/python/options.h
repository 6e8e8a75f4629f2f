// The parameters of `train`, declared once.
//
// Each entry of the table (options.cpp) states a parameter's name, its kind (how the
// extension converts it), its default, its range, the algorithms and objectives it applies
// to, and its documentation. Everything else is derived from it:
//   - the extension's `train`: argument binding, text signature, defaults, conversion order
//     (train_args.h), the numeric range checks and their messages, and the applicability
//     checks (an option given to an algorithm it does not apply to);
//   - the Python layer, through the read-only export `_core._train_options`: the signature
//     and numpydoc Parameters section of `kestrune.train`, and the parameters and docs of
//     the scikit-learn estimators. Tests hold the type stubs to it.
//
// Glossary
//   unset    an optional option left at None: the core's default applies (`unset` below is
//            that default, for the documentation's "None means ...")
//   given    a value that differs from the declared default; only a given option can be
//            refused as not applying to the algorithm or objective
//   range    the values the option accepts; counts are unsigned 64-bit integers whatever
//            their range, reals are finite unless the range says otherwise
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vocabulary/config.h"

namespace kestrune::python {

namespace py = pybind11;

// The parameters in signature order; the table holds them in this order (checked at compile
// time). New parameters go at the end: callers may pass any of them by position.
enum class Opt : uint8_t {
  X, Y, Algorithm, Task, TreeType, SplitStrategy, Builder, Criterion, Canaries, Bins, HistogramBins,
  PhysicalCores, MaxDepth, MinSamplesSplit, MinSamplesLeaf, LookaheadDepth, LookaheadTopK, LookaheadWeight,
  BeamWidth, NTrees, MaxFeatures, Seed, ComputeOob, LearningRate, Bootstrap, TopGradientFraction,
  OtherGradientFraction, MissingValueStrategy, Filter, CategoricalStrategy, CategoricalFeatures,
  TargetSmoothing, Verbose, Callback, Objective, Alpha, L2Regularization, MinChildWeight, MinGainToSplit,
  MaxLeaves, SampleWeight, ClassWeight, MinWeightFractionLeaf,
  EvalSet, EvalSampleWeight, EvalNames, EvalMetric, EarlyStoppingRounds, ValidationFraction, CanaryPatience,
};
inline constexpr size_t kOptionCount = static_cast<size_t>(Opt::CanaryPatience) + 1;

// How the extension converts an argument before any check (args.h). An option whose default
// is None accepts None as "unset" whatever its kind.
enum class OptionKind : uint8_t {
  Input,   // x and y: read by the input converters
  Text,    // str
  Count,   // unsigned 64-bit integer
  Real,    // float
  Flag,    // bool
  Object,  // any object, read by a parser of its own (bins, filter, ...)
};

struct OptionDefault {
  enum class Kind : uint8_t { Required, None, Text, Count, Real, Flag };
  Kind kind = Kind::None;
  std::string_view text;
  uint64_t count = 0;
  double real = 0.0;
  bool flag = false;
};
constexpr OptionDefault required() { return {OptionDefault::Kind::Required}; }
constexpr OptionDefault text_default(std::string_view v) { return {OptionDefault::Kind::Text, v}; }
constexpr OptionDefault count_default(uint64_t v) { return {OptionDefault::Kind::Count, {}, v}; }
constexpr OptionDefault real_default(double v) { return {OptionDefault::Kind::Real, {}, 0, v}; }
constexpr OptionDefault flag_default(bool v) { return {OptionDefault::Kind::Flag, {}, 0, 0.0, v}; }

// A count's range is [low, 2**64 - 1]; a real's is the interval between low and high, each
// end open or closed, finite values only (high infinite: a half-line).
struct OptionRange {
  enum class Kind : uint8_t { None, Count, Real };
  Kind kind = Kind::None;
  double low = 0.0;
  double high = std::numeric_limits<double>::infinity();
  bool low_open = false;
  bool high_open = true;
};
constexpr OptionRange at_least(uint64_t n) { return {OptionRange::Kind::Count, static_cast<double>(n)}; }
// [low, inf) and (low, inf).
constexpr OptionRange not_below(double low) { return {OptionRange::Kind::Real, low}; }
constexpr OptionRange above(double low) { return {OptionRange::Kind::Real, low, OptionRange{}.high, true}; }
// An interval with two finite ends; "(]" reads as open low end, closed high end.
constexpr OptionRange interval(double low, double high, bool low_open, bool high_open) {
  return {OptionRange::Kind::Real, low, high, low_open, high_open};
}

// Who refuses a value outside the range.
enum class CheckedBy : uint8_t {
  Table,   // the check routine of the range's kind (check_range below), with its message
  Parser,  // a parser of its own, whose message predates the table (target_smoothing)
  Core,    // the core training entry, whose message needs the machine (physical_cores)
};

enum AlgorithmBits : uint8_t { kDt = 1, kRf = 2, kGbm = 4, kEveryAlgorithm = kDt | kRf | kGbm };

// Objectives as bits of Objective's values; 0 means every objective.
constexpr uint8_t objective_bit(Objective o) { return static_cast<uint8_t>(1u << static_cast<unsigned>(o)); }

struct TrainOption {
  Opt id;
  std::string_view name;
  OptionKind kind;
  OptionDefault default_value;
  OptionRange range{};
  CheckedBy checked_by = CheckedBy::Table;
  uint8_t algorithms = kEveryAlgorithm;
  uint8_t objectives = 0;
  // Text options: the accepted values, ", "-separated, in the order messages list them.
  std::string_view choices{};
  // The numpydoc type and the stub annotation, where the kind does not tell them (the
  // Python layer derives the rest: int, float, bool, {"a", "b"}, Literal["a", "b"]).
  std::string_view doc_type{};
  std::string_view annotation{};
  // The core's value for an unset option ("{unset}" in the docs).
  OptionDefault unset{};
  // One line, then the rest of the numpydoc entry. "{range}" stands for the range in words
  // and "{unset}" for `unset`.
  std::string_view summary{};
  std::string_view details{};
};

std::span<const TrainOption> train_options();
const TrainOption& option(Opt id);

// The option's default as a Python object (None for a required parameter).
py::object default_object(const TrainOption& o);
// The range in words, as the docs and messages use it: "at least 1", "finite and at least 0",
// "in (0, 1]"; empty without a range.
std::string range_text(const OptionRange& r);
// "dt", "rf", "gbm": the bits' names joined for messages ("'rf' and 'gbm'").
std::string algorithm_names(uint8_t bits);

// Range checks, one routine per kind of range: ValueError naming the option when the value
// lies outside. Options not checked by the table pass unchanged.
uint64_t check_range(const TrainOption& o, uint64_t value);
double check_range(const TrainOption& o, double value);

// ValueError when a given option does not apply to the algorithm (or the objective) of the
// call; `given` tells whether an option differs from its default. objective: the parsed
// objective, absent when unset.
void check_applicability(TrainAlgorithm algorithm, std::optional<Objective> objective,
                         const std::function<bool(Opt)>& given);

// "train(x, y=None, algorithm='dt', ...)\n--\n\n": the text signature from the table.
const char* train_text_signature();
// The read-only export: a tuple of mappings, one per parameter, in signature order.
py::tuple export_train_options();

}  // namespace kestrune::python
