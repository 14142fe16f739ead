// The generation controls of token selection: the repeat penalty in every mode, held
// against the same selection on a patched copy of the row; min_p on crafted rows; and
// draws taken from one seeded generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/sampling/draw.h"
#include "common/sampling/kernels.h"
#include "common/sampling/nucleus.h"
#include "common/sampling/prediction.h"
#include "common/sampling/stochastic.h"
#include "sampling_reference.h"
#include "support.h"

using namespace sampling_test;
using kovran::SamplingCandidate;
using kovran::SamplingKernels;
using kovran::SamplingSettings;

namespace {

constexpr uint32_t kLastU = 0xffffffffu;

SamplingSettings with_penalty(SamplingSettings s, const std::vector<int32_t>& ids, float penalty) {
    s.repeat_penalty = penalty;
    s.penalized_ids = ids.data();
    s.penalized_count = ids.size();
    return s;
}

std::vector<int32_t> ids_of(const std::vector<SamplingCandidate>& list) {
    std::vector<int32_t> ids;
    for (const SamplingCandidate& c : list) ids.push_back(c.id);
    return ids;
}

TEST(RepeatPenalty, ChangesTheGreedyChoice) {
    struct Case {
        const char* name;
        std::vector<float> row;
        std::vector<int32_t> ids;
        float penalty;
        int32_t fp32, fp16;  // the token for the row as singles and as halves
    };
    const std::vector<float> nan_group = {kNaN, 3, 0, 0, 3, 1, 1, 1, 2};
    const std::vector<float> spread = {5, 1, 1, 1, 6, 1, 1, 1, 7, 1, 1, 1, 1, 1, 1, 1, 4, 1, 1, 4.5f};
    const std::vector<Case> cases = {
        {"a positive largest logit is divided", {1, 4, 3.5f, 2, 0, 0, 0, 0, 0}, {1}, 2.0f, 2, 2},
        {"a negative largest logit is multiplied", {-3, -1, -1.5f, -4, -2, -2, -2, -2, -5}, {1}, 2.0f, 2, 2},
        {"a tie made by the penalty goes to the lower id", {0, 0, 0, 2, 0, 0, 4, 0}, {6}, 2.0f, 3, 3},
        {"a zero logit stays zero", {-1, -2, 0, -1, -3, -3, -3, -3, -1}, {2}, 3.0f, 2, 2},
        {"a penalized id among the single values", {0, 1, 0, 0, 0, 0, 0, 0, 0, 5}, {9}, 10.0f, 1, 1},
        {"ids in several groups; those outside the row are ignored", spread, {-4, 0, 4, 8, 19, 20, 40}, 2.0f, 16, 16},
        {"only ids outside the row change nothing", {1, 4, 3.5f, 2, 0, 0, 0, 0, 0}, {-1, 9, 1000}, 2.0f, 1, 1},
        // Singles: the NaN hides the first group of four. Halves: it hides only the first
        // four, and an equal value there may still win the group.
        {"NaN group, no penalty", nan_group, {}, 2.0f, 4, 1},
        {"NaN group, penalized id beside the NaN", nan_group, {1}, 2.0f, 4, 4},
        {"NaN group, penalized id in the last four", nan_group, {4}, 2.0f, 8, 8},
        {"a penalty of 1 is off", nan_group, {4}, 1.0f, 4, 1},
        {"a penalty of 0 is off", nan_group, {4}, 0.0f, 4, 1},
        {"an infinite penalty is off", nan_group, {4}, kInf, 4, 1},
    };
    for (const Case& c : cases) {
        const auto n = static_cast<int32_t>(c.row.size());
        const SamplingSettings settings = with_penalty(settings_for(0, 0, 0.0f, 0.0f), c.ids, c.penalty);
        const std::vector<uint16_t> halves = halves_of(c.row);
        auto expect_token = [&](const auto* row, int32_t expected) {
            using T = std::remove_cv_t<std::remove_pointer_t<decltype(row)>>;
            EXPECT_EQ(kovran::select_greedy_reference<T>(kovran::patched_copy(row, c.row.size(), settings)), expected);
            for (const SamplingKernels* set : all_sets()) {
                kovran::CountingDraws draws;
                EXPECT_EQ(kovran::choose_token(*set, draws.both(), row, n, settings), expected) << set->name;
                EXPECT_EQ(draws.calls, 0) << set->name;
            }
        };
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("fp32");
            expect_token(c.row.data(), c.fp32);
        }
        {
            SCOPED_TRACE("fp16");
            expect_token(halves.data(), c.fp16);
        }
    }
}

