#include "chat.h"

#include "records.h"

namespace kovran_chat {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What one turn's callbacks write into; the run hands it to every callback as user data.
struct TurnState {
    std::FILE* out;
    Clock::time_point start;
    TurnReport report;
    int32_t final_state = -1;  // stays -1 when the turn made no final call
};

// The library's reason for a failed vyr_llm_init, with the tool's advice where it has
// some. Read right after the call, as the reason belongs to the last failed call.
std::string init_failure() {
    const std::string why = kovran_last_error();
    switch (kovran_last_error_code()) {
        case KOVRAN_ERR_RUNTIME_NOT_FOUND: return why + "; put its folder on LD_LIBRARY_PATH";
        case KOVRAN_ERR_MODEL_REJECTED: return "the runtime did not accept the model: " + why;
        default: return why.empty() ? "the library could not load the model and gave no reason" : why;
    }
}

}  // namespace

std::unique_ptr<Chat> Chat::open(const Options& options, std::string* error) {
    if (options.log_level) kovran_log_set_level(*options.log_level);

    const LibraryRecords records(options);
    vyr_llm_handle handle = nullptr;
    if (vyr_llm_init(&handle, &records.param(), &Chat::on_piece) != 0) {
        *error = init_failure();
        return nullptr;
    }
    if (options.custom_template) {
        vyr_llm_set_chat_template(handle, options.system.c_str(), options.prefix.c_str(),
                                  options.suffix.c_str());
    }
    if (kovran_set_generation_options(handle, &records.generation()) != 0) {
        *error = "the library did not accept the generation options: " + in_option_words(kovran_last_error());
        vyr_llm_uninit(handle);
        return nullptr;
    }
    return std::unique_ptr<Chat>(new Chat(handle, options));
}

Chat::Chat(vyr_llm_handle handle, const Options& options) : handle_(handle) {
    run_option_.keep_history = options.keep_history ? 1 : 0;
    run_option_.enable_thinking = options.think ? 1 : 0;
}

Chat::~Chat() {
    if (vyr_llm_uninit(handle_) != 0) {
        std::fprintf(stderr, "kovran-chat: the runtime did not release the model\n");
    }
}

TurnReport Chat::turn(const std::string& text, std::FILE* out) {
    TurnState state{out, Clock::now(), {}};
    const vyr_llm_input input{VYR_LLM_INPUT_TEXT, text.c_str()};
    const int32_t failed = vyr_llm_run(handle_, &input, &run_option_, &state);
    state.report.total_ms = ms_since(state.start);
    state.report.library.struct_size = sizeof state.report.library;
    kovran_get_turn_report(handle_, &state.report.library);
    kovran_get_context_usage(handle_, &state.report.context_used, &state.report.context_limit);

    if (failed != 0 || state.final_state == VYR_LLM_STATE_ERROR) {
        state.report.end = TurnReport::End::failed;
    } else if (state.final_state == VYR_LLM_STATE_FINISHED) {
        state.report.end = TurnReport::End::finished;
    } else {
        // A successful run without a final call is a turn the library dropped.
        state.report.end = TurnReport::End::dropped;
    }
    return state.report;
}

void Chat::reset() { vyr_llm_reset(handle_); }

void Chat::interrupt() { vyr_llm_break(handle_); }

void Chat::on_piece(const vyr_llm_result* result, void* user_data, int32_t state) {
    auto* turn = static_cast<TurnState*>(user_data);
    if (state != VYR_LLM_STATE_RUNNING) {
        turn->final_state = state;
        return;
    }
    if (turn->report.tokens++ == 0) turn->report.first_token_ms = ms_since(turn->start);
    std::fputs(result->text, turn->out);
    std::fflush(turn->out);
}

}  // namespace kovran_chat
