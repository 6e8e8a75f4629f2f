/*
 * Turns a TrainError into the text a caller shows, one wording per kind. message() switches on the
 * kind and reads the fields that kind uses: target for the two target kinds, a and b for counts,
 * value for floats, text for free text, and the enum fields for unsupported setups. Two helpers
 * share repeated wordings, one for non-finite targets and one for options that must be at least 1,
 * and numbers always pass through format_count or format_float.
 */
#include "vocabulary/train_error.h"

#include <string>

#include "common/format.h"

namespace kestrune {

namespace {

std::string target_message(const TargetError& e, const char* what) {
  // An empty target vector takes precedence, and row and value are not read then; otherwise `what`
  // names the task at the start of the sentence.
  if (e.empty) return "Cannot train on an empty target vector.";
  return std::string(what) + " targets must be finite values. Found " + format_float(e.value) + " at row " +
         format_count(e.row) + ".";
}

// Shared wording of every count option whose least value is 1: the option name, then "Received "
// and the formatted value.
std::string at_least_one(const char* option, uint64_t value) {
  return std::string(option) + " must be at least 1. Received " + format_count(value) + ".";
}

}  // namespace

std::string TrainError::message() const {
  switch (kind) {
    case Kind::ClassifierTarget:
      return target_message(target, "Classification");
    case Kind::RegressorTarget:
      return target_message(target, "Regression");
    case Kind::Boosting:
      // Boosting errors carry their full wording in text.
      return text;
    case Kind::InvalidPhysicalCoreCount:
      // a is the requested core count, b the available one.
      return "Requested " + format_count(a) + " physical cores, but the available physical core count is " +
             format_count(b) + ".";
    case Kind::ThreadPoolBuildFailed:
      return "Failed to build training thread pool: " + text + ".";
    case Kind::UnsupportedConfiguration:
      // A configuration flagged not available carries its own wording in text; otherwise the task,
      // tree type and criterion are named in their message spellings, e.g. "Regression", "Cart",
      // "Gini".
      if (not_available) return text;
      return "Unsupported training configuration: task=" + std::string(variant_name(task)) +
             ", tree_type=" + std::string(variant_name(tree_type)) + ", criterion=" +
             std::string(variant_name(criterion)) + ".";
    case Kind::UnsupportedSplitStrategy:
      return "Unsupported split strategy: algorithm=" + std::string(variant_name(algorithm)) +
             ", task=" + std::string(variant_name(task)) + ", tree_type=" + std::string(variant_name(tree_type)) +
             ", split_strategy=" + std::string(variant_name(split_strategy)) + ".";
    case Kind::InvalidMaxDepth:
      return at_least_one("max_depth", a);
    case Kind::InvalidMinSamplesSplit:
      return at_least_one("min_samples_split", a);
    case Kind::InvalidMinSamplesLeaf:
      return at_least_one("min_samples_leaf", a);
    case Kind::InvalidLookaheadDepth:
      return at_least_one("lookahead_depth", a);
    case Kind::InvalidLookaheadTopK:
      return at_least_one("lookahead_top_k", a);
    case Kind::InvalidLookaheadWeight:
      return "lookahead_weight must be finite and non-negative. Received " + format_float(value) + ".";
    case Kind::InvalidBeamWidth:
      return at_least_one("beam_width", a);
    case Kind::InvalidTreeCount:
      return "Random forest requires at least one tree. Received " + format_count(a) + ".";
    case Kind::InvalidMaxFeatures:
      return "max_features must be at least 1 when provided as an integer. Received " + format_count(a) + ".";
    case Kind::InvalidCanaryFilterTopN:
      return "canary_filter top-n must be at least 1. Received " + format_count(a) + ".";
    case Kind::InvalidCanaryFilterTopFraction:
      return "canary_filter top fraction must be finite and in (0, 1]. Received " + format_float(value) + ".";
    case Kind::InvalidMinWeightFractionLeaf:
      return "min_weight_fraction_leaf must be finite and in [0, 0.5]. Received " + format_float(value) + ".";
    case Kind::ClassWeightForRegression:
      return "class_weight applies to classification only.";
    case Kind::ClassWeightUnknownLabel:
      // A label held as text is quoted; an empty text means a numeric label, printed from value.
      return "class_weight names the class " + (text.empty() ? format_float(value) : "'" + text + "'") +
             ", which y does not hold.";
    case Kind::InvalidClassWeight:
      return "class_weight must hold finite values of at least 0. Found " + format_float(value) + " for class " +
             text + ".";
    case Kind::NoPositiveClassWeight:
      return "class_weight and sample_weight leave no row of positive weight.";
    case Kind::MissingValueStrategyFeatureOutOfRange:
      return "missing_value_strategy references feature " + format_count(a) +
             ", but the training table only has " + format_count(b) + " features.";
    case Kind::Stopped:
      return "Training was stopped before it finished.";
  }
  // Reached only when kind holds a value outside the enumeration, since every enumerator returns
  // above.
  unreachable("TrainError kind outside its enumeration");
}

}  // namespace kestrune
