// Stochastic sampling: candidate limits, the heap arrangements the draw walks, weighing and
// the nucleus cut, the draw itself with a given generator output, draw statistics, and
// per-thread state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sampling/draw.h"
#include "common/sampling/kernels.h"
#include "common/sampling/prediction.h"
#include "common/sampling/stochastic.h"
#include "support.h"

using namespace sampling_test;
using kovran::SamplingCandidate;

namespace {

// The largest generator output. draw_fraction rounds it up to exactly 1.0, so a walk with it runs
// to the end of the kept weights.
constexpr uint32_t kLastU = 0xffffffffu;

uint32_t fixed_next(void* state) { return *static_cast<uint32_t*>(state); }

// A draw source that always yields `u`.
struct FixedDraws {
    uint32_t u;
    // The source holds a pointer to u and not a copy, so the FixedDraws object must stay in place
    // while its sources are in use, and a changed u shows in the next draw.
    kovran::DrawSource source() { return kovran::DrawSource{fixed_next, &u}; }
    kovran::DrawSources both() { return kovran::DrawSources{source(), source()}; }
};

// The thread's candidate list for rows of T, as the last call on this thread left it.
template <typename T>
const std::vector<SamplingCandidate>& thread_list() {
    // A reference into the calling thread's workspace: singles and halves have separate buffers,
    // so T must match the row just sampled, and the next call with that T overwrites the list.
    return kovran::thread_workspace().buffers<T>().candidates;
}

std::vector<int32_t> ids_of(const std::vector<SamplingCandidate>& list) {
    std::vector<int32_t> ids;
    for (const SamplingCandidate& c : list) ids.push_back(c.id);
    return ids;
}

TEST(CandidateLimit, FollowsModeAndTopK) {
    struct Case {
        int32_t mode, top_k, vocab;
        size_t expected;
    };
    // Mode 1 uses top_k from 16 up and otherwise 256, so 15 gives 256 and 16 gives 16. Mode 2
    // raises anything below 1 to 1. Other modes take the whole vocabulary. The vocabulary size
    // caps the result: mode 1 with 100 tokens gives 100, not 256.
    const std::vector<Case> cases = {
        {1, 0, 32000, 256},   {1, 15, 32000, 256}, {1, -7, 32000, 256}, {1, 16, 32000, 16},
        {1, 300, 32000, 300}, {1, 0, 100, 100},    {2, 40, 32000, 40},  {2, 1, 32000, 1},
        {2, 0, 32000, 1},     {2, -3, 32000, 1},   {2, 40, 10, 10},     {2, 3, 1, 1},
        {3, 40, 5000, 5000},  {-1, 0, 7, 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kovran::candidate_limit(c.mode, c.top_k, c.vocab), c.expected)
            << c.mode << "/" << c.top_k << "/" << c.vocab;
    }
}

// Whole selections over short rows, with the draw's 32-bit value given, and the list the
// thread keeps afterwards. The arrangements were worked out by hand from the heap steps.
TEST(SelectStochastic, WorkedCases) {
    struct Case {
        const char* name;
        std::vector<float> row;
        int32_t mode, top_k;
        float top_p, temperature;
        uint32_t u;
        std::vector<int32_t> list;  // ids in storage order after the call
        int32_t token;
    };
    const float kNanTemperature = kNaN;
    // The first case step by step: ids 0, 1, 2 fill a heap with the smallest logit in front. Id 3
    // (logit 3) beats the front's 0.5; the pop leaves 2, 1 and the push gives 2, 1, 3. Id 4 (logit
    // 2) beats the front's 1; the pop leaves 1, 3, and id 4 stays behind id 1, as equal logits do
    // not swap. The list is 1, 3, 4, and temperature 0 takes the largest logit, id 3.
    const std::vector<Case> cases = {
        {"top-k 3 keeps 1, 3, 4 in that order", {0.5f, 2, 1, 3, 2}, 2, 3, 0.0f, 0.0f, 0, {1, 3, 4}, 3},
        {"an equal logit does not replace the front", {1, 1, 1}, 2, 2, 0.0f, 0.0f, 0, {0, 1}, 0},
        {"temperature 0 breaks ties in list order, not id order", {5, 5, 1}, 2, 3, 0.0f, 0.0f, 0, {2, 1, 0}, 1},
        // Sift-down takes the left child on equal keys; the standard library's pop takes
        // the right one and would leave 2, 1, 3, 4 here.
        {"equal siblings: the left child moves up", {0, 2, 2, 5, 9}, 2, 4, 0.0f, 1.0f, 0, {1, 3, 2, 4}, 1},
        {"top_k 0 keeps one candidate", {1, 4, 2, 4}, 2, 0, 0.0f, 0.8f, kLastU, {1}, 1},
        {"top_k negative keeps one candidate", {1, 4, 2, 4}, 2, -5, 0.0f, 0.0f, 0, {1}, 1},
        {"top-p 0.5 keeps only id 3, u = 0", {0, 1, 2, 3}, 1, 0, 0.5f, 1.0f, 0, {3}, 3},
        {"top-p 0.5 keeps only id 3, last u", {0, 1, 2, 3}, 1, 0, 0.5f, 1.0f, kLastU, {3}, 3},
        {"top-p 0.9 keeps 3, 2, 1; u = 0 takes the heaviest", {0, 1, 2, 3}, 1, 0, 0.9f, 1.0f, 0, {3, 2, 1}, 3},
        {"top-p 0.9, last u takes the last kept", {0, 1, 2, 3}, 1, 0, 0.9f, 1.0f, kLastU, {3, 2, 1}, 1},
        {"top-p 0: no cut, the heap order is walked", {0, 1, 2, 3}, 1, 0, 0.0f, 1.0f, 0, {0, 1, 2, 3}, 0},
        {"top-p 0: no cut, last u", {0, 1, 2, 3}, 1, 0, 0.0f, 1.0f, kLastU, {0, 1, 2, 3}, 3},
        {"top-p 1: no cut", {0, 1, 2, 3}, 1, 0, 1.0f, 1.0f, 0, {0, 1, 2, 3}, 0},
        {"top-p 1.5: no cut", {0, 1, 2, 3}, 1, 0, 1.5f, 1.0f, 0, {0, 1, 2, 3}, 0},
        {"top-p at temperature 0 cuts, then takes the largest kept", {0, 1, 2, 3}, 1, 0, 0.9f, 0.0f, kLastU, {3, 2, 1}, 3},
        // Weights 1, e^-3, 1 sort to ids 2, 0, 1; the largest logit among the kept is then
        // the first of them.
        {"top-p at temperature 0 with equal weights", {3, 0, 3}, 1, 0, 0.9f, 0.0f, 0, {2, 0}, 2},
        // Three equal weights: make-heap and heap-sort leave ids 2, 0, 1 (the standard
        // partial sort leaves 0, 1, 2).
        {"equal weights sort as the heap steps leave them", {5, 5, 5}, 1, 0, 0.5f, 1.0f, 0, {2, 0}, 2},
        {"a NaN temperature weighs with 1 and still draws", {0, 1, 2, 3}, 1, 0, 0.9f, kNanTemperature, kLastU, {3, 2, 1}, 1},
        {"mode 3 takes every token in id order", {1, 3, 3, 2}, 3, 0, 0.0f, 0.0f, 0, {0, 1, 2, 3}, 1},
        {"other modes as mode 3", {1, 3, 3, 2}, -2, 0, 0.0f, 0.0f, 0, {0, 1, 2, 3}, 1},
        {"mode 3 cuts like mode 1", {0, 1, 2, 3}, 3, 0, 0.9f, 1.0f, kLastU, {3, 2, 1}, 1},
        {"NaN first: M stays NaN, the last entry is drawn", {kNaN, 1, 2}, 1, 0, 0.9f, 1.0f, 0, {0, 1, 2}, 2},
        {"NaN weight in top-k: the last entry is drawn", {1, kNaN, 2}, 2, 3, 0.0f, 1.0f, 0, {0, 1, 2}, 2},
        {"a NaN logit never replaces the front", {1, 2, kNaN, kNaN}, 2, 2, 0.0f, 0.0f, 0, {0, 1}, 1},
    };
    std::vector<const kovran::SamplingKernels*> sets = {&kovran::scalar_kernels()};
    const kovran::KernelSetList vector_sets = kovran::vector_kernel_sets();
    sets.insert(sets.end(), vector_sets.sets, vector_sets.sets + vector_sets.count);
    for (const Case& c : cases) {
        // Apart from NaN, the logits in the cases are small whole numbers or 0.5, exact in both
        // element types, so one expected list and token serve singles and halves.
        for (bool fp16 : {false, true}) {
            for (const kovran::SamplingKernels* set : sets) {
                SCOPED_TRACE(std::string(c.name) + (fp16 ? " fp16 " : " fp32 ") + set->name);
                FixedDraws draws{c.u};
                const std::vector<uint16_t> halves = halves_of(c.row);
                const auto n = static_cast<int32_t>(c.row.size());
                const kovran::SamplingSettings settings = settings_for(c.mode, c.top_k, c.top_p, c.temperature);
                const int32_t token = fp16 ? kovran::choose_token(*set, draws.both(), halves.data(), n, settings)
                                           : kovran::choose_token(*set, draws.both(), c.row.data(), n, settings);
                EXPECT_EQ(token, c.token);
                // The list is read straight after the call, before another selection with the same
                // element type can replace it. It shows which entries the heap and the cut left
                // and in what order, which the token alone would not reveal.
                EXPECT_EQ(ids_of(fp16 ? thread_list<uint16_t>() : thread_list<float>()), c.list);
            }
        }
    }
}

TEST(SelectStochastic, TopPWithTopKOf16OrMoreKeepsTopK) {
    std::vector<float> row(40);
    // 13 and 40 share no factor, so each value occurs once and the kept set is unique whatever the
    // heap order.
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>((i * 13) % 40);  // 0..39, shuffled
    FixedDraws draws{0};
    for (int32_t top_k : {16, 25}) {
        EXPECT_EQ(kovran::choose_token(kovran::scalar_kernels(), draws.both(), row.data(), 40,
                                       settings_for(1, top_k, 0.0f, 0.0f)),
                  3);  // 3 * 13 = 39
        std::set<float> kept;
        for (const SamplingCandidate& c : thread_list<float>()) kept.insert(c.logit);
        // top_k distinct logits whose smallest is 40 - top_k can only be the top_k largest: for 16
        // that is 24 to 39.
        ASSERT_EQ(kept.size(), static_cast<size_t>(top_k));
        EXPECT_EQ(*kept.begin(), static_cast<float>(40 - top_k));
    }
}

TEST(SelectStochastic, NucleusKeepsWeightsAndTheirSum) {
    FixedDraws draws{0};
    const std::vector<float> row = {0, 1, 2, 3};
    // With temperature 1 a weight is e to the power of the logit minus the largest logit: 1,
    // 0.368, 0.135 and 0.050, in total 1.553. The cut wants 0.9 of that, 1.398; two entries reach
    // only 1.368, so a third is needed and the kept sum becomes 1.503.
    const kovran::SamplingSettings settings = settings_for(1, 0, 0.9f, 1.0f);
    kovran::choose_token(kovran::scalar_kernels(), draws.both(), row.data(), 4, settings);
    const std::vector<SamplingCandidate>& list = thread_list<float>();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_FLOAT_EQ(list[0].weight, 1.0f);
    EXPECT_FLOAT_EQ(list[1].weight, std::exp(-1.0f));
    EXPECT_FLOAT_EQ(list[2].weight, std::exp(-2.0f));
    // The kept sum, not the full one, scales the draw: half of 1.503 lands in id 3.
    FixedDraws half{0x80000000u};
    EXPECT_EQ(kovran::choose_token(kovran::scalar_kernels(), half.both(), row.data(), 4, settings), 3);
    FixedDraws past_first{0xb0000000u};  // 0.6875 x 1.503 = 1.033: past id 3's weight of 1
    EXPECT_EQ(kovran::choose_token(kovran::scalar_kernels(), past_first.both(), row.data(), 4, settings), 2);
}

TEST(SelectStochastic, VocabularyOfOneAlwaysGivesZero) {
    const std::vector<float> row = {-2.5f};
    const std::vector<uint16_t> halves = halves_of(row);
    for (int32_t mode : {1, 2, 3}) {
        for (float temperature : {0.0f, 0.8f}) {
            for (uint32_t u : {0u, kLastU}) {
                FixedDraws draws{u};
                const kovran::SamplingSettings settings = settings_for(mode, 40, 0.9f, temperature);
                EXPECT_EQ(kovran::choose_token(kovran::scalar_kernels(), draws.both(), row.data(), 1, settings), 0);
                EXPECT_EQ(kovran::choose_token(kovran::scalar_kernels(), draws.both(), halves.data(), 1, settings), 0);
            }
        }
    }
}

TEST(NucleusCut, WidensTheWindowUntilTheMassIsReached) {
    // 3000 nearly equal weights: 90 % of the mass needs about 2700 of them, more than two
    // windows of 1024.
    const size_t n = 3000;
    std::vector<float> row(n);
    // Falling logits make the order by weight equal to the id order. The weights run from 1 down
    // to about 0.74 and add up to about 2592, so the cut has to gather about 2333.
    for (size_t i = 0; i < n; ++i) row[i] = -1e-4f * static_cast<float>(i);
    FixedDraws draws{0};
    // Mode 3 puts no limit on the candidates, so the cut starts from all 3000; mode 1 with top_k 0
    // would offer only 256.
    EXPECT_EQ(kovran::choose_token(kovran::scalar_kernels(), draws.both(), row.data(), static_cast<int32_t>(n),
                                   settings_for(3, 0, 0.9f, 1.0f)),
              0);
    const std::vector<SamplingCandidate>& list = thread_list<float>();
    // More than 2048 kept entries show that the window grew beyond two steps of 1024, and fewer
    // than n that a tail was dropped.
    ASSERT_GT(list.size(), 2048u);
    ASSERT_LT(list.size(), n);
    float total = 0.0f;
    for (size_t i = 0; i < n; ++i) total += std::exp(row[i]);
    float kept = 0.0f;
    for (size_t i = 0; i < list.size(); ++i) {
        ASSERT_EQ(list[i].id, static_cast<int32_t>(i));  // heaviest first
        // Checked before the last weight is added: without that entry the mass must still fall
        // short, so the kept set is no longer than it needs to be.
        if (i + 1 == list.size()) {
            EXPECT_LT(kept, 0.9f * total);
        }
        kept += list[i].weight;
    }
    EXPECT_GE(kept, 0.9f * total);
}

TEST(PartialSort, OrdersTheWindowByDescendingWeight) {
    std::vector<SamplingCandidate> list;
    // 17 and 50 share no factor, so the weights are 0 to 49 once each and the ten heaviest are 49
    // down to 40, without ties.
    for (int32_t i = 0; i < 50; ++i) list.push_back(SamplingCandidate{i, 0.0f, static_cast<float>((i * 17) % 50)});
    kovran::partial_sort_by_weight(list.data(), 10, list.size());
    for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(list[static_cast<size_t>(i)].weight, static_cast<float>(49 - i));
    std::multiset<int32_t> ids;
    for (const SamplingCandidate& c : list) ids.insert(c.id);
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()).size(), 50u);
}

