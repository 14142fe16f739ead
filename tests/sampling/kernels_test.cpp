// Every vector kernel set this CPU runs against the scalar reference, on the same rows:
// random rows, ties, NaN in every lane position, infinities, subnormal halves, and lengths
// and offsets that are not multiples of a group or a block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/sampling/arch.h"
#include "common/sampling/fp16.h"
#include "common/sampling/greedy.h"
#include "common/sampling/kernels.h"
#include "common/sampling/prediction.h"
#include "common/sampling/stochastic.h"
#include "sampling_reference.h"
#include "support.h"

using namespace sampling_test;
using kovran::SamplingKernels;

namespace {

// Half bits of a logit, truncated; tiny magnitudes become zero. Only for making test rows.
uint16_t half_truncated(float f) {
    // The fields are moved by hand: the exponent bias changes from 127 to 15, hence the 112, and
    // the low 13 fraction bits are dropped without rounding. 1.0f is 0x3f800000, so the exponent
    // becomes 127 - 112 = 15 and the result is 0x3c00.
    const uint32_t b = bits_of(f);
    const auto sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
    const int exponent = static_cast<int>((b >> 23) & 0xffu) - 112;
    // Below 2^-14 only the sign survives, so this helper yields signed zeros but no subnormal
    // halves; rows that need those build the bits themselves.
    if (exponent <= 0) return sign;
    // Larger values are clamped to 0x7bff, the largest finite half (65504). Infinity and NaN also
    // carry a large exponent and end here, so a row that must hold them as halves cannot get them
    // from this function.
    if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7bffu);
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(exponent) << 10 | ((b >> 13) & 0x3ffu));
}

// A family of rows: each is given as singles and as halves holding the same pattern.
struct Rows {
    // The tests walk the two lists separately, and an index does not pair them: each length adds a
    // row of raw half bits to one and a row of special singles to the other, and the subnormal row
    // exists only as halves.
    std::vector<std::vector<float>> fp32;
    std::vector<std::vector<uint16_t>> fp16;
};

