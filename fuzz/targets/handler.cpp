// The prediction handler with any record the runtime could send: vocabulary size, row
// count, element type and logits bytes (the buffer always holds what the record claims,
// since the handler trusts the runtime's sizes), any sampling mode and parameters
// including NaN, infinities, negative and huge values, with and without an instance.
// Checks the handler's contract (a token in the row, or the end-of-turn token, and the
// stop flag exactly on end tokens) and that every vector kernel set this CPU runs gives
// the scalar reference's answer on the same row. The generation controls (a repeat penalty
// on a list of ids, min_p) are drawn from the input's last bytes and checked, in every
// set, against the plain definition run on a patched copy of the row. A mask of allowed
// tokens drawn from a hash of the whole input (none, sparse lists, dense sets, one id,
// narrower or wider than the row) is checked the same way: every set gives the token of
// the plain definition on a copy whose disallowed ids are minus infinity, and never a
// disallowed id.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "api/instance.h"
#include "common/sampling/draw.h"
#include "common/sampling/greedy.h"
#include "common/sampling/kernels.h"
#include "common/sampling/prediction.h"
#include "common/sampling/stochastic.h"
#include "fuzz_input.h"
#include "kovran.h"
#include "sampling_reference.h"

namespace {

using kovran_fuzz::Input;

constexpr size_t kMaxLogitBytes = 1 << 20;

float pick_float(Input& in) {
    static const float kSpecial[] = {
        0.0f, -0.0f, 1.0f, 0.5f, 0.9f, 0.99f, 1.5f, 2.0f, 1e-6f, 1e-30f, 1e30f, -1.0f, -0.5f,
        std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
        std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::lowest(),
    };
    const uint8_t pick = in.byte();
    if (pick < sizeof kSpecial / sizeof kSpecial[0]) return kSpecial[pick];
    return in.pod<float>();
}

int32_t pick_int(Input& in, const int32_t* table, size_t n) {
    const uint8_t pick = in.byte();
    return pick < n ? table[pick] : in.pod<int32_t>();
}

constexpr int32_t kFp16 = code_of(ZeluDataType::fp16);
constexpr int32_t kFp32 = code_of(ZeluDataType::fp32);

// Bytes per element as the handler counts them: a type without a size in its table (an
// unsigned integer type or an unknown code) counts as 1.
int32_t element_size(int32_t data_type) {
    switch (static_cast<ZeluDataType>(data_type)) {
        case ZeluDataType::i16: case ZeluDataType::fp16: return 2;
        case ZeluDataType::i32: case ZeluDataType::fp32: return 4;
        case ZeluDataType::i64: return 8;
        default: return 1;
    }
}

uint32_t fixed_draw(void* state) { return *static_cast<uint32_t*>(state); }

// The generation controls of one input: a penalty and min_p, each valid, off or out of
// range, and up to 80 ascending ids around and beyond the row's ends.
struct Controls {
    float repeat_penalty = 0.0f;
    float min_p = 0.0f;
    std::vector<int32_t> ids;
};

Controls pick_controls(Input& in, int32_t vocab) {
    static const float kPenalties[] = {0.0f, 1.0f, 1.1f, 1.5f, 4.0f, 1e30f, 0.5f,
                                       std::numeric_limits<float>::infinity(),
                                       std::numeric_limits<float>::quiet_NaN()};
    static const float kMinP[] = {0.0f, 0.0f, 0.05f, 0.3f, 0.9f, 1.0f, -0.1f, std::numeric_limits<float>::quiet_NaN()};
    Controls c;
    const uint8_t pick = in.byte();
    c.repeat_penalty = kPenalties[pick % (sizeof kPenalties / sizeof kPenalties[0])];
    c.min_p = kMinP[(pick >> 4) % (sizeof kMinP / sizeof kMinP[0])];
    const size_t count = in.byte() % 81;
    uint32_t state = in.pod<uint32_t>() | 1u;
    const int64_t span = vocab > 0 ? vocab : 1;
    int64_t id = -static_cast<int64_t>(state % 4);
    for (size_t j = 0; j < count && id <= INT32_MAX; ++j) {
        c.ids.push_back(static_cast<int32_t>(id));
        state = state * 1664525u + 1013904223u;
        // Mostly small steps, so that ids fall into the same groups, now and then a wide one.
        id += 1 + (state >> 28 == 0 ? static_cast<int64_t>(state % static_cast<uint32_t>(span)) : (state >> 24) % 9);
    }
    return c;
}

// With the controls, every set must give the token (and take as many draws) as the plain
// definition on a patched copy of the row.
template <typename T>
void check_controls(const T* row, int32_t vocab, const vyr_llm_instance& instance, uint32_t draw,
                    const Controls& controls) {
    kovran::SamplingSettings settings{instance.sampling_mode, instance.top_k,     instance.top_p,
                                      instance.temperature,   instance.eos_token, instance.eot_token};
    settings.min_p = controls.min_p;
    settings.repeat_penalty = controls.repeat_penalty;
    settings.penalized_ids = controls.ids.data();
    settings.penalized_count = controls.ids.size();
    kovran::CountingDraws want_draws{draw};
    const int32_t expected = kovran::choose_token_reference(row, vocab, settings, want_draws.both());
    const kovran::KernelSetList sets = kovran::vector_kernel_sets();
    for (size_t s = 0; s <= sets.count; ++s) {
        const kovran::SamplingKernels& set = s < sets.count ? *sets.sets[s] : kovran::scalar_kernels();
        kovran::CountingDraws got_draws{draw};
        FUZZ_CHECK(kovran::choose_token(set, got_draws.both(), row, vocab, settings) == expected);
        FUZZ_CHECK(got_draws.calls == want_draws.calls);
    }
}

// A mask of allowed tokens over `width` ids with its storage, or none.
struct Mask {
    std::vector<uint64_t> bits;
    std::vector<int32_t> ids;
    kovran::AllowedTokens tokens;
    bool present = false;
};

void pick_mask(const uint8_t* data, size_t size, int32_t vocab, Mask* mask) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    const unsigned kind = static_cast<unsigned>(h % 8);
    if (kind == 0 || vocab <= 0) return;
    uint64_t state = h | 1u;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    };
    const auto n = static_cast<size_t>(vocab);
    // The width: the row's, narrower (kind 6) or wider (kind 7).
    size_t width = n;
    if (kind == 6) width = 1 + next() % n;
    if (kind == 7) width = n + 1 + next() % 300;
    std::vector<bool> on(width, false);
    if (kind == 1 || kind == 2 || kind == 5) {
        // Sparse: a few ids anywhere, or one.
        const size_t count = kind == 2 ? 1 : 1 + next() % std::min<size_t>(width, 300);
        for (size_t j = 0; j < count; ++j) on[next() % width] = true;
    } else {
        // Dense: each id allowed with a chance between 1/2 and 63/64.
        const uint32_t out = 1 + next() % 32;
        for (size_t i = 0; i < width; ++i) on[i] = next() % 64 >= out;
        on[next() % width] = true;
    }
    mask->bits.assign(width / 64 + 1, 0);
    for (size_t i = 0; i < width; ++i) {
        if (!on[i]) continue;
        mask->bits[i / 64] |= uint64_t{1} << (i % 64);
        mask->ids.push_back(static_cast<int32_t>(i));
    }
    mask->tokens.bits = mask->bits.data();
    mask->tokens.width = width;
    mask->tokens.count = mask->ids.size();
    // Sparse sets come with their list but for kind 5; dense ones with it in kinds 3 and 7.
    const bool listed = kind == 1 || kind == 2 || kind == 3 || kind == 7 || (kind == 6 && (h >> 40) % 2 == 0);
    mask->tokens.ids = listed ? mask->ids.data() : nullptr;
    mask->present = true;
}

