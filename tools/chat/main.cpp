// kovran-chat: an interactive chat over libkovran.so, and the first user of its public API.
#include "chat.h"
#include "history_file.h"
#include "interrupt.h"
#include "line_reader.h"
#include "options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kovran_chat {
namespace {

constexpr const char* kCommandHelp =
    "/reset         start a new conversation\n"
    "/history       show the conversation's turns with their token counts\n"
    "/tokens TEXT   count the tokens of TEXT as the model's tokenizer does\n"
    "/help          show these commands\n"
    "/quit, /exit   leave (as do Ctrl-D and Ctrl-C at the prompt)\n"
    "//TEXT         send the message /TEXT\n"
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

// Reads the schema or grammar of --json-schema or --grammar into the options before the
// model is loaded, so that a wrong file costs no load. Returns the exit status to leave with
// when the file cannot serve: 1 when it cannot be read, 2 when its text cannot be a format's.
std::optional<int> read_format_file(Options* options) {
    if (options->format_file.empty()) return std::nullopt;
    const char* option = options->format_option.c_str();
    const char* path = options->format_file.c_str();
    struct stat st;
    if (stat(path, &st) != 0) {
        std::fprintf(stderr, "kovran-chat: %s file %s: %s\n", option, path, std::strerror(errno));
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "kovran-chat: %s file %s is not a regular file\n", option, path);
        return 1;
    }
    // The library's limit, checked before a large file is read whole.
    if (st.st_size > KOVRAN_FORMAT_TEXT_BYTES_MAX) {
        std::fprintf(stderr, "kovran-chat: %s file %s holds %lld bytes; the library takes at most %d\n", option, path,
                     static_cast<long long>(st.st_size), KOVRAN_FORMAT_TEXT_BYTES_MAX);
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "kovran-chat: %s file %s: %s\n", option, path, std::strerror(errno));
        return 1;
    }
    options->format_text = text.str();
    // The library takes the text as a C string, which would end at the first NUL.
    const size_t nul = options->format_text.find('\0');
    if (nul != std::string::npos) {
        std::fprintf(stderr, "kovran-chat: %s file %s holds a NUL byte at offset %zu; a schema or grammar is text\n",
                     option, path, nul);
        return 2;
    }
    return std::nullopt;
}