Rows make_rows() {
    std::mt19937 rng(20240611);
    std::normal_distribution<float> logit(0.0f, 3.0f);
    Rows rows;
    // Lengths sit just below, at and just above 4, 8, 16, 32 and 64, so a loop over groups ends
    // with no remainder, with one element left over, or one element short of a full group.
    const size_t lengths[] = {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 257, 1000, 4099};
    for (size_t n : lengths) {
        std::vector<float> r(n);
        for (float& v : r) v = logit(rng);
        rows.fp32.push_back(r);
        std::vector<uint16_t> h(n);
        for (size_t i = 0; i < n; ++i) h[i] = half_truncated(r[i]);
        rows.fp16.push_back(h);
        // Few distinct values: ties everywhere.
        std::vector<float> ties(n);
        std::vector<uint16_t> ties16(n);
        for (size_t i = 0; i < n; ++i) {
            ties[i] = static_cast<float>(rng() % 4);
            ties16[i] = half_of(ties[i]);
        }
        rows.fp32.push_back(ties);
        rows.fp16.push_back(ties16);
        // Any half bit pattern: NaNs, infinities, subnormals and signed zeros included.
        std::vector<uint16_t> raw(n);
        for (uint16_t& v : raw) v = static_cast<uint16_t>(rng());
        rows.fp16.push_back(raw);
        std::vector<float> special(n);
        const float pool[] = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1e-40f, -1e-40f, 1.0f, 2.0f, 2.0f};
        for (float& v : special) v = pool[rng() % 10];
        rows.fp32.push_back(special);
    }
    // NaN at every position of a row longer than two blocks, once alone and once next to
    // the row's largest value; the same with +inf.
    for (float odd : {kNaN, kInf}) {
        for (size_t pos = 0; pos < 70; ++pos) {
            std::vector<float> r(70);
            // 37 and 23 share no factor, so the values 0 to 22 repeat every 23 positions and the
            // largest, 22, stands at 18, 41 and 64. Moving the odd value over all 70 positions
            // puts it before, on, between and after these ties.
            for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<float>((i * 37) % 23);
            r[pos] = odd;
            rows.fp32.push_back(r);
            // 50 exceeds the pattern's 22 and sits right after the odd value, in the same group or
            // at the start of the next; the modulo wraps it to index 0 when pos is 69.
            r[(pos + 1) % r.size()] = 50.0f;
            rows.fp32.push_back(r);
            std::vector<uint16_t> h(70);
            for (size_t i = 0; i < h.size(); ++i) h[i] = half_of(static_cast<float>((i * 37) % 23));
            h[pos] = half_of(odd);
            rows.fp16.push_back(h);
            h[(pos + 1) % h.size()] = half_of(50.0f);
            rows.fp16.push_back(h);
        }
    }
    // NaN, infinities and signed zeros only after the first 600 tokens, so that a heap that
    // starts without NaN meets them while it is being replaced.
    {
        std::vector<float> r(4099);
        std::vector<uint16_t> h(r.size());
        const float late[] = {kNaN, kInf, -kInf, 0.0f, -0.0f};
        for (size_t i = 0; i < r.size(); ++i) {
            r[i] = i >= 600 && rng() % 8 == 0 ? late[rng() % 5] : logit(rng);
            // NaN has to go through half_of, as half_truncated would make it the finite 0x7bff. An
            // infinity does take that road, so the half row holds plus or minus 65504 where the
            // single row holds an infinity; signed zeros keep their sign.
            h[i] = i >= 600 && std::isnan(r[i]) ? half_of(kNaN) : half_truncated(r[i]);
        }
        rows.fp32.push_back(r);
        rows.fp16.push_back(h);
    }
    // Subnormal halves only, around zero.
    std::vector<uint16_t> subnormal(41);
    // The remainder stays below 0x400, which leaves the exponent field zero, and every third entry
    // gets the sign bit. Entry 1 is 0x0061, entry 3 is 291 with the sign, 0x8123, and entry 0 is
    // the negative zero 0x8000.
    for (size_t i = 0; i < subnormal.size(); ++i) subnormal[i] = static_cast<uint16_t>((i * 97) % 0x400 | (i % 3 == 0 ? 0x8000 : 0));
    rows.fp16.push_back(subnormal);
    return rows;
}

const Rows& rows() {
    static const Rows r = make_rows();
    return r;
}

// Thresholds worth asking about a row: below everything, NaN, and values it holds.
template <typename Row>
std::vector<float> thresholds_for(const Row& row) {
    // No value is greater than +inf and no comparison with NaN holds, so a search for greater
    // values comes back empty for both. The two zeros compare equal and so ask the same question.
    std::vector<float> t = {-kInf, kNaN, kInf, 0.0f, -0.0f};
    // The step takes at most seven values from a row, however long: 1000 entries give a step of
    // 143 and the indexes 0, 143 and so on up to 858.
    for (size_t i = 0; i < row.size(); i += 1 + row.size() / 7) {
        if constexpr (sizeof(row[0]) == 2) {
            t.push_back(kovran::fp16_to_fp32(row[i]));
        } else {
            t.push_back(row[i]);
        }
    }
    return t;
}

// Without this, a build that silently lost its vector kernels would pass every agreement
// test below by comparing nothing.
TEST(Kernels, ArchitecturesWithVectorKernelsProvideThem) {
    const std::vector<const SamplingKernels*> sets = vector_sets();
    std::string names;
    for (const SamplingKernels* set : sets) names += std::string(set->name) + " ";
    RecordProperty("vector_sets", names);
    std::printf("vector kernel sets: %s\n", names.c_str());
    if (KOVRAN_HAVE_VECTOR_KERNELS) {
        // A fatal check, since back() on an empty vector is undefined. The last set in the list
        // has to be the one active_kernels picks.
        ASSERT_FALSE(sets.empty());
        EXPECT_EQ(&kovran::active_kernels(), sets.back());
    } else {
        EXPECT_EQ(&kovran::active_kernels(), &kovran::scalar_kernels());
    }
}

