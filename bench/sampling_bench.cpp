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
// and every goal. Without --benchmark_repetitions every benchmark runs kVerdictRepetitions
// times (verdict.h): the summary uses each benchmark's median and the range from its
// fastest to its slowest repetition, and calls a goal met or missed only when the whole
// range of its ratio is on one side, "within noise" when the range covers the bound. A
// ratio below 1 to its own floor is flagged as a measurement problem, not taken as a
// speed-up. Rates are in powers of 1000 (rate.h), the summary's GB/s as Google
// Benchmark's bytes_per_second. The usual output follows --benchmark_format (console, json,
// csv) and --benchmark_out; with a format other than console the summary goes to standard
// error, so standard output holds only Google Benchmark's own output. Output files never
// land in the source tree: --kovran_json writes into the build folder, and a
// --benchmark_out inside the checkout (its build/ folder excepted) is refused.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#include "rate.h"
#include "sampling/support.h"
#include "verdict.h"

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
    kovran_bench::set_bytes_processed(state, static_cast<int64_t>(state.iterations()) * vocab * (fp16 ? 2 : 4));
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
    kovran_bench::set_bytes_processed(state, static_cast<int64_t>(state.iterations()) * vocab * (fp16 ? 2 : 4));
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
    kovran_bench::set_bytes_processed(state, static_cast<int64_t>(state.iterations()) * vocab * (fp16 ? 2 : 4));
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

using kovran_bench::Bound;
using kovran_bench::Judgement;
using kovran_bench::Spread;
using kovran_bench::Verdict;
using kovran_bench::significant;

// Passes every run on to the reporter --benchmark_format asks for, and keeps, per
// benchmark, the median, fastest and slowest repetition of its real time for the summary.
// These come from Google Benchmark's aggregates, which reach the display reporter also with
// --benchmark_display_aggregates_only.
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
            if (run.run_type == Run::RT_Aggregate) {
                Spread& s = times_[name];
                s.repetitions = static_cast<int>(run.repetitions);
                if (run.aggregate_name == "median") s.median = ns;
                if (run.aggregate_name == "min") s.low = ns;
                if (run.aggregate_name == "max") s.high = ns;
            } else if (run.repetitions <= 1) {
                times_[name] = Spread{ns, ns, ns, 1};
            }
        }
    }

    // Whether the usual output is the console table, after which the summary may follow on
    // the same stream.
    bool console() const { return dynamic_cast<benchmark::ConsoleReporter*>(display_) != nullptr; }
    bool empty() const { return times_.empty(); }

    // The fewest and the most repetitions of any benchmark this run.
    std::pair<int, int> repetitions() const {
        int fewest = 0, most = 0;
        for (const auto& [name, s] : times_) {
            fewest = fewest == 0 ? s.repetitions : std::min(fewest, s.repetitions);
            most = std::max(most, s.repetitions);
        }
        return {fewest, most};
    }

    // The share of draws a BM_road run left to the exact path, or a negative number. With
    // repetitions, the mean over them.
    double gave_way(const std::string& name) const {
        auto g = gave_way_.find(name);
        return g != gave_way_.end() ? g->second : -1.0;
    }

    // Nanoseconds of a benchmark in this run; unmeasured if it did not run.
    Spread ns(const std::string& name) const {
        auto t = times_.find(name);
        return t != times_.end() ? t->second : Spread{};
    }

private:
    benchmark::BenchmarkReporter* display_;
    std::map<std::string, Spread> times_;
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

// A spread scaled by a constant (nanoseconds to microseconds).
Spread scaled(Spread s, double factor) {
    if (s.measured()) s.median *= factor, s.low *= factor, s.high *= factor;
    return s;
}

// A table cell: the median with three significant digits and `suffix`, or "n/m". A ratio to
// its own floor below 1 is marked "!": see the note under the tables.
std::string cell(const Spread& s, const char* suffix = "", bool own_floor = false) {
    if (!s.measured()) return "n/m";
    const std::string text = significant(s.median, 3);
    const bool below = own_floor && std::strtod(kovran_bench::deciding(s.median, 1.0).c_str(), nullptr) < 1.0;
    return text + suffix + (below ? "!" : "");
}

std::string tail_of(const char* dtype, int32_t vocab) { return std::string("/") + dtype + "/" + std::to_string(vocab); }

