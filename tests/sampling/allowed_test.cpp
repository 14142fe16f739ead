// The allowed tokens of a response format as a view of the row: in every mode, element type
// and kernel set, the token (and the number of generator outputs taken) is that of the plain
// definition run on a copy of the row whose disallowed ids are minus infinity, with the
// candidate list the draw walks equal entry for entry; where that copy would choose a
// disallowed id, the allowed stand-in of allowed_view.h and draw.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/sampling/allowed.h"
#include "common/sampling/draw.h"
#include "common/sampling/greedy.h"
#include "common/sampling/kernels.h"
#include "common/sampling/nucleus.h"
#include "common/sampling/prediction.h"
#include "common/sampling/stochastic.h"
#include "sampling_reference.h"
#include "support.h"

using namespace sampling_test;
using kovran::AllowedTokens;
using kovran::SamplingCandidate;
using kovran::SamplingKernels;
using kovran::SamplingSettings;

namespace {

// A mask with its storage: bits over `width` ids, and the ascending id list when asked for.
struct Mask {
    std::string name;
    std::vector<uint64_t> bits;
    std::vector<int32_t> ids;
    AllowedTokens tokens;

    Mask(std::string label, size_t width, const std::vector<int32_t>& allowed, bool with_ids)
        : name(std::move(label)), bits((width + 63) / 64 + 1, 0) {
        for (int32_t id : allowed) bits[static_cast<size_t>(id) / 64] |= uint64_t{1} << (id % 64);
        ids = allowed;
        tokens.bits = bits.data();
        tokens.width = width;
        tokens.count = allowed.size();
        tokens.ids = with_ids ? ids.data() : nullptr;
    }
};

std::vector<int32_t> random_ids(size_t width, size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<bool> chosen(width, false);
    size_t n = 0;
    while (n < count) {
        const size_t id = rng() % width;
        if (!chosen[id]) {
            chosen[id] = true;
            ++n;
        }
    }
    std::vector<int32_t> ids;
    for (size_t i = 0; i < width; ++i) {
        if (chosen[i]) ids.push_back(static_cast<int32_t>(i));
    }
    return ids;
}

// The ids of the `count` largest values, ascending (NaN counts as smallest).
std::vector<int32_t> top_ids(const std::vector<float>& row, size_t count) {
    std::vector<int32_t> order(row.size());
    for (size_t i = 0; i < row.size(); ++i) order[i] = static_cast<int32_t>(i);
    auto key = [&](int32_t i) { return std::isnan(row[static_cast<size_t>(i)]) ? -kInf : row[static_cast<size_t>(i)]; };
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return key(a) > key(b); });
    order.resize(std::min(count, order.size()));
    std::sort(order.begin(), order.end());
    return order;
}

std::vector<int32_t> without(const std::vector<int32_t>& all, const std::vector<int32_t>& out) {
    std::vector<int32_t> kept;
    std::set_difference(all.begin(), all.end(), out.begin(), out.end(), std::back_inserter(kept));
    return kept;
}

std::vector<int32_t> every_id(size_t n) {
    std::vector<int32_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int32_t>(i);
    return ids;
}

// Masks of every shape over one row: sparse lists (random, the top of the row, one id),
// dense sets with and without their list, a dense set without the top of the row, and masks
// narrower and wider than the row.
std::vector<Mask> masks_for(const std::vector<float>& row, uint32_t seed) {
    const size_t n = row.size();
    std::vector<Mask> masks;
    masks.emplace_back("sparse 100", n, random_ids(n, std::min<size_t>(100, n), seed), true);
    masks.emplace_back("sparse top 300", n, top_ids(row, 300), true);
    // The top of the row and random others: the shorter road collects on the gathered
    // values with every threshold it may take (none, a sample of its own, the row's sample).
    auto top_and_random = [&](size_t top, size_t others, uint32_t salt) {
        const std::vector<int32_t> ids = top_ids(row, top);
        const std::vector<int32_t> more = random_ids(n, std::min(others, n), seed + salt);
        std::vector<int32_t> all;
        std::set_union(ids.begin(), ids.end(), more.begin(), more.end(), std::back_inserter(all));
        return all;
    };
    masks.emplace_back("top 600 and 400 others", n, top_and_random(600, 400, 1), true);
    masks.emplace_back("top 1500 and 1500 others", n, top_and_random(1500, 1500, 6), true);
    masks.emplace_back("top 2500 and 5% others", n, top_and_random(2500, n / 20, 7), true);
    masks.emplace_back("one id", n, std::vector<int32_t>{static_cast<int32_t>(n * 2 / 3)}, true);
    masks.emplace_back("one id, bits only", n, std::vector<int32_t>{static_cast<int32_t>(n / 3)}, false);
    const std::vector<int32_t> dense = random_ids(n, n * 95 / 100, seed + 2);
    masks.emplace_back("dense 95%", n, dense, false);
    masks.emplace_back("dense 95% with its list", n, dense, true);
    masks.emplace_back("dense without the top 50", n, without(every_id(n), top_ids(row, 50)), false);
    masks.emplace_back("dense 50%", n, random_ids(n, n / 2, seed + 3), false);
    // Ids beyond the row's end are disallowed whatever the mask says about them.
    masks.emplace_back("narrower than the row", n / 2, random_ids(n / 2, n * 2 / 5, seed + 4), false);
    std::vector<int32_t> wide = random_ids(n + 300, n / 10, seed + 5);
    masks.emplace_back("wider than the row, with its list", n + 300, wide, true);
    masks.emplace_back("wider than the row", n + 300, wide, false);
    // A mask must leave something in the row (the end of turn stands for nothing; see below).
    masks.erase(std::remove_if(masks.begin(), masks.end(),
                               [&](const Mask& m) { return m.ids.empty() || static_cast<size_t>(m.ids[0]) >= n; }),
                masks.end());
    return masks;
}