// The library's log shares standard error with the reply's terminal, and its warnings
// (a break, a full window) would land inside the reply: the chat shows errors only,
// unless the user asks for more with --log-level or the library's property. On a PC the
// property is the environment variable below.
void choose_log_level(const Options& options) {
    if (options.log_level) {
        kovran_log_set_level(*options.log_level);
    } else if (std::getenv("vendor_KOVRAN_LOG_LEVEL") == nullptr) {
        kovran_log_set_level(KOVRAN_LOG_ERROR);
    }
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

// "1 token", "2 tokens".
std::string counted(long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

void print_stats(const TurnReport& report, const Options& options) {
    const kovran_turn_report& r = report.library;
    const double per_second = report.total_ms > 0 ? r.delivered_tokens * 1000.0 / report.total_ms : 0.0;
    std::fprintf(stderr, "[%s, first token after %.1f ms, %.1f tokens/s]\n", counted(r.delivered_tokens, "token").c_str(),
                 r.time_to_first_token_ms, per_second);
    // The runtime's count holds the end token, which is never shown, so say how many of
    // its tokens made the reply.
    std::string generated = "generated " + counted(r.generated_tokens, "token");
    if (r.generated_tokens != r.delivered_tokens) {
        generated += r.delivered_tokens == 0 ? ", none in the reply"
                                             : ", " + std::to_string(r.delivered_tokens) + " of them in the reply";
    }
    const double fill = report.context_limit > 0 ? 100.0 * report.context_used / report.context_limit : 0.0;
    std::fprintf(stderr, "  ended by %s; prompt %s, %s; context %d of %d (%.0f%%)\n", end_reason_text(r.end_reason),
                 counted(r.prompt_tokens, "token").c_str(), generated.c_str(), report.context_used,
                 report.context_limit, fill);
    if (r.rebuilt != 0) {
        std::fprintf(stderr, "  rebuilt the conversation: kept %s and left out %d; prompt %s\n",
                     counted(r.turns_kept, "earlier turn").c_str(), r.turns_left_out,
                     counted(r.rebuilt_prompt_tokens, "token").c_str());
    }
    if (options.thinking) {
        const std::string budget =
            options.thinking_budget == 0 ? "no budget"
            : r.budget_closed != 0       ? "the budget of " + std::to_string(options.thinking_budget) + " closed it"
                                         : "within the budget of " + std::to_string(options.thinking_budget);
        std::fprintf(stderr, "  thinking section %s, answer %s; %s\n", counted(r.thinking_tokens, "token").c_str(),
                     counted(r.answer_tokens, "token").c_str(), budget.c_str());
    }
    if (options.format_kind != KOVRAN_FORMAT_TEXT) {
        std::fprintf(stderr, "  format (%s): %s\n", options.format_option.c_str(),
                     r.format_complete != 0 ? "complete" : "not complete");
    }
    if (r.turns_forgotten > 0) {
        std::fprintf(stderr, "  the transcript let go of %s to stay within its bound\n",
                     r.turns_forgotten == 1 ? "the oldest turn"
                                            : ("the " + std::to_string(r.turns_forgotten) + " oldest turns").c_str());
    }
}

// The line without the blanks around it.
std::string trimmed(const std::string& line) {
    const char* blanks = " \t\r";
    const size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

class Session {
public:
    Session(Chat& chat, const Options& options, bool interactive)
        : chat_(chat), options_(options), interactive_(interactive) {}

    // Handles one line: a command or a turn. Returns false when the program should stop.
    bool handle(const std::string& line) {
        if (line.empty()) return true;
        const std::string command = trimmed(line);
        if (command.rfind("//", 0) == 0) return turn(command.substr(1));
        if (command.empty() || command[0] != '/') return turn(line);

        const size_t blank = command.find_first_of(" \t");
        const std::string name = command.substr(0, blank);
        // The text after one blank, as typed: a leading space changes the tokens.
        const std::string text = blank == std::string::npos ? "" : command.substr(blank + 1);
        if (name == "/tokens") return count_tokens(text);
        const bool known = name == "/quit" || name == "/exit" || name == "/help" || name == "/reset" ||
                           name == "/history";
        if (!known) {
            std::fprintf(stderr, "kovran-chat: %s is not a command; the commands are:\n%s", name.c_str(), kCommandHelp);
            return true;
        }
        if (blank != std::string::npos) {
            std::fprintf(stderr, "kovran-chat: %s takes nothing after it\n", name.c_str());
            return true;
        }
        if (name == "/quit" || name == "/exit") return false;
        if (name == "/help") {
            std::fputs(kCommandHelp, stdout);
        } else if (name == "/reset") {
            chat_.reset();
            if (interactive_) std::fputs("(new conversation)\n", stdout);
            return save_history();
        } else {
            print_history();
        }
        return true;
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
        // The reply's line ends before anything else is written.
        std::fputc('\n', stdout);
        std::fflush(stdout);

        switch (report.end) {
            case TurnReport::End::finished:
                if (interrupted && interactive_) std::fputs("(interrupted)\n", stderr);
                // A program reading the replies must not take a cut one for a whole one.
                if (options_.format_kind != KOVRAN_FORMAT_TEXT && report.library.format_complete == 0) {
                    std::fprintf(stderr, "kovran-chat: the reply ended by %s before its format (%s) was complete\n",
                                 end_reason_text(report.library.end_reason), options_.format_option.c_str());
                }
                if (report.library.end_reason == KOVRAN_END_CONTEXT_FULL && interactive_) {
                    std::fputs("(the reply filled the model's window; the next turn keeps the latest turns)\n",
                               stderr);
                }
                break;
            case TurnReport::End::dropped:
                std::fputs("kovran-chat: the conversation outgrew the model and was cleared; "
                           "the turn was dropped\n",
                           stderr);
                break;
            case TurnReport::End::refused:
                std::fprintf(stderr, "kovran-chat: the message was not sent, as it does not fit the model's window "
                                     "even alone (%s); the conversation is kept\n",
                             report.reason.c_str());
                break;
            case TurnReport::End::failed:
                if (report.reason.empty()) {
                    std::fputs("kovran-chat: the turn failed (see the library's log above)\n", stderr);
                } else {
                    std::fprintf(stderr, "kovran-chat: the turn failed: %s\n", report.reason.c_str());
                }
                failed_ = true;
                // A script cannot react to a failed turn, so it stops here.
                if (!interactive_) return false;
                break;
        }
        if (options_.stats) print_stats(report, options_);
        // A failure cleared the conversation without anyone asking: the file keeps the
        // conversation as it was before, for a later run to continue.
        return report.end == TurnReport::End::failed || save_history();
    }

    // Saves the conversation after every change when --history names a file. A script
    // stops when it cannot; a person is told and may go on.
    bool save_history() {
        if (options_.history_file.empty()) return true;
        std::string error;
        if (write_history(options_.history_file, chat_.history(), &error)) return true;
        std::fprintf(stderr, "kovran-chat: %s\n", error.c_str());
        failed_ = true;
        return interactive_;
    }

    void print_history() {
        const std::vector<Message> messages = chat_.history();
        if (messages.empty()) std::fputs("(no turns yet)\n", stdout);
        for (const Message& m : messages) {
            int32_t count = 0;
            std::string reason;
            const std::string tokens =
                chat_.count_tokens(m.text, &count, &reason) ? counted(count, "token") : "tokens unknown: " + reason;
            std::fprintf(stdout, "%s (%s): %s\n", m.role == KOVRAN_ROLE_USER ? "user" : "assistant", tokens.c_str(),
                         m.text.c_str());
        }
        std::fflush(stdout);
    }

    bool count_tokens(const std::string& text) {
        if (text.empty()) {
            std::fputs("kovran-chat: /tokens needs a text: /tokens TEXT\n", stderr);
            return true;
        }
        int32_t count = 0;
        std::string reason;
        if (chat_.count_tokens(text, &count, &reason)) {
            std::fprintf(stdout, "%s\n", counted(count, "token").c_str());
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "kovran-chat: the tokens could not be counted: %s\n", reason.c_str());
        }
        return true;
    }

    Chat& chat_;
    const Options& options_;
    bool interactive_;
    bool failed_ = false;
};

// Continues the conversation of --history when its file exists. Returns false with a
// reason naming the file.
bool restore_history(Chat& chat, const std::string& path, std::string* error) {
    std::vector<Message> messages;
    switch (read_history(path, &messages, error)) {
        case HistoryRead::absent: return can_create_history(path, error);
        case HistoryRead::failed: return false;
        case HistoryRead::loaded: break;
    }
    std::string reason;
    if (!chat.restore(messages, &reason)) {
        *error = "history file " + path + " was refused by the library: " + reason;
        return false;
    }
    return true;
}

int run(int argc, char** argv) {
    Options options;
    if (auto status = parse_options(argc, argv, &options)) return *status;
    choose_log_level(options);
    if (!check_model_file(options.model)) return 1;
    if (auto status = read_format_file(&options)) return *status;

    std::string error;
    if (!install_interrupt_handler(&error)) {
        std::fprintf(stderr, "kovran-chat: %s\n", error.c_str());
        return 1;
    }
    OpenFailure failure;
    std::unique_ptr<Chat> chat = Chat::open(options, &failure);
    if (!chat) {
        std::fprintf(stderr, "kovran-chat: %s\n", failure.text.c_str());
        return failure.status;
    }
    if (!options.history_file.empty() && !restore_history(*chat, options.history_file, &error)) {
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
