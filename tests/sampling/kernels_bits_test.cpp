// The half-precision scans compare stored bits as integers (common/sampling/ordered_bits.h)
// and skip a vector of lanes without widening any. These cases aim where that could differ
// from the scalar reference: thresholds of both signs, on and between half values; both
// zeros; NaN of either sign, quiet or not, in every lane; subnormals; infinities; and
// lengths that end in every tail of every set's loops. The single-precision collecting
// scan, which now skips whole steps, meets the same lanes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/sampling/fp16.h"
#include "common/sampling/greedy.h"
#include "common/sampling/kernels.h"
#include "common/sampling/ordered_bits.h"
#include "common/sampling/stochastic.h"
#include "sampling_reference.h"
#include "support.h"

using kovran::SamplingKernels;
using sampling_test::bits_of;
using sampling_test::ids_above;
using sampling_test::vector_sets;

namespace {

float single_of_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// The value of every half that is not NaN, in key order: entry k + 0x7c00 holds the half
// with key k (the key of both zeros is 0, so 0x0000 stands for them).
const std::vector<float>& values_by_key() {
    static const std::vector<float> table = [] {
        std::vector<float> t;
        for (int32_t k = -kovran::kHalfInfinity; k <= kovran::kHalfInfinity; ++k) {
            const auto bits = static_cast<uint16_t>(k < 0 ? 0x8000 | -k : k);
            t.push_back(kovran::fp16_to_fp32(bits));
        }
        return t;
    }();
    return table;
}

TEST(OrderedBits, HalfKeysOrderEveryHalfAsItsValue) {
    const std::vector<float>& table = values_by_key();
    for (size_t j = 1; j < table.size(); ++j) ASSERT_LT(table[j - 1], table[j]) << "key " << j;
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const auto bits = static_cast<uint16_t>(h);
        const int32_t key = kovran::half_key(bits);
        if ((h & 0x7fffu) > 0x7c00u) {
            // NaNs lie beyond the infinities, on the side of their sign.
            EXPECT_TRUE(h & 0x8000u ? key < -kovran::kHalfInfinity : key > kovran::kHalfInfinity) << std::hex << h;
            continue;
        }
        ASSERT_EQ(table[static_cast<size_t>(key + kovran::kHalfInfinity)], kovran::fp16_to_fp32(bits)) << std::hex << h;
    }
}

// Every half value and the floats just beside it, and floats between and beyond halves.
std::vector<float> thresholds_everywhere() {
    std::vector<float> t;
    for (float v : values_by_key()) {
        t.push_back(v);
        t.push_back(std::nextafter(v, -INFINITY));
        t.push_back(std::nextafter(v, INFINITY));
    }
    const float extra[] = {0.0f, -0.0f, FLT_TRUE_MIN, -FLT_TRUE_MIN, 1e-40f, -1e-40f, FLT_MIN, -FLT_MIN,
                           0x1p-25f, -0x1p-25f, 0x1.8p-24f, -0x1.8p-24f, 65519.0f, -65519.0f, 65520.0f, -65520.0f,
                           65536.0f, -65536.0f, 1e10f, -1e10f, FLT_MAX, -FLT_MAX};
    t.insert(t.end(), std::begin(extra), std::end(extra));
    std::mt19937 rng(314);
    for (int i = 0; i < 20000; ++i) {
        const float f = single_of_bits(static_cast<uint32_t>(rng()));
        if (f == f) t.push_back(f);
    }
    return t;
}

TEST(OrderedBits, FloorKeyIsTheKeyOfTheLargestHalfNotAbove) {
    const std::vector<float>& table = values_by_key();
    for (float t : thresholds_everywhere()) {
        const auto above = std::upper_bound(table.begin(), table.end(), t);
        ASSERT_NE(above, table.begin()) << t;  // -inf is never above t
        const auto want = static_cast<int32_t>(above - table.begin()) - 1 - kovran::kHalfInfinity;
        ASSERT_EQ(kovran::half_floor_key(t), want) << std::hexfloat << t;
    }
}

// One lane of every kind the integer comparison handles apart, for each element type.
struct Lane {
    const char* name;
    uint32_t bits;
};
const Lane kHalfLanes[] = {
    {"+NaN", 0x7e00},         {"+NaN low", 0x7c01},     {"+NaN high", 0x7fff},    {"-NaN", 0xfe00},
    {"-NaN low", 0xfc01},     {"-NaN high", 0xffff},    {"+inf", 0x7c00},         {"-inf", 0xfc00},
    {"+0", 0x0000},           {"-0", 0x8000},           {"+subnormal", 0x0001},   {"-subnormal", 0x8001},
    {"+subnormal max", 0x03ff}, {"-subnormal max", 0x83ff}, {"+normal min", 0x0400}, {"-normal min", 0x8400},
    {"+max", 0x7bff},         {"-max", 0xfbff},         {"1", 0x3c00},            {"-1", 0xbc00},
};
const Lane kSingleLanes[] = {
    {"+NaN", 0x7fc00000},       {"+NaN low", 0x7f800001},   {"-NaN", 0xffc00000},       {"-NaN low", 0xff800001},
    {"+inf", 0x7f800000},       {"-inf", 0xff800000},       {"+0", 0x00000000},         {"-0", 0x80000000},
    {"+subnormal", 0x00000001}, {"-subnormal", 0x80000001}, {"+normal min", 0x00800000}, {"-normal min", 0x80800000},
    {"1", 0x3f800000},          {"-1", 0xbf800000},
};
// Backgrounds below, at and above the thresholds around them.
const float kBackgrounds[] = {-INFINITY, -2.0f, -0.0f, 0.5f};
// Thresholds of both signs: on half values, between them, at the ends and NaN.
const float kThresholds[] = {-INFINITY, -65520.0f, -65504.0f, -1.0f, -0x1p-24f, -1e-10f, -0.0f, 0.0f,
                             1e-10f,    0x1p-24f,  0x1.8p-24f, 0x1p-14f, 0.5f, 1.0f, 65504.0f, 70000.0f,
                             INFINITY,  NAN,       -NAN};

