/*
 * Chooses a token from a row of logits in plain, separate steps built on the scalar kernels.
 * choose_token_reference patches a copy of the row with mask and repeat penalty, then either takes
 * the greedy choice or gathers candidates, weighs and thins them, and draws a position. The mask
 * is consulted again at the end, because a disallowed token stays in the copy as -INFINITY and can
 * still be gathered or picked.
 */
#include "sampling_reference.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "common/sampling/fp16.h"
#include "common/sampling/heap.h"
#include "common/sampling/kernels.h"
#include "common/sampling/stochastic.h"

namespace kovran {
namespace {

// Greedy selection over n values in groups of `group`: step(i, &best) is the group step
// of the group at i, value(i) the single value at i.
template <typename Step, typename Value>
int32_t greedy_groups(size_t n, size_t group, Step step, Value value) {
    // Comparison in the tail is strict, so a later equal value does not win there. When nothing
    // beats -INFINITY the answer is index 0, which callers with a mask must check.
    float best = -INFINITY;
    size_t best_index = 0;
    size_t i = 0;
    // With n = 10 and groups of 4, the steps cover 0 to 3 and 4 to 7, and the loop below takes 8
    // and 9. best carries over from group to group and into that tail.
    for (; i + group <= n; i += group) {
        const int lane = step(i, &best);
        // A negative lane means that nothing in the group beat the best so far.
        if (lane >= 0) best_index = i + static_cast<size_t>(lane);
    }
    for (; i < n; ++i) {
        const float v = value(i);
        if (v > best) {
            best = v;
            best_index = i;
        }
    }
    return static_cast<int32_t>(best_index);
}

// min_p as the plain definition reads: entries below min_p x the largest weight go, the
// rest keep their order, and the total is their sum in list order.
float leave_out_light(std::vector<SamplingCandidate>& list, float min_p, float total) {
    // Written as a negation so that NaN also leaves the list alone, as do values of 0 or below and
    // 1 or above. Past this point the list must not be empty.
    if (!(min_p > 0.0f && min_p < 1.0f)) return total;
    float top = list[0].weight;
    for (const SamplingCandidate& c : list) top = c.weight > top ? c.weight : top;
    std::vector<SamplingCandidate> kept;
    float sum = 0.0f;
    for (const SamplingCandidate& c : list) {
        // With weights 0.5, 0.3 and 0.04 and min_p 0.1 the limit is 0.05, so the last entry goes
        // and the new total is about 0.8.
        if (!(c.weight < min_p * top)) {
            kept.push_back(c);
            sum += c.weight;
        }
    }
    list = kept;
    return sum;
}

uint32_t next(DrawSource source) { return source.next(source.state); }

// Whether the settings' mask (if any) lets id be chosen from a row of n tokens.
bool allowed_in(const SamplingSettings& settings, size_t id, size_t n) {
    // Without a mask every id passes. With one, ids outside the row fail before the mask is asked,
    // including negative ids, which the callers' cast turns into huge values.
    return settings.allowed == nullptr || (id < n && settings.allowed->allows(id));
}

// The lowest id of the row the mask allows, or n when there is none.
size_t lowest_allowed(const SamplingSettings& settings, size_t n) {
    size_t id = 0;
    while (id < n && !allowed_in(settings, id, n)) ++id;
    return id;
}

// The position of the largest logit, walking in list order; ties keep the earlier entry.
size_t largest_position(const std::vector<SamplingCandidate>& list) {
    size_t best = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].logit > list[best].logit) best = i;
    }
    return best;
}