// With the mask, every set must give the token (and take as many draws) as the plain
// definition on the patched copy, and that token must be allowed (or the end of turn when
// the mask leaves nothing in the row).
template <typename T>
void check_mask(const T* row, int32_t vocab, const vyr_llm_instance& instance, uint32_t draw,
                const Controls& controls, const Mask& mask) {
    if (!mask.present) return;
    kovran::SamplingSettings settings{instance.sampling_mode, instance.top_k,     instance.top_p,
                                      instance.temperature,   instance.eos_token, instance.eot_token};
    settings.min_p = controls.min_p;
    settings.repeat_penalty = controls.repeat_penalty;
    settings.penalized_ids = controls.ids.data();
    settings.penalized_count = controls.ids.size();
    settings.allowed = &mask.tokens;
    kovran::CountingDraws want_draws{draw};
    const int32_t expected = kovran::choose_token_reference(row, vocab, settings, want_draws.both());
    const auto n = static_cast<size_t>(vocab);
    const bool any =
        std::any_of(mask.ids.begin(), mask.ids.end(), [&](int32_t id) { return static_cast<size_t>(id) < n; });
    if (any) {
        FUZZ_CHECK(expected >= 0 && static_cast<size_t>(expected) < n &&
                   mask.tokens.allows(static_cast<size_t>(expected)));
    } else {
        FUZZ_CHECK(expected == static_cast<int32_t>(instance.eot_token));
    }
    const kovran::KernelSetList sets = kovran::vector_kernel_sets();
    for (size_t s = 0; s <= sets.count; ++s) {
        const kovran::SamplingKernels& set = s < sets.count ? *sets.sets[s] : kovran::scalar_kernels();
        kovran::CountingDraws got_draws{draw};
        FUZZ_CHECK(kovran::choose_token(set, got_draws.both(), row, vocab, settings) == expected);
        FUZZ_CHECK(got_draws.calls == want_draws.calls);
    }
}

