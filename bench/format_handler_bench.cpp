// What a response format costs a decoding step, with the JSON Schemas of tests/data/schemas
// and the real vocabularies of models/vocab (fetched by scripts/setup.sh).
//
//   BM_format_handler/<schema>/<vocab>/<mode>[/fp16]
//       One step as the handler takes it with a format: the format's allowed ids (the
//       matcher's set, with the end tokens added where the reply is complete; FormatSteps,
//       the handler's own code), the choice over the row through that view, and following
//       the chosen token. On the same row, the same mode's choice without a format. Rows
//       are seeded random logits of the vocabulary's width, a fresh one per step from a
//       pool. A reply ends when an end token is chosen, when it is complete and nothing can
//       extend it, or after kReplyCap steps; then the next one starts on the same matcher,
//       whose caches stay, as an instance keeps them between turns. Each row starts with a
//       new matcher, so the steps that fill its caches are among the measured ones.
//       <schema>+flexible compiles the schema with flexible whitespace (a few schemas).
//   BM_format_handler_long/<schema>/<vocab>/greedy
//       Two schemas' rows eight times as long; late_* counters cover the steps past the
//       usual count, to show whether the caches settle or are dropped and refilled.
//   BM_format_handler_all/<vocab>/<mode>
//       Every step of every schema's row above (compact, fp32) in one distribution, the
//       figure the goals are judged by. Rows not run before (a filter) are run here.
//   BM_format_first_mask_schema/<schema>/<vocab>
//       The schema to its grammar, compiled, a new matcher and its first allowed ids; the
//       vocabulary index is built beforehand and not timed.
//   BM_format_memory/<vocab>
//       The vocabulary index's bytes, and the compiled formats' and matchers' bytes over
//       the schemas.
//
// Added time. For a step s, added(s) = with(s) - mean(without), where with(s) is the timed
// formatted step and mean(without) the mean of the plain choices over all steps of the same
// row. The mean of added(s) is the mean difference; its 99th percentile is that of the
// formatted steps less the plain mean, so the noise of a single plain timing does not widen
// it (a per-step paired difference would add it). The plain and the formatted choice take
// turns going first, so neither always finds the row in cache.
//
// Counters of the handler rows: mean_added_us, p99_added_us, max_added_us (as above);
// mean_step_us and mean_plain_us, p99_plain_us (the step with and without the format); the
// formatted step's phases, *_allowed_us (the allowed ids), *_choice_us (selection through
// the view) and *_take_us (following the token); slow_steps (engine phases over 1 ms: walks
// into states not seen before) and slow_share (their part of all formatted time);
// dense_share (steps whose set came as bits alone) and gave_way (the top-p shorter road's
// share of formatted draws left to the exact path); replies, complete_share (replies that
// ended complete, the others reached kReplyCap); matcher_bytes and grammar_bytes.
//
// Expected costs: a known parser state is a few table reads and a merge of precomputed
// token sets, and the choice over a sparse set reads only its ids, so most formatted steps
// should cost about as much as a plain one or less (a negative added time is the sparse
// view choosing faster than the full row). New states walk the vocabulary trie and make the
// tail. Goals at 151,936 ids: a mean of at most 30 us and a p99 of at most 300 us added,
// and at most 5 ms to the first mask.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/sampling_state.h"
#include "common/format/compiled.h"
#include "common/format/format.h"
#include "vocabulary_file.h"
#include "common/format/schema.h"
#include "common/sampling/allowed.h"
#include "common/sampling/draw.h"
#include "common/sampling/kernels.h"
#include "common/sampling/prediction.h"
#include "modes.h"
#include "sampling/support.h"

