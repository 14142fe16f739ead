// The response-format engine with real vocabularies (models/vocab/*.tokens, fetched by
// scripts/setup.sh; format in scripts/vocab_from_tokenizer.py) and the JSON-shaped
// grammars of format_grammars.h.
//
//   BM_format_step/<grammar>/<vocab>   one decoding step: the allowed tokens for the reply
//                                      so far, then advancing by one of them. Replies are
//                                      drawn from a seeded generator choosing uniformly
//                                      among the allowed tokens (ending where complete,
//                                      now and then); every run starts with a new matcher,
//                                      so the caches fill within the measured steps.
//                                      Counters: mean_us and p99_us per step, and the
//                                      matcher's cache bytes at the end.
//   BM_format_first_mask/<grammar>/<vocab>
//                                      compiling the grammar, a new matcher and its first
//                                      allowed tokens; the compiled grammar's bytes as a
//                                      counter.
//   BM_format_vocabulary/<vocab>       building the vocabulary index from the token texts;
//                                      its bytes as a counter.
//
// Expected costs: a step whose parser state was seen before is a few table reads and a
// merge of precomputed token sets, a few microseconds; a new state walks the part of the
// trie it may accept. The goals are a mean of at most 30 us and a p99 of at most 300 us
// per step at 151,936 ids, and at most 5 ms to the first mask.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/format/compiled.h"
#include "common/format/format.h"
#include "vocabulary_file.h"
#include "format_grammars.h"

namespace {

using kovran::FormatMatcher;
using kovran::FormatVocabulary;

using kovran_bench::VocabularyFile;

const VocabularyFile& vocabulary_file(const std::string& name) {
    static std::map<std::string, VocabularyFile> files;
    auto it = files.find(name);
    if (it == files.end()) {
        it = files.emplace(name, kovran_bench::read_vocabulary_file(KOVRAN_BENCH_SOURCE_DIR, name)).first;
    }
    return it->second;
}

std::shared_ptr<const FormatVocabulary> vocabulary(const std::string& name) {
    static std::map<std::string, std::shared_ptr<const FormatVocabulary>> built;
    auto it = built.find(name);
    if (it != built.end()) return it->second;
    const VocabularyFile& f = vocabulary_file(name);
    std::shared_ptr<const FormatVocabulary> v;
    if (f.loaded) v = std::make_shared<FormatVocabulary>(f.texts, f.excluded);
    built[name] = v;
    return v;
}

const char* const kVocabularies[] = {"qwen3", "gemma3"};

void skip_missing(benchmark::State& state, const std::string& name) {
    state.SkipWithError(("models/vocab/" + name + ".tokens is missing: run scripts/setup.sh").c_str());
}

void BM_format_vocabulary(benchmark::State& state, std::string name) {
    const VocabularyFile& f = vocabulary_file(name);
    if (!f.loaded) return skip_missing(state, name);
    size_t bytes = 0;
    for (auto _ : state) {
        FormatVocabulary v(f.texts, f.excluded);
        bytes = v.memory_bytes();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["index_bytes"] = static_cast<double>(bytes);
}

void BM_format_first_mask(benchmark::State& state, const kovran_bench::NamedGrammar* grammar, std::string name) {
    auto v = vocabulary(name);
    if (!v) return skip_missing(state, name);
    size_t count = 0, grammar_bytes = 0;
    for (auto _ : state) {
        std::string error;
        auto g = kovran::compile_grammar(grammar->text, &error);
        if (!g) {
            state.SkipWithError(error.c_str());
            return;
        }
        FormatMatcher m(g, v);
        count = m.allowed().count;
        grammar_bytes = g->memory_bytes();
        benchmark::DoNotOptimize(count);
    }
    state.counters["allowed"] = static_cast<double>(count);
    state.counters["grammar_bytes"] = static_cast<double>(grammar_bytes);
}

void BM_format_step(benchmark::State& state, const kovran_bench::NamedGrammar* grammar, std::string name) {
    auto v = vocabulary(name);
    if (!v) return skip_missing(state, name);
    std::string error;
    auto g = kovran::compile_grammar(grammar->text, &error);
    if (!g) {
        state.SkipWithError(error.c_str());
        return;
    }
    FormatMatcher m(g, v);
    std::mt19937_64 rng(2024);
    std::vector<double> times;
    size_t replies = 0, reply_steps = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = clock::now();
        const kovran::AllowedTokens& a = m.allowed();
        const auto t1 = clock::now();
        // The draw stands in for token selection and is not the engine's cost.
        int32_t pick = -1;
        const bool end = a.count == 0 || (m.complete() && rng() % 4 == 0) || reply_steps >= 600;
        if (!end) {
            size_t nth = rng() % a.count;
            if (a.ids != nullptr) {
                pick = a.ids[nth];
            } else {
                for (size_t w = 0;; ++w) {
                    const auto n = static_cast<size_t>(__builtin_popcountll(a.bits[w]));
                    if (nth < n) {
                        uint64_t x = a.bits[w];
                        for (; nth > 0; --nth) x &= x - 1;
                        pick = static_cast<int32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(x)));
                        break;
                    }
                    nth -= n;
                }
            }
        }
        const auto t2 = clock::now();
        if (end) {
            m.restart();
            ++replies;
            reply_steps = 0;
        } else if (!m.advance(pick)) {
            state.SkipWithError("an allowed token was refused");
            return;
        }
        ++reply_steps;
        const auto t3 = clock::now();
        const double seconds = std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1e6);
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    state.counters["mean_us"] = times.empty() ? 0.0 : sum / static_cast<double>(times.size());
    state.counters["p99_us"] = times.empty() ? 0.0 : times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.counters["max_us"] = times.empty() ? 0.0 : times.back();
    state.counters["replies"] = static_cast<double>(replies);
    state.counters["cache_bytes"] = static_cast<double>(m.memory_bytes());
}

int register_format_benchmarks() {
    for (const char* name : kVocabularies) {
        benchmark::RegisterBenchmark((std::string("BM_format_vocabulary/") + name).c_str(), BM_format_vocabulary,
                                     std::string(name))
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    for (const auto& grammar : kovran_bench::kFormatGrammars) {
        for (const char* name : kVocabularies) {
            const std::string suffix = std::string(grammar.name) + "/" + name;
            benchmark::RegisterBenchmark(("BM_format_first_mask/" + suffix).c_str(), BM_format_first_mask, &grammar,
                                         std::string(name))
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("BM_format_step/" + suffix).c_str(), BM_format_step, &grammar,
                                         std::string(name))
                ->Unit(benchmark::kMicrosecond)
                ->UseManualTime()
                ->Iterations(3000);
        }
    }
    return 0;
}

const int registered = register_format_benchmarks();

}  // namespace
