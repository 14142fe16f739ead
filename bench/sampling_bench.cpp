// Token selection per decoding step, as the runtime calls it, against two references:
//
//   BM_floor/<dtype>/<vocab>     one read of the row's bytes (integer vector loads combined
//                                with OR, no conversion): 2 bytes a logit for fp16, 4 for
//                                fp32. Nothing that looks at every logit can be faster.
//   BM_handler/<mode>/<dtype>/<vocab>
//                                the exported handler with a real instance record:
//                                greedy (mode 0), topk40 (mode 2, top_k 40, temperature
//                                0.8), topp90 (mode 1, top_p 0.9, temperature 0.8).
//   BM_fullsort/<vocab>          the usual approach: (id, logit) for the whole vocabulary,
//                                sorted, softmax, cut at 0.9, one draw.
//
// Expected costs: greedy is one pass that compares the stored bits as integers and widens
// only the rare group that beats the best so far, so it runs close to the byte read for
// both types. topk40 is that pass plus a few hundred heap replacements, each bound to the
// heap's exact arrangement (the draw walks it), so at a small vocabulary they outweigh the
// pass. topp90 keeps 256 candidates: usually a sampled threshold, one collecting pass and a
// bucket sort of a few hundred; when equal weights or a shared boundary logit could make
// the token depend on the heap (often with halves), the exact path with its couple of
// thousand replacements as well. Either way it stays about two orders of magnitude below
// sorting the vocabulary.
//
//   BM_road/topp90/<dtype>/<vocab>, BM_varied_road/topp90/<dtype>/<vocab>
//                                topp90 on the same rows (one, or 8 in turn) through the
//                                selection step below the handler, with the share of draws
//                                the shorter road left to the exact path as the counter
//                                gave_way. The exact path costs several times the shorter
//                                road, so this share decides most of topp90's time.
//
//   BM_varied_floor/<dtype>/<vocab>, BM_varied/<mode>/<dtype>/<vocab>
//                                the same over 8 different rows taken in turn, as decoding
//                                gives a new row every step. With one row repeated, the
//                                branch predictor learns that row's heap replacements and
//                                the heap costs look far smaller than they are in use.
//
// Every row is drawn once from a normal distribution with a fixed seed; all benchmarks of
// one run share the rows. After the usual output comes a summary: the ratios to the floor
// and every goal, met, missed or not measured (a filter may leave rows out). With
// --benchmark_repetitions=N the summary uses each benchmark's fastest repetition. The
// usual output follows --benchmark_format (console, json, csv) and --benchmark_out; with a
// format other than console the summary goes to standard error, so standard output holds
// only Google Benchmark's own output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/sampling/draw.h"
#include "common/sampling/kernels.h"
#include "common/sampling/prediction.h"
#include "floor.h"
#include "modes.h"
#include "sampling/support.h"

namespace {

const int32_t kVocabs[] = {32000, 128256, 151936, 262144};

using kovran_bench::kModes;
using kovran_bench::Mode;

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
        const uint64_t bits = fp16 ? kovran_bench::read_bytes(row.fp16.data(), row.fp16.size() * 2)
                                   : kovran_bench::read_bytes(row.fp32.data(), row.fp32.size() * 4);
        benchmark::DoNotOptimize(bits);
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

const Mode& topp90() {
    for (const Mode& mode : kModes) {
        if (std::strcmp(mode.name, "topp90") == 0) return mode;
    }
    std::abort();
}

// topp90 through choose_token, whose objects kovran-bench links in, so that the thread's
// counters of the shorter road are those of these very calls (the handler's copy of the
// library keeps its own).
void road_loop(benchmark::State& state, bool fp16, int32_t vocab, bool varied) {
    const std::vector<Row>& rows = rows_for(vocab, varied);
    const Mode& mode = topp90();
    const kovran::SamplingSettings settings{mode.sampling_mode, mode.top_k, mode.top_p, mode.temperature,
                                            static_cast<uint32_t>(vocab) + 1, static_cast<uint32_t>(vocab) + 2};
    const kovran::SamplingKernels& kernels = kovran::active_kernels();
    const kovran::DrawSources draws = kovran::thread_draws();
    const kovran::SamplingWorkspace& counts = kovran::thread_workspace();
    const uint64_t tried = counts.nucleus_tried, gave_way = counts.nucleus_gave_way;
    size_t step = 0;
    for (auto _ : state) {
        const Row& row = rows[step++ % rows.size()];
        const int32_t token = fp16 ? kovran::choose_token(kernels, draws, row.fp16.data(), vocab, settings)
                                   : kovran::choose_token(kernels, draws, row.fp32.data(), vocab, settings);
        benchmark::DoNotOptimize(token);
    }
    const uint64_t calls = counts.nucleus_tried - tried;
    state.counters["gave_way"] = calls > 0 ? static_cast<double>(counts.nucleus_gave_way - gave_way) / calls : 0.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * vocab * (fp16 ? 2 : 4));
}

