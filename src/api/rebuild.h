// Choosing and rendering a conversation rebuilt from its transcript: the part of making
// room that is the library's own work, apart from the runtime's token counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/transcript.h"
#include "common/prompt.h"

namespace kovran {

// Counts a text's tokens as the runtime tokenizes a prompt; false when the runtime fails.
class TokenCounter {
public:
    virtual bool count(const std::string& text, int64_t* tokens) = 0;

protected:
    ~TokenCounter() = default;
};

// How many of the newest turns fit `room` positions, by the turns' counts; a turn never
// counted is rendered alone and counted once, and keeps its count. False when counting
// fails.
bool choose_recent_turns(const PromptStyle& style, Transcript& transcript, int64_t room, TokenCounter& counter,
                         size_t* keep);

// The opening, the newest `keep` turns and the new turn, into *out (replaced). False for a
// built-in layout of a family outside the catalogue.
bool render_rebuilt_prompt(const PromptStyle& style, const Transcript& transcript, size_t keep,
                           const std::string& user, bool thinking, std::string* out);

}  // namespace kovran
