// One chat over the public API: an instance, its turns and their figures.
#pragma once

#include "options.h"

#include <kovran.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace kovran_chat {

struct TurnReport {
    enum class End {
        finished,    // the reply ended (end token, or interrupted)
        failed,      // the library reported an error
        dropped,     // the conversation outgrew the model; it was cleared, no reply
    };
    End end = End::failed;
    size_t tokens = 0;
    double first_token_ms = 0;  // from the call to the first piece; 0 without pieces
    double total_ms = 0;        // from the call to its return
    kovran_turn_report library{};  // the library's own report of the turn
    int32_t context_used = 0, context_limit = 0;
};

class Chat {
public:
    // Creates the instance. On failure returns null and says why in *error (one line).
    static std::unique_ptr<Chat> open(const Options& options, std::string* error);
    ~Chat();
    Chat(const Chat&) = delete;
    Chat& operator=(const Chat&) = delete;

    // Sends one user turn and streams the reply to `out`, flushed piece by piece.
    TurnReport turn(const std::string& text, std::FILE* out);

    // Starts a new conversation.
    void reset();

    // Ends the reply in progress; safe from any thread while turn() runs.
    void interrupt();

private:
    explicit Chat(vyr_llm_handle handle, const Options& options);
    static void on_piece(const vyr_llm_result* result, void* user_data, int32_t state);

    vyr_llm_handle handle_;
    vyr_llm_run_option run_option_{};
};

}  // namespace kovran_chat
