#include "common/sampling/prediction.h"

#include <cstdio>
#include <new>

#include "common/sampling/allowed_view.h"
#include "common/sampling/greedy.h"
#include "common/sampling/nucleus.h"
#include "common/sampling/penalty.h"
#include "common/sampling/stochastic.h"
#include "kovran.h"

namespace kovran {
namespace {

// The types whose size the handler knows. Unsigned integer types have none: they are
// as unreadable as an unknown code.
constexpr ZeluDataType kSizedTypes[] = {ZeluDataType::i8,  ZeluDataType::i16,  ZeluDataType::i32,
                                        ZeluDataType::i64, ZeluDataType::fp16, ZeluDataType::fp32};

// Bytes per logit; only used to find the last row. Types without a size count as 1.
int32_t element_size(int32_t data_type) {
    for (ZeluDataType type : kSizedTypes) {
        if (code_of(type) == data_type) return kZeluDataTypes[data_type].bytes;
    }
    std::fputs(kUnreadableTypeNotice, stderr);
    return 1;
}

// The row of the newest position. The row size is a 32-bit product, as the runtime
// computes it; the offset and the address are 64-bit.
const void* last_row(const void* logits, int32_t num_positions, int32_t vocab_size, int32_t size) {
    const auto row_bytes = static_cast<int32_t>(static_cast<uint32_t>(vocab_size) * static_cast<uint32_t>(size));
    const int64_t offset = static_cast<int64_t>(num_positions - 1) * static_cast<int64_t>(row_bytes);
    return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(logits) + static_cast<uintptr_t>(offset));
}

// The step's view of the mask. A sparse one gathers its ids' values once, for every path
// to scan; without the storage for them it is read id by id instead.
template <typename T>
AllowedView view_for(const SamplingSettings& settings, const T* row, size_t n) {
    SamplingWorkspace& workspace = thread_workspace();
    AllowedView view = allowed_for(settings, n, &workspace.allowed_ids);
    if (!view.sparse) return view;
    std::vector<T>& values = workspace.buffers<T>().allowed_values;
    try {
        values.resize(view.count);
    } catch (const std::bad_alloc&) {
        return view;
    }
    for (size_t j = 0; j < view.count; ++j) values[j] = row[view.ids[j]];
    view.values = values.data();
    return view;
}

// Top-p tries the shorter road first. Whatever value it drew, the exact path's draw takes
// the same: `held` lives to the end of the call for that reason.
template <typename T>
int32_t choose_stochastic(const SamplingKernels& kernels, DrawSources draws, const T* row, int32_t vocab_size,
                          const SamplingSettings& settings, const Penalties& penalties,
                          const AllowedView& allowed) {
    SamplingWorkspace& workspace = thread_workspace();
    std::vector<SamplingCandidate>& list = workspace.buffers<T>().candidates;
    HeldDraw held{draws.weighted};
    if (settings.sampling_mode == VYR_LLM_SAMPLING_TOP_P) {
        const size_t k = candidate_limit(settings.sampling_mode, settings.top_k, vocab_size);
        // Fewer allowed ids than candidates leave minus infinity in the exact heap, which
        // the shorter road never settles; it is not tried.
        if (nucleus_fast_applies(k, settings.top_p) && !(allowed.active() && allowed.count < k)) {
            ++workspace.nucleus_tried;
            int32_t token = 0;
            try {
                if (select_nucleus_fast(kernels, held.source(), row, static_cast<size_t>(vocab_size), k, settings,
                                        penalties, workspace, &token, allowed) == NucleusOutcome::settled) {
                    return token;
                }
            } catch (const std::bad_alloc&) {
                // The exact path below needs less storage and may still find it.
            }
            ++workspace.nucleus_gave_way;
            draws.weighted = held.source();
        }
    }
    try {
        return select_stochastic(kernels, draws, row, vocab_size, settings, penalties, list, allowed);
    } catch (const std::bad_alloc&) {
        // The runtime needs a token regardless; the largest logit is the safest one.
        list.clear();
        if (allowed.active()) return select_greedy(kernels, row, static_cast<size_t>(vocab_size), penalties, allowed);
        return select_greedy(kernels, row, static_cast<size_t>(vocab_size), penalties);
    }
}

}  // namespace

template <typename T>
int32_t choose_token(const SamplingKernels& kernels, DrawSources draws, const T* row, int32_t vocab_size,
                     const SamplingSettings& settings) {
    if (vocab_size <= 0) return 0;
    const auto n = static_cast<size_t>(vocab_size);
    // Derived once per step: every path below reads these same penalties.
    const Penalties penalties = penalties_for(settings, n);
    const AllowedView allowed = settings.allowed == nullptr ? AllowedView{} : view_for(settings, row, n);
    if (allowed.active()) {
        // A mask that leaves nothing in the row allows no choice at all: end the turn, as for
        // a row that cannot be read.
        if (allowed.count == 0) return static_cast<int32_t>(settings.eot_token);
        if (settings.sampling_mode == VYR_LLM_SAMPLING_ARG_MAX) {
            return select_greedy(kernels, row, n, penalties, allowed);
        }
    } else if (settings.sampling_mode == VYR_LLM_SAMPLING_ARG_MAX) {
        return select_greedy(kernels, row, n, penalties);
    }
    return choose_stochastic(kernels, draws, row, vocab_size, settings, penalties, allowed);
}

template int32_t choose_token(const SamplingKernels&, DrawSources, const float*, int32_t, const SamplingSettings&);
template int32_t choose_token(const SamplingKernels&, DrawSources, const uint16_t*, int32_t,
                              const SamplingSettings&);

int32_t predict_token(ZeluOutputPrediction* prediction, const SamplingSettings* settings, DrawSources draws) {
    if (prediction == nullptr) return 0;
    // Without an instance or a readable row there is nothing to choose from: end the turn
    // as for an element type that cannot be read.
    if (settings == nullptr || prediction->num_positions < 1 || prediction->logits == nullptr) {
        prediction->stop = 1;
        return settings != nullptr ? static_cast<int32_t>(settings->eot_token) : 0;
    }

    const int32_t data_type = prediction->data_type;
    const int32_t vocab_size = prediction->vocab_size;
    const void* row = last_row(prediction->logits, prediction->num_positions, vocab_size, element_size(data_type));

    const SamplingKernels& kernels = active_kernels();
    int32_t token;
    switch (static_cast<ZeluDataType>(data_type)) {
        case ZeluDataType::fp16:
            token = choose_token(kernels, draws, static_cast<const uint16_t*>(row), vocab_size, *settings);
            break;
        case ZeluDataType::fp32:
            token = choose_token(kernels, draws, static_cast<const float*>(row), vocab_size, *settings);
            break;
        default:
            std::fputs(kUnreadableTypeNotice, stderr);
            token = static_cast<int32_t>(settings->eot_token);
            break;
    }

    const auto id = static_cast<uint32_t>(token);
    if (id == settings->eos_token || id == settings->eot_token) prediction->stop = 1;
    return token;
}

int32_t predict_token(ZeluOutputPrediction* prediction, const SamplingSettings* settings) {
    return predict_token(prediction, settings, thread_draws());
}

}  // namespace kovran
