// Rows, records and instances for the token selection tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/instance.h"
#include "common/sampling/fp16.h"
#include "common/sampling/kernels.h"
#include "common/sampling/settings.h"
#include "kovran.h"
#include "runtime/zelu.h"

namespace sampling_test {

constexpr float kNaN = NAN;
constexpr float kInf = INFINITY;
constexpr int32_t kFp16 = code_of(ZeluDataType::fp16);
constexpr int32_t kFp32 = code_of(ZeluDataType::fp32);

// Half-precision bits of a value that half precision holds exactly (all test values do).
inline uint16_t half_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    const auto sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
    if (std::isnan(f)) return static_cast<uint16_t>(sign | 0x7e00u);
    if (std::isinf(f)) return static_cast<uint16_t>(sign | 0x7c00u);
    if (f == 0.0f) return sign;
    const int exponent = static_cast<int>((b >> 23) & 0xffu) - 127 + 15;
    if (exponent < 1 || exponent > 30 || (b & 0x1fffu) != 0) throw std::invalid_argument("not a normal half");
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(exponent) << 10 | ((b >> 13) & 0x3ffu));
}

// Nearest half bits, ties to even, of any value (NaN, infinities and subnormals included).
inline uint16_t half_nearest(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    const auto sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
    const uint32_t magnitude = b & 0x7fffffffu;
    if (magnitude > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u);
    if (magnitude >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);
    if (magnitude < 0x38800000u) {  // below 2^-14: a subnormal half or zero
        return static_cast<uint16_t>(sign | static_cast<uint32_t>(std::nearbyint(std::fabs(f) * 16777216.0f)));
    }
    const uint32_t rounded = magnitude + 0xfffu + ((magnitude >> 13) & 1u) - (112u << 23);
    return static_cast<uint16_t>(sign | (rounded >> 13));
}

inline std::vector<uint16_t> halves_of(const std::vector<float>& values) {
    std::vector<uint16_t> out;
    for (float v : values) out.push_back(half_of(v));
    return out;
}

// A row given as singles, with the same values rounded to halves, under a name.
struct NamedRow {
    std::string name;
    std::vector<float> fp32;
    std::vector<uint16_t> fp16;
};

inline NamedRow named(std::string name, std::vector<float> values) {
    NamedRow r{std::move(name), std::move(values), {}};
    for (float v : r.fp32) r.fp16.push_back(half_nearest(v));
    return r;
}

// Every vector set this CPU runs, and the same with the scalar set first.
inline std::vector<const kovran::SamplingKernels*> vector_sets() {
    const kovran::KernelSetList list = kovran::vector_kernel_sets();
    return std::vector<const kovran::SamplingKernels*>(list.sets, list.sets + list.count);
}
inline std::vector<const kovran::SamplingKernels*> all_sets() {
    std::vector<const kovran::SamplingKernels*> sets = vector_sets();
    sets.insert(sets.begin(), &kovran::scalar_kernels());
    return sets;
}

inline uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Every id whose value is above t, straight from the definition.
template <typename T>
std::vector<uint32_t> ids_above(const std::vector<T>& row, float t) {
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < row.size(); ++i) {
        if (kovran::logit_value(row[i]) > t) ids.push_back(static_cast<uint32_t>(i));
    }
    return ids;
}

// Rows of normally distributed logits (mean 0, deviation 2) from one seeded generator;
// successive rows continue its sequence.
class NormalLogits {
public:
    explicit NormalLogits(uint32_t seed) : rng_(seed) {}
    std::vector<float> operator()(size_t n) {
        std::vector<float> r(n);
        for (float& v : r) v = logit_(rng_);
        return r;
    }

private:
    std::mt19937 rng_;
    std::normal_distribution<float> logit_{0.0f, 2.0f};
};

// A zero-filled instance, as vyr_llm_init allocates it, with the fields token selection reads.
// Copies share one record, so that tables of cases can hold instances.
struct Instance {
    std::shared_ptr<vyr_llm_instance> owner = std::make_shared<vyr_llm_instance>();
    vyr_llm_instance& record = *owner;
    Instance(int32_t mode, int32_t top_k, float top_p, float temperature, uint32_t eos = 100000,
             uint32_t eot = 100001) {
        record.sampling_mode = mode;
        record.top_k = top_k;
        record.top_p = top_p;
        record.temperature = temperature;
        record.eos_token = eos;
        record.eot_token = eot;
    }
};

// The settings token selection reads, for calls below the handler.
inline kovran::SamplingSettings settings_for(int32_t mode, int32_t top_k, float top_p, float temperature) {
    return kovran::SamplingSettings{mode, top_k, top_p, temperature, 100000, 100001};
}

// A prediction record over one row (or `positions` copies of it) with `stop` clear.
inline ZeluOutputPrediction record_for(const void* logits, int32_t vocab_size, int32_t data_type,
                                       int32_t positions = 1) {
    ZeluOutputPrediction p;
    std::memset(&p, 0, sizeof p);
    p.logits = const_cast<void*>(logits);
    p.vocab_size = vocab_size;
    p.num_positions = positions;
    p.data_type = data_type;
    return p;
}

// The handler only reads the instance; the callback signature just is not const.
inline void* user_data(const Instance& instance) { return const_cast<vyr_llm_instance*>(&instance.record); }

inline int32_t predict(const std::vector<float>& row, const Instance& instance) {
    ZeluOutputPrediction p = record_for(row.data(), static_cast<int32_t>(row.size()), kFp32);
    return common_transformer_output_prediction_handler(&p, user_data(instance));
}

inline int32_t predict(const std::vector<uint16_t>& row, const Instance& instance) {
    ZeluOutputPrediction p = record_for(row.data(), static_cast<int32_t>(row.size()), kFp16);
    return common_transformer_output_prediction_handler(&p, user_data(instance));
}

}  // namespace sampling_test
