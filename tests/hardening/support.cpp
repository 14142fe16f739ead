/*
 * Builds scripted models for the emulator, runs turns on them through the vyr_llm calls and reads
 * back what was logged and recorded. A model goes from chat_model through write_model to a path,
 * Instance opens it, and say runs one turn whose callbacks land in a Turn by way of record_turn.
 * The captured log and the emulator's call record are shared by whatever runs in the process, so a
 * test calls fresh_start before it relies on errors, logged or call_names.
 */
#include "support.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "support/platform_capture.h"
#include "zelu_emulator.h"

namespace hardening {

const std::vector<std::string> kScriptPieces = {"Hello", " world", "!"};

json chat_model(const std::vector<int32_t>& script) {
    json tokens = json::array({"<unk>", "<s>", "</s>", "Hello", " world", "!"});
    // The six named tokens hold ids 0 to 5, so the padding gives ids 6 to 63 the texts "t6" to
    // "t63".
    for (int i = static_cast<int>(tokens.size()); i < kVocab; ++i) tokens.push_back("t" + std::to_string(i));
    int32_t size = kVocab;
    json texts = json::object();
    for (int32_t id : script) {
        // Ids below kVocab already have a token. A scripted 70 raises size to 71 and gets the text
        // "s70".
        if (id < kVocab) continue;
        size = std::max(size, id + 1);
        texts[std::to_string(id)] = "s" + std::to_string(id);
    }
    return json{
        {"model_type", kTinyLlama},
        {"max_len", kInputLength},
        {"inputs", {{{"type", 5}, {"shape", {1, 1, 1, kInputLength}}, {"size", 4 * kInputLength}}}},
        {"outputs", {{{"type", 7}, {"shape", {1, 1, 1, kInputLength}}, {"size", 8 * kInputLength}}}},
        {"logits", {{"type", "fp32"}, {"rows", 1}}},
        {"vocab", {{"tokens", tokens}, {"size", size}, {"unknown", kUnk}}},
        {"texts", texts},
        {"generator", {{"mode", "script"}, {"turns", {script}}}},
    };
}

std::string write_model(const json& model) {
    static int counter = 0;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "model";
    // Names of parameterized tests contain slashes, which would otherwise be read as directories.
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    // The process id keeps test processes running side by side apart, and the counter separates
    // several models written by one test.
    const std::string path = ::testing::TempDir() + "hardening_" + std::to_string(getpid()) + "_" + name + "_" +
                             std::to_string(counter++) + ".json";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the path is returned.
    std::ofstream(path) << model.dump();
    return path;
}

extern "C" void record_turn(const vyr_llm_result* result, void* user_data, int32_t state) {
    auto* turn = static_cast<Turn*>(user_data);
    if (turn == nullptr || result == nullptr) return;
    turn->states.push_back(state);
    // The NUL is looked for first, so a string is built only from a text known to end within its
    // 128 bytes.
    if (result->text == nullptr || std::memchr(result->text, '\0', 128) == nullptr) {
        turn->bad_text = true;
    } else if (state == VYR_LLM_STATE_RUNNING) {
        turn->pieces.emplace_back(result->text);
        turn->ids.push_back(result->token_id);
    }
    // The default break_after of -1 never equals a size, so a break needs both the handle and a
    // count set by the test.
    if (state == VYR_LLM_STATE_RUNNING && turn->handle != nullptr &&
        static_cast<int32_t>(turn->pieces.size()) == turn->break_after) {
        vyr_llm_break(turn->handle);
    }
}

Turn say(vyr_llm_handle handle, const std::string& text, int32_t keep_history, Turn turn) {
    const vyr_llm_input input{VYR_LLM_INPUT_TEXT, text.c_str()};
    const vyr_llm_run_option option{0, keep_history, 0};
    // The callback writes into this by-value parameter, so its address is good only until say
    // returns.
    turn.result = vyr_llm_run(handle, &input, &option, &turn);
    return turn;
}

// The result borrows the characters of path, so the string passed in must outlive the use of the
// param.
vyr_llm_param greedy_param(const std::string& path) {
    vyr_llm_param param{};
    param.model_path = path.c_str();
    param.sampling_mode = VYR_LLM_SAMPLING_ARG_MAX;
    return param;
}

Instance::Instance(const std::string& path, vyr_llm_param param, vyr_llm_callback callback) : path_(path) {
    // The default param is built from the member path_, not from the argument, so its pointer
    // stays valid as long as the instance.
    if (param.model_path == nullptr) param = greedy_param(path_);
    init_result_ = vyr_llm_init(&handle_, &param, callback);
    if (init_result_ != 0) handle_ = nullptr;
}

Instance::~Instance() {
    // The second call is made only when the first reports failure, and its own result is ignored.
    if (handle_ != nullptr && vyr_llm_uninit(handle_) != 0) vyr_llm_uninit(handle_);
}

vyr_llm_handle Instance::release() {
    vyr_llm_handle h = handle_;
    // With the handle cleared the destructor does nothing, and record() must not be used any more.
    handle_ = nullptr;
    return h;
}

std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const json& call : json::parse(zelu_emu_calls_json())) names.push_back(call.at("fn").get<std::string>());
    return names;
}

namespace {

// "[func:line] text" -> {func, text}.
bool split_record(const std::string& record, std::string* func, std::string* text) {
    if (record.empty() || record[0] != '[') return false;
    // Both searches take the first match, so a later colon or bracket in the message does no harm:
    // "[init:42] ok" has its colon at 5 and its bracket at 8, giving "init" and "ok".
    const size_t colon = record.find(':');
    const size_t close = record.find("] ");
    if (colon == std::string::npos || close == std::string::npos || colon > close) return false;
    *func = record.substr(1, colon - 1);
    *text = record.substr(close + 2);
    return true;
}

}  // namespace

std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& r : kovran_test::log_records()) {
        std::string func, text;
        // A record of error priority without the prefix is left out, so an empty result does not
        // rule out such a record.
        if (r.priority == 6 && split_record(r.text, &func, &text)) out.push_back(text);
    }
    return out;
}

bool logged(const std::string& func, const std::string& text) {
    for (const auto& r : kovran_test::log_records()) {
        std::string f, t;
        if (split_record(r.text, &f, &t) && f == func && t == text) return true;
    }
    return false;
}

bool logged_prefix(const std::string& func, const std::string& prefix) {
    for (const auto& r : kovran_test::log_records()) {
        std::string f, t;
        if (split_record(r.text, &f, &t) && f == func && t.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

void fresh_start() {
    kovran_log_set_level(KOVRAN_LOG_DEBUG);
    kovran_log_raw_print(KOVRAN_LOG_ERROR, "\n");
    zelu_emu_clear_faults();
    zelu_emu_clear_calls();
    // The log is cleared last, so nothing the steps above may have logged remains.
    kovran_test::clear_log();
}

}  // namespace hardening