// Time over the byte floor of `floor_dtype` at the same vocabulary.
Spread to_floor(const RecordingReporter& r, const std::string& benchmark, const char* floor_dtype, int32_t vocab,
                bool varied = false) {
    return kovran_bench::quotient(r.ns(benchmark),
                                  r.ns((varied ? "BM_varied_floor" : "BM_floor") + tail_of(floor_dtype, vocab)));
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

// How the program and the Kovran code it links were compiled; Google Benchmark's own
// "Library was built as DEBUG" line is about libbenchmark only.
#ifndef KOVRAN_BENCH_BUILD_TYPE
#define KOVRAN_BENCH_BUILD_TYPE ""
#endif
#ifdef __OPTIMIZE__
constexpr bool kOptimized = true;
#else
constexpr bool kOptimized = false;
#endif

void print_header(FILE* out, const RecordingReporter& r) {
    const auto [fewest, most] = r.repetitions();
    const std::string type = KOVRAN_BENCH_BUILD_TYPE[0] != '\0' ? KOVRAN_BENCH_BUILD_TYPE : "no CMAKE_BUILD_TYPE";
    std::fprintf(out, "\nSummary: Kovran and kovran-bench built as %s (%s).\n", type.c_str(),
                 kOptimized ? "optimized" : "NOT optimized");
    std::fprintf(out, "Times are real time, the median of ");
    if (fewest == most) {
        std::fprintf(out, "%d repetition%s", most, most == 1 ? "" : "s");
    } else {
        std::fprintf(out, "%d to %d repetitions", fewest, most);
    }
    std::fprintf(out, " per benchmark; a range [low, high] is the fastest to the\n"
                      "slowest repetition, a ratio's range the widest its two timings allow.\n"
                      "GB/s = 10^9 bytes per second, here and in Google Benchmark's bytes_per_second counters above.\n"
                      "Google Benchmark's \"Library was built as DEBUG\" warning, if shown above, is about the installed\n"
                      "libbenchmark (Debian's package is compiled without NDEBUG), not about Kovran's code.\n");
    if (!kOptimized) {
        std::fprintf(out, "WARNING: this build is not optimized, so its timings say nothing about the library;"
                          " use the host preset (RelWithDebInfo).\n");
    }
}

void print_ratios(FILE* out, const RecordingReporter& r) {
    std::fprintf(out, "\nRatios to BM_floor, the byte read of the same dtype and vocabulary (medians; n/m: not"
                      " measured):\n");
    std::fprintf(out, "%-7s %-6s %9s %8s %10s %9s %9s %9s %12s %10s\n", "vocab", "dtype", "floor_us", "spread",
                 "floor_GB/s", "greedy", "topk40", "topp90", "fullsort_us", "sort/topp");
    for (int32_t vocab : kVocabs) {
        for (const char* dtype : {"fp32", "fp16"}) {
            const std::string tail = tail_of(dtype, vocab);
            const Spread floor = r.ns("BM_floor" + tail);
            std::fprintf(out, "%-7d %-6s ", vocab, dtype);
            if (floor.measured() && floor.median > 0.0) {
                const double bytes = static_cast<double>(vocab) * (std::strcmp(dtype, "fp16") == 0 ? 2 : 4);
                const std::string spread = significant((floor.high - floor.low) / floor.median * 100.0, 2) + "%";
                std::fprintf(out, "%9s %8s %10s", significant(floor.median / 1e3, 3).c_str(), spread.c_str(),
                             significant(bytes / floor.median, 3).c_str());
            } else {
                std::fprintf(out, "%28s", "not measured");
            }
            for (const Mode& mode : kModes) {
                std::fprintf(out, " %9s",
                             cell(to_floor(r, "BM_handler/" + std::string(mode.name) + tail, dtype, vocab), "x", true)
                                 .c_str());
            }
            const bool fp32 = std::strcmp(dtype, "fp32") == 0;
            const Spread sort = fp32 ? r.ns("BM_fullsort/" + std::to_string(vocab)) : Spread{};
            std::fprintf(out, " %12s %10s\n", fp32 ? cell(scaled(sort, 1e-3)).c_str() : "-",
                         fp32 ? cell(kovran_bench::quotient(sort, r.ns("BM_handler/topp90" + tail)), "x").c_str()
                              : "-");
        }
    }

    std::fprintf(out, "\nWith a new row every step (%zu rows in turn), ratios to BM_varied_floor:\n", kVariedRows);
    std::fprintf(out, "%-7s %-6s %9s %9s %9s %11s %11s\n", "vocab", "dtype", "floor_us", "topk40", "topp90",
                 "topk40_us", "topp90_us");
    for (int32_t vocab : kVocabs) {
        for (const char* dtype : {"fp32", "fp16"}) {
            const std::string tail = tail_of(dtype, vocab);
            std::fprintf(out, "%-7d %-6s %9s", vocab, dtype, cell(scaled(r.ns("BM_varied_floor" + tail), 1e-3)).c_str());
            for (const char* mode : {"topk40", "topp90"}) {
                std::fprintf(out, " %9s",
                             cell(to_floor(r, "BM_varied/" + std::string(mode) + tail, dtype, vocab, true), "x", true)
                                 .c_str());
            }
            for (const char* mode : {"topk40", "topp90"}) {
                std::fprintf(out, " %11s", cell(scaled(r.ns("BM_varied/" + std::string(mode) + tail), 1e-3)).c_str());
            }
            std::fprintf(out, "\n");
        }
    }
    std::fprintf(out, "spread: (slowest - fastest) / median of the floor's repetitions. !: below 1, faster than one"
                      " read of its own\nbytes, which no selection can be: the floor was not measured right (or"
                      " noise), not a speed-up.\n");
}

// The share of topp90 draws the shorter road left to the exact path, per vocabulary and type.
void print_gave_way(FILE* out, const RecordingReporter& r) {
    std::fprintf(out, "\nShare of topp90 draws left to the exact path (BM_road: one row; BM_varied_road: %zu rows;"
                      " mean over repetitions):\n",
                 kVariedRows);
    std::fprintf(out, "%-7s %-6s %9s %9s %11s %11s\n", "vocab", "dtype", "one_row", "varied", "one_row_us",
                 "varied_us");
    for (int32_t vocab : kVocabs) {
        for (const char* dtype : {"fp32", "fp16"}) {
            const std::string tail = "/topp90" + tail_of(dtype, vocab);
            std::fprintf(out, "%-7d %-6s", vocab, dtype);
            for (const char* family : {"BM_road", "BM_varied_road"}) {
                const double share = r.gave_way(family + tail);
                char text[32] = "n/m";
                if (share >= 0.0) std::snprintf(text, sizeof text, "%.1f%%", share * 100.0);
                std::fprintf(out, " %9s", text);
            }
            for (const char* family : {"BM_road", "BM_varied_road"}) {
                std::fprintf(out, " %11s", cell(scaled(r.ns(family + tail), 1e-3)).c_str());
            }
            std::fprintf(out, "\n");
        }
    }
}

struct Tally {
    std::map<Verdict, int> count;

    void report(FILE* out, const std::string& goal, const Judgement& j) {
        ++count[j.verdict];
        if (j.verdict == Verdict::not_measured) {
            std::fprintf(out, "  %-46s %-26s %s\n", goal.c_str(), "", kovran_bench::verdict_name(j.verdict));
            return;
        }
        const std::string value = j.median + "x  [" + j.low + ", " + j.high + "]";
        std::fprintf(out, "  %-46s %-26s %s\n", goal.c_str(), value.c_str(), kovran_bench::verdict_name(j.verdict));
    }
    int of(Verdict v) const {
        auto c = count.find(v);
        return c != count.end() ? c->second : 0;
    }
};

// Every goal: met or missed when the whole range of its ratio is on one side, within noise
// when the range covers it, and no verdict when a timing did not run, ran fewer than
// kVerdictRepetitions times, or came out below its own floor.
void print_goals(FILE* out, const RecordingReporter& r) {
    std::fprintf(out, "\nGoals (median [range] of the ratio; met or missed only when the whole range is on one side,"
                      " compared\nwith the digits shown):\n");
    Tally tally;
    for (const Goal& goal : goals()) {
        for (int32_t vocab : goal.vocabs) {
            const std::string text = std::string(goal.mode) + " " + goal.dtype + " at " + std::to_string(vocab) +
                                     " <= " + significant(goal.most, 3) + "x the " + goal.floor_dtype + " floor";
            const std::string benchmark = "BM_handler/" + std::string(goal.mode) + tail_of(goal.dtype, vocab);
            const Spread own = to_floor(r, benchmark, goal.dtype, vocab);
            tally.report(out, text, kovran_bench::judge(to_floor(r, benchmark, goal.floor_dtype, vocab),
                                                        Bound::at_most, goal.most, &own));
        }
    }
    const std::string text = "fullsort at " + std::to_string(kFullsortVocab) +
                             " >= " + significant(kFullsortFactor, 3) + "x topp90 fp32";
    const Spread sort = kovran_bench::quotient(r.ns("BM_fullsort/" + std::to_string(kFullsortVocab)),
                                               r.ns("BM_handler/topp90" + tail_of("fp32", kFullsortVocab)));
    tally.report(out, text, kovran_bench::judge(sort, Bound::at_least, kFullsortFactor));

    const int met = tally.of(Verdict::met), missed = tally.of(Verdict::missed);
    const int noise = tally.of(Verdict::within_noise), few = tally.of(Verdict::too_few_repetitions);
    const int below = tally.of(Verdict::below_floor), unmeasured = tally.of(Verdict::not_measured);
    if (met > 0 && missed + noise + few + below + unmeasured == 0) {
        std::fprintf(out, "All %d goals met.\n", met);
    } else {
        std::fprintf(out, "%d goal(s) met, %d missed, %d within noise, %d below their floor, %d without a verdict"
                          " (too few repetitions), %d not measured.\n",
                     met, missed, noise, below, few, unmeasured);
    }
    if (noise > 0) {
        std::fprintf(out, "Within noise: the repetitions' range covers the goal. Run pinned to one core (taskset -c N)"
                          " on a quiet\nmachine, or with more repetitions, for a verdict.\n");
    }
    if (below > 0) {
        std::fprintf(out, "Below their floor: faster than one read of their own bytes, so the floor's timing is off"
                          " (noise, or\nanother load on the core); such a goal gets no verdict. Run again pinned.\n");
    }
    if (few > 0) {
        std::fprintf(out, "Without a verdict: a verdict needs --benchmark_repetitions=%d or more.\n",
                     kovran_bench::kVerdictRepetitions);
    }
}

void register_all() {
    using kovran_bench::timed;
    for (int32_t vocab : kVocabs) {
        for (bool fp16 : {false, true}) {
            const std::string tail = std::string(fp16 ? "/fp16/" : "/fp32/") + std::to_string(vocab);
            timed(benchmark::RegisterBenchmark(("BM_floor" + tail).c_str(), BM_floor, fp16, vocab));
            for (const Mode& mode : kModes) {
                timed(benchmark::RegisterBenchmark(("BM_handler/" + std::string(mode.name) + tail).c_str(),
                                                   BM_handler, mode, fp16, vocab));
            }
        }
        for (bool fp16 : {false, true}) {
            const std::string tail = std::string(fp16 ? "/fp16/" : "/fp32/") + std::to_string(vocab);
            timed(benchmark::RegisterBenchmark(("BM_varied_floor" + tail).c_str(), BM_varied_floor, fp16, vocab));
            for (const Mode& mode : kModes) {
                if (mode.sampling_mode == 0) continue;
                timed(benchmark::RegisterBenchmark(("BM_varied/" + std::string(mode.name) + tail).c_str(), BM_varied,
                                                   mode, fp16, vocab));
            }
        }
        for (bool fp16 : {false, true}) {
            const std::string tail = std::string(fp16 ? "/topp90/fp16/" : "/topp90/fp32/") + std::to_string(vocab);
            timed(benchmark::RegisterBenchmark(("BM_road" + tail).c_str(), BM_road, fp16, vocab));
            timed(benchmark::RegisterBenchmark(("BM_varied_road" + tail).c_str(), BM_varied_road, fp16, vocab));
        }
        timed(benchmark::RegisterBenchmark(("BM_fullsort/" + std::to_string(vocab)).c_str(), BM_fullsort, vocab));
    }
}

// Whether `path` lies in `dir` or below it.
bool within(const std::filesystem::path& path, const std::filesystem::path& dir) {
    return std::mismatch(dir.begin(), dir.end(), path.begin(), path.end()).first == dir.end();
}

// Whether a file written at `path` would land in the source tree: anywhere in the checkout
// but its build folders.
bool in_source_tree(const std::string& path) {
#if defined(KOVRAN_BENCH_SOURCE_DIR) && defined(KOVRAN_BENCH_BINARY_DIR)
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path file = fs::weakly_canonical(fs::absolute(path, error), error);
    const fs::path source = fs::weakly_canonical(KOVRAN_BENCH_SOURCE_DIR, error);
    const fs::path binary = fs::weakly_canonical(KOVRAN_BENCH_BINARY_DIR, error);
    return within(file, source) && !within(file, source / "build") && !within(file, binary);
#else
    (void)path;
    return false;
#endif
}

#ifndef KOVRAN_BENCH_DEFAULT_JSON
#define KOVRAN_BENCH_DEFAULT_JSON "kovran-bench.json"
#endif

void print_usage() {
    std::printf(
        "kovran-bench: token selection against one read of the logits row (the byte floor), then a\n"
        "summary of ratios and goals.\n"
        "\n"
        "kovran-bench's own options:\n"
        "  --kovran_json[=PATH]   also write Google Benchmark's JSON to PATH\n"
        "                         (default %s)\n"
        "  --kovran_self_check    check the summary's verdict rules on a table of cases, then exit\n"
        "\n"
        "Without --benchmark_repetitions every benchmark runs %d times, as a verdict needs; the summary\n"
        "uses the median and the range of the repetitions. Output files (--kovran_json, --benchmark_out)\n"
        "are refused inside the source tree, its build/ folder excepted.\n"
        "\n"
        "Google Benchmark's options:\n",
        KOVRAN_BENCH_DEFAULT_JSON, kovran_bench::kVerdictRepetitions);
    std::fflush(stdout);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
    // kovran-bench's own options are taken out; Google Benchmark reads the rest.
    std::vector<std::string> args{argv[0]};
    std::string out_path = std::getenv("BENCHMARK_OUT") != nullptr ? std::getenv("BENCHMARK_OUT") : "";
    std::string json;
    bool json_given = false;
    bool repetitions_given = std::getenv("BENCHMARK_REPETITIONS") != nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--kovran_self_check") {
            const int failures = kovran_bench::self_check(stderr);
            std::printf("kovran-bench self-check: %s\n", failures == 0 ? "passed" : "FAILED");
            return failures == 0 ? 0 : 1;
        }
        if (arg == "--kovran_json" || starts_with(arg, "--kovran_json=")) {
            json = arg == "--kovran_json" ? KOVRAN_BENCH_DEFAULT_JSON : arg.substr(std::strlen("--kovran_json="));
            json_given = true;
            continue;
        }
        if (starts_with(arg, "--kovran_")) {
            std::fprintf(stderr, "kovran-bench: unknown option %s (see --help)\n", arg.c_str());
            return 1;
        }
        if (arg == "--help" || arg == "-h") print_usage();
        if (starts_with(arg, "--benchmark_repetitions=")) repetitions_given = true;
        if (starts_with(arg, "--benchmark_out=")) out_path = arg.substr(std::strlen("--benchmark_out="));
        args.push_back(arg);
    }
    if (json_given) {
        if (json.empty() || (!out_path.empty() && out_path != json)) {
            std::fprintf(stderr, "kovran-bench: --kovran_json needs a file name, and one --benchmark_out does not"
                                 " name otherwise\n");
            return 1;
        }
        out_path = json;
        args.push_back("--benchmark_out=" + json);
        args.push_back("--benchmark_out_format=json");
    }
    if (!out_path.empty() && in_source_tree(out_path)) {
        std::fprintf(stderr,
                     "kovran-bench: %s is in the source tree; write it into the build folder (--kovran_json"
                     " writes %s) or outside the checkout\n",
                     out_path.c_str(), KOVRAN_BENCH_DEFAULT_JSON);
        return 1;
    }
    if (!repetitions_given) args.push_back("--benchmark_repetitions=" + std::to_string(kovran_bench::kVerdictRepetitions));

    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    int count = static_cast<int>(args.size());

    register_all();
    benchmark::Initialize(&count, pointers.data());
    if (benchmark::ReportUnrecognizedArguments(count, pointers.data())) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (!reporter.empty()) {
        FILE* out = reporter.console() ? stdout : stderr;
        std::fflush(stdout);
        print_header(out, reporter);
        print_ratios(out, reporter);
        print_gave_way(out, reporter);
        print_goals(out, reporter);
    }
    benchmark::Shutdown();
    return 0;
}
