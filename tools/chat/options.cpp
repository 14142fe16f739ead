#include "options.h"

#include "records.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <type_traits>

namespace kovran_chat {
namespace {

constexpr size_t kTemplateTextMax = VYR_LLM_TEMPLATE_TEXT_MAX;  // the library keeps this much of each text

// What each option that takes a value accepts, in the words every refusal of it uses. Filled
// while the options are declared, read by the check of the command line's shape.
using AllowedValues = std::map<std::string, std::string>;

bool has_digit(const std::string& text) { return text.find_first_of("0123456789") != std::string::npos; }

// Every number is read by one rule: decimal digits, an optional minus sign and, where a
// fraction makes sense, a decimal point. Hex, octal and exponents are refused rather than
// read by rules of their own, so that 010 is ten and 1e3 is not quietly a thousand.
bool read_whole(const std::string& text, long long* value) {
    const size_t digits = text.size() > 0 && text[0] == '-' ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) return false;
    errno = 0;
    *value = std::strtoll(text.c_str(), nullptr, 10);
    return errno == 0;
}

// Infinity and NaN are read as words, as the library names its range for them.
bool read_real(const std::string& text, double* value) {
    const size_t start = text.size() > 0 && text[0] == '-' ? 1 : 0;
    const std::string body = text.substr(start);
    const bool word = body == "inf" || body == "nan";
    const size_t point = body.find('.');
    const bool decimal = has_digit(body) && body.find_first_not_of("0123456789.") == std::string::npos &&
                         (point == std::string::npos || body.find('.', point + 1) == std::string::npos);
    if (!word && !decimal) return false;
    // A decimal too large for a float becomes infinity, which the library then refuses.
    *value = std::strtod(text.c_str(), nullptr);
    return true;
}

// The reason for a text that is not a number of the option's kind. A text that looks like
// a number written another way is told how numbers are written.
std::string unreadable(const std::string& input, const std::string& what, const char* notation) {
    const bool numeric_start = !input.empty() && (std::isdigit(static_cast<unsigned char>(input[0])) ||
                                                  input[0] == '-' || input[0] == '+' || input[0] == '.');
    const bool other_notation = numeric_start && has_digit(input) &&
                                input.find_first_of("xXeE+") != std::string::npos;
    return input + " is not allowed: " + what + (other_notation ? std::string(", ") + notation : "");
}

std::string empty_refused(const std::string& what) { return "an empty value is not allowed: " + what; }

// A check that the text is a number of type T written as the tool reads numbers, and, with
// `ok`, one of the values the tool gives a meaning to. The text is then rewritten in plain
// decimal, so that the parser's own conversion, which would read 010 as octal, agrees.
template <typename T>
CLI::Validator number(const std::string& what, bool (*ok)(T) = nullptr) {
    return CLI::Validator(
        [what, ok](std::string& input) -> std::string {
            if (input.empty()) return empty_refused(what);
            T value{};
            if constexpr (std::is_integral_v<T>) {
                long long whole = 0;
                if (!read_whole(input, &whole)) return unreadable(input, what, "written in decimal digits");
                const long long most = static_cast<long long>(std::numeric_limits<T>::max());
                if (whole > most) {
                    // The range in words may leave the top open; the type closes it.
                    const std::string top = std::to_string(most);
                    return input + " is not allowed: " + what + (what.find(top) == std::string::npos ? ", up to " + top : "");
                }
                if (whole < static_cast<long long>(std::numeric_limits<T>::min())) return input + " is not allowed: " + what;
                value = static_cast<T>(whole);
                input = std::to_string(whole);
            } else {
                double real = 0;
                if (!read_real(input, &real)) return unreadable(input, what, "written in decimal without an exponent");
                value = static_cast<T>(real);
            }
            if (ok != nullptr && !ok(value)) return input + " is not allowed: " + what;
            return {};
        },
        what, "");
}

// One of a few names, each standing for a value.
CLI::Validator choice(const std::map<std::string, int32_t>& names, const std::string& what) {
    return CLI::Validator(
        [names, what](std::string& input) -> std::string {
            if (input.empty()) return empty_refused(what);
            if (names.count(input) == 0) return input + " is not allowed: " + what;
            return {};
        },
        what, "");
}

// A text that must not be empty, such as a file name.
CLI::Validator nonempty(const std::string& what) {
    return CLI::Validator(
        [what](std::string& input) -> std::string { return input.empty() ? empty_refused(what) : std::string(); },
        "", "");
}

// The option named by a command-line word ("--seed" or "--seed=7"), or null.
const CLI::Option* option_of(const CLI::App& app, const std::string& word) {
    if (word.size() < 2 || word[0] != '-') return nullptr;
    return app.get_option_no_throw(word.substr(0, word.find('=')));
}

bool takes_value(const CLI::Option& option) { return option.get_expected_max() > 0; }

// The command line's shape, judged before the parser reads it, so that what the parser
// would report in its own terms, or would not notice at all, comes in the tool's words: a
// word that is no option, a value missing at the end or before the next option (the
// parser would take "--prompt" as the value of --seed), an option of one value given
// twice. The values themselves are judged by each option's check.
std::optional<std::string> shape_problem(const CLI::App& app, const AllowedValues& allowed, int argc,
                                         char** argv) {
    std::map<const CLI::Option*, int> given;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const CLI::Option* option = option_of(app, word);
        if (option == nullptr) {
            if (word.size() > 1 && word[0] == '-') return word.substr(0, word.find('=')) + " is not an option";
            return "'" + word + "' is not an option; a turn to send goes after --prompt, in quotes";
        }
        const std::string name = word.substr(0, word.find('='));
        if (!takes_value(*option)) continue;
        if (++given[option] == 2 && option->get_expected_max() == 1) {
            return name + ": given more than once; it takes one value";
        }
        if (word.find('=') != std::string::npos) continue;
        const auto what = allowed.find(option->get_name());
        const std::string give = what == allowed.end() ? "" : ": give " + what->second;
        if (i + 1 == argc) return name + ": no value" + give;
        const std::string next = argv[i + 1];
        if (option_of(app, next) != nullptr) {
            // A text may itself look like an option; the joined form says it is meant.
            const std::string joined =
                option->get_type_name() == "TEXT" ? ", or write " + name + "=" + next + " for that very text" : "";
            return name + ": no value before " + next.substr(0, next.find('=')) + give + joined;
        }
        ++i;
    }
    return std::nullopt;
}

