// Canary columns: shuffled copies of each real feature.
//
// The copy of (source feature f, copy c) on n rows is the column's values shuffled in
// place by the seeded generator with seed canary_seed(f, c, n). Shuffling the identity
// 0..n-1 the same way gives the permutation form: canary[i] = source[perm[i]]. The
// permutation depends only on (f, c, n), so every column of that length gets the same one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::canary {

// In-place shuffle of n items with the generator seeded by canary_seed(f, c, n).
void shuffle_bytes(uint8_t* items, size_t n, uint32_t copy, uint32_t source_feature);
void shuffle_words(uint16_t* items, size_t n, uint32_t copy, uint32_t source_feature);
// The same for `count` byte columns at once (column g with copies[g], source_features[g]);
// several generators run side by side, which is faster than one column after another.
void shuffle_bytes_many(uint8_t* const* items, size_t count, size_t n, const uint32_t* copies,
                        const uint32_t* source_features);

}  // namespace kestrune::canary
