// Shared pieces of the hardening tests: a small scripted model for the emulator, an
// instance that cleans up after itself, a callback that records every call, and readers
// for the captured log and the emulator's record of runtime calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/instance.h"
#include "kovran.h"

namespace hardening {

using json = nlohmann::json;

// Token ids of chat_model(): tiny_llama ends every sequence and turn with id 2.
enum : int32_t { kUnk = 0, kEnd = 2, kHello = 3, kWorld = 4, kBang = 5, kVocab = 64 };
constexpr int32_t kTinyLlama = 5;
constexpr int32_t kInputLength = 1024;

// A tiny_llama model of kVocab ids whose every generation plays `script` (by default
// Hello, " world", "!", end). Input length and max_len kInputLength, one int64 output
// holding as many positions. Scripted ids past kVocab widen the vocabulary and read
// back as "s<id>".
json chat_model(const std::vector<int32_t>& script = {kHello, kWorld, kBang, kEnd});
// The texts chat_model() gives ids 3, 4 and 5.
extern const std::vector<std::string> kScriptPieces;

// Writes the model to a file of its own (named after the test) and returns the path.
std::string write_model(const json& model);

// What one run handed to the callback, and what it returned.
struct Turn {
    int32_t result = -1;
    std::vector<int32_t> states;
    std::vector<std::string> pieces;  // texts of the state 0 calls
    std::vector<uint32_t> ids;
    bool bad_user_data = false;
    bool bad_text = false;  // a text without its NUL within 128 bytes, or not token_text
    // Calls vyr_llm_break on `handle` from inside the callback after this many pieces.
    vyr_llm_handle handle = nullptr;
    int32_t break_after = -1;
};
extern "C" void record_turn(const vyr_llm_result* result, void* user_data, int32_t state);

// One turn on `handle` with the Turn as user data.
Turn say(vyr_llm_handle handle, const std::string& text, int32_t keep_history = 0, Turn turn = Turn());

vyr_llm_param greedy_param(const std::string& path);

// An instance of the model at `path`; uninit (retried once) when it goes.
class Instance {
public:
    explicit Instance(const std::string& path, vyr_llm_param param = vyr_llm_param{},
                      vyr_llm_callback callback = record_turn);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    int32_t init_result() const { return init_result_; }
    vyr_llm_handle handle() const { return handle_; }
    vyr_llm_instance& record() const { return *handle_; }
    // Hands the handle over; the caller then uninits it.
    vyr_llm_handle release();

private:
    std::string path_;
    vyr_llm_handle handle_ = nullptr;
    int32_t init_result_ = -1;
};

// Entry-point names of the emulator's recorded calls since the last clear, in order.
std::vector<std::string> call_names();

// Captured records of error priority, each without its "[func:line] " prefix.
std::vector<std::string> errors();
// True when a record of `func` reads exactly `text` after its prefix.
bool logged(const std::string& func, const std::string& text);
bool logged_prefix(const std::string& func, const std::string& prefix);

// Debug level, empty log, no recorded calls and no pending injected faults.
void fresh_start();

}  // namespace hardening
