/*
 * Runs chat turns through the library and keeps what the callback brought. say() stores the Turn
 * in a thread-local for the length of the run; record_turn, called back during it, checks its user
 * data against that, appends an Event and may break the run. The Turn's readers then work from the
 * events alone, and Chat supplies the instance and its model file.
 */
#include "support/chat.h"

#include <algorithm>
#include <cstring>

namespace kovran_test {

namespace {

// The Turn that say() handed to the run under way on this thread; the callback runs on
// the thread that called vyr_llm_run, so this is what its user data must be.
thread_local Turn* t_saying = nullptr;

int32_t pieces_so_far(const Turn& turn) {
    return static_cast<int32_t>(std::count_if(turn.events.begin(), turn.events.end(),
                                              [](const Event& e) { return e.state == VYR_LLM_STATE_RUNNING; }));
}

}  // namespace

std::vector<int32_t> Turn::states() const {
    std::vector<int32_t> out;
    for (const Event& e : events) out.push_back(e.state);
    return out;
}

std::vector<std::string> Turn::pieces() const {
    std::vector<std::string> out;
    for (const Event& e : events) {
        if (e.state == VYR_LLM_STATE_RUNNING) out.push_back(e.text);
    }
    return out;
}

std::vector<uint32_t> Turn::ids() const {
    std::vector<uint32_t> out;
    for (const Event& e : events) {
        if (e.state == VYR_LLM_STATE_RUNNING) out.push_back(e.token_id);
    }
    return out;
}

extern "C" void record_turn(const vyr_llm_result* result, void* user_data, int32_t state) {
    // A null pointer counts as wrong too when say() was given a Turn. The return comes before the
    // cast, since an unexpected pointer must not be written through as a Turn.
    if (t_saying != nullptr && user_data != t_saying) {
        t_saying->bad_user_data = true;
        return;
    }
    auto* turn = static_cast<Turn*>(user_data);
    if (turn == nullptr) return;
    const char* text = result != nullptr ? result->text : nullptr;
    // The search is bounded, so a text without its NUL is noticed without reading on past the
    // limit. A null result or text also counts as unreadable and sets bad_text.
    const bool readable = text != nullptr && std::memchr(text, '\0', VYR_LLM_TOKEN_TEXT_MAX + 1) != nullptr;
    if (!readable || (turn->handle != nullptr && text != turn->handle->token_text)) turn->bad_text = true;
    turn->events.push_back({state, readable ? text : "", result != nullptr ? result->token_id : 0,
                            zelu_emu_call_count("ZeluResetTransformer")});
    // The event is already stored, so the count includes this piece; equality makes the break fire
    // once. Events are not cleared between runs, so a reused Turn counts its earlier pieces too.
    if (state == VYR_LLM_STATE_RUNNING && turn->break_after > 0 && pieces_so_far(*turn) == turn->break_after) {
        vyr_llm_break(turn->handle);
    }
}

int32_t say(vyr_llm_handle handle, const std::string& text, Turn* turn, int32_t keep_history,
            int32_t enable_thinking) {
    const vyr_llm_input input{VYR_LLM_INPUT_TEXT, text.c_str()};
    const vyr_llm_run_option option{0, keep_history, enable_thinking};
    // Set before the run because the callbacks compare the text against this handle and break
    // through it.
    if (turn != nullptr) turn->handle = handle;
    t_saying = turn;
    const int32_t result = vyr_llm_run(handle, &input, &option, turn);
    t_saying = nullptr;
    if (turn != nullptr) turn->result = result;
    return result;
}

vyr_llm_param greedy_param() {
    vyr_llm_param param{};
    param.sampling_mode = VYR_LLM_SAMPLING_ARG_MAX;
    return param;
}

vyr_llm_param greedy_param(const std::string& path) {
    vyr_llm_param param = greedy_param();
    param.model_path = path.c_str();
    return param;
}

Chat::Chat(const json& model, vyr_llm_param param, vyr_llm_callback callback) : file_(model) {
    // Replaces whatever model path the caller set. The pointer stays valid because file_ is a
    // member.
    param.model_path = file_.path().c_str();
    init_result_ = vyr_llm_init(&handle_, &param, callback);
    if (init_result_ != 0) handle_ = nullptr;
}

// The body runs before file_ is destroyed, so the model file still exists during uninit.
Chat::~Chat() {
    if (handle_ == nullptr) return;
    int32_t result = vyr_llm_uninit(handle_);
    // A refused destruction keeps the instance for one retry.
    if (result != 0) result = vyr_llm_uninit(handle_);
    EXPECT_EQ(result, 0) << "the instance outlived its test";
}

vyr_llm_handle Chat::release() {
    vyr_llm_handle h = handle_;
    handle_ = nullptr;
    return h;
}

void fresh_start() {
    fresh_log();
    clear_emulator();
}

}  // namespace kovran_test