namespace {

using clock_type = std::chrono::steady_clock;
using kovran::FormatMatcher;
using kovran::FormatVocabulary;
using kovran::JsonWhitespace;
using kovran_bench::Mode;

constexpr size_t kPoolRows = 64;
constexpr size_t kSteps = 1500;   // measured steps per row
constexpr size_t kReplyCap = 256;  // steps before a reply is cut
constexpr int kFirstMaskIterations = 10;

// ---- Vocabularies ----------------------------------------------------------------------

struct Vocab {
    const char* name;
    uint32_t eos, eot;  // the family's end tokens
};

// qwen3: <|endoftext|> and <|im_end|>; gemma3: <eos> and <end_of_turn>.
const Vocab kVocabs[] = {{"qwen3", 151643, 151645}, {"gemma3", 1, 106}};

using kovran_bench::VocabularyFile;

std::shared_ptr<const FormatVocabulary> vocabulary(const std::string& name) {
    static std::map<std::string, std::shared_ptr<const FormatVocabulary>> built;
    const auto it = built.find(name);
    if (it != built.end()) return it->second;
    VocabularyFile f = kovran_bench::read_vocabulary_file(KOVRAN_BENCH_SOURCE_DIR, name);
    std::shared_ptr<const FormatVocabulary> v;
    if (f.loaded) v = std::make_shared<FormatVocabulary>(std::move(f.texts), f.excluded);
    built[name] = v;
    return v;
}

void skip_missing(benchmark::State& state, const std::string& name) {
    state.SkipWithError(("models/vocab/" + name + ".tokens is missing: run scripts/setup.sh").c_str());
}

// ---- Rows and schemas ------------------------------------------------------------------

struct Pool {
    std::vector<std::vector<float>> fp32;
    std::vector<std::vector<uint16_t>> fp16;
};

const Pool& pool_for(size_t width) {
    static std::map<size_t, Pool> pools;
    const auto known = pools.find(width);
    if (known != pools.end()) return known->second;
    std::mt19937 rng(0x666d7468u + static_cast<uint32_t>(width));
    std::normal_distribution<float> logit(0.0f, 2.0f);
    Pool pool;
    for (size_t r = 0; r < kPoolRows; ++r) {
        std::vector<float> row(width);
        std::vector<uint16_t> halves(width);
        for (size_t i = 0; i < width; ++i) {
            row[i] = logit(rng);
            halves[i] = sampling_test::half_nearest(row[i]);
        }
        pool.fp32.push_back(std::move(row));
        pool.fp16.push_back(std::move(halves));
    }
    return pools.emplace(width, std::move(pool)).first->second;
}

struct Schema {
    std::string name;
    std::string text;
};

const std::vector<Schema>& schemas() {
    static const std::vector<Schema> all = [] {
        std::vector<Schema> found;
        const std::filesystem::path dir = std::filesystem::path(KOVRAN_BENCH_SOURCE_DIR) / "tests/data/schemas";
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.path().extension() != ".json") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            found.push_back({entry.path().stem().string(), text.str()});
        }
        std::sort(found.begin(), found.end(), [](const Schema& a, const Schema& b) { return a.name < b.name; });
        return found;
    }();
    return all;
}

// A few schemas run with flexible whitespace as well: a tool call, nested objects, and
// arrays of objects.
bool runs_flexible(const std::string& name) {
    return name == "tool_call_union" || name == "person_nested" || name == "invoice_extraction";
}

std::shared_ptr<const kovran::FormatGrammar> compile_schema(const Schema& schema, JsonWhitespace whitespace,
                                                           std::string* error) {
    std::string grammar;
    if (!kovran::json_schema_grammar(schema.text, whitespace, &grammar, error)) return nullptr;
    return kovran::compile_grammar(grammar, error);
}

// ---- One row's replies -----------------------------------------------------------------

struct Case {
    const Schema* schema;
    const Vocab* vocab;
    Mode mode;
    bool fp16;
    JsonWhitespace whitespace;
};

std::string case_key(const Case& c) {
    return c.schema->name + (c.whitespace == JsonWhitespace::flexible ? "+flexible/" : "/") + c.vocab->name + "/" +
           c.mode.name + (c.fp16 ? "/fp16" : "");
}

// What a row measured, kept so that the aggregate and the memory rows can read it.
struct Result {
    std::vector<double> with_us, without_us;  // per step
    std::vector<double> allowed_us, choice_us, take_us;
    size_t replies = 0, complete_replies = 0, capped_replies = 0;
    size_t matcher_bytes = 0;
    // The formatted top-p choices: how many tried the shorter road and how many it left to
    // the exact path; and the steps whose allowed set came as bits alone (many ids).
    uint64_t nucleus_tried = 0, nucleus_gave_way = 0;
    size_t dense_steps = 0;
    std::string error;
};

