/*
 * Partitions a node's rows by a chosen split, oblique or axis-aligned.
 */
#include "tree/split_choice.h"

#include "tree/oblique.h"
#include "tree/partition.h"

namespace kestrune {

size_t partition_rows(const DataView& view, const SplitChoice& choice, std::span<uint32_t> rows,
                      const PackedBins* packed) {
  // Tested first because an oblique choice still carries its first feature and threshold_bin 0
  // from oblique_split_choice.
  if (choice.oblique) return partition_rows_for_oblique_split(view, *choice.oblique, rows);
  return partition_rows_for_binary_split(view, choice.feature_index, choice.threshold_bin, choice.missing_direction,
                                         rows, packed);
}

}  // namespace kestrune
