// The read-only attributes and the repr that every Python class over a core Model shares
// (`Model`, and `OptimizedModel`, which answers for the model it was lowered from).
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <variant>

#include "args.h"
#include "classes.h"
#include "docs.h"

namespace kestrune::python {

// Returns None for an empty optional, else the value converted by pybind11's caster.
template <typename T>
py::object optional_value(const std::optional<T>& v) {
  return v ? py::cast(*v) : py::none();
}

// Text a document may carry (a boosting stop reason): bytes that are not UTF-8 become U+FFFD
// instead of making the attribute or repr raise.
inline py::object optional_text(const std::optional<std::string>& v) {
  if (!v) return py::none();
  // The "replace" handler turns each undecodable sequence into U+FFFD. A null return means
  // decoding itself failed, and the pending Python error is rethrown.
  PyObject* s = PyUnicode_DecodeUTF8(v->data(), static_cast<Py_ssize_t>(v->size()), "replace");
  if (!s) throw py::error_already_set();
  // reinterpret_steal takes over the new reference that the decoder returned.
  return py::reinterpret_steal<py::object>(s);
}

// Model(algorithm='gbm', task='regression', tree_type='cart', tree_count=57, rounds_run=58,
// stop_reason='...'): the names of the attributes that hold the values; boosting adds the
// rounds it ran and, when it ended early, why. `extra` is appended inside the brackets.
inline std::string model_repr(const char* class_name, const Model& m, const std::string& extra = "") {
  // Task and tree type go through lower_name, so the repr shows the same spellings that the
  // attributes return.
  std::string out = std::string(class_name) + "(algorithm='" + m.algorithm() + "', task='" +
                    std::string(lower_name(m.task())) + "', tree_type='" + std::string(lower_name(m.tree_type())) +
                    "', tree_count=" + std::to_string(m.tree_count());
  // Boosting details appear only for "gbm" models, and each one only when present; a run that did
  // not stop early shows no stop_reason.
  if (m.algorithm() == "gbm") {
    const TrainingMetadata md = m.training_metadata();
    if (md.rounds_run) out += ", rounds_run=" + std::to_string(*md.rounds_run);
    // py::repr quotes and escapes the decoded text as Python would, so quotes or replaced bytes in
    // the reason stay readable.
    if (md.stop_reason) out += ", stop_reason=" + std::string(py::repr(optional_text(md.stop_reason)));
  }
  // `extra` goes straight before the closing bracket. Example: ", k=1" makes the repr end
  // "tree_count=57, k=1)".
  return out + extra + ")";
}

using CoreModelOf = const Model& (*)(py::handle self);

// The training-metadata attributes and tree_count, read from the core model Core(self).
template <typename T, CoreModelOf Core>
void register_training_attributes(py::class_<T>& cls) {
  // Each metadata-backed attribute calls training_metadata again on every access; nothing is
  // cached on the Python object.
  auto metadata = [](py::handle s) { return Core(s).training_metadata(); };
  // Core is a template argument, so each class supplies its own way of reaching the core Model
  // while sharing these getters.
  cls.def_property_readonly("algorithm", [](py::handle s) { return Core(s).algorithm(); }, docs::kAlgorithm)
      .def_property_readonly(
          "task", [](py::handle s) { return std::string(lower_name(Core(s).task())); }, docs::kTask)
      .def_property_readonly("criterion", [](py::handle s) { return Core(s).criterion(); }, docs::kCriterion)
      .def_property_readonly(
          "tree_type", [](py::handle s) { return std::string(lower_name(Core(s).tree_type())); }, docs::kTreeType)
      .def_property_readonly(
          "n_trees", [=](py::handle s) { return optional_value(metadata(s).n_trees); }, docs::kNTrees)
      .def_property_readonly("canaries", [=](py::handle s) { return metadata(s).canaries; }, docs::kCanaries)
      .def_property_readonly(
          "max_depth", [=](py::handle s) { return optional_value(metadata(s).max_depth); }, docs::kMaxDepth)
      .def_property_readonly(
          "min_samples_split", [=](py::handle s) { return optional_value(metadata(s).min_samples_split); },
          docs::kMinSamplesSplit)
      .def_property_readonly(
          "min_samples_leaf", [=](py::handle s) { return optional_value(metadata(s).min_samples_leaf); },
          docs::kMinSamplesLeaf)
      .def_property_readonly(
          "max_features", [=](py::handle s) { return optional_value(metadata(s).max_features); },
          docs::kMaxFeatures)
      .def_property_readonly("seed", [=](py::handle s) { return optional_value(metadata(s).seed); }, docs::kSeed)
      .def_property_readonly("compute_oob", [=](py::handle s) { return metadata(s).compute_oob; }, docs::kComputeOob)
      .def_property_readonly(
          "bootstrap", [=](py::handle s) { return metadata(s).bootstrap.value_or(false); }, docs::kBootstrap)
      .def_property_readonly(
          "oob_score", [=](py::handle s) { return optional_value(metadata(s).oob_score); }, docs::kOobScore)
      .def_property_readonly(
          "learning_rate", [=](py::handle s) { return optional_value(metadata(s).learning_rate); },
          docs::kLearningRate)
      .def_property_readonly(
          "top_gradient_fraction", [=](py::handle s) { return optional_value(metadata(s).top_gradient_fraction); },
          docs::kTopGradientFraction)
      .def_property_readonly(
          "other_gradient_fraction",
          [=](py::handle s) { return optional_value(metadata(s).other_gradient_fraction); },
          docs::kOtherGradientFraction)
      .def_property_readonly(
          "objective",
          [](py::handle s) -> py::object {
            // Reads None when the model has no objective spec; only the objective's name is
            // exposed here.
            const std::optional<ObjectiveSpec> o = Core(s).objective();
            return o ? py::cast(std::string(objective_name(o->objective))) : py::none();
          },
          docs::kObjective)
      .def_property_readonly(
          "alpha",
          [](py::handle s) -> py::object {
            const std::optional<ObjectiveSpec> o = Core(s).objective();
            // Only the quantile objective exposes alpha. Any other objective, or a model without
            // one, reads None.
            return o && o->objective == Objective::Quantile ? py::cast(o->alpha) : py::none();
          },
          docs::kAlpha)
      .def_property_readonly(
          "rounds_run", [=](py::handle s) { return optional_value(metadata(s).rounds_run); }, docs::kRoundsRun)
      .def_property_readonly(
          "stop_reason", [=](py::handle s) { return optional_text(metadata(s).stop_reason); }, docs::kStopReason)
      .def_property_readonly(
          "best_iteration",
          [](py::handle s) -> py::object {
            // best_iteration and best_score exist only on gradient-boosted models; any other
            // variant reads None instead of raising.
            const auto* b = std::get_if<GradientBoostedTrees>(&Core(s).variant());
            return b ? optional_value(b->best_iteration) : py::none();
          },
          docs::kBestIteration)
      .def_property_readonly(
          "best_score",
          [](py::handle s) -> py::object {
            const auto* b = std::get_if<GradientBoostedTrees>(&Core(s).variant());
            return b ? optional_value(b->best_score) : py::none();
          },
          docs::kBestScore)
      .def_property_readonly(
          "evals_result",
          [](py::handle s) -> py::object {
            const auto* b = std::get_if<GradientBoostedTrees>(&Core(s).variant());
            // An empty history also reads None, not an empty dict.
            if (!b || b->evals.empty()) return py::none();
            // Flat (set, metric, values) records are grouped into {set: {metric: values}}.
            // Example: records (valid_0, m1), (valid_0, m2), (valid_1, m1) give {'valid_0': {'m1':
            // [...], 'm2': [...]}, 'valid_1': {'m1': [...]}}. If a set and metric pair repeats,
            // the last values are kept.
            py::dict out;
            for (const GradientBoostedTrees::EvalHistory& h : b->evals) {
              const py::str set(h.set);
              if (!out.contains(set)) out[set] = py::dict();
              // Casting to py::dict gives a handle on the same dict stored in out, so writing
              // through metrics fills out.
              py::dict metrics = out[set].cast<py::dict>();
              metrics[py::str(h.metric)] = py::cast(h.values);
            }
            return out;
          },
          docs::kEvalsResult)
      .def_property_readonly("tree_count", [](py::handle s) { return Core(s).tree_count(); }, docs::kTreeCount);
}

// The training attributes and those of the model's features (its column names and the
// features its splits test).
template <typename T, CoreModelOf Core>
void register_model_attributes(py::class_<T>& cls) {
  // The training attributes are registered first; the feature attributes are then chained onto the
  // same class.
  register_training_attributes<T, Core>(cls);
  cls.def_property_readonly(
         "feature_names",
         [](py::handle s) -> py::object {
           const auto& names = Core(s).feature_names();
           // Reads None when the model holds no column names.
           return names ? py::cast(*names) : py::none();
         },
         docs::kFeatureNames)
      .def_property_readonly(
          "used_feature_count", [](py::handle s) { return Core(s).used_feature_count(); }, docs::kUsedFeatureCount)
      .def_property_readonly(
          "used_feature_indices",
          [](py::handle s) {
            // The indices are copied into a fresh list on every access, so changing that list does
            // not touch the model.
            py::list out;
            for (size_t i : Core(s).used_feature_indices()) out.append(i);
            return out;
          },
          docs::kUsedFeatureIndices);
}

}  // namespace kestrune::python
