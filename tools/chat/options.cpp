#include "options.h"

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
    app.add_option("--top-k", o->top_k, "candidates kept in top-k mode")
        ->check(allowed<int32_t>("a whole number of 1 or more", [](int32_t v) { return v >= 1; }))
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--top-p", o->top_p, "probability mass kept in top-p mode, 0 to 1")
        ->check(allowed<float>("a number from 0 to 1", [](float v) { return v >= 0.0f && v <= 1.0f; }))
        ->capture_default_str()
        ->type_name("P");
    app.add_option("--temperature", o->temperature, "softmax temperature; 0 picks the likeliest")
        ->check(allowed<float>("a number of 0 or more", [](float v) { return v >= 0.0f; }))
        ->capture_default_str()
        ->type_name("T");
    app.add_option("--seed", o->seed, "draw from a generator seeded with N, so replies repeat; 0: random")
        ->check(allowed<uint32_t>("a whole number from 0 to 4294967295", [](uint32_t) { return true; }))
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--max-tokens", o->max_tokens, "end each reply after N tokens; 0: no limit")
        ->check(allowed<int32_t>("a whole number of 0 or more", [](int32_t v) { return v >= 0; }))
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--stop", o->stops, "end the reply where TEXT appears (repeatable, up to 8)")
        ->type_name("TEXT");
    app.add_option("--min-p", o->min_p, "leave out candidates less likely than P times the likeliest; 0: off")
        ->check(allowed<float>("0, or a number above 0 and below 1", [](float v) { return v >= 0.0f && v < 1.0f; }))
        ->capture_default_str()
        ->type_name("P");
    app.add_option("--repeat-penalty", o->repeat_penalty, "make recent tokens less likely by R; 1: off")
        ->check(allowed<float>("a number of 1 or more", [](float v) { return v >= 1.0f && v < 1e30f; }))
        ->capture_default_str()
        ->type_name("R");
    app.add_option("--repeat-last-n", o->repeat_last_n, "how many recent tokens the penalty looks at")
        ->check(allowed<int32_t>("a whole number from 1 to 4096", [](int32_t v) { return v >= 1 && v <= 4096; }))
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
    if (o->stops.size() > KOVRAN_STOP_TEXTS_MAX) {
        std::fprintf(stderr, "kovran-chat: --stop is given %zu times; at most %d stop texts are allowed\n",
                     o->stops.size(), KOVRAN_STOP_TEXTS_MAX);
        return 2;
    }
    for (std::string& stop : o->stops) {
        stop = unescape(stop);
        if (stop.empty() || stop.size() > KOVRAN_STOP_TEXT_BYTES_MAX || stop.find('\0') != std::string::npos) {
            std::fprintf(stderr, "kovran-chat: --stop %s is not allowed: a text of 1 to %d bytes\n",
                         stop.c_str(), KOVRAN_STOP_TEXT_BYTES_MAX);
            return 2;
        }
    }
    return std::nullopt;
}

}  // namespace kovran_chat
