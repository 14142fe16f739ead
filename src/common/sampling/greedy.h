// Greedy selection (sampling mode 0): the lowest index of the largest logit, scanned in
// groups of 4 singles or 8 halves whose NaN rules decide what a NaN hides.
#pragma once

#include <cstdint>

#include "common/sampling/kernels.h"

namespace kovran {

enum : int32_t { kDataTypeFp16 = 8, kDataTypeFp32 = 9 };

// `row` holds `vocab_size` values of `data_type` (kDataTypeFp16 or kDataTypeFp32).
// vocab_size <= 0 gives 0.
int32_t select_greedy(const void* row, int32_t data_type, int32_t vocab_size);

// The same scan with a chosen kernel set.
int32_t select_greedy_with(const SamplingKernels& kernels, const void* row, int32_t data_type, int32_t vocab_size);

// The plain group-by-group scan that defines the result.
int32_t select_greedy_reference(const void* row, int32_t data_type, int32_t vocab_size);

}  // namespace kovran