TEST(Fp16ToFp32, EveryHalfConvertsExactly) {
    // The counter is wider than 16 bits: a uint16_t would wrap to 0 before reaching 0x10000 and
    // the loop would not end. The expected value is built from the half's fields in double, which
    // holds each of them exactly; 0x3c00 has exponent 15 and fraction 0, so 1024 * 2^-10 = 1.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const float got = kovran::fp16_to_fp32(static_cast<uint16_t>(h));
        const bool negative = (h & 0x8000u) != 0;
        const uint32_t exponent = (h >> 10) & 0x1fu;
        const uint32_t fraction = h & 0x3ffu;
        if (exponent == 31 && fraction != 0) {
            EXPECT_TRUE(std::isnan(got)) << std::hex << h;
            continue;
        }
        double expected = exponent == 31 ? INFINITY
                          : exponent == 0 ? std::ldexp(static_cast<double>(fraction), -24)
                                          : std::ldexp(static_cast<double>(1024 + fraction), static_cast<int>(exponent) - 25);
        if (negative) expected = -expected;
        EXPECT_EQ(static_cast<double>(got), expected) << std::hex << h;
        // -0.0 equals 0.0 under EXPECT_EQ, so for 0x8000 only this line sees a lost sign.
        EXPECT_EQ(std::signbit(got), negative) << std::hex << h;
    }
    EXPECT_EQ(kovran::fp16_to_fp32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(kovran::fp16_to_fp32(0x0200), std::ldexp(1.0f, -15));
}

TEST(Kernels, FindAboveAgreesWithTheReference) {
    const SamplingKernels& ref = kovran::scalar_kernels();
    for (const SamplingKernels* set : vector_sets()) {
        SCOPED_TRACE(set->name);
        for (const auto& row : rows().fp32) {
            for (float t : thresholds_for(row)) {
                for (size_t begin : {size_t{0}, size_t{1}, size_t{3}, row.size() / 2}) {
                    if (begin > row.size()) continue;
                    ASSERT_EQ(set->find_above_f32(row.data(), begin, row.size(), t),
                              ref.find_above_f32(row.data(), begin, row.size(), t))
                        << "n " << row.size() << " begin " << begin << " t " << t;
                }
            }
        }
        for (const auto& row : rows().fp16) {
            for (float t : thresholds_for(row)) {
                for (size_t begin : {size_t{0}, size_t{1}, size_t{5}, row.size() / 2}) {
                    if (begin > row.size()) continue;
                    ASSERT_EQ(set->find_above_f16(row.data(), begin, row.size(), t),
                              ref.find_above_f16(row.data(), begin, row.size(), t))
                        << "n " << row.size() << " begin " << begin << " t " << t;
                }
            }
        }
    }
}

template <typename T, typename Collect>
void expect_collected(Collect collect, const std::vector<T>& row, float t) {
    const std::vector<uint32_t> want = ids_above(row, t);
    // No limit, exactly enough, one short, none, and a few.
    for (size_t limit : {row.size(), want.size(), want.size() > 0 ? want.size() - 1 : 0, size_t{0}, size_t{5}}) {
        constexpr uint32_t kCanary = 0xdeadbeefu;
        // The kernel gets room for limit + kCollectSlack ids, and the one element behind that must
        // keep the canary. No row is long enough for 0xdeadbeef to be a real id.
        std::vector<uint32_t> ids(limit + kovran::kCollectSlack + 1, kCanary);
        const size_t count = collect(row.data(), row.size(), t, ids.data(), limit);
        ASSERT_EQ(ids.back(), kCanary) << "wrote past the slack";
        // Past the limit the count is only a signal: 9 matches with a limit of 5 give 6, and with
        // a limit of 0 a single match already gives 1. The ids stored in that case are not
        // compared.
        if (want.size() > limit) {
            ASSERT_EQ(count, limit + 1) << "n " << row.size() << " t " << t << " limit " << limit;
        } else {
            ASSERT_EQ(count, want.size()) << "n " << row.size() << " t " << t << " limit " << limit;
            ASSERT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count)), want);
        }
    }
}