std::vector<NamedRow> rows() {
    NormalLogits normal(41);
    std::vector<NamedRow> out;
    out.push_back(named("normal 6000", normal(6000)));
    // Halves tie everywhere: at the heap's front, the boundary and the cut.
    std::vector<float> eighths = normal(9000);
    for (float& v : eighths) v = std::round(v * 8.0f) / 8.0f;
    out.push_back(named("eighth steps", eighths));
    std::vector<float> specials = normal(5000);
    for (size_t i = 0; i < specials.size(); ++i) {
        specials[i] = std::round(specials[i] * 4.0f) / 4.0f;
        if (i % 97 == 3) specials[i] = kNaN;
        if (i % 13 == 5) specials[i] = -kInf;
        if (i % 101 == 7) specials[i] = i % 202 == 7 ? 0.0f : -0.0f;
    }
    specials[4321] = kInf;
    out.push_back(named("NaN and infinities", specials));
    out.push_back(named("short", normal(45)));
#if !defined(KOVRAN_TESTS_SLOW_BUILD)
    out.push_back(named("normal 40000", normal(40000)));
#endif
    return out;
}

struct Params {
    int32_t mode, top_k;
    float top_p, temperature, min_p;
};

constexpr Params kParams[] = {
    {0, 0, 0.0f, 0.0f, 0.0f},    {1, 0, 0.9f, 0.8f, 0.0f},  {1, 0, 0.5f, 0.0f, 0.0f},  {1, 100, 0.95f, 1.0f, 0.3f},
    {1, 0, 0.9f, 1.0f, 0.05f},   {1, 0, 0.0f, 1.0f, 0.0f},  {2, 40, 0.0f, 0.8f, 0.0f}, {2, 1, 0.0f, 1.0f, 0.0f},
    {2, 600, 0.0f, 1.5f, 0.02f}, {2, 5, 0.0f, 0.0f, 0.0f},  {3, 0, 0.9f, 1.0f, 0.1f},
};
constexpr uint32_t kDraws[] = {0u, 0x40000000u, 0x9e3779b9u, 0xffffff80u, 0xffffffffu};

bool allowed_in(const AllowedTokens& mask, int32_t token, size_t n) {
    return token >= 0 && static_cast<size_t>(token) < n && mask.allows(static_cast<size_t>(token));
}

