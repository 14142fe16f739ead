// The shorter top-p road against the exact one: on every row, parameter set and random
// value the same token and the same number of generator outputs, with the rows chosen so
// that both of its outcomes (settled, and left to the exact path) occur.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/sampling/fp16.h"
#include "common/sampling/kernels.h"
#include "common/sampling/nucleus.h"
#include "common/sampling/prediction.h"
#include "common/sampling/stochastic.h"
#include "sampling_reference.h"
#include "support.h"

using namespace sampling_test;
using kovran::SamplingCandidate;
using kovran::SamplingKernels;

namespace {

std::vector<NamedRow> make_rows() {
    NormalLogits normal(7);
    std::vector<NamedRow> rows;
    rows.push_back(named("normal 32000", normal(32000)));
    rows.push_back(named("normal 4000", normal(4000)));
    rows.push_back(named("normal 300", normal(300)));
    rows.push_back(named("normal 256", normal(256)));
    // Quarter steps: ties inside the nucleus and at the boundary of the kept set.
    std::vector<float> coarse = normal(20000);
    for (float& v : coarse) v = std::round(v * 4.0f) / 4.0f;
    rows.push_back(named("quarter steps", coarse));
    rows.push_back(named("all equal", std::vector<float>(3000, 1.5f)));
    // A flat row with a few tokens above it: most of the kept set ties at the bottom.
    std::vector<float> plateau(9000, 0.0f);
    for (size_t i = 0; i < plateau.size(); i += 97) plateau[i] = 1.0f + static_cast<float>(i % 7);
    rows.push_back(named("plateau", plateau));
    std::vector<float> early_nan = normal(12000);
    early_nan[10] = kNaN;
    rows.push_back(named("NaN among the first tokens", early_nan));
    std::vector<float> late_nan = normal(12000);
    for (size_t i = 5000; i < late_nan.size(); i += 501) late_nan[i] = kNaN;
    rows.push_back(named("NaN later", late_nan));
    std::vector<float> infinite = normal(12000);
    infinite[7000] = kInf;
    rows.push_back(named("+inf", infinite));
    std::vector<float> extremes = normal(12000);
    for (size_t i = 0; i < extremes.size(); i += 3) extremes[i] = -kInf;
    for (size_t i = 1; i < extremes.size(); i += 50) extremes[i] = i % 100 == 1 ? 0.0f : -0.0f;
    rows.push_back(named("-inf and signed zeros", extremes));
    // Halves that tie everywhere: eighth steps put several equal values at the sampled
    // threshold, at the k-th value and at the nucleus cut.
    std::vector<float> eighths = normal(40000);
    for (float& v : eighths) v = std::round(v * 8.0f) / 8.0f;
    rows.push_back(named("eighth steps", eighths));
    // The largest value shared by several tokens, one of them among the first k.
    std::vector<float> top_tie = normal(12000);
    for (size_t i : {size_t{3}, size_t{4000}, size_t{7001}, size_t{11999}}) top_tie[i] = 12.0f;
    rows.push_back(named("equal largest values", top_tie));
    // Quarter steps with NaN after the first k, -inf and +0/-0 spread, and one +inf late.
    std::vector<float> mixed = normal(30000);
    for (size_t i = 0; i < mixed.size(); ++i) {
        mixed[i] = std::round(mixed[i] * 4.0f) / 4.0f;
        if (i > 300 && i % 997 == 0) mixed[i] = kNaN;
        if (i % 13 == 5) mixed[i] = -kInf;
        if (i % 101 == 7) mixed[i] = i % 202 == 7 ? 0.0f : -0.0f;
    }
    rows.push_back(named("quarter steps with NaN and infinities", mixed));
    mixed[29000] = kInf;
    rows.push_back(named("quarter steps with +inf", mixed));
    // 200 distinct values above 3, and 300 tokens at 3: far more share the k-th value than fit.
    std::vector<float> boundary(20000, -1.0f);
    for (size_t i = 0; i < 300; ++i) boundary[37 + 61 * i] = 3.0f;
    for (size_t i = 0; i < 200; ++i) boundary[50 + 97 * i] = 3.0f + 0.03125f * static_cast<float>(1 + i % 64);
    rows.push_back(named("many equal values at the boundary", boundary));
    return rows;
}

// The exact path, piece by piece from the reference gathering.
struct ExactList {
    std::vector<SamplingCandidate> list;
    float total = 0.0f;
};

template <typename T>
ExactList exact_list(const T* row, int32_t n, int32_t top_k, float top_p, float temperature) {
    ExactList e;
    kovran::gather_candidates_reference(row, n, settings_for(1, top_k, top_p, temperature), e.list);
    e.total = kovran::weigh_candidates(e.list, temperature > 0.0f ? temperature : 1.0f);
    if (top_p > 0.0f && top_p < 1.0f && e.total > 0.0f) e.total = kovran::nucleus_cut(e.list, top_p, e.total);
    return e;
}

int32_t exact_token(const ExactList& e, float temperature, kovran::DrawSource draws) {
    if (temperature <= 0.0f) return kovran::largest_logit(e.list);
    return kovran::draw_weighted(e.list, e.total, draws);
}

std::vector<uint32_t> draw_values() {
    std::vector<uint32_t> u = {0u, 1u, 0xffffff80u, 0xffffffffu};
    for (uint32_t i = 1; i <= 20; ++i) u.push_back(i * 2654435761u);
    return u;
}

TEST(Nucleus, SameTokenAndDrawsAsTheExactPath) {
    struct Params {
        int32_t top_k;
        float top_p, temperature;
    };
    const Params params[] = {
        {0, 0.9f, 0.8f},   {0, 0.5f, 1.0f}, {0, 0.999f, 2.0f}, {0, 0.9f, 0.0f},
        {0, 0.9f, kNaN},   {100, 0.9f, 0.8f}, {1000, 0.95f, 1.0f}, {1025, 0.9f, 0.8f},
    };
    int settled = 0, undecided = 0;
    kovran::SamplingWorkspace scratch;
    for (const NamedRow& r : make_rows()) {
        for (const Params& p : params) {
            const auto n = static_cast<int32_t>(r.fp32.size());
            const size_t k = kovran::candidate_limit(1, p.top_k, n);
            const kovran::SamplingSettings settings = settings_for(1, p.top_k, p.top_p, p.temperature);
            auto compare = [&](const auto* row, const char* type) {
                SCOPED_TRACE(r.name + type + " top_k " + std::to_string(p.top_k) + " top_p " +
                             std::to_string(p.top_p) + " T " + std::to_string(p.temperature));
                const ExactList exact = exact_list(row, n, p.top_k, p.top_p, p.temperature);
                for (uint32_t u : draw_values()) {
                    kovran::CountingDraws want_draws{u};
                    const int32_t want = exact_token(exact, p.temperature, want_draws.source());
                    for (const SamplingKernels* set : all_sets()) {
                        kovran::CountingDraws got_draws{u};
                        ASSERT_EQ(kovran::choose_token(*set, {got_draws.source(), got_draws.source()}, row, n, settings),
                                  want)
                            << set->name << " u " << u;
                        ASSERT_EQ(got_draws.calls, want_draws.calls) << set->name << " u " << u;
                    }
                    if (!kovran::nucleus_fast_applies(k, p.top_p)) continue;
                    kovran::CountingDraws fast_draws{u};
                    int32_t token = -1;
                    if (kovran::select_nucleus_fast(kovran::active_kernels(), fast_draws.source(), row,
                                                    static_cast<size_t>(n), k, settings, {}, scratch,
                                                    &token) == kovran::NucleusOutcome::settled) {
                        ++settled;
                        ASSERT_EQ(token, want) << "u " << u;
                        ASSERT_EQ(fast_draws.calls, want_draws.calls) << "u " << u;
                    } else {
                        ++undecided;
                        ASSERT_LE(fast_draws.calls, want_draws.calls) << "u " << u;
                    }
                }
            };
            ASSERT_NO_FATAL_FAILURE(compare(r.fp32.data(), " fp32"));
            ASSERT_NO_FATAL_FAILURE(compare(r.fp16.data(), " fp16"));
        }
    }
    // Both outcomes ran, so both were compared.
    EXPECT_GT(settled, 0);
    EXPECT_GT(undecided, 0);
}

// Rows where the shorter road must give way: NaN among the tokens the heap takes unseen,
// a kept set whose lowest logit more tokens share than fit, and equal weights everywhere.
// On a plain row of singles ties are rare enough that nearly every draw settles.
TEST(Nucleus, SettlesOnlyWhereTheTokenCannotDependOnTheHeap) {
    const std::vector<NamedRow> rows = make_rows();
    auto settled_share = [](const std::vector<float>& row) {
        int settled = 0;
        kovran::SamplingWorkspace workspace;
        const kovran::SamplingSettings settings = settings_for(1, 0, 0.9f, 0.8f);
        for (uint32_t u : draw_values()) {
            kovran::CountingDraws draws{u};
            int32_t token = -1;
            settled += kovran::select_nucleus_fast(kovran::active_kernels(), draws.source(), row.data(), row.size(), 256,
                                                   settings, {}, workspace, &token) == kovran::NucleusOutcome::settled;
        }
        return settled;
    };
    const int all = static_cast<int>(draw_values().size());
    for (const NamedRow& r : rows) {
        if (r.name == "all equal" || r.name == "NaN among the first tokens" || r.name == "+inf") {
            EXPECT_EQ(settled_share(r.fp32), 0) << r.name;
        }
        if (r.name == "normal 32000" || r.name == "normal 4000") {
            EXPECT_GE(settled_share(r.fp32), all - 2) << r.name;
        }
    }
}

// 63 tokens above 4.0 and two tokens at 4.0 compete for 64 places: which 4.0 the heap
// kept depends on its history, so a draw landing on it is left to the exact path.
TEST(Nucleus, SharedBoundaryLogitIsLeftToTheExactPath) {
    const uint32_t last_u = 0xffffffffu;  // c = 1: the walk ends on the last kept entry
    for (size_t late : {size_t{1000}, size_t{4000}, size_t{4400}}) {
        std::vector<float> row(5000, 0.0f);
        row[100] = 4.0f;
        row[late] = 4.0f;
        for (size_t i = 0; i < 63; ++i) row[4500 + i] = 5.0f + 0.01f * static_cast<float>(i);
        SCOPED_TRACE("second 4.0 at " + std::to_string(late));
        // Nearly equal weights, and a cut that needs all 64 of them.
        const ExactList exact = exact_list(row.data(), 5000, 64, 0.9999f, 100.0f);
        kovran::CountingDraws want_draws{last_u};
        const int32_t want = exact_token(exact, 100.0f, want_draws.source());
        ASSERT_EQ(kovran::logit_value(row[static_cast<size_t>(want)]), 4.0f);
        kovran::CountingDraws got_draws{last_u};
        const kovran::SamplingSettings settings = settings_for(1, 64, 0.9999f, 100.0f);
        EXPECT_EQ(kovran::choose_token(kovran::active_kernels(), {got_draws.source(), got_draws.source()}, row.data(),
                                       5000, settings),
                  want);
        kovran::SamplingWorkspace workspace;
        int32_t token = -1;
        kovran::CountingDraws fast_draws{last_u};
        EXPECT_EQ(kovran::select_nucleus_fast(kovran::active_kernels(), fast_draws.source(), row.data(), 5000, 64,
                                              settings, {}, workspace, &token),
                  kovran::NucleusOutcome::undecided);
    }
}

// Draws from one seeded generator over many steps, on the rows where halves tie: every
// set, with and without a penalty, gives the reference's token at every step, and so
// takes as many outputs as the reference (a step that took one more or one fewer would
// shift every later draw).
TEST(Nucleus, SeededDrawsOnTiedRowsFollowTheReference) {
    const std::vector<NamedRow> rows = make_rows();
    struct Params {
        int32_t top_k;
        float top_p, temperature, min_p;
    };
    const Params params[] = {{0, 0.9f, 0.8f, 0.0f}, {0, 0.6f, 1.5f, 0.0f}, {0, 0.9f, 0.8f, 0.05f}, {300, 0.95f, 1.0f, 0.0f}};
    for (const NamedRow& r : rows) {
        const auto n = static_cast<int32_t>(r.fp32.size());
        // The first tokens, every one at the row's eighth-step values above 3, and a spread.
        std::vector<int32_t> ids;
        for (int32_t i = 0; i < n; ++i) {
            if (i < 12 || (r.fp32[static_cast<size_t>(i)] > 3.0f && i % 3 == 0) || i % 509 == 0) ids.push_back(i);
        }
        for (const Params& p : params) {
            for (float penalty : {0.0f, 1.5f}) {
                kovran::SamplingSettings settings = settings_for(1, p.top_k, p.top_p, p.temperature);
                settings.min_p = p.min_p;
                settings.repeat_penalty = penalty;
                settings.penalized_ids = ids.data();
                settings.penalized_count = ids.size();
                for (const SamplingKernels* set : all_sets()) {
                    SCOPED_TRACE(r.name + " " + set->name + " top_p " + std::to_string(p.top_p) + " min_p " +
                                 std::to_string(p.min_p) + " penalty " + std::to_string(penalty));
                    std::mt19937 engine(2024), mirror(2024);
                    const kovran::DrawSource got = kovran::engine_draws(engine);
                    const kovran::DrawSource want = kovran::engine_draws(mirror);
                    for (int step = 0; step < 12; ++step) {
                        const int32_t expected =
                            kovran::choose_token_reference(r.fp16.data(), n, settings, {want, want});
                        ASSERT_EQ(kovran::choose_token(*set, {got, got}, r.fp16.data(), n, settings), expected)
                            << "step " << step;
                    }
                    ASSERT_EQ(engine(), mirror()) << "the generators drifted apart";
                }
            }
        }
    }
}

TEST(Nucleus, HeldDrawTakesOneValueAndRepeatsIt) {
    kovran::CountingDraws inner{12345};
    kovran::HeldDraw held{inner.source()};
    kovran::DrawSource source = held.source();
    EXPECT_EQ(inner.calls, 0);
    EXPECT_EQ(source.next(source.state), 12345u);
    inner.u = 999;
    EXPECT_EQ(source.next(source.state), 12345u);
    EXPECT_EQ(inner.calls, 1);
}

}  // namespace
