// Shared pieces of the Chat API tests: emulator model descriptions, an instance that
// cleans up after itself, a callback that records what it is given, and readers for the
// captured log and the emulator's record of runtime calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/instance.h"
#include "kovran.h"
#include "support/platform_capture.h"
#include "zelu_emulator.h"

namespace api_test {

using json = nlohmann::json;

// End tokens of the families the tests use.
uint32_t eos_of(int32_t model_type);
uint32_t eot_of(int32_t model_type);

// Text the emulator gives for a scripted token id: "<id>" (so a stream of ids reads back
// as "<5><6>").
std::string piece_of(int64_t id);

// A model for the emulator: one int32 input of `input_length` positions, one int64
// output of as many, `max_len`, a vocabulary large enough for the family's end tokens and
// the scripted ids, and a script generator playing `turns[k]` at the k-th generation.
// The vocabulary has no prompt texts, so every prompt byte becomes one input token.
json chat_model(int32_t model_type, const std::vector<std::vector<int64_t>>& turns, int32_t max_len = 512,
                int32_t input_length = 512);

// The model description as a file, removed with its folder when this goes.
class ModelFile {
public:
    explicit ModelFile(const json& model, const std::string& name = "model.json");
    ~ModelFile();
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

struct Event {
    int32_t state;
    std::string text;
    uint32_t token_id;
    int32_t resets_before;  // ZeluResetTransformer calls recorded when the callback ran
};

// Given as the user data of a run; record_event appends every callback to it.
struct Stream {
    std::vector<Event> events;
    // Called after each event is recorded (optional), with the run's handle.
    void (*after_event)(Stream& stream, const Event& event) = nullptr;
    vyr_llm_handle handle = nullptr;
    int32_t break_after = 0;  // used by after_event hooks

    std::vector<int32_t> states() const;
    std::vector<std::string> pieces() const;  // texts of the state 0 calls
};
extern "C" void record_event(const vyr_llm_result* result, void* user_data, int32_t state);

// One instance over a model file; uninit on destruction when init succeeded.
class Chat {
public:
    explicit Chat(const json& model, int32_t sampling_mode = 0, vyr_llm_callback callback = record_event);
    ~Chat();
    Chat(const Chat&) = delete;
    Chat& operator=(const Chat&) = delete;

    int32_t init_result() const { return init_result_; }
    vyr_llm_handle handle() const { return handle_; }
    vyr_llm_instance& instance() const { return *handle_; }
    const ModelFile& file() const { return file_; }
    // One turn with `text`; the stream receives the callbacks.
    int32_t say(const std::string& text, Stream* stream, int32_t keep_history = 1, int32_t enable_thinking = 0);

private:
    ModelFile file_;
    vyr_llm_handle handle_ = nullptr;
    int32_t init_result_ = -1;
};

// Captured log records as "L text" with L one of E, W, I, D for records of `func`
// (prefix stripped), or every raw record as "R text" when `func` is "raw".
std::vector<std::string> lines_of(const std::string& func);
// True when `expected` occurs in `lines` in order, other lines allowed in between.
testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected);
bool has_line(const std::vector<std::string>& lines, const std::string& line);

// The emulator's record of runtime calls since the last clear; `fn` filters by name.
json calls();
std::vector<json> calls_of(const std::string& fn);
int32_t count_of(const std::string& fn);

// Debug level, empty log, empty call record, no pending injected faults.
class ApiTest : public testing::Test {
protected:
    void SetUp() override;
};

}  // namespace api_test