void BM_road(benchmark::State& state, bool fp16, int32_t vocab) { road_loop(state, fp16, vocab, false); }
void BM_varied_road(benchmark::State& state, bool fp16, int32_t vocab) { road_loop(state, fp16, vocab, true); }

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

// Passes every run on to the reporter --benchmark_format asks for, and keeps the real time
// of each for the summary.
class RecordingReporter : public benchmark::BenchmarkReporter {
public:
    RecordingReporter() : display_(benchmark::CreateDefaultDisplayReporter()) {}
    ~RecordingReporter() override { delete display_; }

    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
    void Finalize() override { display_->Finalize(); }

    void ReportRuns(const std::vector<Run>& runs) override {
        display_->ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            keep_counter(run);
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

    // Whether the usual output is the console table, after which the summary may follow on
    // the same stream.
    bool console() const { return dynamic_cast<benchmark::ConsoleReporter*>(display_) != nullptr; }
    bool empty() const { return minima_.empty() && last_.empty(); }

    // The share of draws a BM_road run left to the exact path, or a negative number. With
    // repetitions, the mean over them.
    double gave_way(const std::string& name) const {
        auto g = gave_way_.find(name);
        return g != gave_way_.end() ? g->second : -1.0;
    }

    // Nanoseconds of a benchmark in this run, or a negative number if it did not run.
    double ns(const std::string& name) const {
        auto m = minima_.find(name);
        if (m != minima_.end()) return m->second;
        auto l = last_.find(name);
        return l != last_.end() ? l->second : -1.0;
    }

private:
    benchmark::BenchmarkReporter* display_;
    std::map<std::string, double> minima_, last_;
    std::map<std::string, double> gave_way_;

    void keep_counter(const Run& run) {
        auto c = run.counters.find("gave_way");
        if (c == run.counters.end()) return;
        const std::string& name = run.run_name.function_name;
        if (run.run_type == Run::RT_Aggregate) {
            if (run.aggregate_name == "mean") gave_way_[name] = c->second;
        } else if (run.repetitions <= 1) {
            gave_way_[name] = c->second;
        }
    }
};

// A ratio of two timings, defined only when both ran.
struct Ratio {
    double value = -1.0;
    bool measured() const { return value >= 0.0; }
};
Ratio ratio(double numerator_ns, double denominator_ns) {
    Ratio r;
    if (numerator_ns >= 0.0 && denominator_ns > 0.0) r.value = numerator_ns / denominator_ns;
    return r;
}

// A table cell: the value with `decimals` places and `suffix`, or "n/m".
std::string cell(Ratio r, int decimals, const char* suffix = "") {
    if (!r.measured()) return "n/m";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f%s", decimals, r.value, suffix);
    return text;
}

std::string tail_of(const char* dtype, int32_t vocab) { return std::string("/") + dtype + "/" + std::to_string(vocab); }

// Time over the byte floor of `floor_dtype` at the same vocabulary.
Ratio to_floor(const RecordingReporter& r, const std::string& benchmark, const char* floor_dtype, int32_t vocab,
               bool varied = false) {
    return ratio(r.ns(benchmark), r.ns((varied ? "BM_varied_floor" : "BM_floor") + tail_of(floor_dtype, vocab)));
}

// A goal on one mode and type: at most `most` times the byte floor of `floor_dtype`.
struct Goal {
    const char* mode;
    const char* dtype;
    double most;
    const char* floor_dtype;
    std::vector<int32_t> vocabs;
};

const std::vector<Goal>& goals() {
    static const std::vector<Goal> all = {
        {"greedy", "fp32", 1.2, "fp32", {151936, 262144}},
        {"greedy", "fp16", 1.5, "fp16", {151936, 262144}},
        {"topk40", "fp16", 3.5, "fp16", {151936, 262144}},
        {"topp90", "fp16", 12.0, "fp16", {151936, 262144}},
        {"greedy", "fp32", 1.3, "fp32", {32000, 128256}},
        {"greedy", "fp16", 2.0, "fp16", {32000, 128256}},
        {"topk40", "fp32", 2.5, "fp32", {32000, 128256, 151936, 262144}},
        {"topk40", "fp16", 2.5, "fp16", {32000, 128256}},
        {"topp90", "fp32", 12.0, "fp32", {32000, 128256, 151936, 262144}},
        {"topp90", "fp16", 12.0, "fp32", {32000, 128256}},
    };
    return all;
}

// The full sort should take at least this many times as long as topp90 at this vocabulary.
constexpr double kFullsortFactor = 100.0;
constexpr int32_t kFullsortVocab = 151936;

struct Tally {
    int met = 0, missed = 0, unmeasured = 0;

