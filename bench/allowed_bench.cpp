// The cost of a set of allowed tokens (a response format's mask) in token selection,
// against the same selection on the same rows without one:
//
//   BM_masked/<mode>/<dtype>/<vocab>/plain       no mask: the plain path
//   BM_masked/<mode>/<dtype>/<vocab>/sparse100   100 allowed ids, with their list
//   BM_masked/<mode>/<dtype>/<vocab>/sparse2000  2000 allowed ids, with their list
//   BM_masked/<mode>/<dtype>/<vocab>/dense95     95 % of the ids allowed, bits only
//
// Modes as in BM_handler: greedy, topk40 (top_k 40, temperature 0.8), topp90 (top_p 0.9,
// temperature 0.8). Each run takes kRows rows in turn, each with masks of its own, and calls
// the selection step below the handler, which is where the mask enters.
//
// Expected costs: a sparse set never scans the row. Greedy steps only the groups of its ids
// and costs about a group step per id. topk40 fills the heap from the first 40 ids as the
// patched row would and walks the id list for the replacements. topp90 keeps 256 candidates:
// with 100 ids the exact heap is filled from the first 256 ids and takes every allowed id
// (its front stays minus infinity), then weighs and cuts 256 entries; with 2000 ids the
// shorter road samples and collects on the gathered values of the set. Both should be well
// below plain. A dense set runs the plain scans on the row and reads the mask bits only at
// their hits and at a visited group, so it should stay within a few percent of plain.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/sampling/allowed.h"
#include "common/sampling/draw.h"
#include "common/sampling/kernels.h"
#include "common/sampling/prediction.h"
#include "modes.h"
#include "rate.h"
#include "sampling/support.h"

namespace {

constexpr size_t kRows = 8;

using kovran_bench::kModes;
using kovran_bench::Mode;

enum class Shape { plain, sparse100, sparse2000, dense95 };

struct Mask {
    std::vector<uint64_t> bits;
    std::vector<int32_t> ids;
    kovran::AllowedTokens tokens;
};

void fill_mask(Mask& mask, size_t width, const std::vector<bool>& on, bool listed) {
    mask.bits.assign((width + 63) / 64, 0);
    for (size_t i = 0; i < width; ++i) {
        if (!on[i]) continue;
        mask.bits[i / 64] |= uint64_t{1} << (i % 64);
        mask.ids.push_back(static_cast<int32_t>(i));
    }
    mask.tokens = kovran::AllowedTokens{mask.bits.data(), width, mask.ids.size(), listed ? mask.ids.data() : nullptr};
}

struct Rows {
    std::vector<std::vector<float>> fp32;
    std::vector<std::vector<uint16_t>> fp16;
    // Per row, one mask of each shape but plain.
    std::vector<std::map<Shape, Mask>> masks;
};

const Rows& rows_for(int32_t vocab) {
    static std::map<int32_t, Rows> all;
    const auto known = all.find(vocab);
    if (known != all.end()) return known->second;
    std::mt19937 rng(0x6d61736bu + static_cast<uint32_t>(vocab));
    std::normal_distribution<float> logit(0.0f, 2.0f);
    const auto n = static_cast<size_t>(vocab);
    Rows rows;
    rows.masks.resize(kRows);
    for (size_t r = 0; r < kRows; ++r) {
        std::vector<float> row(n);
        std::vector<uint16_t> halves(n);
        for (size_t i = 0; i < n; ++i) {
            row[i] = logit(rng);
            halves[i] = sampling_test::half_nearest(row[i]);
        }
        for (const auto& [shape, count] :
             {std::pair{Shape::sparse100, size_t{100}}, std::pair{Shape::sparse2000, size_t{2000}}}) {
            std::vector<bool> on(n, false);
            for (size_t placed = 0; placed < count;) {
                const size_t id = rng() % n;
                if (!on[id]) {
                    on[id] = true;
                    ++placed;
                }
            }
            fill_mask(rows.masks[r][shape], n, on, true);
        }
        std::vector<bool> dense(n);
        for (size_t i = 0; i < n; ++i) dense[i] = rng() % 20 != 0;
        fill_mask(rows.masks[r][Shape::dense95], n, dense, false);
        rows.fp32.push_back(std::move(row));
        rows.fp16.push_back(std::move(halves));
    }
    return all.emplace(vocab, std::move(rows)).first->second;
}

void BM_masked(benchmark::State& state, Mode mode, bool fp16, int32_t vocab, Shape shape) {
    const Rows& rows = rows_for(vocab);
    kovran::SamplingSettings settings{mode.sampling_mode, mode.top_k, mode.top_p, mode.temperature,
                                      static_cast<uint32_t>(vocab) + 1, static_cast<uint32_t>(vocab) + 2};
    const kovran::SamplingKernels& kernels = kovran::active_kernels();
    const kovran::DrawSources draws = kovran::thread_draws();
    const kovran::SamplingWorkspace& counts = kovran::thread_workspace();
    const uint64_t tried = counts.nucleus_tried, gave_way = counts.nucleus_gave_way;
    size_t step = 0;
    for (auto _ : state) {
        const size_t r = step++ % kRows;
        if (shape != Shape::plain) settings.allowed = &rows.masks[r].at(shape).tokens;
        const int32_t token = fp16 ? kovran::choose_token(kernels, draws, rows.fp16[r].data(), vocab, settings)
                                   : kovran::choose_token(kernels, draws, rows.fp32[r].data(), vocab, settings);
        benchmark::DoNotOptimize(token);
    }
    // topp90: the share of draws the shorter road left to the exact path.
    const uint64_t calls = counts.nucleus_tried - tried;
    if (calls > 0) state.counters["gave_way"] = static_cast<double>(counts.nucleus_gave_way - gave_way) / calls;
    kovran_bench::set_bytes_processed(state, static_cast<int64_t>(state.iterations()) * vocab * (fp16 ? 2 : 4));
}

const bool kRegistered = [] {
    const struct {
        Shape shape;
        const char* name;
    } shapes[] = {{Shape::plain, "plain"},
                  {Shape::sparse100, "sparse100"},
                  {Shape::sparse2000, "sparse2000"},
                  {Shape::dense95, "dense95"}};
    for (int32_t vocab : {151936}) {
        for (bool fp16 : {false, true}) {
            for (const Mode& mode : kModes) {
                for (const auto& s : shapes) {
                    const std::string name = std::string("BM_masked/") + mode.name + (fp16 ? "/fp16/" : "/fp32/") +
                                             std::to_string(vocab) + "/" + s.name;
                    kovran_bench::timed(
                        benchmark::RegisterBenchmark(name.c_str(), BM_masked, mode, fp16, vocab, s.shape));
                }
            }
        }
    }
    return true;
}();

}  // namespace