template <typename T>
T element(uint32_t bits) {
    if constexpr (sizeof(T) == 2) {
        return static_cast<T>(bits);
    } else {
        return single_of_bits(bits);
    }
}

template <typename T>
T element_of(float f) {
    if constexpr (sizeof(T) == 2) {
        return sampling_test::half_of(f);
    } else {
        return f;
    }
}

// Longer than two of the widest blocks (64 halves or 32 singles), ending with a run shorter
// than every narrower step, so that each loop and each tail of every set is reached.
template <typename T>
constexpr size_t kRowLength = sizeof(T) == 2 ? 2 * 64 + 16 + 8 + 7 : 2 * 32 + 16 + 8 + 3;

template <typename T>
size_t find_above(const SamplingKernels& set, const std::vector<T>& row, size_t begin, size_t end, float t) {
    if constexpr (sizeof(T) == 2) {
        return set.find_above_f16(row.data(), begin, end, t);
    } else {
        return set.find_above_f32(row.data(), begin, end, t);
    }
}

template <typename T>
size_t collect_above(const SamplingKernels& set, const std::vector<T>& row, float t, uint32_t* ids, size_t limit) {
    if constexpr (sizeof(T) == 2) {
        return set.collect_above_f16(row.data(), row.size(), t, ids, limit);
    } else {
        return set.collect_above_f32(row.data(), row.size(), t, ids, limit);
    }
}

// The scans of every vector set on `row` against the reference, and collecting against the
// definition with no limit, an exact one and one too small.
template <typename T, typename Thresholds>
void expect_scans_agree(const std::vector<T>& row, size_t pos, const Thresholds& thresholds, const std::string& what) {
    const SamplingKernels& ref = kovran::scalar_kernels();
    const size_t n = row.size();
    std::vector<uint32_t> ids(n + kovran::kCollectSlack);
    for (float t : thresholds) {
        const std::vector<uint32_t> want = ids_above(row, t);
        for (const SamplingKernels* set : vector_sets()) {
            for (const auto& [begin, end] : {std::pair<size_t, size_t>{0, n}, {pos, n}, {0, pos + 1}}) {
                ASSERT_EQ(find_above(*set, row, begin, end, t), find_above(ref, row, begin, end, t))
                    << set->name << " " << what << " t " << t << " begin " << begin << " end " << end;
            }
            for (size_t limit : {n, want.size(), want.empty() ? size_t{0} : want.size() - 1}) {
                const size_t count = collect_above(*set, row, t, ids.data(), limit);
                if (want.size() > limit) {
                    ASSERT_EQ(count, limit + 1) << set->name << " " << what << " t " << t << " limit " << limit;
                } else {
                    const auto end_of_ids = ids.begin() + static_cast<std::ptrdiff_t>(count);
                    ASSERT_EQ(std::vector<uint32_t>(ids.begin(), end_of_ids), want)
                        << set->name << " " << what << " t " << t << " limit " << limit;
                }
            }
        }
    }
}

