#include "options.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <map>

namespace kovran_chat {
namespace {

constexpr size_t kTemplateTextMax = 255;  // the library keeps this much of each text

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
        ->check(CLI::PositiveNumber)
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--top-p", o->top_p, "probability mass kept in top-p mode, 0 to 1")
        ->check(CLI::Range(0.0f, 1.0f))
        ->capture_default_str()
        ->type_name("P");
    app.add_option("--temperature", o->temperature, "softmax temperature; 0 picks the likeliest")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str()
        ->type_name("T");
    app.add_option("--repeat-penalty", o->repeat_penalty, "repetition penalty (logged by the library)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str()
        ->type_name("R");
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
    app.footer("Template texts understand \\n and \\t. Ctrl-C ends a reply; at the prompt,\n"
               "Ctrl-C or Ctrl-D quits. The runtime libzelu.so is found like any shared\n"
               "library (LD_LIBRARY_PATH, or beside libkovran.so when installed).");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "kovran-chat: %s (see --help)\n", e.what());
        return 2;
    }

    o->sampling_mode = modes.at(mode);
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
    return std::nullopt;
}

}  // namespace kovran_chat
