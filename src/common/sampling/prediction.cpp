#include "common/sampling/prediction.h"

#include <cstdio>

#include "common/sampling/greedy.h"
#include "common/sampling/stochastic.h"

namespace kovran {
namespace {

// Bytes per logit; only used to find the last row. Unknown types count as 1.
int32_t element_size(int32_t data_type) {
    switch (data_type) {
        case 1: return 1;  // i8
        case 3: return 2;  // i16
        case 5: return 4;  // i32
        case 7: return 8;  // i64
        case kDataTypeFp16: return 2;
        case kDataTypeFp32: return 4;
        default:
            std::fputs("TODO\n", stderr);
            return 1;
    }
}

// The row of the newest position. The row size is a 32-bit product, as the runtime
// computes it; the offset and the address are 64-bit.
const void* last_row(const void* logits, int32_t num_positions, int32_t vocab_size, int32_t size) {
    const auto row_bytes = static_cast<int32_t>(static_cast<uint32_t>(vocab_size) * static_cast<uint32_t>(size));
    const int64_t offset = static_cast<int64_t>(num_positions - 1) * static_cast<int64_t>(row_bytes);
    return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(logits) + static_cast<uintptr_t>(offset));
}

}  // namespace

int32_t predict_token(ZeluOutputPrediction* prediction, const SamplingSettings* settings) {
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

    int32_t token;
    if (data_type != kDataTypeFp16 && data_type != kDataTypeFp32) {
        std::fputs("TODO\n", stderr);
        token = static_cast<int32_t>(settings->eot_token);
    } else if (settings->sampling_mode == 0) {
        token = select_greedy(row, data_type, vocab_size);
    } else if (vocab_size <= 0) {
        token = 0;
    } else {
        token = select_stochastic(row, data_type, vocab_size, settings->sampling_mode, settings->top_k,
                                  settings->top_p, settings->temperature);
    }

    const auto id = static_cast<uint32_t>(token);
    if (id == settings->eos_token || id == settings->eot_token) prediction->stop = 1;
    return token;
}

}  // namespace kovran
