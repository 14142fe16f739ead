// Greedy selection (sampling mode 0): the lowest index of the largest logit, scanned in
// groups of 4 singles or 8 halves whose NaN rules decide what a NaN hides.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sampling/allowed_view.h"
#include "common/sampling/kernels.h"
#include "common/sampling/penalty.h"

namespace kovran {

// The greedy token of row[0, n) of T (float or uint16_t), with the penalized logits taken
// as their penalized values; n = 0 gives 0.
template <typename T>
int32_t select_greedy(const SamplingKernels& kernels, const T* row, size_t n, const Penalties& penalties = {});

// The same with every id `allowed` (active, count > 0) leaves out read as minus infinity.
// When no allowed value is above minus infinity (all NaN-hidden or minus infinity), the
// patched copy's answer would be id 0; the lowest allowed id stands in for it.
template <typename T>
int32_t select_greedy(const SamplingKernels& kernels, const T* row, size_t n, const Penalties& penalties,
                      const AllowedView& allowed);

}  // namespace kovran
