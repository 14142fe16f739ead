// The cost of the generation controls in token selection, against the same selection
// without them:
//
//   BM_controls/<mode>/<dtype>/<vocab>/plain       no control: the plain path
//   BM_controls/<mode>/<dtype>/<vocab>/penalty64   a repeat penalty of 1.1 on 64 ids
//   BM_controls/<mode>/<dtype>/<vocab>/min_p       min_p 0.05 (stochastic modes only)
//
// Modes as in BM_handler: greedy, topk40 (top_k 40, temperature 0.8), topp90 (top_p 0.9,
// temperature 0.8). Each run takes kRows rows in turn, as decoding gives a new row every
// step. These rows call the selection step below the handler (the library's sampling
// objects are linked in for them), since the handler reads its controls from the instance.
//
// Expected costs: a penalty only ever lowers a logit, so the vector scans still run on the
// row and stop only where a value could matter; greedy and topk40 stay within about 10 %
// of plain. topp90 keeps the shorter road, which penalizes the few ids among the tokens it
// collects and cuts min_p as a prefix of its sorted list, so it too stays near plain where
// the road settles. Where the road gives way (ties, common with halves), the exact heap
// with a penalty takes the same faster replacements as without one, checking again only
// the hits at penalized ids. min_p alone is one more pass over the weights. topp90 rows
// carry the share of draws the shorter road left to the exact path as the counter gave_way.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/sampling/draw.h"
#include "common/sampling/kernels.h"
#include "common/sampling/prediction.h"
#include "modes.h"
#include "rate.h"
#include "sampling/support.h"

namespace {

constexpr size_t kRows = 8;
constexpr size_t kPenalized = 64;

using kovran_bench::kModes;
using kovran_bench::Mode;

enum class Control { plain, penalty64, min_p };

struct Rows {
    std::vector<std::vector<float>> fp32;
    std::vector<std::vector<uint16_t>> fp16;
    std::vector<std::vector<int32_t>> penalized;  // per row: 64 distinct ids, ascending
};

const Rows& rows_for(int32_t vocab) {
    static std::map<int32_t, Rows> all;
    const auto known = all.find(vocab);
    if (known != all.end()) return known->second;
    std::mt19937 rng(0x636f6e74u + static_cast<uint32_t>(vocab));
    std::normal_distribution<float> logit(0.0f, 2.0f);
    Rows rows;
    for (size_t r = 0; r < kRows; ++r) {
        std::vector<float> row(static_cast<size_t>(vocab));
        std::vector<uint16_t> halves(row.size());
        for (size_t i = 0; i < row.size(); ++i) {
            row[i] = logit(rng);
            halves[i] = sampling_test::half_nearest(row[i]);
        }
        // The recent tokens of a conversation: ids anywhere in the vocabulary.
        std::vector<int32_t> ids;
        while (ids.size() < kPenalized) {
            const auto id = static_cast<int32_t>(rng() % static_cast<uint32_t>(vocab));
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
        std::sort(ids.begin(), ids.end());
        rows.fp32.push_back(std::move(row));
        rows.fp16.push_back(std::move(halves));
        rows.penalized.push_back(std::move(ids));
    }
    return all.emplace(vocab, std::move(rows)).first->second;
}

void BM_controls(benchmark::State& state, Mode mode, bool fp16, int32_t vocab, Control control) {
    const Rows& rows = rows_for(vocab);
    kovran::SamplingSettings settings{mode.sampling_mode, mode.top_k, mode.top_p, mode.temperature,
                                      static_cast<uint32_t>(vocab) + 1, static_cast<uint32_t>(vocab) + 2};
    if (control == Control::min_p) settings.min_p = 0.05f;
    if (control == Control::penalty64) settings.repeat_penalty = 1.1f;
    const kovran::SamplingKernels& kernels = kovran::active_kernels();
    const kovran::DrawSources draws = kovran::thread_draws();
    const kovran::SamplingWorkspace& counts = kovran::thread_workspace();
    const uint64_t tried = counts.nucleus_tried, gave_way = counts.nucleus_gave_way;
    size_t step = 0;
    for (auto _ : state) {
        const size_t r = step++ % kRows;
        if (control == Control::penalty64) {
            settings.penalized_ids = rows.penalized[r].data();
            settings.penalized_count = rows.penalized[r].size();
        }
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
        Control control;
        const char* name;
    } controls[] = {{Control::plain, "plain"}, {Control::penalty64, "penalty64"}, {Control::min_p, "min_p"}};
    for (int32_t vocab : {32000, 151936}) {
        for (bool fp16 : {false, true}) {
            for (const Mode& mode : kModes) {
                for (const auto& c : controls) {
                    if (c.control == Control::min_p && mode.sampling_mode == 0) continue;
                    const std::string name = std::string("BM_controls/") + mode.name + (fp16 ? "/fp16/" : "/fp32/") +
                                             std::to_string(vocab) + "/" + c.name;
                    kovran_bench::timed(
                        benchmark::RegisterBenchmark(name.c_str(), BM_controls, mode, fp16, vocab, c.control));
                }
            }
        }
    }
    return true;
}();

}  // namespace
