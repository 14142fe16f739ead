/*
 * Builds emulator models that play scripted token ids, runs chat turns over them through the
 * public API, and reads back what was recorded. chat_model makes the description, ModelFile writes
 * it to disk, and Chat opens it and hands a Stream to each run, which record_event fills while the
 * run is in progress. The captured log and the emulator's call record belong to no instance, so
 * ApiTest::SetUp clears them before a test, and the readers then see only what happened since.
 */
#include "chat_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace api_test {

namespace {

struct EndTokens {
    int32_t model_type;
    uint32_t eos;
    uint32_t eot;
};
constexpr EndTokens kEndTokens[] = {{0, 151643, 151643}, {1, 1, 107},      {2, 1, 106},
                                    {3, 128009, 128009}, {4, 151643, 151645}, {5, 2, 2},
                                    {6, 2, 32002},       {7, 50256, 50256},   {8, 50256, 50256},
                                    {9, 73440, 2}};

// Matches on the model_type value, not on the position in the table. A type without a row gives
// null, which eos_of and eot_of turn into 0.
const EndTokens* find_end_tokens(int32_t model_type) {
    for (const auto& e : kEndTokens) {
        if (e.model_type == model_type) return &e;
    }
    return nullptr;
}

}  // namespace

uint32_t eos_of(int32_t model_type) {
    const EndTokens* e = find_end_tokens(model_type);
    return e ? e->eos : 0;
}

uint32_t eot_of(int32_t model_type) {
    const EndTokens* e = find_end_tokens(model_type);
    return e ? e->eot : 0;
}

std::string piece_of(int64_t id) { return "<" + std::to_string(id) + ">"; }

json chat_model(int32_t model_type, const std::vector<std::vector<int64_t>>& turns, int32_t max_len,
                int32_t input_length) {
    // Ends as the largest id among the end tokens and the script. The vocabulary size is top + 1
    // so that this id is itself in range: type 0 with a turn of 11 and 12 keeps 151643 and gets a
    // size of 151644.
    int64_t top = std::max(eos_of(model_type), eot_of(model_type));
    json texts = json::object();
    json script = json::array();
    for (const auto& turn : turns) {
        for (int64_t id : turn) {
            top = std::max(top, id);
            texts[std::to_string(id)] = piece_of(id);
        }
        script.push_back(turn);
    }
    // The output covers the longer of the two lengths. Sizes are in bytes, 4 for an input position
    // and 8 for an output position, so the defaults of 512 give 2048 and 4096.
    const int32_t positions = std::max(max_len, input_length);
    return json{
        {"model_type", model_type},
        {"max_len", max_len},
        {"inputs", {{{"type", 5}, {"shape", {1, 1, 1, input_length}}, {"size", input_length * 4}}}},
        {"outputs", {{{"type", 7}, {"shape", {1, 1, 1, positions}}, {"size", positions * 8}}}},
        {"vocab", {{"size", top + 1}}},
        {"texts", texts},
        {"generator", {{"mode", "script"}, {"turns", script}}},
    };
}

ModelFile::ModelFile(const json& model, const std::string& name) {
    std::string tmpl = (testing::TempDir().empty() ? std::string("/tmp/") : testing::TempDir()) + "kovran-api-XXXXXX";
    // mkdtemp writes the folder's final name over the X characters, so it needs a writable,
    // terminated copy of the template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    path_ = dir_ + "/" + name;
    std::ofstream out(path_);
    out << model.dump();
    if (!out) throw std::runtime_error("cannot write " + path_);
}

ModelFile::~ModelFile() {
    // The file goes first because rmdir removes only an empty folder.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
}

std::vector<int32_t> Stream::states() const {
    std::vector<int32_t> out;
    for (const auto& e : events) out.push_back(e.state);
    return out;
}

std::vector<std::string> Stream::pieces() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.state == VYR_LLM_STATE_RUNNING) out.push_back(e.text);
    }
    return out;
}