TEST(Kernels, CollectAboveAgreesWithTheDefinition) {
    std::vector<const SamplingKernels*> sets = vector_sets();
    // Here the scalar set is on trial too, because the expected ids come from ids_above and not
    // from a kernel.
    sets.insert(sets.begin(), &kovran::scalar_kernels());
    for (const SamplingKernels* set : sets) {
        SCOPED_TRACE(set->name);
        for (const auto& row : rows().fp32) {
            for (float t : thresholds_for(row)) expect_collected(set->collect_above_f32, row, t);
        }
        for (const auto& row : rows().fp16) {
            for (float t : thresholds_for(row)) expect_collected(set->collect_above_f16, row, t);
        }
    }
}

TEST(Kernels, GroupStepsAgreeWithTheReference) {
    const SamplingKernels& ref = kovran::scalar_kernels();
    std::mt19937 rng(7);
    const float pool[] = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1.0f, 1.0f, 2.0f, -3.0f, 1e-40f};
    const float bests[] = {-kInf, -1.0f, 0.0f, 1.0f, 1.5f, 2.0f, kInf};
    for (const SamplingKernels* set : vector_sets()) {
        SCOPED_TRACE(set->name);
        for (int trial = 0; trial < 20000; ++trial) {
            float g32[4];
            uint16_t g16[8];
            for (float& v : g32) v = pool[rng() % 10];
            // Odd trials use raw bit patterns, even ones the pool. The pool index stops at 8, so
            // 1e-40f, far below the smallest half, is left to the singles.
            for (uint16_t& v : g16) v = trial % 2 ? static_cast<uint16_t>(rng()) : half_of(pool[rng() % 9]);
            const float best = bests[rng() % 7];
            float best_ref = best, best_vec = best;
            // Compared as values: which zero a group of +0 and -0 reports is never observable,
            // as no later comparison or index search tells them apart.
            ASSERT_EQ(set->beat_group_f32(g32, &best_vec), ref.beat_group_f32(g32, &best_ref)) << trial;
            ASSERT_EQ(best_vec, best_ref) << trial;
            best_ref = best_vec = best;
            ASSERT_EQ(set->beat_group_f16(g16, &best_vec), ref.beat_group_f16(g16, &best_ref)) << trial;
            ASSERT_EQ(best_vec, best_ref) << trial;
        }
    }
}

TEST(Kernels, GreedySelectionAgreesWithTheReference) {
    std::vector<const SamplingKernels*> sets = vector_sets();
    sets.push_back(&kovran::scalar_kernels());
    for (const SamplingKernels* set : sets) {
        SCOPED_TRACE(set->name);
        for (const auto& row : rows().fp32) {
            const auto n = static_cast<int32_t>(row.size());
            ASSERT_EQ(kovran::select_greedy(*set, row.data(), row.size()), kovran::select_greedy_reference(row.data(), n))
                << "n " << n;
        }
        for (const auto& row : rows().fp16) {
            const auto n = static_cast<int32_t>(row.size());
            ASSERT_EQ(kovran::select_greedy(*set, row.data(), row.size()), kovran::select_greedy_reference(row.data(), n))
                << "n " << n;
        }
    }
}

void expect_same_lists(const std::vector<kovran::SamplingCandidate>& got,
                       const std::vector<kovran::SamplingCandidate>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Position matters and not just membership: a later draw walks the list in storage order,
        // so the same candidates in another order could give another token.
        ASSERT_EQ(got[i].id, want[i].id) << "position " << i;
        // Comparing bits makes a NaN equal to itself and tells -0 from +0, which a comparison of
        // floats would not.
        ASSERT_EQ(bits_of(got[i].logit), bits_of(want[i].logit)) << "position " << i;
        ASSERT_EQ(bits_of(got[i].weight), bits_of(want[i].weight)) << "position " << i;
    }
}

