// kovran-chat: an interactive chat over libkovran.so, and the first user of its public API.
#include "chat.h"
#include "interrupt.h"
#include "line_reader.h"
#include "options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kovran_chat {
namespace {

constexpr const char* kCommandHelp =
    "/reset  start a new conversation\n"
    "/help   show these commands\n"
    "/quit   leave (as do Ctrl-D and Ctrl-C at the prompt)\n"
    "Ctrl-C during a reply ends the reply.\n";

// The runtime's own message for a missing or unreadable file would be vaguer than this.
bool check_model_file(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "kovran-chat: model file %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "kovran-chat: model file %s is not a regular file\n", path.c_str());
        return false;
    }
    if (access(path.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "kovran-chat: model file %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

const char* end_reason_text(int32_t reason) {
    switch (reason) {
        case KOVRAN_END_TOKEN: return "the model's end token";
        case KOVRAN_END_STOP_SEQUENCE: return "the family's stop sequence";
        case KOVRAN_END_STOP_TEXT: return "a stop text";
        case KOVRAN_END_LENGTH: return "the token limit";
        case KOVRAN_END_BREAK: return "an interruption";
        case KOVRAN_END_RUNTIME: return "the runtime stopping";
        case KOVRAN_END_CONTEXT_FULL: return "a full context";
        case KOVRAN_END_ERROR: return "an error";
        default: return "nothing yet";
    }
}

void print_stats(const TurnReport& report) {
    const kovran_turn_report& r = report.library;
    const double per_second = report.total_ms > 0 ? r.delivered_tokens * 1000.0 / report.total_ms : 0.0;
    std::fprintf(stderr, "[%d tokens, first token after %.1f ms, %.1f tokens/s]\n", r.delivered_tokens,
                 r.time_to_first_token_ms, per_second);
    const double fill = report.context_limit > 0 ? 100.0 * report.context_used / report.context_limit : 0.0;
    std::fprintf(stderr, "  ended by %s; prompt %d tokens, generated %d; context %d of %d (%.0f%%)\n",
                 end_reason_text(r.end_reason), r.prompt_tokens, r.generated_tokens, report.context_used,
                 report.context_limit, fill);
}

class Session {
public:
    Session(Chat& chat, const Options& options, bool interactive)
        : chat_(chat), options_(options), interactive_(interactive) {}

    // Handles one line: a command or a turn. Returns false when the program should stop.
    bool handle(const std::string& line) {
        if (line.empty()) return true;
        if (line == "/quit") return false;
        if (line == "/help") {
            std::fputs(kCommandHelp, stdout);
            return true;
        }
        if (line == "/reset") {
            chat_.reset();
            if (interactive_) std::fputs("(new conversation)\n", stdout);
            return true;
        }
        return turn(line);
    }

    int exit_status() const { return failed_ ? 1 : 0; }

private:
    bool turn(const std::string& text) {
        TurnReport report;
        bool interrupted;
        // The watcher ends before the reply's line break is written, so a Ctrl-C that comes
        // after the line break belongs to the prompt.
        {
            TurnWatcher watcher([this] { chat_.interrupt(); });
            report = chat_.turn(text, stdout);
            interrupted = watcher.interrupted();
        }
        std::fputc('\n', stdout);
        std::fflush(stdout);

        switch (report.end) {
            case TurnReport::End::finished:
                if (interrupted && interactive_) std::fputs("(interrupted)\n", stderr);
                break;
            case TurnReport::End::dropped:
                std::fputs("kovran-chat: the conversation outgrew the model and was cleared; "
                           "the turn was dropped\n",
                           stderr);
                break;
            case TurnReport::End::failed:
                std::fputs("kovran-chat: the turn failed (see the library's log above)\n", stderr);
                failed_ = true;
                // A script cannot react to a failed turn, so it stops here.
                if (!interactive_) return false;
                break;
        }
        if (options_.stats) print_stats(report);
        return true;
    }

    Chat& chat_;
    const Options& options_;
    bool interactive_;
    bool failed_ = false;
};

int run(int argc, char** argv) {
    Options options;
    if (auto status = parse_options(argc, argv, &options)) return *status;
    if (!check_model_file(options.model)) return 1;

    std::string error;
    if (!install_interrupt_handler(&error)) {
        std::fprintf(stderr, "kovran-chat: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<Chat> chat = Chat::open(options, &error);
    if (!chat) {
        std::fprintf(stderr, "kovran-chat: %s\n", error.c_str());
        return 1;
    }

    if (!options.prompts.empty()) {
        Session session(*chat, options, false);
        for (const std::string& prompt : options.prompts) {
            if (!session.handle(prompt)) break;
        }
        return session.exit_status();
    }

    // Decoration only for a person at a terminal; piped input gets the bare replies.
    const bool interactive = isatty(STDIN_FILENO) != 0;
    Session session(*chat, options, interactive);
    LineReader reader(interactive);
    if (interactive) std::fputs("Type a message; /help lists the commands.\n", stdout);
    std::string line;
    while (reader.read(&line) == LineReader::Status::line && session.handle(line)) {
    }
    return session.exit_status();
}

}  // namespace
}  // namespace kovran_chat

int main(int argc, char** argv) { return kovran_chat::run(argc, argv); }