TEST(Draw, FractionOfTheGeneratorOutput) {
    struct Case {
        uint32_t u;
        float c;
    };
    // The output is turned into a float and scaled by 2^-32. Between 2^31 and 2^32 floats lie 256
    // apart, so the top 128 outputs round up to 2^32 and the fraction can be exactly 1; the walk
    // therefore has to cope with both 0 and 1.
    const std::vector<Case> cases = {
        {0, 0.0f},
        {1, 0x1p-32f},
        {0x80000000u, 0.5f},
        {0xffffff7fu, 1.0f - 0x1p-24f},  // 2^32 - 129 rounds down
        {0xffffff80u, 1.0f},             // 2^32 - 128: a tie, to even, which is 2^32
        {kLastU, 1.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(kovran::draw_fraction(c.u), c.c) << std::hex << c.u;
}

TEST(Draw, WalksTheListInOrder) {
    const std::vector<SamplingCandidate> list = {{7, 0, 0.25f}, {8, 0, 0.25f}, {9, 0, 0.5f}};
    const std::vector<SamplingCandidate> with_nan = {{7, 0, kNaN}, {8, 0, 0.25f}, {9, 0, 0.5f}};
    struct Case {
        const char* name;
        const std::vector<SamplingCandidate>* list;
        float total;
        uint32_t u;
        size_t expected;
    };
    // The walk takes the fraction times the total and uses it up weight by weight, stopping where
    // nothing is left. For one half: 0.5 less 0.25 leaves 0.25, and the second weight brings that
    // to exactly 0, so position 1 is returned. Comparisons with NaN fail, so a NaN total runs on
    // to the last entry.
    const std::vector<Case> cases = {
        {"u = 0 takes the first entry", &list, 1.0f, 0, 0},
        {"x = 0.25 is used up by the first entry", &list, 1.0f, 0x40000000u, 0},
        {"just above a quarter reaches the second", &list, 1.0f, 0x40000100u, 1},
        {"one half ends exactly at the second", &list, 1.0f, 0x80000000u, 1},
        {"c = 1 reaches the last", &list, 1.0f, 0xffffff80u, 2},
        {"a total above the weights falls back to the last", &list, 4.0f, kLastU, 2},
        {"a NaN weight makes the total NaN, which never ends the walk", &with_nan, kNaN, 0, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kovran::draw_position(c.list->data(), c.list->size(), c.total, c.u), c.expected) << c.name;
    }
    FixedDraws draws{kLastU};
    EXPECT_EQ(kovran::draw_weighted(list, 0.0f, draws.source()), 7);   // total <= 0: the first id
    EXPECT_EQ(kovran::draw_weighted(list, -1.0f, draws.source()), 7);
    EXPECT_EQ(kovran::draw_weighted({}, 1.0f, draws.source()), 0);
    std::vector<SamplingCandidate> empty;
    EXPECT_EQ(kovran::draw_top_k(empty, 0.8f, 0.0f, draws.source()), 0);
}

// Frequencies over many draws with the thread's own generators, through the handler.
TEST(Draw, FrequenciesFollowTheWeights) {
    struct Case {
        const char* name;
        Instance instance;
        std::vector<float> row;
        std::map<int32_t, double> probability;  // every token that may be drawn
    };
    const double s3 = 1.0 + std::exp(-1.0) + std::exp(-2.0);
    // Both cases come to the same three weights. In the second, top-k 3 keeps the logits 3, 2.5
    // and 2; their differences from the largest, 0, -0.5 and -1, divided by the temperature 0.5
    // give the exponents 0, -1 and -2.
    const std::vector<Case> cases = {
        {"top-p 0.9", Instance(1, 0, 0.9f, 1.0f), {0, 1, 2, 3},
         {{3, 1.0 / s3}, {2, std::exp(-1.0) / s3}, {1, std::exp(-2.0) / s3}}},
        {"top-k 3 at temperature 0.5", Instance(2, 3, 0.0f, 0.5f), {0, 1, 2.5f, 3, 2},
         {{3, 1.0 / s3}, {2, std::exp(-1.0) / s3}, {4, std::exp(-2.0) / s3}}},
    };
    const int draws = 6000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<int32_t, int> counts;
        for (int i = 0; i < draws; ++i) ++counts[predict(c.row, c.instance)];
        for (const auto& [token, count] : counts) EXPECT_EQ(c.probability.count(token), 1u) << "drew " << token;
        for (const auto& [token, p] : c.probability) {
            // Five standard deviations of a binomial count.
            const double tolerance = 5.0 * std::sqrt(p * (1.0 - p) / draws);
            // counts[token] inserts a 0 for a token that was not drawn, which then fails the
            // comparison.
            EXPECT_NEAR(static_cast<double>(counts[token]) / draws, p, tolerance) << "token " << token;
        }
    }
}

TEST(Generators, EachThreadSeedsTwoOwnGenerators) {
    struct FirstOutputs {
        uint32_t top_k[2], weighted[2];
    };
    auto first_outputs = [] {
        FirstOutputs out{};
        // Fetched inside the lambda, so that each thread gets the sources of its own generators;
        // the state pointers belong to the thread that asked.
        const kovran::DrawSource top_k = kovran::thread_draws().top_k;
        const kovran::DrawSource weighted = kovran::thread_draws().weighted;
        for (int i = 0; i < 2; ++i) {
            out.top_k[i] = top_k.next(top_k.state);
            out.weighted[i] = weighted.next(weighted.state);
        }
        return out;
    };
    FirstOutputs a{}, b{};
    std::thread ta([&] { a = first_outputs(); });
    std::thread tb([&] { b = first_outputs(); });
    ta.join();
    tb.join();
    // Independent 32-bit seeds: equal pairs of outputs would take a 2^-64 coincidence.
    auto pair_equal = [](const uint32_t* x, const uint32_t* y) { return x[0] == y[0] && x[1] == y[1]; };
    EXPECT_FALSE(pair_equal(a.top_k, a.weighted));
    EXPECT_FALSE(pair_equal(b.top_k, b.weighted));
    EXPECT_FALSE(pair_equal(a.top_k, b.top_k));
    EXPECT_FALSE(pair_equal(a.weighted, b.weighted));
}

TEST(Generators, SeedWithoutADeviceStillVaries) {
    // random_seed is noexcept: a device that cannot be opened must not end the process,
    // and the clock-based fallback must not hand every generator the same seed.
    const char* missing = "/nonexistent/random-device";
    const uint32_t first = kovran::random_seed(missing);
    std::this_thread::sleep_for(std::chrono::microseconds(10));
    EXPECT_NE(kovran::random_seed(missing), first);
    uint32_t other_thread = first;
    std::thread t([&] { other_thread = kovran::random_seed(missing); });
    t.join();
    EXPECT_NE(other_thread, first);
}

// Two threads sample at once with different instances and the same element type; each
// must see only its own list and its own draws.
TEST(ThreadState, ConcurrentThreadsKeepSeparateLists) {
    const std::vector<float> row_a = {0, 1, 2, 3};
    const std::vector<float> row_b = {9, 8, 0, 0, 0, 7, 6};
    // Both selections end in the weights 1, e^-1 and e^-2: thread a keeps the logits 3, 2, 1 and
    // thread b 9, 8, 7. The rarest token has a share of 0.09, so 3000 draws are practically
    // certain to show each kept one.
    const Instance top_p(1, 0, 0.9f, 1.0f);
    const Instance top_k(2, 3, 0.0f, 1.0f);
    std::atomic<int> ready{0};
    std::set<int32_t> tokens_a, tokens_b;
    std::vector<int32_t> list_a, list_b;
    auto run = [&ready](const std::vector<float>& row, const Instance& instance, std::set<int32_t>& tokens,
                        std::vector<int32_t>& list) {
        // Each thread reports in and spins until the other has too, so that the two sampling loops
        // overlap instead of running one after the other.
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        for (int i = 0; i < 3000; ++i) tokens.insert(predict(row, instance));
        // The list belongs to this thread, so its ids are copied here; called from the main thread
        // after the join, thread_list would give the main thread's own list.
        list = ids_of(thread_list<float>());
    };
    std::thread a(run, std::cref(row_a), std::cref(top_p), std::ref(tokens_a), std::ref(list_a));
    std::thread b(run, std::cref(row_b), std::cref(top_k), std::ref(tokens_b), std::ref(list_b));
    a.join();
    b.join();
    EXPECT_EQ(tokens_a, (std::set<int32_t>{1, 2, 3}));
    EXPECT_EQ(tokens_b, (std::set<int32_t>{0, 1, 5}));
    EXPECT_EQ(list_a, (std::vector<int32_t>{3, 2, 1}));
    // Filling gives ids 2, 0, 1 (logits 0, 9, 8); id 5 (7) replaces the front: the pop
    // leaves 1, 0 and the push of id 5 moves it above id 1.
    EXPECT_EQ(list_b, (std::vector<int32_t>{5, 0, 1}));
}

TEST(ThreadState, ListsKeepTheirStorageBetweenCalls) {
    std::vector<float> row(5000);
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>((i * 7919) % 1000) * 0.01f;
    const Instance top_p(1, 0, 0.9f, 0.8f);
    predict(row, top_p);
    const std::vector<SamplingCandidate>& list = thread_list<float>();
    const SamplingCandidate* storage = list.data();
    const size_t capacity = list.capacity();
    // The cut shortens the list but not its capacity, which still covers the 256 candidates of
    // mode 1 with top_k 0.
    EXPECT_GE(capacity, 256u);
    for (int i = 0; i < 20; ++i) predict(row, top_p);
    EXPECT_EQ(list.data(), storage);
    EXPECT_EQ(list.capacity(), capacity);
}

}  // namespace