// The option that sets each field of the library's records, so that the library's
// refusal names what the user typed.
struct FieldOption {
    const char* field;
    const char* option;
};
constexpr FieldOption kFieldOptions[] = {
    {"top_k", "--top-k"},
    {"top_p", "--top-p"},
    {"temperature", "--temperature"},
    {"max_new_tokens", "--max-tokens"},
    {"min_p", "--min-p"},
    {"repeat_penalty", "--repeat-penalty"},
    {"repeat_last_n", "--repeat-last-n"},
    {"num_stop", "--stop"},
    {"stop", "--stop"},
    {"reserve_tokens", "--reserve"},
};
// kovran_thinking_options has a field "mode" as the context policy does, so its fields
// are renamed by a table of their own.
constexpr FieldOption kThinkingFieldOptions[] = {
    {"mode", "--thinking"},
    {"budget_tokens", "--thinking-budget"},
    {"open", "--think-open"},
    {"close", "--think-close"},
};

template <size_t N>
std::string renamed(const std::string& refusal, const FieldOption (&table)[N]) {
    const size_t colon = refusal.find(": ");
    if (colon == std::string::npos) return refusal;
    // An element of a list ("stop[2]") is set by the same option as the list.
    std::string field = refusal.substr(0, colon);
    field = field.substr(0, field.find('['));
    for (const FieldOption& known : table) {
        if (field == known.field) return known.option + refusal.substr(colon);
    }
    return refusal;
}

// The library's ranges are the only ones for the options that set its records; the tool
// narrows a few to meanings of its own in their checks above. Every sampling parameter is
// checked under a mode that reads it, so a value out of range is refused even when the
// chosen mode leaves it unused, as the tool has always done.
std::optional<std::string> library_refusal(const Options& o) {
    const LibraryRecords records(o);
    vyr_llm_param param = records.param();
    for (const int32_t mode : {o.sampling_mode, int32_t{VYR_LLM_SAMPLING_TOP_K}, int32_t{VYR_LLM_SAMPLING_TOP_P}}) {
        param.sampling_mode = mode;
        if (kovran_check_param(&param) != 0) return in_option_words(kovran_last_error());
    }
    if (kovran_check_generation_options(&records.generation()) != 0) return in_option_words(kovran_last_error());
    return std::nullopt;
}

