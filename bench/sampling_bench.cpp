// Token selection per decoding step, as the runtime calls it, against two references:
//
//   BM_floor/<dtype>/<vocab>     one vectorised pass that reads and sums the row. Nothing
//                                that looks at every logit can be faster.
//   BM_handler/<mode>/<dtype>/<vocab>
//                                the exported handler with a real instance record:
//                                greedy (mode 0), topk40 (mode 2, top_k 40, temperature
//                                0.8), topp90 (mode 1, top_p 0.9, temperature 0.8).
//   BM_fullsort/<vocab>          the usual approach: (id, logit) for the whole vocabulary,
//                                sorted, softmax, cut at 0.9, one draw.
//
// Expected costs: greedy is one pass, within 1.3x the floor for fp32 and 2x for fp16 (the
// halves are widened once either way). topk40 is that pass plus a few hundred heap
// replacements, each bound to the heap's exact arrangement (the draw walks it), so at a
// small vocabulary they outweigh the pass. topp90 keeps 256 candidates: usually a sampled
// threshold, one collecting pass and a bucket sort of a few hundred; when equal weights or
// a shared boundary logit could make the token depend on the heap (often with halves),
// the exact path with its couple of thousand replacements as well. Either way it stays
// about two orders of magnitude below sorting the vocabulary.
//
//   BM_varied_floor/<dtype>/<vocab>, BM_varied/<mode>/<dtype>/<vocab>
//                                the same over 8 different rows taken in turn, as decoding
//                                gives a new row every step. With one row repeated, the
//                                branch predictor learns that row's heap replacements and
//                                the heap costs look far smaller than they are in use.
//
// Every row is drawn once from a normal distribution with a fixed seed; all benchmarks of
// one run share the rows, and a summary of the ratios follows the usual table. With
// --benchmark_repetitions=N the summary uses each benchmark's fastest repetition.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "floor.h"
#include "sampling/support.h"

namespace {

const int32_t kVocabs[] = {32000, 128256, 151936, 262144};

struct Mode {
    const char* name;
    int32_t sampling_mode, top_k;
    float top_p, temperature;
};
const Mode kModes[] = {
    {"greedy", 0, 0, 0.0f, 0.0f},
    {"topk40", 2, 40, 0.0f, 0.8f},
    {"topp90", 1, 0, 0.9f, 0.8f},
};

struct Row {
    std::vector<float> fp32;
    std::vector<uint16_t> fp16;

    const void* logits(bool half) const {
        return half ? static_cast<const void*>(fp16.data()) : static_cast<const void*>(fp32.data());
    }
};

// `count` rows drawn one after the other from one generator.
std::vector<Row> draw_rows(uint32_t seed, int32_t vocab, size_t count) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> logit(0.0f, 2.0f);
    std::vector<Row> rows(count);
    for (Row& row : rows) {
        row.fp32.resize(static_cast<size_t>(vocab));
        for (float& v : row.fp32) {
            v = logit(rng);
            row.fp16.push_back(sampling_test::half_nearest(v));
        }
    }
    return rows;
}

constexpr size_t kVariedRows = 8;

// One row for the BM_floor/BM_handler/BM_fullsort runs, kVariedRows for the BM_varied ones.
const std::vector<Row>& rows_for(int32_t vocab, bool varied) {
    static std::map<std::pair<int32_t, bool>, std::vector<Row>> all;
    std::vector<Row>& rows = all[{vocab, varied}];
    if (rows.empty()) {
        rows = varied ? draw_rows(0x76617279u + static_cast<uint32_t>(vocab), vocab, kVariedRows)
                      : draw_rows(0x6b6f7672u + static_cast<uint32_t>(vocab), vocab, 1);
    }
    return rows;
}

void floor_loop(benchmark::State& state, bool fp16, int32_t vocab, bool varied) {
    const std::vector<Row>& rows = rows_for(vocab, varied);
    size_t step = 0;
    for (auto _ : state) {
        const Row& row = rows[step++ % rows.size()];
        float s = fp16 ? kovran_bench::floor_sum_f16(row.fp16.data(), row.fp16.size())
                       : kovran_bench::floor_sum_f32(row.fp32.data(), row.fp32.size());
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * vocab * (fp16 ? 2 : 4));
}