// The token at `position` of the patched copy's list, with a disallowed entry replaced as
// the walk over the allowed entries alone gives it: the first of them for position 0, the
// last for any other, the lowest allowed id of the row when the list holds none.
int32_t masked_choice(const std::vector<SamplingCandidate>& list, size_t position, const SamplingSettings& settings,
                      size_t n) {
    // For ids 7, 3, 5, 9 with 7 and 9 disallowed, position 0 gives 3 and position 3 gives 5.
    if (allowed_in(settings, static_cast<size_t>(list[position].id), n)) return list[position].id;
    std::vector<int32_t> kept;
    for (const SamplingCandidate& c : list) {
        if (allowed_in(settings, static_cast<size_t>(c.id), n)) kept.push_back(c.id);
    }
    // choose_token_reference has already returned when the mask allows nothing in the row, so an
    // allowed id exists here.
    if (kept.empty()) return static_cast<int32_t>(lowest_allowed(settings, n));
    return position == 0 ? kept.front() : kept.back();
}

}  // namespace

template <typename T>
int32_t select_greedy_reference(const T* row, int32_t vocab_size) {
    if (vocab_size <= 0) return 0;
    const SamplingKernels& scalar = scalar_kernels();
    return greedy_groups(
        static_cast<size_t>(vocab_size), kGroupSize<T>,
        [&](size_t i, float* best) { return beat_group(scalar, row + i, best); },
        [&](size_t i) { return logit_value(row[i]); });
}

template <typename T>
int32_t select_greedy_reference(const std::vector<float>& values) {
    // The values are floats for either T, but the group size is still that of T, so the groups
    // fall on the same positions as in the overload that reads a row.
    const SamplingKernels& scalar = scalar_kernels();
    return greedy_groups(
        values.size(), kGroupSize<T>,
        [&](size_t i, float* best) {
            if constexpr (std::is_same_v<T, float>) {
                return beat_group(scalar, values.data() + i, best);
            } else {
                // A half-precision row has been widened by now, so its group step needs the
                // variant that reads floats.
                return beat_widened_half_group(values.data() + i, best);
            }
        },
        [&](size_t i) { return values[i]; });
}

template <typename T>
void gather_candidates_reference(const T* row, int32_t vocab_size, const SamplingSettings& settings,
                                 std::vector<SamplingCandidate>& list) {
    constexpr auto by_logit = &SamplingCandidate::logit;
    constexpr size_t whole = sizeof(SamplingCandidate);
    list.clear();
    const size_t n = static_cast<size_t>(std::max(vocab_size, 0));
    const size_t k = candidate_limit(settings.sampling_mode, settings.top_k, vocab_size);
    for (size_t i = 0; i < n; ++i) {
        const SamplingCandidate candidate{static_cast<int32_t>(i), logit_value(row[i]), 0.0f};
        // Without a top limit the list holds the whole row in id order; otherwise it ends up in
        // heap order, sorted neither by id nor by logit. Later steps walk the list as it stands,
        // so this order affects ties and draws.
        if (!keeps_top(settings.sampling_mode)) {
            list.push_back(candidate);
        } else if (list.size() < k) {
            list.push_back(candidate);
            heap_push<by_logit, whole>(list.data(), list.size());
        } else if (candidate.logit > list[0].logit) {
            // The pop frees the last slot for the new candidate, and the push then restores the
            // heap.
            heap_pop<by_logit, whole>(list.data(), k);
            list[k - 1] = candidate;
            heap_push<by_logit, whole>(list.data(), k);
        }
    }
}

template <typename T>
std::vector<float> patched_copy(const T* row, size_t n, const SamplingSettings& settings) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = logit_value(row[i]);
    if (settings.allowed != nullptr) {
        for (size_t i = 0; i < n; ++i) {
            if (!allowed_in(settings, i, n)) values[i] = -INFINITY;
        }
    }
    const float p = settings.repeat_penalty;
    // NaN and penalties of 1 or less change nothing. Infinity is left out as well: it would turn a
    // logit of 0 into NaN.
    if (!(p > 1.0f) || std::isinf(p)) return values;
    // An id listed twice is penalized twice: with a penalty of 2, a logit of 8 becomes 2.
    for (size_t j = 0; j < settings.penalized_count; ++j) {
        const int32_t id = settings.penalized_ids[j];
        if (id < 0 || static_cast<size_t>(id) >= n) continue;
        float& v = values[static_cast<size_t>(id)];
        if (!allowed_in(settings, static_cast<size_t>(id), n)) continue;
        // Both branches lower the logit: with 1.5, 3 becomes 2 and -3 becomes -4.5. Dividing a
        // negative one would raise it.
        v = v > 0.0f ? v / p : v * p;
    }
    return values;
}