// user_data must point to a Stream, so a Chat with this callback needs a stream in say. The event
// is stored before the hook runs, so the hook finds it as the last one in events.
extern "C" void record_event(const vyr_llm_result* result, void* user_data, int32_t state) {
    auto* stream = static_cast<Stream*>(user_data);
    stream->events.push_back({state, result->text, result->token_id, zelu_emu_call_count("ZeluResetTransformer")});
    if (stream->after_event) stream->after_event(*stream, stream->events.back());
}

// file_ is declared before the handle and destroyed after the destructor's body, so the model file
// exists from before init until after uninit.
Chat::Chat(const json& model, int32_t sampling_mode, vyr_llm_callback callback) : file_(model) {
    vyr_llm_param param{};
    param.model_path = file_.path().c_str();
    param.sampling_mode = sampling_mode;
    param.top_k = 4;
    param.top_p = 0.9f;
    param.temperature = 0.5f;
    param.repeat_penalty = 1.1f;
    init_result_ = vyr_llm_init(&handle_, &param, callback);
    // A null handle makes the destructor skip uninit after a failed init.
    if (init_result_ != 0) handle_ = nullptr;
}

Chat::~Chat() {
    if (handle_ != nullptr) {
        EXPECT_EQ(vyr_llm_uninit(handle_), 0);
    }
}

int32_t Chat::say(const std::string& text, Stream* stream, int32_t keep_history, int32_t enable_thinking) {
    vyr_llm_input input{VYR_LLM_INPUT_TEXT, text.c_str()};
    vyr_llm_run_option option{0, keep_history, enable_thinking};
    // Set before the run, since after_event hooks may use the handle while it is in progress.
    if (stream != nullptr) stream->handle = handle_;
    return vyr_llm_run(handle_, &input, &option, stream);
}

std::vector<std::string> lines_of(const std::string& func) {
    // Splits "[func:123] text" into the function name and the text. [\s\S] also matches line
    // breaks, so a text keeps its final newline: priority 6 with "[f:12] bad\n" becomes "E bad\n".
    static const std::regex prefixed(R"(^\[([^:\]]*):[0-9]+\] ([\s\S]*)$)");
    std::vector<std::string> out;
    for (const auto& r : kovran_test::log_records()) {
        std::smatch m;
        if (std::regex_match(r.text, m, prefixed)) {
            if (m[1] != func) continue;
            const char level = r.priority == 6 ? 'E' : r.priority == 5 ? 'W' : r.priority == 4 ? 'I' : r.priority == 3 ? 'D' : '?';
            out.push_back(std::string(1, level) + " " + m[2].str());
        } else if (func == "raw") {
            out.push_back("R " + r.text);
        }
    }
    return out;
}

testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    // Moves forward only, and past each match, so one line cannot serve two expected entries:
    // lines a, b, c satisfy a, c but neither c, a nor a, a. An empty expected list succeeds.
    size_t at = 0;
    for (const auto& want : expected) {
        while (at < lines.size() && lines[at] != want) ++at;
        if (at == lines.size()) {
            std::string all;
            for (const auto& l : lines) all += "  [" + l + "]\n";
            return testing::AssertionFailure() << "missing, or out of order: [" << want << "] in\n" << all;
        }
        ++at;
    }
    return testing::AssertionSuccess();
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

json calls() { return json::parse(zelu_emu_calls_json()); }

std::vector<json> calls_of(const std::string& fn) {
    std::vector<json> out;
    for (const auto& c : calls()) {
        if (c.at("fn") == fn) out.push_back(c);
    }
    return out;
}

int32_t count_of(const std::string& fn) { return zelu_emu_call_count(fn.c_str()); }

void ApiTest::SetUp() {
    kovran_log_set_level(KOVRAN_LOG_DEBUG);
    zelu_emu_clear_faults();
    zelu_emu_clear_calls();
    kovran_test::clear_log();
}

}  // namespace api_test
