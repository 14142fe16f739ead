// Internals of the prompt builders that tests reach directly.
#pragma once

#include <ctime>
#include <string>

#include "common/family.h"

namespace kovran {

// How one instance lays out its prompts: the family's built-in layout, or a custom
// template (system, prefix, suffix) over the family's later-turn joiner.
struct PromptStyle {
    const FamilyTraits* family;  // null: a code outside the catalogue
    bool custom;
    const char* system;
    const char* prefix;
    const char* suffix;
};

// A conversation rebuilt from its recorded turns, rendered as the live prompts and replies
// were: the opening, each turn (the text before the user's text, the text, the text after
// it, the reply, the joiner), then the new turn. False for a built-in layout of a family
// outside the catalogue (nothing to render with). Throws std::bad_alloc.
bool render_opening(const PromptStyle& style, std::string* out);
bool render_recorded_turn(const PromptStyle& style, const std::string& user, const std::string& reply, bool thinking,
                          std::string* out);
bool render_new_turn(const PromptStyle& style, const std::string& user, bool thinking, std::string* out);

// The date block of the llama system preamble for the given local calendar date:
// "Cutting Knowledge Date: December 2023\nToday Date: <day> <%b %Y>\n\n", the day
// without a leading zero and the month and year in the global locale.
// A null date (no clock, or no local-time conversion) leaves the "Today Date" line
// out, because telling the model no date is better than telling it a wrong one.
std::string llama_date_block(const std::tm* date);

}  // namespace kovran