TEST(AllowedTokens, EveryModeChoosesAsOnACopyWithDisallowedIdsAtMinusInfinity) {
    std::vector<SamplingCandidate> got, want;
    kovran::SamplingWorkspace scratch;
    int settled = 0, undecided = 0;
    for (const NamedRow& r : rows()) {
        const auto n = static_cast<int32_t>(r.fp32.size());
        // Penalties on the top of the row and on ids among the first k, to move both.
        std::vector<int32_t> penalized = top_ids(r.fp32, 40);
        for (int32_t i = 0; i < 12 && i < n; ++i) penalized.push_back(i);
        std::sort(penalized.begin(), penalized.end());
        penalized.erase(std::unique(penalized.begin(), penalized.end()), penalized.end());
        for (const Mask& mask : masks_for(r.fp32, 3)) {
            for (float penalty : {0.0f, 3.0f}) {
                for (const Params& p : kParams) {
                    SamplingSettings settings = settings_for(p.mode, p.top_k, p.top_p, p.temperature);
                    settings.min_p = p.min_p;
                    settings.repeat_penalty = penalty;
                    settings.penalized_ids = penalized.data();
                    settings.penalized_count = penalized.size();
                    settings.allowed = &mask.tokens;
                    auto compare = [&](const auto& row, const char* type) {
                        SCOPED_TRACE(r.name + type + ", " + mask.name + ", penalty " + std::to_string(penalty) +
                                     ", mode " + std::to_string(p.mode) + " top_k " + std::to_string(p.top_k) +
                                     " top_p " + std::to_string(p.top_p) + " t " + std::to_string(p.temperature) +
                                     " min_p " + std::to_string(p.min_p));
                        const auto original = row;
                        const size_t size = row.size();
                        const std::vector<float> patched = kovran::patched_copy(row.data(), size, settings);
                        for (const SamplingKernels* set : all_sets()) {
                            if (p.mode == 0) {
                                // Greedy without the gathered values, as after a failed allocation.
                                kovran::CountingDraws draws{0};
                                ASSERT_EQ(kovran::select_greedy(*set, row.data(), size,
                                                                kovran::penalties_for(settings, size),
                                                                kovran::allowed_for(settings, size)),
                                          kovran::choose_token_reference(row.data(), n, settings, draws.both()))
                                    << set->name;
                            } else {
                                kovran::gather_candidates(*set, row.data(), n, settings,
                                                          kovran::penalties_for(settings, size), got,
                                                          kovran::allowed_for(settings, size));
                                kovran::gather_candidates_reference(patched.data(), n, settings, want);
                                ASSERT_EQ(got.size(), want.size()) << set->name;
                                for (size_t i = 0; i < got.size(); ++i) {
                                    ASSERT_EQ(got[i].id, want[i].id) << set->name << " position " << i;
                                    ASSERT_EQ(bits_of(got[i].logit), bits_of(want[i].logit))
                                        << set->name << " position " << i;
                                }
                            }
                            for (uint32_t u : kDraws) {
                                kovran::CountingDraws want_draws{u};
                                const int32_t expected =
                                    kovran::choose_token_reference(row.data(), n, settings, want_draws.both());
                                ASSERT_TRUE(allowed_in(mask.tokens, expected, size)) << "reference, u " << u;
                                kovran::CountingDraws got_draws{u};
                                ASSERT_EQ(kovran::choose_token(*set, got_draws.both(), row.data(), n, settings),
                                          expected)
                                    << set->name << " u " << u;
                                ASSERT_EQ(got_draws.calls, want_draws.calls) << set->name << " u " << u;
                                const size_t k = kovran::candidate_limit(p.mode, p.top_k, n);
                                const kovran::AllowedView view = kovran::allowed_for(settings, size);
                                if (p.mode != 1 || !kovran::nucleus_fast_applies(k, p.top_p) || view.count < k) {
                                    continue;
                                }
                                kovran::CountingDraws fast_draws{u};
                                int32_t token = -1;
                                if (kovran::select_nucleus_fast(*set, fast_draws.both().weighted, row.data(), size, k,
                                                                settings, kovran::penalties_for(settings, size),
                                                                scratch, &token,
                                                                view) == kovran::NucleusOutcome::settled) {
                                    ++settled;
                                    ASSERT_EQ(token, expected) << set->name << " shorter road, u " << u;
                                    ASSERT_EQ(fast_draws.calls, want_draws.calls) << set->name << " u " << u;
                                } else {
                                    ++undecided;
                                }
                            }
                        }
                        ASSERT_EQ(std::memcmp(row.data(), original.data(), size * sizeof row[0]), 0)
                            << "the row was written";
                    };
                    ASSERT_NO_FATAL_FAILURE(compare(r.fp32, " fp32"));
                    ASSERT_NO_FATAL_FAILURE(compare(r.fp16, " fp16"));
                }
            }
        }
    }
    // The shorter road met masks, sparse and dense, and both settled and gave way.
    EXPECT_GT(settled, 0);
    EXPECT_GT(undecided, 0);
}