template <typename T, size_t N>
void lanes_in_every_position(const Lane (&lanes)[N]) {
    const size_t n = kRowLength<T>;
    for (float background : kBackgrounds) {
        for (const Lane& lane : lanes) {
            for (size_t pos = 0; pos < n; ++pos) {
                std::vector<T> row(n, element_of<T>(background));
                row[pos] = element<T>(lane.bits);
                const std::string what =
                    std::string(lane.name) + " at " + std::to_string(pos) + " on " + std::to_string(background);
                expect_scans_agree(row, pos, kThresholds, what);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

TEST(KernelBits, HalfScansAgreeWithEveryKindOfLaneInEveryPosition) { lanes_in_every_position<uint16_t>(kHalfLanes); }

TEST(KernelBits, SingleScansAgreeWithEveryKindOfLaneInEveryPosition) {
    lanes_in_every_position<float>(kSingleLanes);
}

// A NaN that passes the integer filter must not hide a greater value later in its vector,
// nor one in the next vector, and must not be reported itself.
TEST(KernelBits, APositiveNaNGivesWayToTheNextGreaterValue) {
    const size_t n = kRowLength<uint16_t>;
    for (uint16_t nan : {uint16_t{0x7c01}, uint16_t{0x7e00}, uint16_t{0x7fff}}) {
        for (size_t pos = 0; pos < n; ++pos) {
            for (size_t later = pos + 1; later < std::min(n, pos + 40); ++later) {
                std::vector<uint16_t> row(n, sampling_test::half_of(-2.0f));
                row[pos] = nan;
                row[later] = sampling_test::half_of(1.0f);
                const std::string what = "NaN at " + std::to_string(pos) + ", 1 at " + std::to_string(later);
                expect_scans_agree(row, pos, std::vector<float>{0.5f, -1.0f}, what);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// Rows that keep the threshold on one side of zero for the whole scan, or hover around it.
struct RowCase {
    const char* name;
    std::vector<uint16_t> halves;
};

std::vector<RowCase> half_rows() {
    std::mt19937 rng(2718);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<RowCase> rows;
    const size_t n = 4099;
    // Log-probabilities: every value at or below zero, -0 and -inf among them.
    RowCase logprob{"log-probabilities", {}};
    for (size_t i = 0; i < n; ++i) {
        const uint32_t r = rng() % 16;
        logprob.halves.push_back(r == 0   ? uint16_t{0x8000}
                                 : r == 1 ? uint16_t{0xfc00}
                                          : sampling_test::half_nearest(-std::fabs(normal(rng))));
    }
    rows.push_back(logprob);
    // Subnormals of both signs and zeros only: a few hundred distinct values, ties everywhere.
    RowCase subnormal{"subnormals and zeros", {}};
    for (size_t i = 0; i < n; ++i) subnormal.halves.push_back(static_cast<uint16_t>(rng() % 0x400 | (rng() % 2) << 15));
    rows.push_back(subnormal);
    // Around zero: small values of both signs, both zeros and NaNs of both signs.
    RowCase mixed{"around zero", {}};
    const uint16_t specials[] = {0x0000, 0x8000, 0x7e00, 0xfe00, 0x0001, 0x8001};
    for (size_t i = 0; i < n; ++i) {
        mixed.halves.push_back(rng() % 8 == 0 ? specials[rng() % 6] : sampling_test::half_nearest(normal(rng) * 1e-3f));
    }
    rows.push_back(mixed);
    // An ordinary row whose first values are all negative, so the scans begin in the
    // negative form and change to the other once the best passes zero.
    RowCase rising{"negative start", {}};
    for (size_t i = 0; i < n; ++i) {
        const float v = normal(rng);
        rising.halves.push_back(sampling_test::half_nearest(i < 300 ? -std::fabs(v) - 20.0f : v));
    }
    rows.push_back(rising);
    return rows;
}

TEST(KernelBits, HalfGreedyAndGatheringAgreeOnRowsAroundZero) {
    struct Limit {
        int32_t mode, top_k;
    };
    const Limit limits[] = {{2, 1}, {2, 2}, {2, 40}, {1, 0}, {2, 600}};
    std::vector<kovran::SamplingCandidate> got, want;
    std::vector<const SamplingKernels*> sets = vector_sets();
    sets.push_back(&kovran::scalar_kernels());
    for (const RowCase& row : half_rows()) {
        const auto n = static_cast<int32_t>(row.halves.size());
        for (const SamplingKernels* set : sets) {
            SCOPED_TRACE(std::string(set->name) + " " + row.name);
            EXPECT_EQ(kovran::select_greedy(*set, row.halves.data(), row.halves.size()),
                      kovran::select_greedy_reference(row.halves.data(), n));
            for (const Limit& l : limits) {
                const kovran::SamplingSettings settings = sampling_test::settings_for(l.mode, l.top_k, 0.0f, 0.0f);
                kovran::gather_candidates(*set, row.halves.data(), n, settings, kovran::penalties_for(settings, static_cast<size_t>(n)), got);
                kovran::gather_candidates_reference(row.halves.data(), n, settings, want);
                ASSERT_EQ(got.size(), want.size());
                for (size_t j = 0; j < got.size(); ++j) {
                    ASSERT_EQ(got[j].id, want[j].id) << "top_k " << l.top_k << " position " << j;
                    ASSERT_EQ(bits_of(got[j].logit), bits_of(want[j].logit))
                        << "top_k " << l.top_k << " position " << j;
                }
            }
        }
        // Scans from thresholds taken from the row itself and from just beside them.
        for (size_t i = 0; i < row.halves.size(); i += 97) {
            const float v = kovran::fp16_to_fp32(row.halves[i]);
            for (float t : {v, std::nextafter(v, -INFINITY), std::nextafter(v, INFINITY)}) {
                for (const SamplingKernels* set : vector_sets()) {
                    ASSERT_EQ(set->find_above_f16(row.halves.data(), i / 2, row.halves.size(), t),
                              kovran::scalar_kernels().find_above_f16(row.halves.data(), i / 2, row.halves.size(), t))
                        << set->name << " " << row.name << " t " << t;
                }
            }
        }
    }
}

}  // namespace