TEST(Kernels, CandidateGatheringAgreesWithTheReference) {
    struct Limit {
        int32_t mode, top_k;
    };
    // Heap sizes around full and partial last levels and around the largest heap kept in
    // separate key and id arrays.
    const Limit limits[] = {{2, 1},   {2, 2},   {2, 3},   {2, 16},  {2, 17},  {2, 40},  {2, 63},
                            {2, 64},  {2, 65},  {2, 100}, {1, 0},   {1, 20},  {1, 16},  {2, 255},
                            {2, 511}, {2, 512}, {2, 513}, {3, 0}};
    // Both lists are reused from call to call, so each gathering has to replace what the previous,
    // perhaps longer, one left; a leftover entry would show as a size mismatch.
    std::vector<kovran::SamplingCandidate> got, want;
    // The scalar set too: it shares the gathering loop, which is not the reference's.
    std::vector<const SamplingKernels*> sets = vector_sets();
    sets.insert(sets.begin(), &kovran::scalar_kernels());
    for (const SamplingKernels* set : sets) {
        SCOPED_TRACE(set->name);
        for (const Limit& l : limits) {
            SCOPED_TRACE("mode " + std::to_string(l.mode) + " top_k " + std::to_string(l.top_k));
            // Rows shorter than top_k are part of the test: the limit is then the row's length, so
            // top_k 513 on a row of 7 keeps all 7.
            const kovran::SamplingSettings settings = settings_for(l.mode, l.top_k, 0.0f, 0.0f);
            for (const auto& row : rows().fp32) {
                const auto n = static_cast<int32_t>(row.size());
                kovran::gather_candidates(*set, row.data(), n, settings, kovran::penalties_for(settings, static_cast<size_t>(n)), got);
                kovran::gather_candidates_reference(row.data(), n, settings, want);
                expect_same_lists(got, want);
            }
            for (const auto& row : rows().fp16) {
                const auto n = static_cast<int32_t>(row.size());
                kovran::gather_candidates(*set, row.data(), n, settings, kovran::penalties_for(settings, static_cast<size_t>(n)), got);
                kovran::gather_candidates_reference(row.data(), n, settings, want);
                expect_same_lists(got, want);
            }
        }
    }
}

TEST(Kernels, HandlerResultsDoNotDependOnTheKernelSet) {
    // Whole calls with a fixed draw: the same row gives the same token with every set.
    std::mt19937 rng(99);
    std::normal_distribution<float> logit(0.0f, 2.0f);
    std::vector<float> row(5003);
    for (float& v : row) v = logit(rng);
    std::vector<uint16_t> halves(row.size());
    for (size_t i = 0; i < row.size(); ++i) halves[i] = half_truncated(row[i]);
    for (uint32_t u : {0u, 0x40000000u, 0x9e3779b9u, 0xffffffffu}) {
        // A lambda without captures converts to a plain function pointer. The state points at the
        // loop's own u, which outlives the calls in this body, and both draw kinds read that same
        // value.
        const kovran::DrawSource fixed{[](void* s) { return *static_cast<uint32_t*>(s); }, &u};
        const kovran::DrawSources draws{fixed, fixed};
        for (int32_t mode : {1, 2, 3}) {
            const SamplingKernels& ref = kovran::scalar_kernels();
            const kovran::SamplingSettings settings = settings_for(mode, 40, 0.9f, 0.8f);
            const int32_t want32 = kovran::choose_token(ref, draws, row.data(), 5003, settings);
            const int32_t want16 = kovran::choose_token(ref, draws, halves.data(), 5003, settings);
            for (const SamplingKernels* set : vector_sets()) {
                SCOPED_TRACE(std::string(set->name) + " mode " + std::to_string(mode));
                EXPECT_EQ(kovran::choose_token(*set, draws, row.data(), 5003, settings), want32);
                EXPECT_EQ(kovran::choose_token(*set, draws, halves.data(), 5003, settings), want16);
            }
        }
    }
}

}  // namespace
