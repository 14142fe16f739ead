#include "chat.h"

#include "records.h"

#include <unistd.h>

#include <cstdlib>

namespace kovran_chat {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What one turn's callbacks write into; the run hands it to every callback as user data.
struct TurnState {
    std::FILE* out;
    vyr_llm_handle handle;  // for the channel of each piece
    bool faint_thinking;    // thinking pieces dimmed with SGR 2
    Clock::time_point start;
    TurnReport report;
    int32_t final_state = -1;    // stays -1 when the turn made no final call
    bool after_thinking = false;  // the last piece printed was thinking
};

// Escape sequences only for a person at a terminal who has not asked for plain text
// (https://no-color.org: any non-empty NO_COLOR).
bool use_faint(std::FILE* out) {
    const char* no_color = std::getenv("NO_COLOR");
    return isatty(fileno(out)) != 0 && (no_color == nullptr || *no_color == '\0');
}

// The library's reason for a rejected model names the runtime, the model and the entry
// point's result; the tool says it once in its own order: the model, then the result.
std::string rejected_model(const std::string& model, const std::string& why) {
    const std::string start = "the runtime libzelu.so rejected the model ";
    const size_t detail = why.rfind(": ");
    if (why.rfind(start, 0) != 0 || detail == std::string::npos || detail < start.size()) {
        return "the runtime did not accept the model: " + why;
    }
    return "the runtime did not accept the model: " + model + " (" + why.substr(detail + 2) + ")";
}

// The library's reason for a failed vyr_llm_init, with the tool's advice where it has
// some. Read right after the call, as the reason belongs to the last failed call.
std::string init_failure(const Options& options) {
    const std::string why = kovran_last_error();
    switch (kovran_last_error_code()) {
        case KOVRAN_ERR_RUNTIME_NOT_FOUND: return why + "; put its folder on LD_LIBRARY_PATH";
        case KOVRAN_ERR_MODEL_REJECTED: return rejected_model(options.model, why);
        default: return why.empty() ? "the library could not load the model and gave no reason" : why;
    }
}

}  // namespace

std::unique_ptr<Chat> Chat::open(const Options& options, OpenFailure* failure) {
    const LibraryRecords records(options);
    vyr_llm_handle handle = nullptr;
    if (vyr_llm_init(&handle, &records.param(), &Chat::on_piece) != 0) {
        failure->text = init_failure(options);
        return nullptr;
    }
    // Owns the instance until it is handed to the Chat.
    std::unique_ptr<Chat> chat(new Chat(handle, options));
    if (options.custom_template) {
        vyr_llm_set_chat_template(handle, options.system.c_str(), options.prefix.c_str(),
                                  options.suffix.c_str());
    }
    if (kovran_set_generation_options(handle, &records.generation()) != 0) {
        failure->text = "the library did not accept the generation options: " + in_option_words(kovran_last_error());
        return nullptr;
    }
    // After the template, which decides whether the family's markers apply. Whether a
    // marker is needed depends on the loaded model's family, so the library judges the
    // thinking options here rather than before the load.
    if (options.thinking && kovran_set_thinking(handle, &records.thinking()) != 0) {
        failure->text = in_thinking_option_words(kovran_last_error());
        failure->status = kovran_last_error_code() == KOVRAN_ERR_INVALID_ARGUMENT ? 2 : 1;
        return nullptr;
    }
    // A schema or grammar is compiled here; its errors are the file's, so they name it.
    if (options.format_kind != KOVRAN_FORMAT_TEXT && kovran_set_response_format(handle, &records.format()) != 0) {
        const int32_t code = kovran_last_error_code();
        failure->text = code == KOVRAN_ERR_INVALID_FORMAT ? in_format_option_words(kovran_last_error(), options)
                                                          : kovran_last_error();
        failure->status = code == KOVRAN_ERR_INVALID_FORMAT || code == KOVRAN_ERR_INVALID_ARGUMENT ? 2 : 1;
        return nullptr;
    }
    // The reserve's upper bound is the window, which only the loaded model knows.
    const kovran_context_policy policy{sizeof(kovran_context_policy), options.context_mode, options.reserve_tokens};
    if (kovran_set_context_policy(handle, &policy) != 0) {
        failure->text = in_option_words(kovran_last_error());
        failure->status = kovran_last_error_code() == KOVRAN_ERR_INVALID_ARGUMENT ? 2 : 1;
        return nullptr;
    }
    return chat;
}

