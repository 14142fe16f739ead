#include "common/sampling/stochastic.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <random>
#include <string>

#include "common/sampling/fp16.h"
#include "common/sampling/greedy.h"
#include "common/sampling/heap.h"
#include "common/sampling/nucleus.h"

namespace kovran {
namespace {

constexpr auto kByLogit = &SamplingCandidate::logit;
constexpr auto kByWeight = &SamplingCandidate::weight;
constexpr size_t kWhole = sizeof(SamplingCandidate);

// Mode 1 keeps this many candidates unless top_k asks for 16 or more.
constexpr int32_t kTopPCandidates = 256;
constexpr int32_t kTopPMinTopK = 16;
// The nucleus is looked for among this many heaviest entries first.
constexpr size_t kNucleusWindow = 1024;

thread_local std::vector<SamplingCandidate> fp16_candidates;
thread_local std::vector<SamplingCandidate> fp32_candidates;

struct ThreadGenerator {
    std::mt19937 engine;
    bool seeded = false;
};
thread_local ThreadGenerator top_k_generator;
thread_local ThreadGenerator weighted_generator;

uint32_t next_from_thread_generator(void* state) {
    auto* generator = static_cast<ThreadGenerator*>(state);
    if (!generator->seeded) {
        generator->engine.seed(random_seed("/dev/urandom"));
        generator->seeded = true;
    }
    return static_cast<uint32_t>(generator->engine());
}

template <typename T>
void gather_all(const T* row, size_t n, std::vector<SamplingCandidate>& list) {
    for (size_t i = 0; i < n; ++i) list.push_back(SamplingCandidate{static_cast<int32_t>(i), logit_value(row[i]), 0.0f});
}

// Token by token, moving whole entries.
template <typename T>
void gather_top_reference(const T* row, size_t n, size_t k, std::vector<SamplingCandidate>& list) {
    for (size_t i = 0; i < n; ++i) {
        const SamplingCandidate candidate{static_cast<int32_t>(i), logit_value(row[i]), 0.0f};
        if (list.size() < k) {
            list.push_back(candidate);
            heap_push<kByLogit, kWhole>(list.data(), list.size());
        } else if (candidate.logit > list[0].logit) {
            heap_pop<kByLogit, kWhole>(list.data(), k);
            list[k - 1] = candidate;
            heap_push<kByLogit, kWhole>(list.data(), k);
        }
    }
}

bool keeps_top(int32_t sampling_mode) { return sampling_mode == 1 || sampling_mode == 2; }

}  // namespace

std::vector<SamplingCandidate>& candidate_list(int32_t data_type) {
    return data_type == kDataTypeFp16 ? fp16_candidates : fp32_candidates;
}

size_t candidate_limit(int32_t sampling_mode, int32_t top_k, int32_t vocab_size) {
    if (vocab_size <= 0) return 0;
    if (!keeps_top(sampling_mode)) return static_cast<size_t>(vocab_size);
    const int32_t cap = (sampling_mode == 1 && top_k < kTopPMinTopK) ? kTopPCandidates : std::max(top_k, 1);
    return static_cast<size_t>(std::min(cap, vocab_size));
}

namespace {

// The list for one call: every token in id order for modes that keep no top, else the
// k highest logits as a min-heap, gathered by `gather_top(typed_row, n, k, list)`.
template <typename GatherTop>
void gather_into(const void* row, int32_t data_type, int32_t vocab_size, int32_t sampling_mode, int32_t top_k,
                 std::vector<SamplingCandidate>& list, GatherTop gather_top) {
    list.clear();
    const size_t n = static_cast<size_t>(std::max(vocab_size, 0));
    const size_t k = candidate_limit(sampling_mode, top_k, vocab_size);
    list.reserve(k);
    const bool fp16 = data_type == kDataTypeFp16;
    if (!keeps_top(sampling_mode)) {
        if (fp16) {
            gather_all(static_cast<const uint16_t*>(row), n, list);
        } else {
            gather_all(static_cast<const float*>(row), n, list);
        }
    } else if (fp16) {
        gather_top(static_cast<const uint16_t*>(row), n, k, list);
    } else {
        gather_top(static_cast<const float*>(row), n, k, list);
    }
}

void gather_top_with(const SamplingKernels& kernels, const uint16_t* row, size_t n, size_t k,
                     std::vector<SamplingCandidate>& list) {
    list.resize(k);  // within the reserved storage; entries start as {0, 0, 0}
    kernels.gather_top_f16(row, n, k, list.data());
}

void gather_top_with(const SamplingKernels& kernels, const float* row, size_t n, size_t k,
                     std::vector<SamplingCandidate>& list) {
    list.resize(k);
    kernels.gather_top_f32(row, n, k, list.data());
}

}  // namespace

void gather_candidates(const SamplingKernels& kernels, const void* row, int32_t data_type, int32_t vocab_size,
                       int32_t sampling_mode, int32_t top_k, std::vector<SamplingCandidate>& list) {
    gather_into(row, data_type, vocab_size, sampling_mode, top_k, list,
                [&kernels](const auto* typed, size_t n, size_t k, std::vector<SamplingCandidate>& out) {
                    gather_top_with(kernels, typed, n, k, out);
                });
}

void gather_candidates_reference(const void* row, int32_t data_type, int32_t vocab_size, int32_t sampling_mode,
                                 int32_t top_k, std::vector<SamplingCandidate>& list) {
    gather_into(row, data_type, vocab_size, sampling_mode, top_k, list,
                [](const auto* typed, size_t n, size_t k, std::vector<SamplingCandidate>& out) {
                    gather_top_reference(typed, n, k, out);
                });
}

DrawSource thread_top_k_draws() { return DrawSource{next_from_thread_generator, &top_k_generator}; }
DrawSource thread_weighted_draws() { return DrawSource{next_from_thread_generator, &weighted_generator}; }

uint32_t random_seed(const char* device) noexcept {
    try {
        std::random_device source{std::string(device)};
        return static_cast<uint32_t>(source());
    } catch (...) {
        // No device to read: the clock still differs between calls, and the address of a
        // thread-local keeps two threads seeding at the same tick apart.
    }
    static thread_local char marker;
    const uint64_t ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const uint64_t mixed = (ticks ^ reinterpret_cast<uintptr_t>(&marker)) * 0x9e3779b97f4a7c15ull;
    return static_cast<uint32_t>(mixed >> 32);
}

int32_t largest_logit(const std::vector<SamplingCandidate>& list) {
    if (list.empty()) return 0;
    const SamplingCandidate* best = &list[0];
    for (const SamplingCandidate& c : list) {
        if (c.logit > best->logit) best = &c;
    }
    return best->id;
}

float draw_fraction(uint32_t u) { return static_cast<float>(u) * 0x1p-32f; }

size_t draw_position(const SamplingCandidate* list, size_t n, float total, uint32_t u) {
    float x = total * draw_fraction(u);
    for (size_t i = 0; i < n; ++i) {
        x -= list[i].weight;
        if (x <= 0.0f) return i;
    }
    // Rounding (c close to 1) or a NaN weight can leave x above 0 to the end.
    return n - 1;
}

float weigh_candidates(std::vector<SamplingCandidate>& list, float temperature) {
    float top = list[0].logit;
    for (const SamplingCandidate& c : list) {
        if (c.logit > top) top = c.logit;
    }
    float total = 0.0f;
    for (SamplingCandidate& c : list) {
        c.weight = std::exp((c.logit - top) / temperature);
        total += c.weight;
    }
    return total;
}

void partial_sort_by_weight(SamplingCandidate* list, size_t w, size_t n) {
    heap_make<kByWeight, kWhole>(list, w);
    for (size_t i = w; i < n; ++i) {
        if (list[i].weight > list[0].weight) {
            std::swap(list[i], list[0]);
            heap_sift_down<kByWeight, kWhole>(list, 0, w);
        }
    }
    for (size_t m = w; m >= 2; --m) heap_pop<kByWeight, kWhole>(list, m);
}

float nucleus_cut(std::vector<SamplingCandidate>& list, float top_p, float total) {
    const size_t n = list.size();
    if (n == 0) return total;
    const float threshold = top_p * total;
    size_t w = std::min(n, kNucleusWindow);
    size_t kept = n;
    float sum = 0.0f;
    for (;;) {
        partial_sort_by_weight(list.data(), w, n);
        sum = 0.0f;
        size_t count = 0;
        while (count < w) {
            sum += list[count].weight;
            ++count;
            if (sum >= threshold) break;
        }
        if (sum >= threshold) {
            kept = count;
            break;
        }
        if (w == n) {
            kept = n;
            break;
        }
        w = std::min(n, 2 * w);
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
    return sum;
}

int32_t draw_top_k(std::vector<SamplingCandidate>& list, float temperature, DrawSource draws) {
    if (list.empty()) return 0;
    if (temperature <= 0.0f) return largest_logit(list);
    const float total = weigh_candidates(list, temperature);
    if (total <= 0.0f) return list[0].id;
    return list[draw_position(list.data(), list.size(), total, draws.next(draws.state))].id;
}

int32_t draw_weighted(const std::vector<SamplingCandidate>& list, float total, DrawSource draws) {
    if (list.empty()) return 0;
    if (total <= 0.0f) return list[0].id;
    return list[draw_position(list.data(), list.size(), total, draws.next(draws.state))].id;
}

int32_t select_stochastic_with(const SamplingKernels& kernels, DrawSource top_k_draws, DrawSource weighted_draws,
                               const void* row, int32_t data_type, int32_t vocab_size, int32_t sampling_mode,
                               int32_t top_k, float top_p, float temperature) {
    std::vector<SamplingCandidate>& list = candidate_list(data_type);
    HeldDraw held{weighted_draws};  // lives to the end: the exact path may draw through it
    if (sampling_mode == 1) {
        const size_t k = candidate_limit(sampling_mode, top_k, vocab_size);
        if (nucleus_fast_applies(k, top_p)) {
            int32_t token = 0;
            try {
                if (select_nucleus_fast(kernels, row, data_type, static_cast<size_t>(vocab_size), k, top_p,
                                        temperature, held.source(), list, &token) == NucleusOutcome::settled) {
                    return token;
                }
            } catch (const std::bad_alloc&) {
                // The exact path below needs less storage and may still find it.
            }
            // Whatever value the shorter road drew, the exact path's draw takes the same.
            weighted_draws = held.source();
        }
    }
    try {
        gather_candidates(kernels, row, data_type, vocab_size, sampling_mode, top_k, list);
    } catch (const std::bad_alloc&) {
        // The runtime needs a token regardless; the largest logit is the safest one.
        list.clear();
        return select_greedy_with(kernels, row, data_type, vocab_size);
    }
    if (sampling_mode == 2) return draw_top_k(list, temperature, top_k_draws);

    // A NaN temperature is not above 0 either, and weighs with 1 as well.
    const float t = temperature > 0.0f ? temperature : 1.0f;
    float total = weigh_candidates(list, t);
    if (top_p > 0.0f && top_p < 1.0f && total > 0.0f) total = nucleus_cut(list, top_p, total);
    if (temperature <= 0.0f) return largest_logit(list);
    return draw_weighted(list, total, weighted_draws);
}

int32_t select_stochastic(const void* row, int32_t data_type, int32_t vocab_size, int32_t sampling_mode,
                          int32_t top_k, float top_p, float temperature) {
    return select_stochastic_with(active_kernels(), thread_top_k_draws(), thread_weighted_draws(), row, data_type,
                                  vocab_size, sampling_mode, top_k, top_p, temperature);
}

}  // namespace kovran
