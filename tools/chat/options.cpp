#include "options.h"

#include "records.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <map>

namespace kovran_chat {
namespace {

constexpr size_t kTemplateTextMax = VYR_LLM_TEMPLATE_TEXT_MAX;  // the library keeps this much of each text

// A check whose message states the allowed values in words, for example
// "--top-k: 0 is not allowed: a whole number of 1 or more".
template <typename T>
CLI::Validator allowed(const std::string& what, bool (*ok)(T)) {
    return CLI::Validator(
        [what, ok](std::string& input) -> std::string {
            T value{};
            if (!CLI::detail::lexical_cast(input, value) || !ok(value)) return input + " is not allowed: " + what;
            return {};
        },
        what, "");
}

// A check only that the text reads as a T, for an option whose range the library checks
// once the command line is read. `what` still names the range in the help and in the
// message for a text that is not a number.
template <typename T>
CLI::Validator readable(const std::string& what) {
    return allowed<T>(what, [](T) { return true; });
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
};

// The library's ranges are the only ones for the options that set its records; the tool
// narrows a few to meanings of its own in their validators above. Every sampling
// parameter is checked under a mode that reads it, so a value out of range is refused
// even when the chosen mode leaves it unused, as the tool has always done.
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

}  // namespace

std::string in_option_words(const std::string& refusal) {
    const size_t colon = refusal.find(": ");
    if (colon == std::string::npos) return refusal;
    // An element of a list ("stop[2]") is set by the same option as the list.
    std::string field = refusal.substr(0, colon);
    field = field.substr(0, field.find('['));
    for (const FieldOption& known : kFieldOptions) {
        if (field == known.field) return known.option + refusal.substr(colon);
    }
    return refusal;
}

std::optional<int> parse_options(int argc, char** argv, Options* o) {
    CLI::App app{"Chat with a model through libkovran.so. Each line you type is one turn;\n"
                 "/reset starts a new conversation, /help lists the commands."};
    app.get_formatter()->column_width(30);

    const std::map<std::string, int32_t> modes{{"greedy", VYR_LLM_SAMPLING_ARG_MAX},
                                               {"top-k", VYR_LLM_SAMPLING_TOP_K},
                                               {"top-p", VYR_LLM_SAMPLING_TOP_P}};
    const std::map<std::string, int32_t> levels{{"error", KOVRAN_LOG_ERROR},
                                                {"warn", KOVRAN_LOG_WARN},
                                                {"info", KOVRAN_LOG_INFO},
                                                {"debug", KOVRAN_LOG_DEBUG}};
    std::string mode = "top-p";
    std::string level;
    bool no_history = false;

    app.add_option("--model", o->model, "model file handed to the runtime")
        ->required()
        ->type_name("FILE");
    app.add_option("--sampling", mode, "how each token is chosen")
        ->check(CLI::IsMember(modes))
        ->capture_default_str()
        ->type_name("MODE");
    // The library's range for top_k too, but in the words that users of the tool already match.
    app.add_option("--top-k", o->top_k, "candidates kept in top-k mode")
        ->check(allowed<int32_t>("a whole number of 1 or more", [](int32_t v) { return v >= 1; }))
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--top-p", o->top_p, "probability mass kept in top-p mode, 0 to 1")
        ->check(readable<float>("a number from 0 to 1"))
        ->capture_default_str()
        ->type_name("P");
    app.add_option("--temperature", o->temperature, "softmax temperature; 0 picks the likeliest")
        ->check(readable<float>("a number of 0 or more"))
        ->capture_default_str()
        ->type_name("T");
    app.add_option("--seed", o->seed, "draw from a generator seeded with N, so replies repeat; 0: random")
        ->check(readable<uint32_t>("a whole number from 0 to 4294967295"))
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--max-tokens", o->max_tokens, "end each reply after N tokens; 0: no limit")
        ->check(readable<int32_t>("a whole number of 0 or more"))
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--stop", o->stops, "end the reply where TEXT appears (repeatable, up to 8)")
        ->type_name("TEXT");
    app.add_option("--min-p", o->min_p, "leave out candidates less likely than P times the likeliest; 0: off")
        ->check(readable<float>("0, or a number above 0 and below 1"))
        ->capture_default_str()
        ->type_name("P");
    // 1 is the tool's one word for off: the library's other one, 0, is refused here, and
    // what lies above 1 is the library's to judge.
    app.add_option("--repeat-penalty", o->repeat_penalty, "make recent tokens less likely by R; 1: off")
        ->check(allowed<float>("a number of 1 or more", [](float v) { return v >= 1.0f; }))
        ->capture_default_str()
        ->type_name("R");
    // The window is always spelled out: the library's 0 for its default is refused here,
    // and the upper bound is the library's.
    app.add_option("--repeat-last-n", o->repeat_last_n, "how many recent tokens the penalty looks at")
        ->check(allowed<int32_t>("a whole number from 1 to 4096", [](int32_t v) { return v >= 1; }))
        ->capture_default_str()
        ->type_name("N");
    bool raw_pieces = false;
    app.add_flag("--raw-pieces", raw_pieces, "print token bytes as they come, even inside a character");
    app.add_flag("--no-history", no_history, "forget each turn: every turn opens a new conversation");
    app.add_flag("--think", o->think, "allow a thinking section (families that have one)");
    auto* system = app.add_option("--system", o->system, "custom template: text that opens a conversation")
                       ->type_name("TEXT");
    auto* prefix = app.add_option("--prefix", o->prefix, "custom template: text before every user turn")
                       ->type_name("TEXT");
    auto* suffix = app.add_option("--suffix", o->suffix, "custom template: text after every user turn")
                       ->type_name("TEXT");
    app.add_option("--log-level", level,
                   "library log level (default: vendor_KOVRAN_LOG_LEVEL, else warn)")
        ->check(CLI::IsMember(levels))
        ->type_name("LEVEL");
    app.add_option("--prompt", o->prompts,
                   "a turn to send instead of reading standard input; repeatable, then exit")
        ->type_name("TEXT");
    app.add_flag("--stats", o->stats,
                 "after each turn, on stderr: tokens, time to first token, tokens per second");
    app.footer("Template and stop texts understand \\n and \\t. Ctrl-C ends a reply; at the\n"
               "prompt, Ctrl-C or Ctrl-D quits. The runtime libzelu.so is found like any\n"
               "shared library (LD_LIBRARY_PATH, or beside libkovran.so when installed).");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "kovran-chat: %s (see --help)\n", e.what());
        return 2;
    }

    o->sampling_mode = modes.at(mode);
    o->whole_characters = !raw_pieces;
    if (!level.empty()) o->log_level = levels.at(level);
    o->keep_history = !no_history;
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
    if (const std::optional<std::string> refusal = library_refusal(*o)) {
        std::fprintf(stderr, "kovran-chat: %s\n", refusal->c_str());
        return 2;
    }
    return std::nullopt;
}

}  // namespace kovran_chat