// Template texts arrive on one shell line, so the usual escapes stand for the line breaks
// that chat markers need.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            default: out += '\\'; out += text[i]; break;
        }
    }
    return out;
}

// An option the user gave that the chosen settings never read: worth a word, not a stop.
void warn_unused(const CLI::Option* option, const std::string& why) {
    if (option->count() > 0) {
        std::fprintf(stderr, "kovran-chat: warning: %s has no effect %s\n", option->get_name().c_str(), why.c_str());
    }
}

}  // namespace

std::string in_option_words(const std::string& refusal) { return renamed(refusal, kFieldOptions); }

std::string in_thinking_option_words(const std::string& refusal) {
    std::string words = renamed(refusal, kThinkingFieldOptions);
    // A marker the library needs and did not get is one the user did not give: "NULL" is
    // the header's word for that.
    const std::string null = ": NULL is not allowed: ";
    const size_t at = words.find(null);
    if (at != std::string::npos && words.rfind("--think-", 0) == 0) words.replace(at, null.size(), ": not given: give ");
    return words;
}

std::string in_format_option_words(const std::string& refusal, const Options& options) {
    const std::string file = options.format_file.empty() ? "" : " " + options.format_file;
    return options.format_option + file + ": " + refusal;
}

std::optional<int> parse_options(int argc, char** argv, Options* o) {
    CLI::App app{"Chat with a model through libkovran.so. Each line you type is one turn;\n"
                 "/reset starts a new conversation, /help lists the commands."};
    app.get_formatter()->column_width(30);

    const std::map<std::string, int32_t> modes{{"greedy", VYR_LLM_SAMPLING_ARG_MAX},
                                               {"top-k", VYR_LLM_SAMPLING_TOP_K},
                                               {"top-p", VYR_LLM_SAMPLING_TOP_P}};
    // The names and digits that the library's property takes too.
    const std::map<std::string, int32_t> levels{
        {"error", KOVRAN_LOG_ERROR}, {"warn", KOVRAN_LOG_WARN}, {"warning", KOVRAN_LOG_WARN},
        {"info", KOVRAN_LOG_INFO},   {"debug", KOVRAN_LOG_DEBUG}, {"0", KOVRAN_LOG_ERROR},
        {"1", KOVRAN_LOG_WARN},      {"2", KOVRAN_LOG_INFO},      {"3", KOVRAN_LOG_DEBUG}};
    const std::map<std::string, int32_t> contexts{{"keep-recent", KOVRAN_CONTEXT_KEEP_RECENT},
                                                  {"drop", KOVRAN_CONTEXT_DROP}};
    std::string mode = "top-p";
    std::string level;
    std::string context = "keep-recent";
    bool no_history = false;
    AllowedValues allowed;
    // Declares an option that takes a value, with what it accepts.
    auto value_option = [&](const std::string& name, auto& into, const std::string& help, const std::string& type,
                            const std::string& what) {
        allowed[name] = what;
        return app.add_option(name, into, help)->type_name(type)->allow_extra_args(false);
    };

    value_option("--model", o->model,
                 "model file handed to the runtime (scripts/chat.sh gives models/demo-qwen.json)",
                 "FILE", "a model file")
        ->required()
        ->check(nonempty("a model file"));
    const std::string mode_words = "greedy, top-k or top-p";
    value_option("--sampling", mode, "how each token is chosen", "MODE", mode_words)
        ->check(choice(modes, mode_words))
        ->capture_default_str();
    // The library's range for top_k too, but in the words that users of the tool already match.
    auto* top_k = value_option("--top-k", o->top_k, "candidates kept in top-k mode", "N", "a whole number of 1 or more")
                      ->check(number<int32_t>("a whole number of 1 or more", [](int32_t v) { return v >= 1; }))
                      ->capture_default_str();
    auto* top_p = value_option("--top-p", o->top_p, "probability mass kept in top-p mode, 0 to 1", "P",
                               "a number from 0 to 1")
                      ->check(number<float>("a number from 0 to 1"))
                      ->capture_default_str();
    auto* temperature = value_option("--temperature", o->temperature,
                                     "softmax temperature in top-k and top-p modes; 0 picks the likeliest", "T",
                                     "a number of 0 or more")
                            ->check(number<float>("a number of 0 or more"))
                            ->capture_default_str();
    auto* seed = value_option("--seed", o->seed, "draw from a generator seeded with N, so replies repeat; 0: random",
                              "N", "a whole number from 0 to 4294967295")
                     ->check(number<uint32_t>("a whole number from 0 to 4294967295"))
                     ->capture_default_str();
    value_option("--max-tokens", o->max_tokens, "end each reply after N tokens; 0: no limit", "N",
                 "a whole number of 0 or more")
        ->check(number<int32_t>("a whole number of 0 or more"))
        ->capture_default_str();
    value_option("--stop", o->stops, "end the reply where TEXT appears (repeatable: up to 8 texts of 1 to 64 bytes)",
                 "TEXT", "a text of 1 to 64 bytes");
    auto* min_p = value_option("--min-p", o->min_p,
                               "leave out candidates less likely than P times the likeliest; 0: off", "P",
                               "0, or a number above 0 and below 1")
                      ->check(number<float>("0, or a number above 0 and below 1"))
                      ->capture_default_str();
    // 1 is the tool's one word for off: the library's other one, 0, is refused here, and
    // what lies above 1 is the library's to judge.
    value_option("--repeat-penalty", o->repeat_penalty, "make recent tokens less likely by R; 1: off", "R",
                 "a number of 1 or more")
        ->check(number<float>("a number of 1 or more", [](float v) { return v >= 1.0f; }))
        ->capture_default_str();
    // The window is always spelled out: the library's 0 for its default is refused here,
    // and the upper bound is the library's.
    auto* repeat_last_n = value_option("--repeat-last-n", o->repeat_last_n,
                                       "how many recent tokens the penalty looks at", "N",
                                       "a whole number from 1 to 4096")
                              ->check(number<int32_t>("a whole number from 1 to 4096", [](int32_t v) { return v >= 1; }))
                              ->capture_default_str();
    bool raw_pieces = false;
    app.add_flag("--raw-pieces", raw_pieces, "print token bytes as they come, even inside a character");
    auto* forget = app.add_flag("--no-history", no_history, "forget each turn: every turn opens a new conversation");
    app.add_flag("--think", o->think, "allow a thinking section (families that have one)");
    const std::map<std::string, int32_t> thinking_modes{{"inline", KOVRAN_THINKING_INLINE},
                                                        {"separate", KOVRAN_THINKING_SEPARATE},
                                                        {"hide", KOVRAN_THINKING_HIDE}};
    const std::string thinking_words = "inline, separate or hide";
    std::string thinking_mode;
    auto* thinking = value_option("--thinking", thinking_mode,
                                  "how the reply's thinking section is shown: inline, as the model writes it; "
                                  "separate: first the thinking (dimmed on a terminal, plain text otherwise), then a "
                                  "line break and the answer; hide: the answer alone",
                                  "MODE", thinking_words)
                         ->check(choice(thinking_modes, thinking_words));
    // The library judges the budget's range, once the model is loaded.
    auto* budget = value_option("--thinking-budget", o->thinking_budget,
                                "end the thinking section after N tokens and go on with the answer (alone: with "
                                "--thinking inline); 0: no budget",
                                "N", "a whole number of 0 or more")
                       ->check(number<int32_t>("a whole number of 0 or more"))
                       ->capture_default_str();
    std::string open_marker, close_marker;
    auto* think_open = value_option("--think-open", open_marker,
                                    "the marker that opens the thinking section (default: the family's, such as "
                                    "<think>); needed with a custom template or a family without one",
                                    "TEXT", "a text");
    auto* think_close = value_option("--think-close", close_marker,
                                     "the marker that closes it (default: the family's, such as </think>)", "TEXT",
                                     "a text");
    bool json = false;
    std::string schema_file, grammar_file;
    auto* json_flag = app.add_flag("--json", json, "reply with one JSON object, and nothing else");
    auto* schema = value_option("--json-schema", schema_file,
                                "reply with JSON that the JSON Schema in FILE accepts (the README lists the keywords "
                                "it may use)",
                                "FILE", "a file")
                       ->check(nonempty("a file"));
    auto* grammar = value_option("--grammar", grammar_file,
                                 "reply with text that the grammar in FILE describes (notation: docs/formats.md)",
                                 "FILE", "a file")
                        ->check(nonempty("a file"));
    const std::map<std::string, int32_t> whitespace_rules{{"compact", KOVRAN_WHITESPACE_COMPACT},
                                                          {"flexible", KOVRAN_WHITESPACE_FLEXIBLE}};
    const std::string whitespace_words = "compact or flexible";
    std::string whitespace_rule = "compact";
    auto* whitespace = value_option("--json-whitespace", whitespace_rule,
                                    "whitespace of --json and --json-schema replies: compact, none outside strings; "
                                    "flexible, where JSON allows it, at most " +
                                        std::to_string(KOVRAN_WHITESPACE_RUN_MAX) + " characters in a row",
                                    "RULE", whitespace_words)
                           ->check(choice(whitespace_rules, whitespace_words))
                           ->capture_default_str();
    const std::string context_words = "keep-recent or drop";
    value_option("--context", context,
                 "when the conversation outgrows the window: rebuild it from the latest turns, or drop it",
                 "POLICY", context_words)
        ->check(choice(contexts, context_words))
        ->capture_default_str();
    // The upper bound, below the window, is known once the model is loaded; the library
    // judges it then.
    value_option("--reserve", o->reserve_tokens,
                 "positions kept free for the reply when choosing the turns that fit; 0: min(256, window/4)",
                 "N", "a whole number of 0 or more, below the model's window")
        ->check(number<int32_t>("a whole number of 0 or more, below the model's window",
                                [](int32_t v) { return v >= 0; }))
        ->capture_default_str();
    auto* history = value_option("--history", o->history_file,
                                 "continue the conversation saved in FILE, and save it there after every turn",
                                 "FILE", "a file")
                        ->check(nonempty("a file"));
    auto* system = value_option("--system", o->system, "custom template: text that opens a conversation", "TEXT",
                                "a text");
    auto* prefix = value_option("--prefix", o->prefix, "custom template: text before every user turn", "TEXT",
                                "a text");
    auto* suffix = value_option("--suffix", o->suffix, "custom template: text after every user turn", "TEXT",
                                "a text");
    const std::string level_words = "error, warn, info, debug, or 0 to 3";
    value_option("--log-level", level,
                 "library log level (default: error, or vendor_KOVRAN_LOG_LEVEL when set)",
                 "LEVEL", level_words)
        ->check(choice(levels, level_words));
    value_option("--prompt", o->prompts, "a turn to send instead of reading standard input; repeatable, then exit",
                 "TEXT", "a text");
    app.add_flag("--stats", o->stats,
                 "after each turn, on stderr: tokens, timing, how it ended, the context's fill, any rebuild, "
                 "and with --thinking or --thinking-budget the thinking and answer tokens");
    app.footer("Numbers are written in decimal, such as 40, -1 or 0.75: no hex, no exponent.\n"
               "Template, stop and marker texts understand \\n and \\t. Ctrl-C ends a reply;\n"
               "at the prompt, Ctrl-C or Ctrl-D quits. The runtime libzelu.so is found like\n"
               "any shared library (LD_LIBRARY_PATH, or beside libkovran.so when installed).\n"
               "With --json, --json-schema or --grammar every reply follows the format; one\n"
               "that a token limit or Ctrl-C ends early gets a line on stderr.\n"
               "With --thinking separate, standard output holds the thinking, a line break,\n"
               "then the answer; on a terminal the thinking is dimmed unless NO_COLOR is set.\n"
               "A --history file is JSON: {\"format\": \"kovran-history\", \"version\": 1,\n"
               "\"messages\": [{\"role\": \"user\", \"text\": ...}, {\"role\": \"assistant\", ...}]}.");

    if (const std::optional<std::string> problem = shape_problem(app, allowed, argc, argv)) {
        std::fprintf(stderr, "kovran-chat: %s (see --help)\n", problem->c_str());
        return 2;
    }
    // The parser would take "--system=" as --system followed by the next word as its value,
    // so an empty joined value goes to it as a word of its own.
    std::vector<std::string> words(argv, argv + argc);
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i].size() > 3 && words[i].rfind("--", 0) == 0 && words[i].back() == '=' &&
            words[i].find('=') == words[i].size() - 1) {
            words[i].pop_back();
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(++i), std::string());
        }
    }
    std::vector<char*> word_pointers;
    for (std::string& word : words) word_pointers.push_back(word.data());
    try {
        app.parse(static_cast<int>(word_pointers.size()), word_pointers.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::RequiredError&) {
        std::fputs("kovran-chat: --model is required: the model file to chat with (see --help)\n", stderr);
        return 2;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "kovran-chat: %s (see --help)\n", e.what());
        return 2;
    }

    o->sampling_mode = modes.at(mode);
    o->whole_characters = !raw_pieces;
    if (!level.empty()) o->log_level = levels.at(level);
    o->context_mode = contexts.at(context);
    o->keep_history = !no_history;
    if (history->count() > 0 && forget->count() > 0) {
        std::fputs("kovran-chat: --history keeps the conversation and --no-history forgets every turn: "
                   "give one of them\n",
                   stderr);
        return 2;
    }
    if (json_flag->count() + schema->count() + grammar->count() > 1) {
        std::fputs("kovran-chat: --json, --json-schema and --grammar each choose the replies' format: give one of "
                   "them\n",
                   stderr);
        return 2;
    }
    if (json_flag->count() > 0) {
        o->format_kind = KOVRAN_FORMAT_JSON;
        o->format_option = "--json";
    } else if (schema->count() > 0) {
        o->format_kind = KOVRAN_FORMAT_JSON_SCHEMA;
        o->format_option = "--json-schema";
        o->format_file = schema_file;
    } else if (grammar->count() > 0) {
        o->format_kind = KOVRAN_FORMAT_GRAMMAR;
        o->format_option = "--grammar";
        o->format_file = grammar_file;
    }
    const bool json_kind = o->format_kind == KOVRAN_FORMAT_JSON || o->format_kind == KOVRAN_FORMAT_JSON_SCHEMA;
    if (json_kind) o->format_whitespace = whitespace_rules.at(whitespace_rule);
    o->custom_template = system->count() + prefix->count() + suffix->count() > 0;
    const std::pair<CLI::Option*, std::string*> texts[] = {
        {system, &o->system}, {prefix, &o->prefix}, {suffix, &o->suffix}};
    for (const auto& [option, text] : texts) {
        *text = unescape(*text);
        if (text->size() > kTemplateTextMax) {
            std::fprintf(stderr, "kovran-chat: %s holds %zu bytes; the library keeps at most %zu\n",
                         option->get_name().c_str(), text->size(), kTemplateTextMax);
            return 2;
        }
    }
    // The library's limit too, but in the words that users of the tool already match.
    if (o->stops.size() > KOVRAN_STOP_TEXTS_MAX) {
        std::fprintf(stderr, "kovran-chat: --stop is given %zu times; at most %d stop texts are allowed\n",
                     o->stops.size(), KOVRAN_STOP_TEXTS_MAX);
        return 2;
    }
    for (std::string& stop : o->stops) stop = unescape(stop);
    // The markers are judged by the library once the model is loaded, as whether they are
    // needed depends on its family.
    o->thinking = thinking->count() + budget->count() > 0;
    if (thinking->count() > 0) o->thinking_mode = thinking_modes.at(thinking_mode);
    if (think_open->count() > 0) o->think_open = unescape(open_marker);
    if (think_close->count() > 0) o->think_close = unescape(close_marker);
    if (const std::optional<std::string> refusal = library_refusal(*o)) {
        std::fprintf(stderr, "kovran-chat: %s\n", refusal->c_str());
        return 2;
    }

    // Which settings read which option: the library's header, for each field.
    const std::string with_mode = "with --sampling " + mode;
    if (o->sampling_mode != VYR_LLM_SAMPLING_TOP_K) warn_unused(top_k, with_mode + " (top-k mode reads it)");
    if (o->sampling_mode != VYR_LLM_SAMPLING_TOP_P) warn_unused(top_p, with_mode + " (top-p mode reads it)");
    if (o->sampling_mode == VYR_LLM_SAMPLING_ARG_MAX) {
        for (const CLI::Option* option : {temperature, min_p, seed}) {
            warn_unused(option, with_mode + ", which always takes the likeliest token");
        }
    }
    if (o->repeat_penalty <= 1.0f) warn_unused(repeat_last_n, "without a --repeat-penalty above 1");
    if (!o->thinking) {
        for (const CLI::Option* option : {think_open, think_close}) {
            warn_unused(option, "without --thinking or --thinking-budget");
        }
    }
    // A grammar places its whitespace itself.
    if (!json_kind) warn_unused(whitespace, "without --json or --json-schema");
    return std::nullopt;
}

}  // namespace kovran_chat
