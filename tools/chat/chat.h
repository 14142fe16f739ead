// One chat over the public API: an instance, its turns and their figures.
#pragma once

#include "history_file.h"
#include "options.h"

#include <kovran.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kovran_chat {

struct TurnReport {
    enum class End {
        finished,  // the reply ended (end token, interrupted, or the window filled under keep-recent)
        failed,    // the library reported an error
        dropped,   // the conversation outgrew the model; it was cleared, no reply
        refused,   // under keep-recent: the message does not fit even alone; the conversation stays
    };
    End end = End::failed;
    std::string reason;  // the library's text, for a failed or refused turn
    size_t tokens = 0;
    double first_token_ms = 0;  // from the call to the first piece; 0 without pieces
    double total_ms = 0;        // from the call to its return
    kovran_turn_report library{};  // the library's own report of the turn
    int32_t context_used = 0, context_limit = 0;
};

// Why an instance could not be made, and the exit status that fits: 2 for an option the
// library refused once the model was known, 1 for anything else.
struct OpenFailure {
    std::string text;
    int status = 1;
};

class Chat {
public:
    // Creates the instance. On failure returns null and says why in *failure (one line).
    static std::unique_ptr<Chat> open(const Options& options, OpenFailure* failure);
    ~Chat();
    Chat(const Chat&) = delete;
    Chat& operator=(const Chat&) = delete;

    // Sends one user turn and streams the reply to `out`, flushed piece by piece.
    TurnReport turn(const std::string& text, std::FILE* out);

    // Starts a new conversation.
    void reset();

    // Ends the reply in progress; safe from any thread while turn() runs.
    void interrupt();

    // The conversation's messages, oldest first.
    std::vector<Message> history() const;

    // Replaces the conversation with `messages`; false with the library's reason.
    bool restore(const std::vector<Message>& messages, std::string* reason);

    // The runtime's token count of `text`; false with the library's reason.
    bool count_tokens(const std::string& text, int32_t* count, std::string* reason) const;

private:
    explicit Chat(vyr_llm_handle handle, const Options& options);
    static void on_piece(const vyr_llm_result* result, void* user_data, int32_t state);

    vyr_llm_handle handle_;
    vyr_llm_run_option run_option_{};
    bool keep_recent_;
};

}  // namespace kovran_chat
