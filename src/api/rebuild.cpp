/*
 * Picks how many of the newest transcript turns fit a token allowance, then writes the prompt that
 * carries them, oldest first.
 */
#include "api/rebuild.h"

#include <algorithm>

namespace kovran {

bool choose_recent_turns(const PromptStyle& style, Transcript& transcript, int64_t room, TokenCounter& counter,
                         size_t* keep) {
    size_t kept = 0;
    int64_t used = 0;
    std::string text;
    while (kept < transcript.size()) {
        RecordedTurn& turn = transcript[transcript.size() - 1 - kept];
        if (turn.tokens < 0) {
            text.clear();
            render_recorded_turn(style, turn.user, turn.reply, turn.thinking, &text);
            int64_t n = 0;
            if (!counter.count(text, &n)) return false;
            // A count above INT32_MAX is clamped, so it cannot wrap to a negative value that would
            // read as "not counted".
            turn.tokens = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
        }
        // The sum must stay below room: with room 100 and counts 40, 50 and 10, the third reaches
        // 100 and two turns are kept. A room of 0 or less keeps none.
        if (used + turn.tokens >= room) break;
        used += turn.tokens;
        ++kept;
    }
    *keep = kept;
    return true;
}

bool render_rebuilt_prompt(const PromptStyle& style, const Transcript& transcript, size_t keep,
                           const std::string& user, bool thinking, std::string* out) {
    out->clear();
    bool rendered = render_opening(style, out);
    // Needs keep <= transcript.size(), or the unsigned subtraction wraps.
    for (size_t i = transcript.size() - keep; rendered && i < transcript.size(); ++i) {
        const RecordedTurn& t = transcript[i];
        rendered = render_recorded_turn(style, t.user, t.reply, t.thinking, out);
    }
    return rendered && render_new_turn(style, user, thinking, out);
}

}  // namespace kovran