std::vector<NamedRow> penalty_rows() {
    NormalLogits normal(31);
    std::vector<NamedRow> rows;
    rows.push_back(named("normal 5000", normal(5000)));
    std::vector<float> coarse = normal(3000);
    for (float& v : coarse) v = std::round(v * 4.0f) / 4.0f;
    rows.push_back(named("quarter steps", coarse));
    std::vector<float> nan = normal(2000);
    for (size_t i = 3; i < nan.size(); i += 211) nan[i] = kNaN;
    rows.push_back(named("NaN", nan));
    rows.push_back(named("short", normal(37)));
    // Halves tie at the threshold, the boundary and the cut.
    std::vector<float> eighths = normal(6000);
    for (float& v : eighths) v = std::round(v * 8.0f) / 8.0f;
    rows.push_back(named("eighth steps", eighths));
    // Zeros of both signs and the smallest subnormal among the largest values, some of them
    // among the first ten (penalized): a penalty keeps a zero's sign, and takes the
    // subnormal single to +0.
    std::vector<float> zeros = normal(4000);
    for (size_t i = 0; i < zeros.size(); ++i) {
        zeros[i] = -std::fabs(zeros[i]) - 0.5f;
        if (i % 9 == 0) zeros[i] = i % 2 == 0 ? 0.0f : -0.0f;
        if (i % 31 == 1) zeros[i] = std::numeric_limits<float>::denorm_min();
    }
    zeros[2] = -0.0f;
    zeros[3] = 0.0f;
    rows.push_back(named("zeros and subnormals", zeros));
    return rows;
}

// Up to 64 distinct ids of the row, ascending: the first ten tokens (which the heap takes
// unseen), every logit above 4 (so that the penalty reorders the top) and random others,
// with ids outside the row at both ends.
std::vector<int32_t> penalized_ids_for(const std::vector<float>& row, uint32_t seed) {
    const auto n = static_cast<int32_t>(row.size());
    std::vector<bool> chosen(row.size(), false);
    for (int32_t i = 0; i < std::min(n, 10); ++i) chosen[static_cast<size_t>(i)] = true;
    for (size_t i = 0; i < row.size(); ++i) {
        if (row[i] > 4.0f) chosen[i] = true;
    }
    std::mt19937 rng(seed);
    for (int k = 0; k < 64; ++k) chosen[rng() % row.size()] = true;
    std::vector<int32_t> ids = {-7, -1};
    for (size_t i = 0; i < chosen.size() && ids.size() < 66; ++i) {
        if (chosen[i]) ids.push_back(static_cast<int32_t>(i));
    }
    ids.push_back(n);
    ids.push_back(n + 5);
    return ids;
}

// The ids of the `count` largest logits, ascending: a penalty on them moves most of the
// top below the rest of the row.
std::vector<int32_t> top_ids(const std::vector<float>& row, size_t count) {
    std::vector<int32_t> order(row.size());
    for (size_t i = 0; i < row.size(); ++i) order[i] = static_cast<int32_t>(i);
    auto key = [&](int32_t i) { return std::isnan(row[static_cast<size_t>(i)]) ? -kInf : row[static_cast<size_t>(i)]; };
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return key(a) > key(b); });
    order.resize(std::min(count, order.size()));
    std::sort(order.begin(), order.end());
    return order;
}

