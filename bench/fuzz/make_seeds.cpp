// Seed corpus for the fuzz targets (bench/fuzz/run.sh): written models.
//   <dir>/artifact/*  compiled artifacts of the hand-lowered runtimes of every layout
//                     (tests/cpp/test_optimized_artifact_fixtures.h), and of small trained
//                     models of every kind, lowered
//   <dir>/ir_json/*   JSON documents of all those models (single trees of each type, oblique,
//                     forests, boosting)
// run.sh adds artifacts written by the Python package.
#include <cstdio>
#include <fstream>
#include <string>

#include "data/table.h"
#include "ir/model_ir.h"
#include "optimized/compiled.h"
#include "optimized/optimized_model.h"
#include "test_optimized_artifact_fixtures.h"
#include "training/training.h"

using namespace kestrune;

namespace {

// Opens in binary mode, replacing any earlier seed of the same name, and checks the stream after
// the write, so a failed open or write ends the program with status 1; std::ofstream creates no
// directories, so <dir>/artifact and <dir>/ir_json must already exist.
void write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) {
    std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is taken, the corpus directory; a wrong count exits with status 2, while
  // every later failure exits with status 1.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus dir>\n");
    return 2;
  }
  const std::string dir = argv[1];
  size_t artifacts = 0, documents = 0;
  // Each fixture case gives two seeds with the same file name, one per subdirectory, so both
  // counters advance together.
  for (const artifact_testing::Case& c : artifact_testing::every_layout()) {
    // The fixture supplies the runtime and projection directly, so these artifacts need no
    // training or lowering; the first case that fails to encode stops the run.
    auto bytes = encode_compiled_artifact(c.model, c.runtime, c.projection);
    if (!bytes.ok()) {
      std::fprintf(stderr, "make_seeds: %s\n", bytes.error().message().c_str());
      return 1;
    }
    write_file(dir + "/artifact/" + c.name, bytes->data(), bytes->size());
    const std::string text = model_to_ir_json(c.model, false);
    write_file(dir + "/ir_json/" + c.name, text.data(), text.size());
    ++artifacts;
    ++documents;
  }

  // One data set is shared by every kind below; each kind takes its targets from d.classes or
  // d.values according to its task.
  const ir_testing::Data d = ir_testing::make_data(300, 5);
  struct Kind {
    const char* name;
    Task task;
    TrainAlgorithm algorithm;
    TreeType type;
    SplitStrategy split;
  };
  const Kind kinds[] = {
      {"dt_cart_classification", Task::Classification, TrainAlgorithm::Dt, TreeType::Cart, SplitStrategy::AxisAligned},
      {"dt_c45_classification", Task::Classification, TrainAlgorithm::Dt, TreeType::C45, SplitStrategy::AxisAligned},
      {"dt_oblivious_regression", Task::Regression, TrainAlgorithm::Dt, TreeType::Oblivious, SplitStrategy::AxisAligned},
      {"dt_oblique_regression", Task::Regression, TrainAlgorithm::Dt, TreeType::Cart, SplitStrategy::Oblique},
      {"rf_classification", Task::Classification, TrainAlgorithm::Rf, TreeType::Cart, SplitStrategy::AxisAligned},
      {"rf_regression", Task::Regression, TrainAlgorithm::Rf, TreeType::Randomized, SplitStrategy::AxisAligned},
      {"gbm_classification", Task::Classification, TrainAlgorithm::Gbm, TreeType::Cart, SplitStrategy::AxisAligned},
      {"gbm_regression", Task::Regression, TrainAlgorithm::Gbm, TreeType::Oblivious, SplitStrategy::AxisAligned},
  };
  // Each of the eight kinds is trained, written as a JSON document, then lowered and written as an
  // artifact; a failure at any step stops the run before later kinds are written.
  for (const Kind& k : kinds) {
    std::vector<double> targets = k.task == Task::Classification ? d.classes : d.values;
    // Boosted classification gets binary targets: a value above 0.5 becomes 1.0 and anything else
    // 0.0, so 2.0 becomes 1.0 and 0.5 becomes 0.0.
    if (k.algorithm == TrainAlgorithm::Gbm && k.task == Task::Classification)
      for (double& t : targets) t = t > 0.5 ? 1.0 : 0.0;
    auto table = Table::with_options(RowBatch::from_rows(d.rows), targets, 1, NumericBins::automatic());
    // This failure exits without printing a message, unlike the training and lowering failures
    // below.
    if (!table.ok()) return 1;
    TrainConfig config;
    config.task = k.task;
    config.algorithm = k.algorithm;
    config.tree_type = k.type;
    config.split_strategy = k.split;
    // Depth 3 and three trees keep each written model small.
    config.max_depth = 3;
    config.n_trees = 3;
    config.physical_cores = 1;
    auto model = train(*table, config);
    if (!model.ok()) {
      std::fprintf(stderr, "make_seeds: %s: %s\n", k.name, model.error().message().c_str());
      return 1;
    }
    const std::string text = model_to_ir_json(*model, false);
    write_file(dir + "/ir_json/" + k.name, text.data(), text.size());
    ++documents;
    auto lowered = OptimizedModel::create(*model, 1, std::nullopt);
    if (!lowered.ok()) {
      std::fprintf(stderr, "make_seeds: %s: %s\n", k.name, lowered.error().message().c_str());
      return 1;
    }
    // Trained models are written through serialize_compiled of the lowered model, while the
    // fixture cases above use encode_compiled_artifact.
    auto bytes = serialize_compiled(*lowered);
    if (!bytes.ok()) {
      std::fprintf(stderr, "make_seeds: %s: %s\n", k.name, bytes.error().message().c_str());
      return 1;
    }
    write_file(dir + "/artifact/" + k.name, bytes->data(), bytes->size());
    ++artifacts;
  }
  std::printf("make_seeds: %zu artifacts, %zu documents\n", artifacts, documents);
  return 0;
}
