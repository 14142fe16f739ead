// The test harness of every test that chats through the library with the runtime
// emulator: an instance that cleans up after itself, a callback that records every call
// it is given, one turn helper, and a fresh start for each test. Including this brings
// the log readers, the model descriptions and the emulator's call readers too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/instance.h"
#include "kovran.h"
#include "support/emulator_calls.h"
#include "support/log_lines.h"
#include "support/model_file.h"
#include "support/platform_capture.h"
#include "zelu_emulator.h"

namespace kovran_test {

// One callback as record_turn saw it.
struct Event {
    int32_t state;
    std::string text;  // empty when the text was unreadable (see Turn::bad_text)
    uint32_t token_id;
    int32_t resets_before;  // ZeluResetTransformer calls the emulator had recorded by then
};

// The user data of a run under record_turn: what the callbacks brought, and how to answer.
struct Turn {
    std::vector<Event> events;
    int32_t result = -1;              // what vyr_llm_run returned, when run through say()
    vyr_llm_handle handle = nullptr;  // set by say(); the text check and break_after need it
    // Above 0: the callback calls vyr_llm_break on `handle` after this many pieces.
    int32_t break_after = 0;
    // A text without its NUL within VYR_LLM_TOKEN_TEXT_MAX + 1 bytes, or one that is not
    // the instance's own token_text.
    bool bad_text = false;
    // A callback during say() whose user data was not this Turn.
    bool bad_user_data = false;

    std::vector<int32_t> states() const;
    std::vector<std::string> pieces() const;  // texts of the state 0 calls
    std::vector<uint32_t> ids() const;        // token ids of the state 0 calls
};
extern "C" void record_turn(const vyr_llm_result* result, void* user_data, int32_t state);

// One turn of `text` on `handle` with `turn` as the user data (null: none). Returns the
// run's result and keeps it in turn->result.
int32_t say(vyr_llm_handle handle, const std::string& text, Turn* turn, int32_t keep_history = 1,
            int32_t enable_thinking = 0);

// Greedy selection and nothing else set, with `path` (which must outlive the result) as
// the model path, or none.
vyr_llm_param greedy_param();
vyr_llm_param greedy_param(const std::string& path);

// One instance over `model`, written to a file of its own. Uninit on destruction (once
// more when the runtime refuses), unless the handle was released.
class Chat {
public:
    explicit Chat(const json& model, vyr_llm_param param = greedy_param(), vyr_llm_callback callback = record_turn);
    ~Chat();
    Chat(const Chat&) = delete;
    Chat& operator=(const Chat&) = delete;

    int32_t init_result() const { return init_result_; }
    vyr_llm_handle handle() const { return handle_; }
    // The record behind the handle, for the fields tests look at.
    vyr_llm_instance& instance() const { return *handle_; }
    const ModelFile& file() const { return file_; }
    // Hands the handle over; the caller then uninits it.
    vyr_llm_handle release();

private:
    ModelFile file_;
    vyr_llm_handle handle_ = nullptr;
    int32_t init_result_ = -1;
};

// fresh_log(), then no injected fault pending and an empty call record.
void fresh_start();

// A test that begins with fresh_start().
class FreshStart : public testing::Test {
protected:
    void SetUp() override { fresh_start(); }
};

}  // namespace kovran_test