TEST(RepeatPenalty, StochasticModesBehaveAsOnAPatchedCopy) {
    struct Params {
        int32_t mode, top_k;
        float top_p, temperature, min_p;
    };
    const Params params[] = {
        {1, 0, 0.9f, 0.8f, 0.0f},  {1, 0, 0.5f, 0.0f, 0.0f}, {1, 100, 0.95f, 1.0f, 0.3f}, {1, 0, 0.9f, 0.8f, 0.1f},
        {1, 0, 0.9f, 0.0f, 0.5f},  {2, 40, 0.0f, 0.8f, 0.0f}, {2, 1, 0.0f, 1.0f, 0.0f},   {2, 600, 0.0f, 1.5f, 0.02f},
        {3, 0, 0.9f, 1.0f, 0.0f},  {3, 0, 0.0f, 2.0f, 0.1f},
    };
    const uint32_t draws[] = {0u, 0x40000000u, 0x9e3779b9u, 0xffffff80u};
    std::vector<SamplingCandidate> got, want;
    kovran::SamplingWorkspace scratch;
    int settled = 0, undecided = 0;
    for (const NamedRow& r : penalty_rows()) {
        const auto n = static_cast<int32_t>(r.fp32.size());
        const std::vector<int32_t> spread = penalized_ids_for(r.fp32, 5);
        const std::vector<int32_t> top = top_ids(r.fp32, 600);
        const struct {
            const std::vector<int32_t>* ids;
            float penalty;
            const char* name;
        } penalties[] = {{&spread, 1.3f, " spread ids 1.3"}, {&spread, 4.0f, " spread ids 4"}, {&top, 4.0f, " top ids 4"}};
        for (const auto& penalty : penalties) {
            for (const Params& p : params) {
                SamplingSettings settings = settings_for(p.mode, p.top_k, p.top_p, p.temperature);
                settings.min_p = p.min_p;
                settings = with_penalty(settings, *penalty.ids, penalty.penalty);
                auto compare = [&](const auto& row, const char* type) {
                    SCOPED_TRACE(r.name + type + penalty.name + " mode " + std::to_string(p.mode) + " top_k " +
                                 std::to_string(p.top_k) + " min_p " + std::to_string(p.min_p));
                    const auto original = row;
                    const std::vector<float> patched = kovran::patched_copy(row.data(), row.size(), settings);
                    for (const SamplingKernels* set : all_sets()) {
                        // The list the draw walks, entry for entry.
                        kovran::gather_candidates(*set, row.data(), n, settings, kovran::penalties_for(settings, static_cast<size_t>(n)), got);
                        kovran::gather_candidates_reference(patched.data(), n, settings, want);
                        ASSERT_EQ(got.size(), want.size()) << set->name;
                        for (size_t i = 0; i < got.size(); ++i) {
                            ASSERT_EQ(got[i].id, want[i].id) << set->name << " position " << i;
                            ASSERT_EQ(bits_of(got[i].logit), bits_of(want[i].logit)) << set->name << " position " << i;
                        }
                        for (uint32_t u : draws) {
                            kovran::CountingDraws want_draws{u};
                            const int32_t expected = kovran::choose_token_reference(row.data(), n, settings,
                                                                                    want_draws.both());
                            kovran::CountingDraws got_draws{u};
                            ASSERT_EQ(kovran::choose_token(*set, got_draws.both(), row.data(), n, settings), expected)
                                << set->name << " u " << u;
                            ASSERT_EQ(got_draws.calls, want_draws.calls) << set->name << " u " << u;
                            // The shorter top-p road on its own, where it may settle.
                            const size_t k = kovran::candidate_limit(p.mode, p.top_k, n);
                            if (p.mode != 1 || !kovran::nucleus_fast_applies(k, p.top_p)) continue;
                            kovran::CountingDraws fast_draws{u};
                            int32_t token = -1;
                            if (kovran::select_nucleus_fast(*set, fast_draws.both().weighted, row.data(),
                                                            row.size(), k, settings,
                                                            kovran::penalties_for(settings, row.size()), scratch,
                                                            &token) == kovran::NucleusOutcome::settled) {
                                ++settled;
                                ASSERT_EQ(token, expected) << set->name << " u " << u;
                                ASSERT_EQ(fast_draws.calls, want_draws.calls) << set->name << " u " << u;
                            } else {
                                ++undecided;
                            }
                        }
                    }
                    ASSERT_EQ(std::memcmp(row.data(), original.data(), row.size() * sizeof row[0]), 0)
                        << "the row was written";
                };
                ASSERT_NO_FATAL_FAILURE(compare(r.fp32, " fp32"));
                ASSERT_NO_FATAL_FAILURE(compare(r.fp16, " fp16"));
            }
        }
    }
    // The road met penalties and min_p and both settled and gave way.
    EXPECT_GT(settled, 0);
    EXPECT_GT(undecided, 0);
}