// The exported handler with a zero-filled instance record, as vyr_llm_init allocates it;
// end tokens lie outside the vocabulary.
void handler_loop(benchmark::State& state, Mode mode, bool fp16, int32_t vocab, bool varied) {
    const std::vector<Row>& rows = rows_for(vocab, varied);
    const sampling_test::Instance instance(mode.sampling_mode, mode.top_k, mode.top_p, mode.temperature,
                                           static_cast<uint32_t>(vocab) + 1, static_cast<uint32_t>(vocab) + 2);
    ZeluOutputPrediction prediction = sampling_test::record_for(rows[0].logits(fp16), vocab, fp16 ? 8 : 9);
    size_t step = 0;
    for (auto _ : state) {
        prediction.logits = const_cast<void*>(rows[step++ % rows.size()].logits(fp16));
        int32_t token = common_transformer_output_prediction_handler(&prediction, sampling_test::user_data(instance));
        benchmark::DoNotOptimize(token);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * vocab * (fp16 ? 2 : 4));
}

void BM_floor(benchmark::State& state, bool fp16, int32_t vocab) { floor_loop(state, fp16, vocab, false); }
void BM_varied_floor(benchmark::State& state, bool fp16, int32_t vocab) { floor_loop(state, fp16, vocab, true); }

void BM_handler(benchmark::State& state, Mode mode, bool fp16, int32_t vocab) {
    handler_loop(state, mode, fp16, vocab, false);
}
void BM_varied(benchmark::State& state, Mode mode, bool fp16, int32_t vocab) {
    handler_loop(state, mode, fp16, vocab, true);
}

void BM_fullsort(benchmark::State& state, int32_t vocab) {
    const Row& row = rows_for(vocab, false)[0];
    const float temperature = 0.8f, top_p = 0.9f;
    std::vector<std::pair<int32_t, float>> all(static_cast<size_t>(vocab));
    std::vector<float> probability(static_cast<size_t>(vocab));
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (auto _ : state) {
        for (int32_t i = 0; i < vocab; ++i) all[static_cast<size_t>(i)] = {i, row.fp32[static_cast<size_t>(i)]};
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        const float top = all[0].second;
        float sum = 0.0f;
        for (size_t i = 0; i < all.size(); ++i) {
            probability[i] = std::exp((all[i].second - top) / temperature);
            sum += probability[i];
        }
        size_t kept = 0;
        float mass = 0.0f;
        while (kept < all.size() && mass < top_p) mass += probability[kept++] / sum;
        float x = uniform(rng) * mass * sum;
        int32_t token = all[kept - 1].first;
        for (size_t i = 0; i < kept; ++i) {
            x -= probability[i];
            if (x <= 0.0f) {
                token = all[i].first;
                break;
            }
        }
        benchmark::DoNotOptimize(token);
    }
}

// The console table as usual, and the real time of every run kept for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            const double ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            // With repetitions, the fastest repetition stands for the benchmark: on a shared
            // machine the others mostly measure the neighbours.
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "min") minima_[name] = ns;
            } else {
                last_[name] = ns;
            }
        }
    }

    double ns(const std::string& name) const {
        auto m = minima_.find(name);
        if (m != minima_.end()) return m->second;
        auto l = last_.find(name);
        return l != last_.end() ? l->second : 0.0;
    }

private:
    std::map<std::string, double> minima_, last_;
};