// Every vector set must agree with the scalar reference on this very row; mode 1 must
// also agree with the exact path taken step by step from the token-by-token gathering.
template <typename T>
void check_row(const T* row, int32_t vocab, const vyr_llm_instance& instance, int32_t token, uint32_t draw,
               const Controls& controls, const Mask& mask) {
    check_controls(row, vocab, instance, draw, controls);
    check_mask(row, vocab, instance, draw, controls, mask);
    const kovran::KernelSetList sets = kovran::vector_kernel_sets();
    const auto n = static_cast<size_t>(vocab);
    if (instance.sampling_mode == 0) {
        const int32_t expected = kovran::select_greedy_reference(row, vocab);
        FUZZ_CHECK(token == expected);
        for (size_t s = 0; s < sets.count; ++s) FUZZ_CHECK(kovran::select_greedy(*sets.sets[s], row, n) == expected);
        return;
    }
    const kovran::DrawSource fixed{fixed_draw, &draw};
    const kovran::DrawSources draws{fixed, fixed};
    const kovran::SamplingSettings settings{instance.sampling_mode, instance.top_k,     instance.top_p,
                                            instance.temperature,   instance.eos_token, instance.eot_token};
    const int32_t expected = kovran::choose_token(kovran::scalar_kernels(), draws, row, vocab, settings);
    FUZZ_CHECK(expected >= 0 && expected < vocab);
    if (instance.sampling_mode == 1) {
        // Mode 1 may settle without the exact heap; the exact path, step by step from the
        // token-by-token gathering, must give the same token.
        std::vector<kovran::SamplingCandidate> list;
        kovran::gather_candidates_reference(row, vocab, settings, list);
        const float temperature = instance.temperature;
        float total = kovran::weigh_candidates(list, temperature > 0.0f ? temperature : 1.0f);
        const float top_p = instance.top_p;
        if (top_p > 0.0f && top_p < 1.0f && total > 0.0f) total = kovran::nucleus_cut(list, top_p, total);
        const int32_t exact = temperature <= 0.0f ? kovran::largest_logit(list) : kovran::draw_weighted(list, total, fixed);
        FUZZ_CHECK(expected == exact);
    }
    for (size_t s = 0; s < sets.count; ++s) {
        FUZZ_CHECK(kovran::choose_token(*sets.sets[s], draws, row, vocab, settings) == expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    static const int32_t kModes[] = {0, 1, 2, 0, 1, 2, 3, -1, INT32_MAX};
    static const int32_t kTopK[] = {0, 1, 2, 3, 15, 16, 40, 255, 256, 257, 1024, -1, INT32_MIN, INT32_MAX};
    static const int32_t kTokens[] = {0, 1, 2, 3, 7, 100000, -1};
    static const int32_t kTypes[] = {kFp32, kFp16, kFp32, kFp16, kFp32, kFp16, 0, 1, 2, 3, 4, 5, 6, 7, 10, -1};
    static const int32_t kRows[] = {1, 1, 2, 3, 0, -1, INT32_MIN, 4};

    auto instance = std::make_unique<vyr_llm_instance>();
    instance->sampling_mode = pick_int(in, kModes, sizeof kModes / sizeof kModes[0]);
    instance->top_k = pick_int(in, kTopK, sizeof kTopK / sizeof kTopK[0]);
    instance->top_p = pick_float(in);
    instance->temperature = pick_float(in);
    instance->eos_token = static_cast<uint32_t>(pick_int(in, kTokens, sizeof kTokens / sizeof kTokens[0]));
    instance->eot_token = static_cast<uint32_t>(pick_int(in, kTokens, sizeof kTokens / sizeof kTokens[0]));

    const int32_t data_type = pick_int(in, kTypes, sizeof kTypes / sizeof kTypes[0]);
    const int32_t rows = pick_int(in, kRows, sizeof kRows / sizeof kRows[0]);
    const uint8_t vocab_pick = in.byte();
    int32_t vocab;
    if (vocab_pick < 128) {
        vocab = vocab_pick % 40;  // around the group sizes of 4 and 8
    } else if (vocab_pick < 250) {
        vocab = static_cast<int32_t>(in.pod<uint32_t>() % 4096);
    } else if (vocab_pick < 253) {
        vocab = 300 + static_cast<int32_t>(in.pod<uint16_t>()) * 4;  // past the 1024 nucleus window
    } else {
        vocab = -static_cast<int32_t>(in.byte()) - 1;
    }
    // Keep what the record claims within reach of one buffer.
    const int64_t row_bytes = static_cast<int64_t>(vocab > 0 ? vocab : 0) * element_size(data_type);
    const int64_t buffer_rows = rows > 0 ? rows : 1;
    if (row_bytes * buffer_rows > static_cast<int64_t>(kMaxLogitBytes)) {
        vocab = static_cast<int32_t>(kMaxLogitBytes / (buffer_rows * element_size(data_type)));
    }
    const size_t bytes = static_cast<size_t>(vocab > 0 ? vocab : 0) * element_size(data_type) * buffer_rows;

    const uint8_t shape = in.byte();
    const bool no_instance = (shape & 0x0f) == 1;
    const bool no_logits = (shape & 0x0f) == 2;
    // The handler only ever stores 1; whatever the runtime left there otherwise stays.
    static const int32_t kStops[] = {0, 1, -1, 7};
    const int32_t stop_before = kStops[shape >> 6];
    const uint8_t fill = in.byte();
    uint32_t draw = in.pod<uint32_t>();
    const std::string pattern = in.rest();
    // The controls read the last bytes, which also feed the pattern: the inputs kept in the
    // corpus from before the controls existed still describe the same records.
    const size_t tail = size < 6 ? size : 6;
    Input controls_input(data + size - tail, tail);
    const Controls controls = pick_controls(controls_input, vocab);
    Mask mask;
    pick_mask(data, size, vocab, &mask);

    // Exactly the claimed size on the heap, so a read past the rows is caught.
    std::unique_ptr<uint8_t[]> logits(new uint8_t[bytes > 0 ? bytes : 1]);
    uint8_t* buf = logits.get();
    for (size_t i = 0; i < bytes; ++i) buf[i] = pattern.empty() ? 0 : static_cast<uint8_t>(pattern[i % pattern.size()]);
    if (data_type == kFp32 || data_type == kFp16) {
        const size_t n = bytes / element_size(data_type);
        const float special = (fill % 4 == 1) ? std::numeric_limits<float>::quiet_NaN()
                              : (fill % 4 == 2) ? -std::numeric_limits<float>::infinity()
                                                : std::numeric_limits<float>::infinity();
        if (fill % 4 != 0) {
            // A row made only of one special value, or (fill >= 4) sprinkled with it.
            for (size_t i = 0; i < n; ++i) {
                if (fill >= 4 && (i * 2654435761u + fill) % 5 != 0) continue;
                if (data_type == kFp32) {
                    std::memcpy(buf + 4 * i, &special, 4);
                } else {
                    const uint16_t h = std::isnan(special) ? 0x7e00 : (special > 0 ? 0x7c00 : 0xfc00);
                    std::memcpy(buf + 2 * i, &h, 2);
                }
            }
        }
    }

    ZeluOutputPrediction record;
    std::memset(&record, 0, sizeof record);
    record.logits = no_logits ? nullptr : buf;
    record.vocab_size = vocab;
    record.num_positions = rows;
    record.data_type = data_type;
    record.stop = stop_before;

    const int32_t token = common_transformer_output_prediction_handler(&record, no_instance ? nullptr : instance.get());

    const bool readable = !no_instance && !no_logits && rows >= 1;
    if (no_instance) {
        FUZZ_CHECK(token == 0 && record.stop == 1);
        return 0;
    }
    if (!readable || (data_type != kFp16 && data_type != kFp32)) {
        FUZZ_CHECK(token == static_cast<int32_t>(instance->eot_token) && record.stop == 1);
        return 0;
    }
    if (vocab <= 0) {
        FUZZ_CHECK(token == 0);
    } else {
        FUZZ_CHECK(token >= 0 && token < vocab);
    }
    const bool end = static_cast<uint32_t>(token) == instance->eos_token || static_cast<uint32_t>(token) == instance->eot_token;
    FUZZ_CHECK(record.stop == (end ? 1 : stop_before));
    if (vocab <= 0) return 0;

    const uint8_t* row = buf + static_cast<size_t>(rows - 1) * vocab * element_size(data_type);
    if (data_type == kFp16) {
        check_row(reinterpret_cast<const uint16_t*>(row), vocab, *instance, token, draw, controls, mask);
    } else {
        check_row(reinterpret_cast<const float*>(row), vocab, *instance, token, draw, controls, mask);
    }
    return 0;
}
