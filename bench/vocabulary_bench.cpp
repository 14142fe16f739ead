// What the first formatted turn of an instance pays before its generation starts, through
// the runtime emulator, with a real tokenizer's vocabulary (models/vocab/, fetched by
// scripts/fetch_vocabularies.sh; a missing list skips its row):
//
//   BM_vocabulary_read/<vocab>    from an instance that has read nothing: the row's width
//                                 found by probing, every id's text asked for (two runtime
//                                 calls per id), the engine's index built over the texts
//                                 without the end tokens and markers, the matchers made.
//   BM_vocabulary_index/<vocab>   the index alone, from texts already read: what a turn
//                                 pays again after a new template or new thinking markers.
//
// Expected: the runtime calls dominate the read. The emulator also records every call in
// its call log (a JSON object per call, cleared between iterations outside the timing), so
// the read's figure is an upper bound of what a device's runtime adds; the index's share
// is the gap between the two rows. Counters: ids, bytes of text, bytes of the index.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/instance.h"
#include "api/response_format.h"
#include "common/format/format.h"
#include "kovran.h"
#include "vocabulary_file.h"
#include "zelu_emulator.h"

namespace {

struct Vocabulary {
    std::vector<std::string> texts;
    std::vector<bool> special;
};

bool load(const std::string& name, Vocabulary* out) {
    kovran_bench::VocabularyFile file = kovran_bench::read_vocabulary_file(KOVRAN_BENCH_SOURCE_DIR, name);
    out->special.assign(file.texts.size(), false);
    for (int32_t id : file.excluded) out->special[static_cast<size_t>(id)] = true;
    out->texts = std::move(file.texts);
    return !out->texts.empty();
}

std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// A qwen-family model whose every id gives the vocabulary's text, in a file of its own.
class ModelOnDisk {
public:
    explicit ModelOnDisk(const Vocabulary& vocabulary) {
        nlohmann::json texts = nlohmann::json::object();
        for (size_t id = 0; id < vocabulary.texts.size(); ++id) {
            if (!vocabulary.texts[id].empty()) texts[std::to_string(id)] = {{"hex", hex_of(vocabulary.texts[id])}};
        }
        const nlohmann::json model = {
            {"model_type", 4},
            {"max_len", 2048},
            {"inputs", {{{"type", 5}, {"shape", {1, 1, 1, 512}}, {"size", 2048}}}},
            {"outputs", {{{"type", 7}, {"shape", {1, 1, 1, 2048}}, {"size", 16384}}}},
            {"logits", {{"type", "fp32"}, {"rows", 1}}},
            {"vocab", {{"tokens", {"<unk>"}}, {"size", vocabulary.texts.size()}, {"unknown", 0}}},
            {"texts", texts},
            {"generator", {{"mode", "script"}, {"turns", nlohmann::json::array()}}}};
        char name[] = "/tmp/kovran-bench-vocab-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path_ = name;
        std::ofstream(path_) << model.dump();
    }
    ~ModelOnDisk() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Instance {
    vyr_llm_handle handle = nullptr;
    explicit Instance(const std::string& path) {
        vyr_llm_param param{};
        param.model_path = path.c_str();
        if (vyr_llm_init(&handle, &param, nullptr) != 0) handle = nullptr;
    }
    ~Instance() {
        if (handle != nullptr) vyr_llm_uninit(handle);
    }
};

const char* const kNames[] = {"qwen3", "gemma3"};

void BM_vocabulary_read(benchmark::State& state) {
    const char* name = kNames[state.range(0)];
    Vocabulary vocabulary;
    if (!load(name, &vocabulary)) {
        state.SkipWithError("models/vocab is missing the list: run scripts/fetch_vocabularies.sh");
        return;
    }
    const ModelOnDisk model(vocabulary);
    const int32_t level = kovran_log_get_level();
    kovran_log_set_level(KOVRAN_LOG_ERROR);
    Instance instance(model.path());
    if (instance.handle == nullptr) {
        kovran_log_set_level(level);
        state.SkipWithError("the emulator refused the model");
        return;
    }
    std::string error;
    const std::shared_ptr<const kovran::FormatGrammar> grammar = kovran::compile_grammar("root ::= [a-z]+", &error);
    kovran::FormatState& format = instance.handle->controls.format;
    for (auto _ : state) {
        state.PauseTiming();
        format = kovran::FormatState{};
        format.request.kind = KOVRAN_FORMAT_GRAMMAR;
        format.request.grammar = grammar;
        zelu_emu_clear_calls();
        state.ResumeTiming();
        if (!kovran::prepare_format(*instance.handle)) {
            state.SkipWithError(kovran_last_error());
            break;
        }
    }
    kovran_log_set_level(level);
    state.counters["ids"] = static_cast<double>(format.offsets.empty() ? 0 : format.offsets.size() - 1);
    state.counters["text_bytes"] = static_cast<double>(format.texts.size());
    state.counters["index_bytes"] = format.vocabulary != nullptr ? static_cast<double>(format.vocabulary->memory_bytes()) : 0;
    state.SetLabel(name);
}
BENCHMARK(BM_vocabulary_read)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_vocabulary_index(benchmark::State& state) {
    const char* name = kNames[state.range(0)];
    Vocabulary vocabulary;
    if (!load(name, &vocabulary)) {
        state.SkipWithError("models/vocab is missing the list: run scripts/fetch_vocabularies.sh");
        return;
    }
    std::vector<int32_t> excluded;
    for (size_t id = 0; id < vocabulary.special.size(); ++id) {
        if (vocabulary.special[id]) excluded.push_back(static_cast<int32_t>(id));
    }
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> texts = vocabulary.texts;
        state.ResumeTiming();
        const kovran::FormatVocabulary index(std::move(texts), excluded);
        bytes = index.memory_bytes();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["ids"] = static_cast<double>(vocabulary.texts.size());
    state.counters["index_bytes"] = static_cast<double>(bytes);
    state.SetLabel(name);
}
BENCHMARK(BM_vocabulary_index)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