Chat::Chat(vyr_llm_handle handle, const Options& options)
    : handle_(handle), keep_recent_(options.context_mode == KOVRAN_CONTEXT_KEEP_RECENT) {
    run_option_.keep_history = options.keep_history ? 1 : 0;
    run_option_.enable_thinking = options.think ? 1 : 0;
}

Chat::~Chat() {
    if (vyr_llm_uninit(handle_) != 0) {
        std::fprintf(stderr, "kovran-chat: the runtime did not release the model\n");
    }
}

TurnReport Chat::turn(const std::string& text, std::FILE* out) {
    TurnState state{out, handle_, use_faint(out), Clock::now(), {}};
    const vyr_llm_input input{VYR_LLM_INPUT_TEXT, text.c_str()};
    const int32_t failed = vyr_llm_run(handle_, &input, &run_option_, &state);
    state.report.total_ms = ms_since(state.start);
    // Read before the calls below; they succeed and leave it as it was, but only a failed
    // or refused turn wrote it.
    const std::string reason = kovran_last_error();
    state.report.library.struct_size = sizeof state.report.library;
    kovran_get_turn_report(handle_, &state.report.library);
    kovran_get_context_usage(handle_, &state.report.context_used, &state.report.context_limit);

    if (failed != 0 || state.final_state == VYR_LLM_STATE_ERROR) {
        state.report.end = TurnReport::End::failed;
        state.report.reason = reason;
    } else if (state.final_state == VYR_LLM_STATE_FINISHED) {
        state.report.end = TurnReport::End::finished;
    } else if (keep_recent_ && state.report.library.end_reason == KOVRAN_END_CONTEXT_FULL) {
        state.report.end = TurnReport::End::refused;
        state.report.reason = reason;
    } else {
        // A successful run without a final call is a turn the library dropped.
        state.report.end = TurnReport::End::dropped;
    }
    return state.report;
}

void Chat::reset() { vyr_llm_reset(handle_); }

void Chat::interrupt() { vyr_llm_break(handle_); }

std::vector<Message> Chat::history() const {
    int32_t count = 0;
    std::vector<kovran_message> messages;
    if (kovran_get_history(handle_, nullptr, 0, &count) == 0 && count > 0) {
        messages.resize(static_cast<size_t>(count));
        if (kovran_get_history(handle_, messages.data(), count, &count) != 0) messages.clear();
    }
    std::vector<Message> out;
    for (const kovran_message& m : messages) out.push_back({m.role, std::string(m.text, static_cast<size_t>(m.text_bytes))});
    return out;
}

bool Chat::restore(const std::vector<Message>& messages, std::string* reason) {
    std::vector<kovran_message> records;
    for (const Message& m : messages) {
        records.push_back({m.role, static_cast<int32_t>(m.text.size()), m.text.c_str()});
    }
    if (kovran_restore_history(handle_, records.data(), static_cast<int32_t>(records.size())) != 0) {
        *reason = kovran_last_error();
        return false;
    }
    return true;
}

bool Chat::count_tokens(const std::string& text, int32_t* count, std::string* reason) const {
    if (kovran_count_tokens(handle_, text.c_str(), count) != 0) {
        *reason = kovran_last_error();
        return false;
    }
    return true;
}

void Chat::on_piece(const vyr_llm_result* result, void* user_data, int32_t state) {
    auto* turn = static_cast<TurnState*>(user_data);
    if (state != VYR_LLM_STATE_RUNNING) {
        turn->final_state = state;
        return;
    }
    if (turn->report.tokens++ == 0) turn->report.first_token_ms = ms_since(turn->start);
    // Only --thinking separate delivers thinking pieces; they come before the answer, and a
    // line break parts the two so that a reader of the output can tell them apart.
    if (kovran_piece_channel(turn->handle) == KOVRAN_CHANNEL_THINKING) {
        // Each piece is reset on its own, so that an interrupted reply or the library's log
        // never inherits the faint text.
        if (turn->faint_thinking) std::fputs("\033[2m", turn->out);
        std::fputs(result->text, turn->out);
        if (turn->faint_thinking) std::fputs("\033[0m", turn->out);
        turn->after_thinking = true;
    } else {
        if (turn->after_thinking) std::fputc('\n', turn->out);
        turn->after_thinking = false;
        std::fputs(result->text, turn->out);
    }
    std::fflush(turn->out);
}

}  // namespace kovran_chat