template <typename T>
int32_t choose_token_reference(const T* row, int32_t vocab_size, const SamplingSettings& settings, DrawSources draws) {
    if (vocab_size <= 0) return 0;
    const auto n = static_cast<size_t>(vocab_size);
    // Only a mask that allows nothing in the row leads here; without a mask the lowest allowed id
    // is 0.
    if (lowest_allowed(settings, n) == n) return static_cast<int32_t>(settings.eot_token);
    const std::vector<float> values = patched_copy(row, n, settings);
    if (settings.sampling_mode == 0) {
        const auto token = static_cast<size_t>(select_greedy_reference<T>(values));
        // If no value beats -INFINITY, the greedy answer is index 0 even when the mask forbids it,
        // hence the second check.
        return static_cast<int32_t>(allowed_in(settings, token, n) ? token : lowest_allowed(settings, n));
    }
    std::vector<SamplingCandidate> list;
    gather_candidates_reference(values.data(), vocab_size, settings, list);
    // Captures the list by reference, so a position refers to the list as thinned by the time of
    // the call.
    auto choice = [&](size_t position) { return masked_choice(list, position, settings, n); };
    const float temperature = settings.temperature;
    if (settings.sampling_mode == 2) {
        // This path neither weighs nor draws, so the random source does not advance.
        if (temperature <= 0.0f) return choice(largest_position(list));
        // The weighing runs first, as an argument, so the weights exist when the light entries are
        // dropped.
        const float total = leave_out_light(list, settings.min_p, weigh_candidates(list, temperature));
        if (total <= 0.0f) return choice(0);
        return choice(draw_position(list.data(), list.size(), total, next(draws.top_k)));
    }
    // A temperature of 0 or below cannot scale the logits, so 1 stands in for it to give the
    // nucleus cut its weights.
    float total = weigh_candidates(list, temperature > 0.0f ? temperature : 1.0f);
    if (temperature <= 0.0f) {
        // min_p plays no part at this temperature; only the nucleus cut can shorten the list
        // before the largest logit is taken.
        if (settings.top_p > 0.0f && settings.top_p < 1.0f && total > 0.0f) nucleus_cut(list, settings.top_p, total);
        return choice(largest_position(list));
    }
    // min_p comes before top_p, so the nucleus is measured against the reduced total.
    total = leave_out_light(list, settings.min_p, total);
    if (settings.top_p > 0.0f && settings.top_p < 1.0f && total > 0.0f) {
        total = nucleus_cut(list, settings.top_p, total);
    }
    // With no weight to draw from, the first entry is taken and no random number is used up.
    if (total <= 0.0f) return choice(0);
    return choice(draw_position(list.data(), list.size(), total, next(draws.weighted)));
}

// The templates are defined in this source file, so other files can link only against the float
// and uint16_t versions instantiated here.
template int32_t select_greedy_reference(const float*, int32_t);
template int32_t select_greedy_reference(const uint16_t*, int32_t);
// T is spelled out because it cannot be deduced from a vector of floats.
template int32_t select_greedy_reference<float>(const std::vector<float>&);
template int32_t select_greedy_reference<uint16_t>(const std::vector<float>&);
template void gather_candidates_reference(const float*, int32_t, const SamplingSettings&,
                                          std::vector<SamplingCandidate>&);
template void gather_candidates_reference(const uint16_t*, int32_t, const SamplingSettings&,
                                          std::vector<SamplingCandidate>&);
template std::vector<float> patched_copy(const float*, size_t, const SamplingSettings&);
template std::vector<float> patched_copy(const uint16_t*, size_t, const SamplingSettings&);
template int32_t choose_token_reference(const float*, int32_t, const SamplingSettings&, DrawSources);
template int32_t choose_token_reference(const uint16_t*, int32_t, const SamplingSettings&, DrawSources);

}  // namespace kovran