// Crafted rows with the draw's value given, and the list the thread keeps afterwards.
// Row 0, 1, 2, 3 weighs e^-3, e^-2, e^-1, 1 at temperature 1.
TEST(MinP, LeavesOutLightCandidatesBeforeTheCutAndTheDraw) {
    struct Case {
        const char* name;
        std::vector<float> row;
        int32_t mode, top_k;
        float top_p, temperature, min_p;
        uint32_t u;
        std::vector<int32_t> list;  // ids in storage order after the call
        int32_t token;
    };
    const std::vector<float> ramp = {0, 1, 2, 3};
    const std::vector<Case> cases = {
        {"top-p 0.9 alone keeps id 1, and the last u takes it", ramp, 1, 0, 0.9f, 1.0f, 0.0f, kLastU, {3, 2, 1}, 1},
        // The floor 0.2 x 1 leaves out ids 0 and 1; 0.9 of the remaining 1.368 needs both.
        {"min_p 0.2 leaves out id 1 before the cut", ramp, 1, 0, 0.9f, 1.0f, 0.2f, kLastU, {3, 2}, 2},
        {"min_p without a cut keeps the heap order", ramp, 1, 0, 0.0f, 1.0f, 0.2f, kLastU, {2, 3}, 3},
        // Top-k 3 leaves ids 1, 2, 3 in that order; u = 0 takes the first entry.
        {"mode 2 without min_p", ramp, 2, 3, 0.0f, 1.0f, 0.0f, 0, {1, 2, 3}, 1},
        {"mode 2 with min_p 0.2", ramp, 2, 3, 0.0f, 1.0f, 0.2f, 0, {2, 3}, 2},
        {"mode 2 at temperature 0 takes the largest logit", ramp, 2, 3, 0.0f, 0.0f, 0.5f, 0, {1, 2, 3}, 3},
        {"mode 1 at temperature 0: min_p changes nothing", ramp, 1, 0, 0.9f, 0.0f, 0.5f, kLastU, {3, 2, 1}, 3},
        // Weights e^-2, 1, 1, e^-1: the floor 0.5 keeps ids 1 and 2 with a total of 2.
        {"mode 3 keeps the order of the rest, half way", {1, 3, 3, 2}, 3, 0, 0.0f, 1.0f, 0.5f, 0x80000000u, {1, 2}, 1},
        {"mode 3 keeps the order of the rest, last u", {1, 3, 3, 2}, 3, 0, 0.0f, 1.0f, 0.5f, kLastU, {1, 2}, 2},
        // An infinite logit weighs NaN and the others 0: the largest weight is 0, so
        // nothing lies below the floor, and the NaN total sends the walk to the last entry.
        {"an infinite logit leaves the floor at 0", {0, 1, kInf, 2}, 3, 0, 0.0f, 1.0f, 0.5f, 0, {0, 1, 2, 3}, 3},
        {"min_p of 1 is out of range and leaves nothing out", ramp, 1, 0, 0.9f, 1.0f, 1.0f, kLastU, {3, 2, 1}, 1},
    };
    for (const Case& c : cases) {
        SamplingSettings settings = settings_for(c.mode, c.top_k, c.top_p, c.temperature);
        settings.min_p = c.min_p;
        const auto n = static_cast<int32_t>(c.row.size());
        const std::vector<uint16_t> halves = halves_of(c.row);
        for (const SamplingKernels* set : all_sets()) {
            SCOPED_TRACE(std::string(c.name) + " " + set->name);
            kovran::CountingDraws fp32_draws{c.u};
            EXPECT_EQ(kovran::choose_token(*set, fp32_draws.both(), c.row.data(), n, settings), c.token);
            EXPECT_EQ(ids_of(kovran::thread_workspace().buffers<float>().candidates), c.list);
            kovran::CountingDraws fp16_draws{c.u};
            EXPECT_EQ(kovran::choose_token(*set, fp16_draws.both(), halves.data(), n, settings), c.token);
            EXPECT_EQ(ids_of(kovran::thread_workspace().buffers<uint16_t>().candidates), c.list);
        }
    }
}

// The walk of one draw written out: x = S x float(u) x 2^-32, less each weight in turn.
size_t walk(const std::vector<float>& weights, uint32_t u) {
    float total = 0.0f;
    for (float w : weights) total += w;
    float x = total * (static_cast<float>(u) * 0x1p-32f);
    for (size_t i = 0; i < weights.size(); ++i) {
        x -= weights[i];
        if (x <= 0.0f) return i;
    }
    return weights.size() - 1;
}

// Both sources of a selection drawing from one seeded generator: every draw, in mode 2 and
// mode 3 alike, takes the generator's next output through the draw rule.
TEST(SeededDraws, FollowTheGeneratorThroughTheDrawRule) {
    const std::vector<float> row = {0, 1, 2, 3};
    // Mode 3 walks ids 0, 1, 2, 3; top-k 3 leaves ids 1, 2, 3. Weights at temperature 1.
    const std::vector<float> all = {std::exp(-3.0f), std::exp(-2.0f), std::exp(-1.0f), 1.0f};
    const std::vector<float> top3 = {std::exp(-2.0f), std::exp(-1.0f), 1.0f};
    for (uint32_t seed : {1u, 5489u, 20240611u}) {
        std::mt19937 engine(seed);
        std::mt19937 mirror(seed);
        const kovran::DrawSource source = kovran::engine_draws(engine);
        const kovran::DrawSources draws{source, source};
        for (int step = 0; step < 40; ++step) {
            const bool top_k = step % 3 == 0;
            const uint32_t u = static_cast<uint32_t>(mirror());
            const int32_t expected = top_k ? static_cast<int32_t>(walk(top3, u)) + 1 : static_cast<int32_t>(walk(all, u));
            const SamplingSettings settings = top_k ? settings_for(2, 3, 0.0f, 1.0f) : settings_for(3, 0, 0.0f, 1.0f);
            ASSERT_EQ(kovran::choose_token(kovran::active_kernels(), draws, row.data(), 4, settings), expected)
                << "seed " << seed << " step " << step;
        }
    }
}

}  // namespace