// Rows where the patched copy itself would choose a disallowed id, with the stand-in
// written out. Ids 0 to 7 form one greedy group of halves and two of singles.
TEST(AllowedTokens, ADisallowedIdIsNeverChosen) {
    struct Case {
        const char* name;
        std::vector<float> row;
        std::vector<int32_t> allowed;
        Params params;
        uint32_t u;
        int32_t token;
    };
    const float nan = kNaN;
    const std::vector<float> ramp = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<Case> cases = {
        // Nothing beats minus infinity: the copy's greedy answer would be id 0.
        {"greedy, every allowed logit NaN", {5, nan, 3, nan, 1, 1, 1, 1, 0}, {1, 3}, {0, 0, 0, 0, 0}, 0, 1},
        {"greedy, every allowed logit -inf", {5, -kInf, 3, 2, 1, 1, 1, 1, -kInf}, {1, 8}, {0, 0, 0, 0, 0}, 0, 1},
        // Top-k 4 with two allowed ids: the heap's front is minus infinity, and u = 0 ends
        // the walk on the first entry. The list is ids 1, 3, 2, 6: the first allowed is 2.
        {"top-k, u = 0 on a disallowed front", ramp, {2, 6}, {2, 4, 0.0f, 1.0f, 0.0f}, 0, 2},
        // Nothing beats the first entry (minus infinity) at temperature 0: the list is ids
        // 0, 1, 2, 3, and 2 (NaN) is the first allowed entry.
        {"top-k at temperature 0, the allowed logits NaN and -inf", {5, 5, nan, -kInf, 4, 5, 6, 7}, {2, 3},
         {2, 4, 0.0f, 0.0f, 0.0f}, 0, 2},
        // +inf weighs NaN: the walk runs off the end of the list (ids 0, 3, 5, 7, 4, 2, 6,
        // 1, 8, 9), whose last entry the mask leaves out; the last allowed entry, 1, stands in.
        {"top-p, the walk runs off the end", {1, kInf, 3, 0, 0, 0, 0, 0, 0, 0}, {1, 2},
         {1, 0, 0.9f, 1.0f, 0.0f}, 0x80000000u, 1},
        // The allowed ids lie beyond the first k and are NaN: none gets into the list of
        // four minus infinities, and the lowest allowed id stands in.
        {"the allowed ids stay outside the list", {1, 2, 3, 4, nan, nan, 5, 5}, {4, 5},
         {2, 4, 0.0f, 1.0f, 0.0f}, 0x80000000u, 4},
    };
    for (const Case& c : cases) {
        const Mask mask(c.name, c.row.size(), c.allowed, true);
        const Mask bits_only(c.name, c.row.size(), c.allowed, false);
        SamplingSettings settings = settings_for(c.params.mode, c.params.top_k, c.params.top_p, c.params.temperature);
        const auto n = static_cast<int32_t>(c.row.size());
        const std::vector<uint16_t> halves = halves_of(c.row);
        for (const Mask* m : {&mask, &bits_only}) {
            settings.allowed = &m->tokens;
            kovran::CountingDraws reference_draws{c.u};
            EXPECT_EQ(kovran::choose_token_reference(c.row.data(), n, settings, reference_draws.both()), c.token)
                << c.name << " (reference)";
            for (const SamplingKernels* set : all_sets()) {
                SCOPED_TRACE(std::string(c.name) + " " + set->name + (m->tokens.ids ? " list" : " bits"));
                kovran::CountingDraws fp32_draws{c.u};
                EXPECT_EQ(kovran::choose_token(*set, fp32_draws.both(), c.row.data(), n, settings), c.token);
                kovran::CountingDraws fp16_draws{c.u};
                EXPECT_EQ(kovran::choose_token(*set, fp16_draws.both(), halves.data(), n, settings), c.token);
            }
        }
    }
}

// A mask that leaves nothing in the row (its ids all lie beyond the row's end) ends the turn.
TEST(AllowedTokens, AMaskWithNothingInTheRowGivesTheEndOfTurnToken) {
    const std::vector<float> row = {1, 2, 3, 4, 5};
    const Mask mask("beyond", 64, {10, 20}, true);
    for (const Params& p : kParams) {
        SamplingSettings settings = settings_for(p.mode, p.top_k, p.top_p, p.temperature);
        settings.allowed = &mask.tokens;
        kovran::CountingDraws draws{7};
        EXPECT_EQ(kovran::choose_token(kovran::active_kernels(), draws.both(), row.data(), 5, settings), 100001)
            << "mode " << p.mode;
    }
}

// Seeded draws through a mask follow the generator as the unmasked ones do: a mask that
// allows every id changes no token of a seeded sequence.
TEST(AllowedTokens, AMaskOfEveryIdChangesNoSeededToken) {
    NormalLogits normal(5);
    const std::vector<float> row = normal(3000);
    const Mask all("all", row.size(), every_id(row.size()), false);
    for (const Params& p : kParams) {
        SamplingSettings plain = settings_for(p.mode, p.top_k, p.top_p, p.temperature);
        plain.min_p = p.min_p;
        SamplingSettings masked = plain;
        masked.allowed = &all.tokens;
        std::mt19937 a(99), b(99);
        const kovran::DrawSource sa = kovran::engine_draws(a), sb = kovran::engine_draws(b);
        for (int step = 0; step < 20; ++step) {
            ASSERT_EQ(kovran::choose_token(kovran::active_kernels(), {sa, sa}, row.data(), 3000, masked),
                      kovran::choose_token(kovran::active_kernels(), {sb, sb}, row.data(), 3000, plain))
                << "mode " << p.mode << " step " << step;
        }
    }
}

}  // namespace