void print_summary(const RatioReporter& r) {
    std::printf("\nRatios to BM_floor of the same dtype and vocabulary (real time, this run):\n");
    std::printf("%-7s %-6s %10s %9s %9s %9s %12s %10s\n", "vocab", "dtype", "floor_us", "greedy", "topk40",
                "topp90", "fullsort_us", "sort/topp");
    int missed = 0;
    for (int32_t vocab : kVocabs) {
        for (const char* dtype : {"fp32", "fp16"}) {
            const std::string tail = std::string("/") + dtype + "/" + std::to_string(vocab);
            const double floor = r.ns("BM_floor" + tail);
            if (floor <= 0.0) continue;
            const double greedy = r.ns("BM_handler/greedy" + tail) / floor;
            const double topk = r.ns("BM_handler/topk40" + tail) / floor;
            const double topp_ns = r.ns("BM_handler/topp90" + tail);
            const double topp = topp_ns / floor;
            const bool fp32 = std::string(dtype) == "fp32";
            const double sort_ns = fp32 ? r.ns("BM_fullsort/" + std::to_string(vocab)) : 0.0;
            std::printf("%-7d %-6s %10.2f %8.2fx %8.2fx %8.2fx", vocab, dtype, floor / 1e3, greedy, topk, topp);
            if (sort_ns > 0.0 && topp_ns > 0.0) {
                std::printf(" %12.1f %9.0fx", sort_ns / 1e3, sort_ns / topp_ns);
            } else {
                std::printf(" %12s %10s", "-", "-");
            }
            // Goals: greedy 1.3x (fp32) / 2x (fp16), topk40 2.5x, topp90 12x of the fp32
            // floor, and topp90 100x faster than the full sort at 151936.
            std::string notes;
            if (greedy > (fp32 ? 1.3 : 2.0)) notes += " greedy-goal-missed";
            if (topk > 2.5) notes += " topk40-goal-missed";
            if (fp32 && topp > 12.0) notes += " topp90-goal-missed";
            if (fp32 && vocab == 151936 && sort_ns > 0.0 && topp_ns > 0.0 && sort_ns / topp_ns < 100.0) {
                notes += " fullsort-goal-missed";
            }
            if (!notes.empty()) ++missed;
            std::printf("%s\n", notes.c_str());
        }
    }
    std::printf(missed == 0 ? "All goals met.\n" : "%d row(s) miss a goal.\n", missed);

    std::printf("\nWith a new row every step (%zu rows in turn), ratios to BM_varied_floor:\n", kVariedRows);
    std::printf("%-7s %-6s %10s %9s %9s %11s %11s\n", "vocab", "dtype", "floor_us", "topk40", "topp90", "topk40_us",
                "topp90_us");
    for (int32_t vocab : kVocabs) {
        for (const char* dtype : {"fp32", "fp16"}) {
            const std::string tail = std::string("/") + dtype + "/" + std::to_string(vocab);
            const double floor = r.ns("BM_varied_floor" + tail);
            if (floor <= 0.0) continue;
            const double topk = r.ns("BM_varied/topk40" + tail);
            const double topp = r.ns("BM_varied/topp90" + tail);
            std::printf("%-7d %-6s %10.2f %8.2fx %8.2fx %11.2f %11.2f\n", vocab, dtype, floor / 1e3, topk / floor,
                        topp / floor, topk / 1e3, topp / 1e3);
        }
    }
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void register_all() {
    for (int32_t vocab : kVocabs) {
        for (bool fp16 : {false, true}) {
            const std::string tail = std::string(fp16 ? "/fp16/" : "/fp32/") + std::to_string(vocab);
            benchmark::RegisterBenchmark(("BM_floor" + tail).c_str(), BM_floor, fp16, vocab)
                ->Unit(benchmark::kMicrosecond)
                ->ComputeStatistics("min", fastest);
            for (const Mode& mode : kModes) {
                benchmark::RegisterBenchmark(("BM_handler/" + std::string(mode.name) + tail).c_str(), BM_handler, mode,
                                             fp16, vocab)
                    ->Unit(benchmark::kMicrosecond)
                ->ComputeStatistics("min", fastest);
            }
        }
        for (bool fp16 : {false, true}) {
            const std::string tail = std::string(fp16 ? "/fp16/" : "/fp32/") + std::to_string(vocab);
            benchmark::RegisterBenchmark(("BM_varied_floor" + tail).c_str(), BM_varied_floor, fp16, vocab)
                ->Unit(benchmark::kMicrosecond)
                ->ComputeStatistics("min", fastest);
            for (const Mode& mode : kModes) {
                if (mode.sampling_mode == 0) continue;
                benchmark::RegisterBenchmark(("BM_varied/" + std::string(mode.name) + tail).c_str(), BM_varied, mode,
                                             fp16, vocab)
                    ->Unit(benchmark::kMicrosecond)
                    ->ComputeStatistics("min", fastest);
            }
        }
        benchmark::RegisterBenchmark(("BM_fullsort/" + std::to_string(vocab)).c_str(), BM_fullsort, vocab)
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", fastest);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter);
    benchmark::Shutdown();
    return 0;
}
