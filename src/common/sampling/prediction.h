// The per-step token choice behind the exported prediction handler. This is the one place
// that decides the element type of a row; everything below it is written once over T
// (float for fp32 rows, uint16_t for fp16 rows).
#pragma once

#include <cstdint>

#include "common/sampling/draw.h"
#include "common/sampling/kernels.h"
#include "common/sampling/settings.h"
#include "runtime/zelu.h"

namespace kovran {

// Written to standard error when a row's element type cannot be read: once by the size
// table for a type without a size (an unsigned integer type or an unknown code), and once
// when the row is passed over, for every type but fp16 and fp32. A type without a size
// therefore writes it twice in one call. Part of the handler's contract: callers and tools
// may rely on this exact text.
inline constexpr char kUnreadableTypeNotice[] = "TODO\n";

// Chooses the token of one decoding step from the last logits row of `prediction` and
// stores 1 in its `stop` when the token is an end token. `settings` null stands for a
// missing instance. A null `prediction` gives 0 and touches nothing. Never throws. Draws
// come from `draws`, or from the calling thread's generators in the two-argument form.
int32_t predict_token(ZeluOutputPrediction* prediction, const SamplingSettings* settings, DrawSources draws);
int32_t predict_token(ZeluOutputPrediction* prediction, const SamplingSettings* settings);

// The token of row[0, vocab_size) of T in any sampling mode: greedy for mode 0, else the
// shorter top-p road where it settles the token, else the exact path (with the shorter
// road's random value, if it drew one), else the greedy token when memory for the
// candidates cannot be had. The repeat penalty and min_p of `settings` apply on every one
// of these, and so does the mask of settings.allowed (see allowed_view.h); a mask that
// allows no id of the row gives the eot token. vocab_size <= 0 gives 0. Never throws
// std::bad_alloc.
template <typename T>
int32_t choose_token(const SamplingKernels& kernels, DrawSources draws, const T* row, int32_t vocab_size,
                     const SamplingSettings& settings);

}  // namespace kovran