    void report(FILE* out, const std::string& goal, Ratio r, bool met_if_measured) {
        if (!r.measured()) {
            ++unmeasured;
            std::fprintf(out, "  %-52s not measured\n", goal.c_str());
            return;
        }
        ++(met_if_measured ? met : missed);
        std::fprintf(out, "  %-52s %8.2fx  %s\n", goal.c_str(), r.value, met_if_measured ? "met" : "MISSED");
    }
};

void print_ratios(FILE* out, const RecordingReporter& r) {
    std::fprintf(out, "\nRatios to BM_floor, the byte read of the same dtype and vocabulary (real time, this run;"
                      " n/m: not measured):\n");
    std::fprintf(out, "%-7s %-6s %9s %9s %9s %9s %9s %12s %10s\n", "vocab", "dtype", "floor_us", "floor_GB/s",
                 "greedy", "topk40", "topp90", "fullsort_us", "sort/topp");
    for (int32_t vocab : kVocabs) {
        for (const char* dtype : {"fp32", "fp16"}) {
            const std::string tail = tail_of(dtype, vocab);
            const double floor = r.ns("BM_floor" + tail);
            std::fprintf(out, "%-7d %-6s ", vocab, dtype);
            if (floor > 0.0) {
                const double bytes = static_cast<double>(vocab) * (std::strcmp(dtype, "fp16") == 0 ? 2 : 4);
                std::fprintf(out, "%9.2f %10.1f", floor / 1e3, bytes / floor);
            } else {
                std::fprintf(out, "%20s", "not measured");
            }
            for (const Mode& mode : kModes) {
                std::fprintf(out, " %9s", cell(to_floor(r, "BM_handler/" + std::string(mode.name) + tail, dtype, vocab),
                                               2, "x").c_str());
            }
            const bool fp32 = std::strcmp(dtype, "fp32") == 0;
            const Ratio sort_us = ratio(fp32 ? r.ns("BM_fullsort/" + std::to_string(vocab)) : -1.0, 1e3);
            const Ratio sort_ratio = ratio(fp32 ? r.ns("BM_fullsort/" + std::to_string(vocab)) : -1.0,
                                           r.ns("BM_handler/topp90" + tail));
            std::fprintf(out, " %12s %10s\n", fp32 ? cell(sort_us, 1).c_str() : "-",
                         fp32 ? cell(sort_ratio, 0, "x").c_str() : "-");
        }
    }

    std::fprintf(out, "\nWith a new row every step (%zu rows in turn), ratios to BM_varied_floor:\n", kVariedRows);
    std::fprintf(out, "%-7s %-6s %9s %9s %9s %11s %11s\n", "vocab", "dtype", "floor_us", "topk40", "topp90",
                 "topk40_us", "topp90_us");
    for (int32_t vocab : kVocabs) {
        for (const char* dtype : {"fp32", "fp16"}) {
            const std::string tail = tail_of(dtype, vocab);
            const double floor = r.ns("BM_varied_floor" + tail);
            std::fprintf(out, "%-7d %-6s %9s", vocab, dtype, cell(ratio(floor, 1e3), 2).c_str());
            for (const char* mode : {"topk40", "topp90"}) {
                std::fprintf(out, " %9s", cell(to_floor(r, "BM_varied/" + std::string(mode) + tail, dtype, vocab, true),
                                               2, "x").c_str());
            }
            for (const char* mode : {"topk40", "topp90"}) {
                std::fprintf(out, " %11s", cell(ratio(r.ns("BM_varied/" + std::string(mode) + tail), 1e3), 2).c_str());
            }
            std::fprintf(out, "\n");
        }
    }
}

// The share of topp90 draws the shorter road left to the exact path, per vocabulary and type.
void print_gave_way(FILE* out, const RecordingReporter& r) {
    std::fprintf(out, "\nShare of topp90 draws left to the exact path (BM_road: one row; BM_varied_road: %zu rows):\n",
                 kVariedRows);
    std::fprintf(out, "%-7s %-6s %9s %9s %11s %11s\n", "vocab", "dtype", "one_row", "varied", "one_row_us",
                 "varied_us");
    for (int32_t vocab : kVocabs) {
        for (const char* dtype : {"fp32", "fp16"}) {
            const std::string tail = "/topp90" + tail_of(dtype, vocab);
            std::fprintf(out, "%-7d %-6s", vocab, dtype);
            for (const char* family : {"BM_road", "BM_varied_road"}) {
                const double share = r.gave_way(family + tail);
                std::fprintf(out, " %9s", cell(ratio(share >= 0.0 ? share * 100.0 : -1.0, 1.0), 1, "%").c_str());
            }
            for (const char* family : {"BM_road", "BM_varied_road"}) {
                std::fprintf(out, " %11s", cell(ratio(r.ns(family + tail), 1e3), 2).c_str());
            }
            std::fprintf(out, "\n");
        }
    }
}

// Every goal, each either met, missed or not measured; a goal counts as met only when
// every timing it needs ran.
void print_goals(FILE* out, const RecordingReporter& r) {
    std::fprintf(out, "\nGoals (real time, this run):\n");
    Tally tally;
    char text[96];
    for (const Goal& goal : goals()) {
        for (int32_t vocab : goal.vocabs) {
            std::snprintf(text, sizeof text, "%s %s at %d <= %.1fx the %s floor", goal.mode, goal.dtype, vocab,
                          goal.most, goal.floor_dtype);
            const Ratio x = to_floor(r, "BM_handler/" + std::string(goal.mode) + tail_of(goal.dtype, vocab),
                                     goal.floor_dtype, vocab);
            tally.report(out, text, x, x.measured() && x.value <= goal.most);
        }
    }
    std::snprintf(text, sizeof text, "fullsort at %d >= %.0fx topp90 fp32", kFullsortVocab, kFullsortFactor);
    const Ratio sort = ratio(r.ns("BM_fullsort/" + std::to_string(kFullsortVocab)),
                             r.ns("BM_handler/topp90" + tail_of("fp32", kFullsortVocab)));
    tally.report(out, text, sort, sort.measured() && sort.value >= kFullsortFactor);
    if (tally.missed == 0 && tally.unmeasured == 0) {
        std::fprintf(out, "All %d goals met.\n", tally.met);
    } else {
        std::fprintf(out, "%d goal(s) met, %d missed, %d not measured.\n", tally.met, tally.missed, tally.unmeasured);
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
        for (bool fp16 : {false, true}) {
            const std::string tail = std::string(fp16 ? "/topp90/fp16/" : "/topp90/fp32/") + std::to_string(vocab);
            benchmark::RegisterBenchmark(("BM_road" + tail).c_str(), BM_road, fp16, vocab)
                ->Unit(benchmark::kMicrosecond)
                ->ComputeStatistics("min", fastest);
            benchmark::RegisterBenchmark(("BM_varied_road" + tail).c_str(), BM_varied_road, fp16, vocab)
                ->Unit(benchmark::kMicrosecond)
                ->ComputeStatistics("min", fastest);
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
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (!reporter.empty()) {
        FILE* out = reporter.console() ? stdout : stderr;
        std::fflush(stdout);
        print_ratios(out, reporter);
        print_gave_way(out, reporter);
        print_goals(out, reporter);
    }
    benchmark::Shutdown();
    return 0;
}
