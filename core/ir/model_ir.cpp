// Model-level IR conversion: document assembly on export, ordered validation on import.
#include "ir/model_ir.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "common/format.h"
#include "common/utf8.h"
#include "ir/ir_json.h"
#include "ir/ir_json_read.h"
#include "loss/link.h"       // is_classification_link
#include "loss/objective.h"  // objective names and links

namespace kestrune {

namespace {

using namespace ir;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Feature names in the schema are made from the index alone, so feature 3 is written as "f3";
// training column names, when the model has them, go separately into input_schema.feature_names in
// model_to_ir.
std::string feature_name_of(uint64_t i) { return "f" + std::to_string(i); }

// Builds an output field from its name, kind and dtype, leaving the member between kind and dtype
// value-initialized.
OutputField field(const char* name, const char* kind, const char* dtype) { return {name, kind, {}, dtype}; }

}  // namespace

// A lone tree's aggregation holds one weight of 1.0 and no base score, with the flag set true as
// forests set it, while boosting sets it false.
Aggregation single_tree_aggregation() { return {"identity_single_tree", {1.0}, true, std::nullopt}; }

// Every forest member gets the same weight, so 3 trees give {1.0, 1.0, 1.0}. The kind is the
// probability average for classification and the plain average otherwise, which are the two kinds
// aggregation_link accepts for an "rf" document on import.
Aggregation forest_aggregation(Task task, size_t n_trees) {
  return {task == Task::Classification ? "average_class_probabilities" : "average",
          std::vector<double>(n_trees, 1.0), true, std::nullopt};
}

namespace {

// The boosting links and the aggregation kinds that name them: the one table read both ways.
constexpr std::array<std::pair<Link, std::string_view>, 4> kBoostingKinds{{
    {Link::Identity, "sum_tree_outputs"},
    {Link::Logistic, "sum_tree_outputs_then_sigmoid"},
    {Link::Exp, "sum_tree_outputs_then_exp"},
    {Link::Softmax, "sum_tree_outputs_then_softmax"},
}};

}  // namespace

// Linear search over the four-row table; a link with no row ends in unreachable, so a new Link
// value needs a row in kBoostingKinds before any boosting model using it can be written.
std::string_view boosting_aggregation_kind(Link link) {
  for (const auto& [l, kind] : kBoostingKinds)
    if (l == link) return kind;
  unreachable("every link has an aggregation kind");
}

// The inverse lookup, used on import: the forest and single-tree kinds and any unknown string all
// give nullopt, and aggregation_link then sorts out which of those it accepts.
std::optional<Link> boosting_link_of_kind(std::string_view kind) {
  for (const auto& [l, k] : kBoostingKinds)
    if (k == kind) return l;
  return std::nullopt;
}

// Builds a one-output aggregation from loose values: classification always gets the logistic kind
// and regression the identity kind, so this overload never writes exp or softmax; those come only
// from the model overload below.
Aggregation boosting_aggregation(Task task, std::vector<double> tree_weights, double base_score) {
  const Link link = task == Task::Classification ? Link::Logistic : Link::Identity;
  return {std::string(boosting_aggregation_kind(link)), std::move(tree_weights), false, base_score};
}

// Starts from the model's own link and weights with no base score; the per-output members are
// filled below according to the link.
Aggregation boosting_aggregation(const GradientBoostedTrees& model) {
  Aggregation a{std::string(boosting_aggregation_kind(model.link())), model.tree_weights, false, std::nullopt};
  // Every link other than softmax has one output, so only the first base score is written, into
  // the single base_score member; outputs_error refuses base_scores or tree_classes on such a
  // document.
  if (model.link() != Link::Softmax) {
    a.base_score = model.base_scores.front();
    return a;
  }
  // Softmax writes one base score per class and leaves base_score empty, the shape outputs_error
  // requires on import.
  a.base_scores = model.base_scores;
  a.tree_classes.emplace(model.trees.size());
  // Trees are stored round by round with one tree per class, so tree i belongs to class i % K.
  // With 3 classes and 6 trees the list is 0,1,2,0,1,2, exactly the pattern outputs_error checks
  // when reading.
  for (size_t i = 0; i < model.trees.size(); ++i) (*a.tree_classes)[i] = i % model.outputs();
  return a;
}

// Fills every section of the document from the parts, shared by the single-tree, forest and
// boosting exporters. A caller that needs a newer format raises ir_version on the returned
// document itself, as boosting_to_ir and model_to_ir do.
ModelPackageIr assemble_model_ir(ModelIrParts parts) {
  const bool classification = parts.task == Task::Classification;
  // Class order and the label-mapping step below both read the class values, so a classifier
  // without them cannot be written.
  if (classification && !parts.class_values) unreachable("classification IR requires class labels");
  ModelPackageIr d;
  d.producer = this_producer();

  std::string representation;
  // The representation follows the tree definitions actually present, judged by the first tree's
  // variant. Only an empty tree list falls back to the declared type: oblivious maps to the levels
  // form and every other type to node trees.
  if (!parts.trees.empty()) {
    representation = std::holds_alternative<NodeTreeDefinition>(parts.trees.front()) ? NodeTreeDefinition::kTag
                                                                                       : ObliviousLevelsDefinition::kTag;
  } else {
    representation = parts.tree_type == TreeType::Oblivious ? ObliviousLevelsDefinition::kTag : NodeTreeDefinition::kTag;
  }
  // The preprocessing list has one entry per input feature, so its length is the feature count.
  const size_t n_features = parts.preprocessing.size();

  ModelSection& m = d.model;
  m.algorithm = parts.algorithm;
  m.task = std::string(lower_name(parts.task));
  m.tree_type = std::string(lower_name(parts.tree_type));
  m.representation = representation;
  m.num_features = n_features;
  m.num_outputs = parts.num_outputs;
  // Both flags are always written false; step 2 of import refuses a document that sets either.
  m.supports_missing = false;
  m.supports_categorical = false;
  m.is_ensemble = parts.is_ensemble;
  m.trees = std::move(parts.trees);
  m.aggregation = std::move(parts.aggregation);

  bool any_binary = false;
  d.input_schema.feature_count = n_features;
  d.input_schema.features.reserve(n_features);
  d.preprocessing.numeric_binning.features.reserve(n_features);
  // Feature i gets a schema entry and a binning entry, both with index i. A binary feature is
  // written as bool/boolean with a binary binning; any other is float64/numeric with its
  // boundaries copied as (bin, upper_bound) pairs.
  for (size_t i = 0; i < n_features; ++i) {
    const FeaturePreprocessing& p = parts.preprocessing[i];
    const bool binary = p.is_binary();
    // Remembered across the loop so that boolean_features is added to the capabilities once, if
    // any feature is binary.
    any_binary = any_binary || binary;
    d.input_schema.features.push_back(
        {i, feature_name_of(i), binary ? "bool" : "float64", binary ? "boolean" : "numeric", false});
    if (binary) {
      d.preprocessing.numeric_binning.features.emplace_back(BinaryFeatureBinning{i});
    } else {
      NumericFeatureBinning n;
      n.feature_index = i;
      n.boundaries.reserve(p.boundaries.size());
      for (const NumericBinBoundary& b : p.boundaries) n.boundaries.push_back({b.bin, b.upper_bound});
      d.preprocessing.numeric_binning.features.emplace_back(std::move(n));
    }
  }
  d.preprocessing.notes = kPlainPreprocessingNotes;

  // A classifier's raw output is a class index, and the last step maps it to the label at that
  // index. The same class values are recorded as the class order, which import reads back before
  // training_metadata's labels.
  if (classification) {
    d.output_schema.raw_outputs = {field("class_index", "class_index", "uint64")};
    d.output_schema.final_outputs = {field("predicted_class", "class_label", "float64")};
    d.output_schema.class_order = *parts.class_values;
    d.postprocessing.raw_output_kind = "class_index";
    d.postprocessing.steps.emplace_back(MapClassIndexToLabel{*parts.class_values});
  } else {
    // A regressor outputs its value unchanged through a single identity step.
    d.output_schema.raw_outputs = {field("value", "regression_value", "float64")};
    d.output_schema.final_outputs = {field("prediction", "value", "float64")};
    d.postprocessing.raw_output_kind = "regression_value";
    d.postprocessing.steps.emplace_back(IdentityStep{});
  }

  d.training_metadata = std::move(parts.metadata);

  // The capabilities a reader must have: the representation, the fixed rank-binning entry, the
  // split kind, oblique splits and boolean features when present, and the leaf kind.
  std::vector<std::string>& caps = d.integrity.compatibility.required_capabilities;
  caps.push_back(representation);
  caps.push_back("training_rank_bin_128");
  // ID3 and C4.5 trees split multiway on bins; every other tree type splits on a bin threshold.
  const bool multiway = parts.tree_type == TreeType::Id3 || parts.tree_type == TreeType::C45;
  caps.push_back(multiway ? "binned_multiway_splits" : "numeric_bin_threshold_splits");
  if (parts.any_oblique) caps.push_back("oblique_linear_splits");
  if (any_binary) caps.push_back("boolean_features");
  caps.push_back(classification ? "class_index_leaves" : "regression_value_leaves");
  return d;
}

namespace {

// A forest's document: its members in order, written with the forest's preprocessing.
ModelPackageIr forest_to_ir(const RandomForest& forest) {
  ModelIrParts parts;
  parts.algorithm = "rf";
  parts.task = forest.task;
  parts.tree_type = forest.tree_type;
  parts.is_ensemble = true;
  parts.trees.reserve(forest.trees.size());
  // Each member is converted with the forest's shared preprocessing, not its own. Any variant
  // other than the two single-tree types reaches unreachable, because a forest holds only single
  // trees.
  for (const Model& member : forest.trees) {
    std::visit(
        [&](const auto& tree) {
          using T = std::decay_t<decltype(tree)>;
          // if constexpr keeps the conversion calls out of the instantiations for the ensemble
          // alternatives, which to_ir_tree may not accept.
          if constexpr (!std::is_same_v<T, DecisionTreeClassifier> && !std::is_same_v<T, DecisionTreeRegressor>) {
            unreachable("forest members are single trees");
          } else {
            parts.trees.push_back(to_ir_tree(tree, forest.feature_preprocessing));
            // Accumulated over members, so one member with an oblique split is enough to add the
            // oblique_linear_splits capability.
            parts.any_oblique = parts.any_oblique || has_oblique_split(tree);
          }
        },
        member.variant());
  }
  // One weight per member; the count must match the trees pushed above.
  parts.aggregation = forest_aggregation(forest.task, forest.trees.size());
  parts.preprocessing = forest.feature_preprocessing;
  parts.class_values = forest.class_labels();
  parts.metadata = forest.training_metadata();
  return assemble_model_ir(std::move(parts));
}

// A boosting model's document: its trees in round order with their weights and base scores.
ModelPackageIr boosting_to_ir(const GradientBoostedTrees& model) {
  ModelIrParts parts;
  parts.algorithm = "gbm";
  parts.task = model.task;
  parts.tree_type = model.tree_type;
  parts.is_ensemble = true;
  // The output count comes from the model: the class count under softmax and 1 otherwise, matching
  // what import computes in step 8.
  parts.num_outputs = model.outputs();
  parts.trees.reserve(model.trees.size());
  for (const DecisionTreeRegressor& tree : model.trees) {
    parts.trees.push_back(to_ir_tree(tree, model.preprocessing));
    parts.any_oblique = parts.any_oblique || has_oblique_split(tree);
  }
  parts.aggregation = boosting_aggregation(model);
  parts.preprocessing = model.preprocessing;
  parts.class_values = model.class_labels;
  parts.metadata = model.training_metadata();
  ModelPackageIr doc = assemble_model_ir(std::move(parts));
  // Exp and softmax links need a reader of the newer version, so both the document version and the
  // minimum runtime version are raised; documents with other links keep the version
  // assemble_model_ir left.
  if (model.link() == Link::Exp || model.link() == Link::Softmax) {
    doc.ir_version = kIrVersionNewLinks;
    doc.integrity.compatibility.minimum_runtime_version = kIrVersionNewLinks;
  }
  return doc;
}

}  // namespace

namespace {

// Forests and boosting models have their own builders; every other alternative is handled as a
// single tree with the "dt" algorithm and the identity aggregation.
ModelPackageIr model_to_ir_without_names(const Model& model) {
  return std::visit(
      [](const auto& tree) -> ModelPackageIr {
        if constexpr (std::is_same_v<std::decay_t<decltype(tree)>, RandomForest>) {
          return forest_to_ir(tree);
        } else if constexpr (std::is_same_v<std::decay_t<decltype(tree)>, GradientBoostedTrees>) {
          return boosting_to_ir(tree);
        } else {
        ModelIrParts parts;
        parts.algorithm = "dt";
        // The task is read off the type: a classifier tree is classification, and any other single
        // tree is regression.
        parts.task = std::is_same_v<std::decay_t<decltype(tree)>, DecisionTreeClassifier> ? Task::Classification
                                                                                           : Task::Regression;
        parts.tree_type = tree.tree_type;
        parts.is_ensemble = false;
        // A lone tree is converted with its own preprocessing through the one-argument overload,
        // and that same preprocessing fills the document.
        parts.trees.push_back(to_ir_tree(tree));
        parts.aggregation = single_tree_aggregation();
        parts.preprocessing = tree.preprocessing;
        if constexpr (std::is_same_v<std::decay_t<decltype(tree)>, DecisionTreeClassifier>)
          parts.class_values = tree.class_labels;
        parts.metadata = tree.training_metadata();
        parts.any_oblique = has_oblique_split(tree);
        return assemble_model_ir(std::move(parts));
        }
      },
      model.variant());
}

// Whether a tree's nodes carry class weights: a weighted classifier answers its probabilities
// from them, which readers of version 1.0.0 would ignore for the row counts.
bool records_class_weights(const TreeDefinition& tree) {
  // Only the first leaf, or the first node of a node tree, is inspected; an empty tree counts as
  // carrying no class weights.
  if (const auto* o = std::get_if<ObliviousLevelsDefinition>(&tree))
    return !o->leaves.empty() && o->leaves.front().stats.class_weights.has_value();
  const auto& nodes = std::get<NodeTreeDefinition>(tree).nodes;
  return !nodes.empty() && std::visit([](const auto& n) { return n.stats.class_weights.has_value(); }, nodes.front());
}

}  // namespace

// Builds the document, raises its version when any tree records class weights, then adds the
// optional feature and class names, which model_to_ir_without_names never writes.
ModelPackageIr model_to_ir(const Model& model) {
  ModelPackageIr d = model_to_ir_without_names(model);
  // Weighted classifiers need a reader that knows class weights: one of version 1.0.0 would
  // answer probabilities from row counts instead of refusing.
  for (const TreeDefinition& t : d.model.trees) {
    // The first tree with class weights decides; the loop stops there, since further trees cannot
    // raise the version again.
    if (!records_class_weights(t)) continue;
    d.ir_version = kIrVersionNewLinks;
    d.integrity.compatibility.minimum_runtime_version = kIrVersionNewLinks;
    break;
  }
  // Names are written only when the model has them, and accepts_feature_names marks the schema so
  // readers know to expect them.
  if (model.feature_names()) {
    d.input_schema.feature_names = *model.feature_names();
    d.input_schema.accepts_feature_names = true;
  }
  // Only a classifier has classes to name.
  if (model.class_names() && model.task() == Task::Classification) d.output_schema.class_names = *model.class_names();
  return d;
}

// A forest is checked member by member through recursion, boosting trees are checked directly, and
// any other variant has no oblique split.
bool model_has_oblique_split(const Model& model) {
  if (const auto* forest = std::get_if<RandomForest>(&model.variant())) {
    for (const Model& member : forest->trees)
      if (model_has_oblique_split(member)) return true;
    return false;
  }
  if (const auto* b = std::get_if<GradientBoostedTrees>(&model.variant())) {
    for (const DecisionTreeRegressor& t : b->trees)
      if (has_oblique_split(t)) return true;
    return false;
  }
  if (const auto* c = std::get_if<DecisionTreeClassifier>(&model.variant())) return has_oblique_split(*c);
  if (const auto* r = std::get_if<DecisionTreeRegressor>(&model.variant())) return has_oblique_split(*r);
  return false;
}

// Builds the document with model_to_ir and serializes it, compact or indented according to pretty.
std::string model_to_ir_json(const Model& model, bool pretty) { return write_ir_json(model_to_ir(model), pretty); }

// Parse errors from read_ir_json are returned as they are; a document that parses still goes
// through every check of model_from_ir.
Result<Model, IrError> model_from_ir_json(std::string_view text) {
  auto doc = read_ir_json(text);
  if (!doc) return Err(std::move(doc).error());
  return model_from_ir(std::move(*doc));
}

// ---------------------------------------------------------------- import

namespace {

// Only these two exact lowercase spellings are accepted; anything else is an unsupported task.
std::optional<Task> task_of(const std::string& s) {
  if (s == "classification") return Task::Classification;
  if (s == "regression") return Task::Regression;
  return std::nullopt;
}

// Compares against lower_name of each listed type, so a spelling in another case is unsupported.
std::optional<TreeType> tree_type_of(const std::string& s) {
  for (TreeType t : {TreeType::Id3, TreeType::C45, TreeType::Cart, TreeType::Randomized, TreeType::Oblivious})
    if (s == lower_name(t)) return t;
  return std::nullopt;
}

// The criterion is matched the same way against lower_name of the six listed criteria.
std::optional<Criterion> criterion_of(const std::string& s) {
  for (Criterion c : {Criterion::Auto, Criterion::Gini, Criterion::Entropy, Criterion::Mean, Criterion::Median,
                      Criterion::SecondOrder})
    if (s == lower_name(c)) return c;
  return std::nullopt;
}

// Step 5: one preprocessing entry per input feature, later entries replacing earlier ones.
Result<std::vector<FeaturePreprocessing>, IrError> preprocessing_of(std::vector<FeatureBinning>& binnings,
                                                                    uint64_t feature_count) {
  // A first pass checks every index before anything is allocated, so an out-of-range index is
  // reported as a schema mismatch, not as a missing entry.
  for (const FeatureBinning& b : binnings) {
    const uint64_t index = std::visit([](const auto& x) { return x.feature_index; }, b);
    if (index >= feature_count) {
      // Index i implies at least i + 1 features; for the largest uint64 index that addition would
      // wrap to 0, so the index itself is reported. Index 7 with 5 declared features reports 5
      // against 8.
      const uint64_t declared = index == std::numeric_limits<uint64_t>::max() ? index : index + 1;
      return Err(IrError::schema_mismatch(feature_count, declared));
    }
  }
  // Fewer entries than features leaves a slot empty; checked before allocating the slots so
  // that a huge declared count costs nothing.
  if (feature_count > binnings.size())
    return Err(IrError::preprocessing("every feature must have a preprocessing entry"));
  // After the count check, the slot count is no larger than the number of entries actually read.
  std::vector<std::optional<FeaturePreprocessing>> slots(feature_count);
  for (FeatureBinning& b : binnings) {
    // Assigning into the slot replaces any earlier entry with the same index, so the last entry
    // for a feature wins.
    if (const auto* bin = std::get_if<BinaryFeatureBinning>(&b)) {
      slots[bin->feature_index] = FeaturePreprocessing::binary();
      continue;
    }
    auto& n = std::get<NumericFeatureBinning>(b);
    std::vector<NumericBinBoundary> boundaries;
    boundaries.reserve(n.boundaries.size());
    uint32_t largest = 0;
    for (const BinBoundary& x : n.boundaries) {
      boundaries.push_back({x.bin, x.upper_bound});
      largest = std::max<uint32_t>(largest, x.bin);
    }
    // missing is one past the largest bin number, clamped to 65535 to fit in uint16; a feature
    // without boundaries gets 0. Bins 0..4 give 5, and a largest bin of 70000 gives 65535.
    const uint16_t missing = boundaries.empty() ? 0 : static_cast<uint16_t>(std::min<uint32_t>(largest + 1, 65535));
    slots[n.feature_index] = FeaturePreprocessing::numeric(std::move(boundaries), missing);
  }
  std::vector<FeaturePreprocessing> out;
  out.reserve(slots.size());
  // The count check alone cannot catch a repeated index: 3 features with entries for 0, 0 and 2
  // pass it but leave slot 1 empty, which is refused here.
  for (auto& s : slots) {
    if (!s) return Err(IrError::preprocessing("every feature must have a preprocessing entry"));
    out.push_back(std::move(*s));
  }
  return out;
}

// A value that the list holds twice (bit for bit: -0 and 0 are two labels), if any.
std::optional<double> repeated_value(const std::vector<double>& values) {
  // Compares bit patterns, not values, so -0 and 0 are distinct and a NaN equals another NaN only
  // with the same bits. After sorting, any repeat sits next to its twin.
  std::vector<uint64_t> bits(values.size());
  std::transform(values.begin(), values.end(), bits.begin(), [](double v) { return std::bit_cast<uint64_t>(v); });
  std::sort(bits.begin(), bits.end());
  const auto twice = std::adjacent_find(bits.begin(), bits.end());
  if (twice == bits.end()) return std::nullopt;
  // The repeated bits are turned back into the double that the error message prints.
  return std::bit_cast<double>(*twice);
}

// Largest magnitude of any value a row can get from the tree (a row may stop at a split).
double largest_output(const DecisionTreeRegressor& tree) {
  // Starts at 0, so a tree without values gives 0. Node trees are scanned over every node's value,
  // inner nodes included, since a row may stop at a split; oblivious trees over their leaf values.
  double m = 0.0;
  if (tree.structure.oblivious) {
    for (double v : tree.structure.levels.leaf_values) m = std::max(m, std::fabs(v));
  } else {
    for (double v : tree.structure.nodes.value) m = std::max(m, std::fabs(v));
  }
  return m;
}

// Ensembles add their trees' outputs: a boosting model, per output, its base score + sum of
// weight x output over the output's trees, a regression forest the sum of its members'
// outputs (then divided by their count). Finite values can still add up to infinity (and
// +inf - inf to NaN, which a boosted classifier would turn into a NaN probability row), so the
// bound of every such sum must stay finite. It is taken in long double, with room for the
// rounding of each double addition.
std::optional<IrError> ensemble_output_error(const ImportedModelParts& parts) {
  // Only boosting and regression forests add tree outputs; classification forests average
  // probabilities and single trees add nothing, so those are not checked.
  const bool boosting = parts.algorithm == "gbm";
  if (!boosting && !(parts.algorithm == "rf" && parts.task == Task::Regression)) return std::nullopt;
  // Boosting keeps one bound per base score, 1 or K; a forest has a single output.
  const size_t outputs = boosting ? parts.base_scores.size() : 1;
  std::vector<long double> bound(outputs, 0.0L);
  if (boosting)
    for (size_t k = 0; k < outputs; ++k) bound[k] = std::fabs(static_cast<long double>(parts.base_scores[k]));
  for (size_t t = 0; t < parts.regressors.size(); ++t) {
    const long double weight = boosting ? std::fabs(static_cast<long double>(parts.tree_weights[t])) : 1.0L;
    // Tree t adds to output t % outputs, the same round-by-round order as tree_classes. With 3
    // outputs, tree 4 adds to output 1, weighted by the absolute value of its weight.
    bound[t % outputs] += weight * static_cast<long double>(largest_output(parts.regressors[t]));
  }
  // Each double addition can round up by a relative 2^-52, and a sum takes up to n + 2 of them, so
  // the bound is scaled by 1 + (n + 2)·2^-52 before the comparison; 100 trees give 1 + 102·2^-52.
  const long double slack = 1.0L + static_cast<long double>(parts.regressors.size() + 2) * 0x1p-52L;
  // Written as a negated <= so that a NaN bound is refused as well as one above the largest
  // double.
  for (long double b : bound)
    if (!(b * slack <= static_cast<long double>(std::numeric_limits<double>::max())))
      return IrError::tree_node("the tree outputs can add up beyond the range of a 64-bit float");
  return std::nullopt;
}

// Step 4: the aggregation kind must be one this reader knows (so a document of a newer link is
// never summed under another one) and the one its algorithm and task write. Returns the link
// a boosting kind names.
Result<std::optional<Link>, IrError> aggregation_link(const std::string& algorithm, Task task,
                                                      const std::string& kind) {
  const bool classification = task == Task::Classification;
  const std::optional<Link> link = boosting_link_of_kind(kind);
  // An unknown kind is refused with its own text before any fit check, so a newer link is never
  // read as one this reader knows.
  if (!link && kind != "identity_single_tree" && kind != "average" && kind != "average_class_probabilities")
    return Err(IrError::with_text(IrError::Kind::UnsupportedAggregation, kind));
  bool fits = false;
  // "dt" accepts only the single-tree kind and "rf" only the average kind of its task. Any other
  // algorithm needs a boosting kind whose link agrees with the task, so "average" under "gbm"
  // fails because it names no link.
  if (algorithm == "dt") fits = kind == "identity_single_tree";
  else if (algorithm == "rf") fits = kind == (classification ? "average_class_probabilities" : "average");
  else fits = link && is_classification_link(*link) == classification;
  if (!fits)
    return Err(IrError::aggregation("kind '" + kind + "' does not fit a " + algorithm + " " +
                                    std::string(lower_name(task)) + " model"));
  // The link is nullopt for the single-tree and forest kinds, and present for every kind accepted
  // under "gbm".
  return link;
}

// Step 4, the training settings only boosting has: a "dt" or "rf" document that gives one
// describes a training that model never had, so it is refused rather than dropped. For "gbm"
// the objective (the task's original one when absent) must fit the task and the kind's link,
// alpha belongs to "quantile" alone and lies in (0, 1), and the tree settings hold the ranges
// training accepts.
Result<Unit, IrError> boosting_settings(const TrainingMetadata& md, const std::string& algorithm, Task task,
                                        std::optional<Link> link, const std::string& kind,
                                        ImportedModelParts& parts) {
  // The three float settings are checked for range together after the objective checks.
  const std::pair<const char*, std::optional<double>> settings[] = {{"l2_regularization", md.l2_regularization},
                                                                    {"min_child_weight", md.min_child_weight},
                                                                    {"min_gain_to_split", md.min_gain_to_split}};
  // Outside "gbm", the first boosting-only setting present, in this order, is named in the error.
  if (algorithm != "gbm") {
    const std::pair<const char*, bool> given[] = {{"objective", md.objective.has_value()},
                                                  {"alpha", md.alpha.has_value()},
                                                  {"l2_regularization", md.l2_regularization.has_value()},
                                                  {"min_child_weight", md.min_child_weight.has_value()},
                                                  {"min_gain_to_split", md.min_gain_to_split.has_value()},
                                                  {"max_leaves", md.max_leaves.has_value()}};
    for (const auto& [name, present] : given)
      if (present) return Err(IrError::training_metadata(std::string(name) + " is given for a " + algorithm + " model"));
    return Unit{};
  }
  const bool classification = task == Task::Classification;
  // Without a named objective, the task's default is used: logloss for classification, squared
  // error for regression.
  Objective objective = classification ? Objective::Logloss : Objective::SquaredError;
  if (md.objective) {
    const std::optional<Objective> named = objective_of(*md.objective);
    if (!named) return Err(IrError::with_text(IrError::Kind::UnsupportedObjective, *md.objective));
    objective = *named;
  }
  const std::string name(objective_name(objective));
  // link is non-null here, since aggregation_link accepts a "gbm" kind only when it names a link.
  // The objective must fit the task first and then the kind's link.
  if (is_classification_objective(objective) != classification)
    return Err(IrError::training_metadata("objective '" + name + "' does not fit a " + std::string(lower_name(task)) +
                                          " model"));
  if (link_of(objective) != *link)
    return Err(IrError::training_metadata("objective '" + name + "' does not fit aggregation kind '" + kind + "'"));
  parts.objective.objective = objective;
  if (objective == Objective::Quantile) {
    if (!md.alpha) return Err(IrError::training_metadata("objective 'quantile' needs alpha"));
    // The negated comparison refuses NaN as well as values at or beyond 0 and 1.
    if (!(*md.alpha > 0.0 && *md.alpha < 1.0))
      return Err(IrError::training_metadata("alpha must lie in (0, 1), found " + format_float(*md.alpha)));
    parts.objective.alpha = *md.alpha;
  } else if (md.alpha) {
    return Err(IrError::training_metadata("alpha is given for objective '" + name + "'"));
  }
  // Each setting that is given must be finite and not below zero; NaN and infinities fail
  // isfinite.
  for (const auto& [setting, v] : settings)
    if (v && !(std::isfinite(*v) && !(*v < 0.0)))
      return Err(IrError::training_metadata(std::string(setting) + " must be finite and not negative, found " +
                                            format_float(*v)));
  if (md.max_leaves && *md.max_leaves < 2)
    return Err(IrError::training_metadata("max_leaves must be at least 2, found " + format_count(*md.max_leaves)));
  // Settings that are absent take the training defaults, while max_leaves stays optional.
  parts.l2_regularization = md.l2_regularization.value_or(kDefaultL2Regularization);
  parts.min_child_weight = md.min_child_weight.value_or(kDefaultMinChildWeight);
  parts.min_gain_to_split = md.min_gain_to_split.value_or(kDefaultMinGainToSplit);
  parts.max_leaves = md.max_leaves;
  return Unit{};
}

// Step 8: the outputs a document declares and the aggregation's lists per output. Only softmax
// boosting has more than one output (one per class), and only it lists base_scores and
// tree_classes, with its single base_score null; the class of tree i must be i % K, the
// order in which prediction adds the trees up.
std::optional<IrError> outputs_error(const ModelSection& m, size_t outputs, bool softmax) {
  const Aggregation& a = m.aggregation;
  // The declared count must equal the count the import computed: the class count under softmax, 1
  // otherwise.
  if (m.num_outputs != outputs)
    return IrError::aggregation("model.num_outputs is " + format_count(m.num_outputs) + " for a model of " +
                                format_count(outputs) + (outputs == 1 ? " output" : " outputs"));
  if (!softmax) {
    if (a.base_scores) return IrError::aggregation("base_scores is given for a model of one output");
    if (a.tree_classes) return IrError::aggregation("tree_classes is given for a model of one output");
    return std::nullopt;
  }
  const std::string classes = format_count(outputs) + " classes";
  // Under softmax, the single base_score must be absent and base_scores must list one finite score
  // per class.
  if (a.base_score) return IrError::aggregation("base_score must be null for softmax, whose base_scores has one per class");
  if (!a.base_scores) return IrError::aggregation("softmax needs base_scores, one per class");
  if (a.base_scores->size() != outputs)
    return IrError::aggregation("base_scores lists " + format_count(a.base_scores->size()) + " scores for " + classes);
  for (size_t k = 0; k < outputs; ++k)
    if (!std::isfinite((*a.base_scores)[k]))
      return IrError::aggregation("base_scores[" + format_count(k) + "] is not finite");
  // Trees come in whole rounds of one tree per class, so 7 trees with 3 classes are refused.
  if (m.trees.size() % outputs != 0)
    return IrError::aggregation(format_count(m.trees.size()) + " trees are not whole rounds of " + classes);
  if (!a.tree_classes) return IrError::aggregation("softmax needs tree_classes, the class of every tree");
  if (a.tree_classes->size() != m.trees.size())
    return IrError::aggregation("tree_classes lists " + format_count(a.tree_classes->size()) + " classes for " +
                                format_count(m.trees.size()) + " trees");
  // Each listed class must equal its tree's position modulo K; the first mismatch is reported with
  // both numbers.
  for (size_t i = 0; i < m.trees.size(); ++i)
    if ((*a.tree_classes)[i] != i % outputs)
      return IrError::aggregation("tree_classes[" + format_count(i) + "] is " + format_count((*a.tree_classes)[i]) +
                                  ", but tree " + format_count(i) + " belongs to class " + format_count(i % outputs));
  return std::nullopt;
}

}  // namespace

// Runs the numbered checks in order and returns the first failure. The document is taken by value
// so its lists can be moved into the parts.
Result<ImportedModelParts, IrError> import_model_parts(ModelPackageIr doc) {
  using K = IrError::Kind;
  // 1. Version and format.
  if (doc.ir_version != kIrVersion && doc.ir_version != kIrVersionNewLinks)
    return Err(IrError::with_text(K::UnsupportedIrVersion, doc.ir_version));
  // The format name must match exactly, checked after the version.
  if (doc.format_name != kFormatName) return Err(IrError::with_text(K::UnsupportedFormat, doc.format_name));
  // 2. Capabilities this reader does not have.
  if (doc.model.supports_missing)
    return Err(IrError::inference_options("missing values are not supported in IR v1"));
  if (doc.model.supports_categorical)
    return Err(IrError::inference_options("categorical features are not supported in IR v1"));
  // 3. Inference conventions.
  const InferenceOptions& io = doc.inference_options;
  // These are the only comparison and NaN conventions accepted; any other value is refused with
  // its text.
  if (io.threshold_comparison != "leq_left_gt_right")
    return Err(IrError::inference_options("unsupported threshold comparison '" + io.threshold_comparison + "'"));
  if (io.nan_policy != "not_supported")
    return Err(IrError::inference_options("unsupported nan policy '" + io.nan_policy + "'"));
  // 4. Model kind.
  ImportedModelParts parts;
  parts.algorithm = doc.model.algorithm;
  const std::string& algorithm = parts.algorithm;
  // Only the three algorithms this reader rebuilds are accepted.
  if (algorithm != "dt" && algorithm != "rf" && algorithm != "gbm")
    return Err(IrError::with_text(K::UnsupportedAlgorithm, algorithm));
  const std::optional<Task> task = task_of(doc.model.task);
  if (!task) return Err(IrError::with_text(K::UnsupportedTask, doc.model.task));
  parts.task = *task;
  const std::optional<TreeType> tree_type = tree_type_of(doc.model.tree_type);
  if (!tree_type) return Err(IrError::with_text(K::UnsupportedTreeType, doc.model.tree_type));
  TrainingMetadata& md = doc.training_metadata;
  // The criterion is checked for every algorithm, although a rebuilt boosting model always uses
  // SecondOrder.
  const std::optional<Criterion> criterion = criterion_of(md.criterion);
  if (!criterion) return Err(IrError::inference_options("unsupported criterion '" + md.criterion + "'"));
  const std::string& kind = doc.model.aggregation.kind;
  // The link must be known before the boosting settings, which compare the objective's link
  // against it.
  auto link = aggregation_link(algorithm, *task, kind);
  if (!link) return Err(std::move(link).error());
  if (auto settings = boosting_settings(md, algorithm, *task, *link, kind, parts); !settings)
    return Err(std::move(settings).error());
  // 5. Feature preprocessing.
  auto pre = preprocessing_of(doc.preprocessing.numeric_binning.features, doc.input_schema.feature_count);
  // On success, pre holds one preprocessing entry per declared feature.
  if (!pre) return Err(std::move(pre).error());
  // 6. Class values.
  TreeImportContext& ctx = parts.context;
  // Class values come from output_schema.class_order when present, else from the training labels;
  // a classifier with neither is refused, and so is one that lists a value twice.
  if (*task == Task::Classification) {
    if (doc.output_schema.class_order) ctx.class_values = std::move(*doc.output_schema.class_order);
    else if (md.class_labels) ctx.class_values = *md.class_labels;
    else return Err(IrError::missing_class_labels());
    // A prediction is a class value; listed twice it would name two probability columns.
    if (auto twice = repeated_value(ctx.class_values))
      return Err(IrError::inference_options("class label " + format_float(*twice) + " is listed twice"));
  }
  // 7. Shared tree options.
  ctx.tree_type = *tree_type;
  ctx.criterion = *criterion;
  // Options the document leaves out take the training defaults.
  ctx.options.max_depth = md.max_depth.value_or(kDefaultMaxDepth);
  ctx.options.min_samples_split = md.min_samples_split.value_or(kDefaultMinSamplesSplit);
  ctx.options.min_samples_leaf = md.min_samples_leaf.value_or(kDefaultMinSamplesLeaf);
  // The lookahead, beam and canary settings are fixed here and are not read from the document.
  ctx.options.lookahead_depth = 1;
  ctx.options.lookahead_top_k = 8;
  ctx.options.lookahead_weight = 1.0;
  ctx.options.beam_width = 4;
  ctx.options.canary_filter = CanaryFilter::top(1);
  // max_features keeps the context's default unless the document gives one.
  if (md.max_features) ctx.options.max_features = *md.max_features;
  ctx.options.seed = md.seed.value_or(0);
  ctx.canaries = md.canaries;
  ctx.n_features = doc.input_schema.feature_count;
  ctx.preprocessing = std::move(*pre);

  // 8. Trees, and the model-level values of the ensembles.
  std::vector<TreeDefinition>& trees = doc.model.trees;
  // A "dt" document must hold exactly one tree, which model_from_ir_without_names relies on when
  // it takes the front of a list.
  if (algorithm == "dt" && trees.size() != 1) return Err(IrError::single_tree_count(trees.size()));
  parts.oob_score = md.oob_score;
  parts.seed = md.seed;
  parts.compute_oob = md.compute_oob;
  // Absent max_features defaults to the feature count and is floored at 1, so a document with 0
  // features or max_features 0 gets 1.
  parts.max_features = std::max<size_t>(1, md.max_features.value_or(ctx.n_features));
  parts.learning_rate = md.learning_rate.value_or(kDefaultLearningRate);
  parts.top_gradient_fraction = md.top_gradient_fraction.value_or(kDefaultTopGradientFraction);
  parts.other_gradient_fraction = md.other_gradient_fraction.value_or(kDefaultOtherGradientFraction);
  parts.bootstrap = md.bootstrap.value_or(false);
  parts.rounds_run = md.rounds_run;
  parts.stop_reason = md.stop_reason;
  // Softmax has one output per class value; every other model has one.
  const bool softmax = algorithm == "gbm" && parts.objective.objective == Objective::Softmax;
  const size_t outputs = softmax ? ctx.class_values.size() : 1;
  Aggregation& aggregation = doc.model.aggregation;
  if (algorithm == "gbm") {
    // Boosting sums one weighted output per tree; logistic links two classes, softmax one
    // output per class. A document that breaks either would make prediction read past its lists.
    if (aggregation.tree_weights.size() != trees.size())
      return Err(IrError::tree_node("aggregation lists " + std::to_string(aggregation.tree_weights.size()) +
                                    " tree weights for " + std::to_string(trees.size()) + " trees"));
    // Logloss boosting needs exactly two classes and softmax at least two; these are checked
    // before outputs_error reads the class count.
    if (parts.objective.objective == Objective::Logloss && ctx.class_values.size() != 2)
      return Err(IrError::inference_options("boosted classification requires exactly 2 class labels, found " +
                                            std::to_string(ctx.class_values.size())));
    if (softmax && ctx.class_values.size() < 2)
      return Err(IrError::inference_options("softmax boosting requires at least 2 class labels, found " +
                                            std::to_string(ctx.class_values.size())));
  }
  // The output count and the softmax lists are checked before they are moved into the parts.
  if (auto bad = outputs_error(doc.model, outputs, softmax)) return Err(std::move(*bad));
  if (algorithm == "gbm") {
    parts.tree_weights = std::move(aggregation.tree_weights);
    // Softmax moves its per-class scores; any other boosting model keeps its one base score, 0.0
    // when absent.
    if (softmax) parts.base_scores = std::move(*aggregation.base_scores);
    else parts.base_scores = {aggregation.base_score.value_or(0.0)};
  }
  // Boosting trees are always regressors, even for a classifier, since they output raw scores;
  // "dt" and "rf" classifiers are rebuilt as classifier trees.
  const bool classifier_members = algorithm != "gbm" && *task == Task::Classification;
  // Ensemble members share the model's preprocessing list (context.preprocessing); the
  // rebuild still checks every member against it.
  ctx.members_share_preprocessing = algorithm != "dt";
  // Each tree definition is moved into its conversion; the first tree that fails stops the import
  // with its error.
  for (TreeDefinition& t : trees) {
    if (classifier_members) {
      auto r = classifier_from_ir_tree(std::move(t), ctx);
      if (!r) return Err(std::move(r).error());
      parts.classifiers.push_back(std::move(*r));
    } else {
      auto r = regressor_from_ir_tree(std::move(t), ctx);
      if (!r) return Err(std::move(r).error());
      parts.regressors.push_back(std::move(*r));
    }
  }
  // The overflow bound needs the rebuilt trees' values, so it comes last.
  if (auto bad = ensemble_output_error(parts)) return Err(std::move(*bad));
  return parts;
}

namespace {

Result<Model, IrError> model_from_ir_without_names(ModelPackageIr doc) {
  auto parts = import_model_parts(std::move(doc));
  if (!parts) return Err(std::move(parts).error());
  // Step 8 left exactly one tree, so whichever list is non-empty holds it at the front.
  if (parts->algorithm == "dt") {
    if (!parts->classifiers.empty()) return Model(std::move(parts->classifiers.front()));
    return Model(std::move(parts->regressors.front()));
  }
  if (parts->algorithm == "rf") {
    // Prediction averages over the members and reads the first member's labels; a document
    // without members describes no forest.
    if (parts->classifiers.empty() && parts->regressors.empty())
      return Err(IrError::tree_node("a random forest needs at least one tree"));
    RandomForest forest;
    forest.task = parts->task;
    forest.tree_type = parts->context.tree_type;
    forest.criterion = parts->context.criterion;
    forest.num_features = parts->context.n_features;
    forest.max_features = parts->max_features;
    forest.seed = parts->seed;
    forest.compute_oob = parts->compute_oob;
    forest.oob_score = parts->oob_score;
    forest.trees.reserve(parts->classifiers.size() + parts->regressors.size());
    // Only one of the two lists is filled, since classifier_members is fixed for the whole
    // document.
    for (DecisionTreeClassifier& t : parts->classifiers) forest.trees.emplace_back(Model::Variant(std::move(t)));
    for (DecisionTreeRegressor& t : parts->regressors) forest.trees.emplace_back(Model::Variant(std::move(t)));
    forest.feature_preprocessing = std::move(parts->context.preprocessing);
    return Model(Model::Variant(std::move(forest)));
  }
  // "gbm": boosting grows cart, randomized or oblivious trees only; a document naming another
  // type describes no model this library can hold.
  const TreeType type = parts->context.tree_type;
  // The tree type is checked here, after every import check, because only the boosting rebuild
  // limits it.
  if (type != TreeType::Cart && type != TreeType::Randomized && type != TreeType::Oblivious)
    return Err(IrError::with_text(IrError::Kind::UnsupportedTreeType, std::string(lower_name(type))));
  GradientBoostedTrees model;
  model.trees = std::move(parts->regressors);
  model.tree_weights = std::move(parts->tree_weights);
  model.base_scores = std::move(parts->base_scores);
  model.objective = parts->objective;
  model.l2_regularization = parts->l2_regularization;
  model.min_child_weight = parts->min_child_weight;
  model.min_gain_to_split = parts->min_gain_to_split;
  model.max_leaves = parts->max_leaves;
  model.task = parts->task;
  // Class labels are copied only for a classifier; a boosting regressor keeps whatever default the
  // model has.
  if (parts->task == Task::Classification) model.class_labels = parts->context.class_values;
  model.preprocessing = std::move(parts->context.preprocessing);
  model.n_features = parts->context.n_features;
  model.canaries = parts->context.canaries;
  model.max_features = parts->max_features;
  model.learning_rate = parts->learning_rate;
  model.top_gradient_fraction = parts->top_gradient_fraction;
  model.other_gradient_fraction = parts->other_gradient_fraction;
  model.seed = parts->seed;
  model.bootstrap = parts->bootstrap;
  model.rounds_run = parts->rounds_run;
  model.stop_reason = std::move(parts->stop_reason);
  model.tree_type = type;
  // The criterion is always SecondOrder, whatever criterion the document named.
  model.criterion = Criterion::SecondOrder;
  model.options = parts->context.options;
  return Model(Model::Variant(std::move(model)));
}

// A list of names (`member` is its path in the document): well-formed UTF-8 (Python receives
// every name as a str), all distinct.
Result<Unit, IrError> check_texts(const std::vector<std::string>& names, const char* member) {
  // Encoding is checked first, name by name, so the error gives the index of the first bad name.
  for (size_t i = 0; i < names.size(); ++i)
    if (!is_valid_utf8(names[i]))
      return Err(IrError::inference_options(std::string(member) + "[" + std::to_string(i) +
                                            "] is not valid UTF-8 text"));
  // The views point into names, which outlive them; sorting puts equal names next to each other,
  // compared byte for byte.
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  const auto repeat = std::adjacent_find(sorted.begin(), sorted.end());
  if (repeat != sorted.end())
    return Err(IrError::inference_options(std::string(member) + " repeats the name '" + std::string(*repeat) + "'"));
  return Unit{};
}

// The optional list of training column names: one per feature.
Result<Unit, IrError> check_feature_names(const std::vector<std::string>& names, size_t n_features) {
  // The list must hold exactly one name per feature before its texts are checked.
  if (names.size() != n_features)
    return Err(IrError::inference_options("input_schema.feature_names lists " + std::to_string(names.size()) +
                                          " names for " + std::to_string(n_features) + " features"));
  return check_texts(names, "input_schema.feature_names");
}

// The optional string class labels of a classifier: one per class, and the class values must be
// 0, 1, 2, ... in class order, because a predicted class value k is shown as the label at k.
Result<Unit, IrError> check_class_names(const std::vector<std::string>& names, const Model& model) {
  // Class names are refused outright on a regression model.
  if (model.task() != Task::Classification)
    return Err(IrError::inference_options("output_schema.class_names is given for a regression model"));
  const std::vector<double> values = model.class_labels().value_or(std::vector<double>{});
  if (names.size() != values.size())
    return Err(IrError::inference_options("output_schema.class_names lists " + std::to_string(names.size()) +
                                          " names for " + std::to_string(values.size()) + " classes"));
  // Each value must have exactly the bits of k, so {0, 1, 2} passes, {1, 2} fails at class 0, and
  // -0 as class 0 fails too.
  for (size_t k = 0; k < values.size(); ++k)
    if (std::bit_cast<uint64_t>(values[k]) != std::bit_cast<uint64_t>(static_cast<double>(k)))
      return Err(IrError::inference_options("output_schema.class_names needs the class values 0, 1, 2, ... in "
                                            "class order, but class " + std::to_string(k) + " has the value " +
                                            format_float(values[k])));
  return check_texts(names, "output_schema.class_names");
}

}  // namespace

// The trees and model first (every other check comes before the names), then the feature
// names, then the class names.
Result<Model, IrError> model_from_ir(ModelPackageIr doc) {
  // The names are moved out before the document is consumed, and they are checked only after the
  // model is built, so structural errors always come first.
  std::optional<std::vector<std::string>> names = std::move(doc.input_schema.feature_names);
  std::optional<std::vector<std::string>> class_names = std::move(doc.output_schema.class_names);
  auto model = model_from_ir_without_names(std::move(doc));
  if (!model) return model;
  if (names) {
    // The feature count is taken from the rebuilt model's preprocessing, which import sized to the
    // declared feature count.
    auto checked = check_feature_names(*names, model->preprocessing().size());
    if (!checked) return Err(std::move(checked).error());
    model->set_feature_names(std::move(*names));
  }
  if (class_names) {
    // Checked against the rebuilt model, whose task and class values are final by now.
    auto checked = check_class_names(*class_names, *model);
    if (!checked) return Err(std::move(checked).error());
    model->set_class_names(std::move(*class_names));
  }
  return model;
}

}  // namespace kestrune
