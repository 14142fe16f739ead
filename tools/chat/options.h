// Command line of kovran-chat.
#pragma once

#include <kovran.h>

#include <optional>
#include <string>
#include <vector>

namespace kovran_chat {

struct Options {
    std::string model;
    int32_t sampling_mode = VYR_LLM_SAMPLING_TOP_P;
    int32_t top_k = 40;
    float top_p = 0.9f;
    float temperature = 0.8f;
    // Generation controls; each off at its default.
    float repeat_penalty = 1.0f;
    int32_t repeat_last_n = KOVRAN_REPEAT_LAST_N_DEFAULT;
    uint32_t seed = 0;
    int32_t max_tokens = 0;
    float min_p = 0.0f;
    std::vector<std::string> stops;
    bool whole_characters = true;  // pieces end between characters
    bool keep_history = true;
    bool think = false;
    // Set when --thinking or --thinking-budget was given: the library gets thinking options,
    // and without them every reply streams as it always has.
    bool thinking = false;
    int32_t thinking_mode = KOVRAN_THINKING_INLINE;
    int32_t thinking_budget = 0;  // 0: no budget
    // Unset: the family's markers.
    std::optional<std::string> think_open, think_close;
    // The replies' format: KOVRAN_FORMAT_TEXT unless --json, --json-schema or --grammar was
    // given; format_option names the one that was, and format_file the file of the last two,
    // whose text the program reads into format_text before the model is loaded.
    int32_t format_kind = KOVRAN_FORMAT_TEXT;
    std::string format_option, format_file, format_text;
    int32_t format_whitespace = KOVRAN_WHITESPACE_COMPACT;
    // Set when any of --system, --prefix, --suffix was given: a custom template is installed.
    bool custom_template = false;
    std::string system, prefix, suffix;
    // Unset: errors only, unless the environment sets the library's property.
    std::optional<int32_t> log_level;
    // A chat outgrows a small window quickly, so the tool keeps the recent turns by default
    // where the library, for its older callers, drops the conversation.
    int32_t context_mode = KOVRAN_CONTEXT_KEEP_RECENT;
    int32_t reserve_tokens = 0;        // 0: the library's default reserve
    std::string history_file;          // empty: the conversation lives in memory only
    std::vector<std::string> prompts;  // scripted turns; empty: read turns from standard input
    bool stats = false;
};

// Parses the command line and checks the values with the library before any model is
// loaded. Returns the exit status to leave with when the program should stop now (help
// printed: 0; a usage error, reported on one line of stderr: 2). Options that the chosen
// settings leave unused get a warning on stderr and do not stop the program.
std::optional<int> parse_options(int argc, char** argv, Options* options);

// A refusal from the library ("FIELD: VALUE is not allowed: ALLOWED") with the field named
// as the option that sets it; any other text comes back as it was.
std::string in_option_words(const std::string& refusal);

// The same for a refusal of kovran_set_thinking(), whose fields have names of their own.
std::string in_thinking_option_words(const std::string& refusal);

// A schema or grammar the library could not compile, its reason after the option and the
// file that gave it: "--grammar g.txt: grammar line 3, column 7: rule 'value' is not defined".
std::string in_format_option_words(const std::string& refusal, const Options& options);

}  // namespace kovran_chat