std::map<std::string, Result>& results() {
    static std::map<std::string, Result> all;
    return all;
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

class Replies {
public:
    Replies(const Case& c, std::shared_ptr<const FormatVocabulary> vocabulary,
            std::shared_ptr<const kovran::FormatGrammar> grammar)
        : case_(c),
          pool_(pool_for(vocabulary->width())),
          width_(static_cast<int32_t>(vocabulary->width())),
          matcher_(std::make_shared<FormatMatcher>(std::move(grammar), std::move(vocabulary))),
          kernels_(kovran::active_kernels()),
          rows_(0x726f7773u),
          plain_engine_(0x706c6169u),
          format_engine_(0x666d7421u),
          settings_{c.mode.sampling_mode, c.mode.top_k, c.mode.top_p, c.mode.temperature, c.vocab->eos, c.vocab->eot} {
        steps_.begin(matcher_, c.vocab->eos, c.vocab->eot);
    }

    // One step, with and without the format; the formatted step's seconds.
    double step(Result& out) {
        const size_t r = rows_() % kPoolRows;
        const bool plain_first = (step_++ & 1) == 0;
        if (plain_first) out.without_us.push_back(plain(r));
        const double with = formatted(r, out);
        if (!plain_first) out.without_us.push_back(plain(r));
        out.matcher_bytes = matcher_->memory_bytes();
        return with;
    }

private:
    template <typename T>
    int32_t choose(const T* row, std::mt19937& engine, const kovran::SamplingSettings& s) {
        return kovran::choose_token(kernels_, kovran::DrawSources{kovran::engine_draws(engine), kovran::engine_draws(engine)},
                                    row, width_, s);
    }

    int32_t choose_row(size_t r, std::mt19937& engine, const kovran::SamplingSettings& s) {
        return case_.fp16 ? choose(pool_.fp16[r].data(), engine, s) : choose(pool_.fp32[r].data(), engine, s);
    }

    double plain(size_t r) {
        const auto t0 = clock_type::now();
        const int32_t token = choose_row(r, plain_engine_, settings_);
        const auto t1 = clock_type::now();
        benchmark::DoNotOptimize(token);
        return seconds(t1 - t0) * 1e6;
    }

    double formatted(size_t r, Result& out) {
        kovran::SamplingSettings s = settings_;
        const auto t0 = clock_type::now();
        s.allowed = steps_.allowed(width_);
        const auto t1 = clock_type::now();
        int32_t token = static_cast<int32_t>(case_.vocab->eot);
        bool ends = s.allowed == nullptr, taken = true;
        auto t2 = t1;
        if (!ends) {
            const kovran::SamplingWorkspace& counts = kovran::thread_workspace();
            const uint64_t tried = counts.nucleus_tried, gave_way = counts.nucleus_gave_way;
            token = choose_row(r, format_engine_, s);
            t2 = clock_type::now();
            out.nucleus_tried += counts.nucleus_tried - tried;
            out.nucleus_gave_way += counts.nucleus_gave_way - gave_way;
            if (s.allowed->ids == nullptr) ++out.dense_steps;
            taken = steps_.take(token);
            ends = static_cast<uint32_t>(token) == case_.vocab->eos || static_cast<uint32_t>(token) == case_.vocab->eot;
        }
        const auto t3 = clock_type::now();
        benchmark::DoNotOptimize(token);
        if (!taken && out.error.empty()) out.error = "the format refused token " + std::to_string(token) + ", chosen from its own view";
        out.allowed_us.push_back(seconds(t1 - t0) * 1e6);
        out.choice_us.push_back(seconds(t2 - t1) * 1e6);
        out.take_us.push_back(seconds(t3 - t2) * 1e6);
        const double with = seconds(t3 - t0);
        out.with_us.push_back(with * 1e6);
        ++reply_steps_;
        if (ends || reply_steps_ >= kReplyCap) {
            // A new turn, not a step: not timed.
            ++out.replies;
            if (ends && matcher_->complete()) ++out.complete_replies;
            if (!ends) ++out.capped_replies;
            steps_.begin(matcher_, case_.vocab->eos, case_.vocab->eot);
            reply_steps_ = 0;
        }
        return with;
    }

    Case case_;
    const Pool& pool_;
    int32_t width_;
    std::shared_ptr<FormatMatcher> matcher_;
    kovran::FormatSteps steps_;
    const kovran::SamplingKernels& kernels_;
    std::mt19937 rows_, plain_engine_, format_engine_;
    kovran::SamplingSettings settings_;
    size_t step_ = 0, reply_steps_ = 0;
};

// Runs a case's steps outside any benchmark loop, for the aggregate of rows a filter left out.
const Result& result_for(const Case& c) {
    const std::string key = case_key(c);
    auto it = results().find(key);
    if (it != results().end()) return it->second;
    Result out;
    std::string error;
    auto v = vocabulary(c.vocab->name);
    auto g = v ? compile_schema(*c.schema, c.whitespace, &error) : nullptr;
    if (!v) {
        out.error = "vocabulary missing";
    } else if (!g) {
        out.error = error;
    } else {
        Replies replies(c, v, g);
        for (size_t i = 0; i < kSteps; ++i) replies.step(out);
    }
    return results().emplace(key, std::move(out)).first->second;
}

void set_step_counters(benchmark::State& state, const std::vector<double>& with, const std::vector<double>& without) {
    const double plain = mean(without);
    std::vector<double> added(with.size());
    for (size_t i = 0; i < with.size(); ++i) added[i] = with[i] - plain;
    state.counters["mean_added_us"] = mean(added);
    state.counters["p99_added_us"] = percentile(added, 0.99);
    state.counters["max_added_us"] = percentile(added, 1.0);
    state.counters["mean_step_us"] = mean(with);
    state.counters["mean_plain_us"] = plain;
    state.counters["p99_plain_us"] = percentile(without, 0.99);
    state.counters["steps"] = static_cast<double>(with.size());
}

// Where the slowest steps spend their time: each phase's largest time, and how many steps
// took over a millisecond in the matcher's phases (allowed ids, following the token).
void set_tail_counters(benchmark::State& state, const std::vector<double>& allowed, const std::vector<double>& choice,
                       const std::vector<double>& take) {
    state.counters["max_allowed_us"] = percentile(allowed, 1.0);
    state.counters["max_choice_us"] = percentile(choice, 1.0);
    state.counters["p99_choice_us"] = percentile(choice, 0.99);
    state.counters["max_take_us"] = percentile(take, 1.0);
    size_t slow = 0;
    double slow_us = 0, all_us = 0;
    for (size_t i = 0; i < allowed.size(); ++i) {
        const double engine = allowed[i] + take[i];
        all_us += engine + choice[i];
        if (engine > 1000.0) ++slow, slow_us += engine;
    }
    state.counters["slow_steps"] = static_cast<double>(slow);
    // The slow steps' share of all the formatted steps' time: what walks into states not
    // seen before cost, spread over this many steps.
    state.counters["slow_share"] = all_us > 0 ? slow_us / all_us : 0.0;
}

void BM_format_handler(benchmark::State& state, Case c) {
    auto v = vocabulary(c.vocab->name);
    if (!v) return skip_missing(state, c.vocab->name);
    std::string error;
    auto g = compile_schema(*c.schema, c.whitespace, &error);
    if (!g) return state.SkipWithError(error.c_str());
    Result out;
    Replies replies(c, v, g);
    for (auto _ : state) state.SetIterationTime(replies.step(out));
    if (!out.error.empty()) return state.SkipWithError(out.error.c_str());
    set_step_counters(state, out.with_us, out.without_us);
    state.counters["mean_allowed_us"] = mean(out.allowed_us);
    state.counters["p99_allowed_us"] = percentile(out.allowed_us, 0.99);
    state.counters["mean_choice_us"] = mean(out.choice_us);
    state.counters["mean_take_us"] = mean(out.take_us);
    state.counters["p99_take_us"] = percentile(out.take_us, 0.99);
    set_tail_counters(state, out.allowed_us, out.choice_us, out.take_us);
    state.counters["replies"] = static_cast<double>(out.replies);
    state.counters["complete_share"] = out.replies ? static_cast<double>(out.complete_replies) / out.replies : 0.0;
    state.counters["dense_share"] = static_cast<double>(out.dense_steps) / std::max<size_t>(1, out.with_us.size());
    if (out.nucleus_tried > 0)
        state.counters["gave_way"] = static_cast<double>(out.nucleus_gave_way) / static_cast<double>(out.nucleus_tried);
    state.counters["matcher_bytes"] = static_cast<double>(out.matcher_bytes);
    state.counters["grammar_bytes"] = static_cast<double>(g->memory_bytes());
    if (out.with_us.size() > kSteps) {
        // A longer row: the steps past the usual count, once most caches are filled.
        const std::vector<double> late_with(out.with_us.begin() + kSteps, out.with_us.end());
        const std::vector<double> late_allowed(out.allowed_us.begin() + kSteps, out.allowed_us.end());
        const double plain = mean(out.without_us);
        std::vector<double> late_added;
        for (double w : late_with) late_added.push_back(w - plain);
        state.counters["late_mean_added_us"] = mean(late_added);
        state.counters["late_p99_added_us"] = percentile(late_added, 0.99);
        size_t slow = 0;
        for (double a : late_allowed) slow += a > 1000.0 ? 1 : 0;
        state.counters["late_slow_steps"] = static_cast<double>(slow);
        return;  // the aggregate reads the usual rows only
    }
    results()[case_key(c)] = std::move(out);
}

void BM_format_handler_all(benchmark::State& state, const Vocab* vocab, Mode mode) {
    if (!vocabulary(vocab->name)) return skip_missing(state, vocab->name);
    std::vector<double> with, without_means, added;
    std::vector<double> allowed, choice, take;
    size_t replies = 0, complete = 0, failed = 0;
    for (const Schema& schema : schemas()) {
        const Result& r = result_for(Case{&schema, vocab, mode, false, JsonWhitespace::compact});
        if (!r.error.empty()) {
            ++failed;
            continue;
        }
        const double plain = mean(r.without_us);
        for (double w : r.with_us) {
            with.push_back(w);
            added.push_back(w - plain);
            without_means.push_back(plain);
        }
        allowed.insert(allowed.end(), r.allowed_us.begin(), r.allowed_us.end());
        choice.insert(choice.end(), r.choice_us.begin(), r.choice_us.end());
        take.insert(take.end(), r.take_us.begin(), r.take_us.end());
        replies += r.replies;
        complete += r.complete_replies;
    }
    // The distribution was measured above; the one iteration only carries it.
    for (auto _ : state) state.SetIterationTime(mean(with) * 1e-6);
    state.counters["mean_added_us"] = mean(added);
    state.counters["p99_added_us"] = percentile(added, 0.99);
    state.counters["max_added_us"] = percentile(added, 1.0);
    state.counters["mean_step_us"] = mean(with);
    state.counters["mean_plain_us"] = mean(without_means);
    state.counters["mean_allowed_us"] = mean(allowed);
    state.counters["p99_allowed_us"] = percentile(allowed, 0.99);
    state.counters["mean_choice_us"] = mean(choice);
    state.counters["mean_take_us"] = mean(take);
    state.counters["p99_take_us"] = percentile(take, 0.99);
    set_tail_counters(state, allowed, choice, take);
    state.counters["steps"] = static_cast<double>(with.size());
    state.counters["replies"] = static_cast<double>(replies);
    state.counters["complete_share"] = replies ? static_cast<double>(complete) / replies : 0.0;
    state.counters["schemas_failed"] = static_cast<double>(failed);
}

void BM_format_first_mask_schema(benchmark::State& state, const Schema* schema, const Vocab* vocab) {
    auto v = vocabulary(vocab->name);
    if (!v) return skip_missing(state, vocab->name);
    size_t count = 0, grammar_bytes = 0, matcher_bytes = 0;
    for (auto _ : state) {
        std::string error;
        auto g = compile_schema(*schema, JsonWhitespace::compact, &error);
        if (!g) return state.SkipWithError(error.c_str());
        FormatMatcher m(g, v);
        count = m.allowed().count;
        benchmark::DoNotOptimize(count);
        grammar_bytes = g->memory_bytes();
        matcher_bytes = m.memory_bytes();
    }
    state.counters["allowed"] = static_cast<double>(count);
    state.counters["grammar_bytes"] = static_cast<double>(grammar_bytes);
    state.counters["first_matcher_bytes"] = static_cast<double>(matcher_bytes);
    // The matcher after the handler rows' steps, where they ran.
    size_t after = 0;
    for (const Mode& mode : kovran_bench::kModes) {
        const auto it = results().find(case_key(Case{schema, vocab, mode, false, JsonWhitespace::compact}));
        if (it != results().end()) after = std::max(after, it->second.matcher_bytes);
    }
    if (after > 0) state.counters["matcher_bytes_after_steps"] = static_cast<double>(after);
}

void BM_format_memory(benchmark::State& state, const Vocab* vocab) {
    auto v = vocabulary(vocab->name);
    if (!v) return skip_missing(state, vocab->name);
    size_t grammar_total = 0, grammar_max = 0, matcher_max = 0;
    for (auto _ : state) {
        for (const Schema& schema : schemas()) {
            std::string error;
            auto g = compile_schema(schema, JsonWhitespace::compact, &error);
            if (!g) continue;
            grammar_total += g->memory_bytes();
            grammar_max = std::max(grammar_max, g->memory_bytes());
        }
    }
    for (const auto& [key, r] : results()) {
        if (key.find(std::string("/") + vocab->name + "/") != std::string::npos)
            matcher_max = std::max(matcher_max, r.matcher_bytes);
    }
    state.counters["index_bytes"] = static_cast<double>(v->memory_bytes());
    state.counters["grammar_bytes_mean"] = static_cast<double>(grammar_total) / std::max<size_t>(1, schemas().size());
    state.counters["grammar_bytes_max"] = static_cast<double>(grammar_max);
    if (matcher_max > 0) state.counters["matcher_bytes_max"] = static_cast<double>(matcher_max);
}

int register_handler_benchmarks() {
    for (const Vocab& vocab : kVocabs) {
        for (const Schema& schema : schemas()) {
            for (const Mode& mode : kovran_bench::kModes) {
                std::vector<Case> cases{{&schema, &vocab, mode, false, JsonWhitespace::compact}};
                if (std::string(mode.name) == "topp90") cases.push_back({&schema, &vocab, mode, true, JsonWhitespace::compact});
                if (runs_flexible(schema.name)) cases.push_back({&schema, &vocab, mode, false, JsonWhitespace::flexible});
                for (const Case& c : cases) {
                    benchmark::RegisterBenchmark(("BM_format_handler/" + case_key(c)).c_str(), BM_format_handler, c)
                        ->Unit(benchmark::kMicrosecond)
                        ->UseManualTime()
                        ->Iterations(kSteps)
                        ->Repetitions(1);
                }
            }
        }
        // Whether the caches settle: the two schemas with the most cache-filling steps, run
        // eight times as long (only the greedy mode; the engine's work does not depend on it).
        for (const Schema& schema : schemas()) {
            if (schema.name != "tool_call_union" && schema.name != "calendar_event") continue;
            const Case c{&schema, &vocab, kovran_bench::kModes[0], false, JsonWhitespace::compact};
            benchmark::RegisterBenchmark(("BM_format_handler_long/" + case_key(c)).c_str(), BM_format_handler, c)
                ->Unit(benchmark::kMicrosecond)
                ->UseManualTime()
                ->Iterations(8 * kSteps)
                ->Repetitions(1);
        }
        for (const Mode& mode : kovran_bench::kModes) {
            benchmark::RegisterBenchmark((std::string("BM_format_handler_all/") + vocab.name + "/" + mode.name).c_str(),
                                         BM_format_handler_all, &vocab, mode)
                ->Unit(benchmark::kMicrosecond)
                ->UseManualTime()
                ->Iterations(1)
                ->Repetitions(1);
        }
    }
    for (const Vocab& vocab : kVocabs) {
        for (const Schema& schema : schemas()) {
            benchmark::RegisterBenchmark(
                ("BM_format_first_mask_schema/" + schema.name + "/" + vocab.name).c_str(), BM_format_first_mask_schema,
                &schema, &vocab)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(kFirstMaskIterations);
        }
        benchmark::RegisterBenchmark((std::string("BM_format_memory/") + vocab.name).c_str(), BM_format_memory, &vocab)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(1);
    }
    return 0;
}

const int registered = register_handler_benchmarks();

}  // namespace
