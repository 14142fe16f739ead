#include "line_reader.h"

#include "interrupt.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#if KOVRAN_CHAT_HAVE_READLINE
#include <readline/history.h>
#include <readline/readline.h>
#endif

namespace kovran_chat {
namespace {

constexpr const char* kPrompt = "> ";

enum class Ready { input, interrupt, failed };

// Blocks until standard input has bytes (or reached its end) or Ctrl-C was pressed.
Ready wait_for_input() {
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interrupt_fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return Ready::failed;
        }
        if (fds[1].revents != 0 && take_interrupts()) return Ready::interrupt;
        if (fds[0].revents != 0) return Ready::input;
    }
}

#if KOVRAN_CHAT_HAVE_READLINE
// readline's callback interface hands the finished line to a plain function.
std::optional<std::string> g_edited_line;
bool g_edited_eof = false;

extern "C" void on_edited_line(char* line) {
    // Remove the handler at once so that readline does not redraw the prompt during the reply.
    rl_callback_handler_remove();
    if (line == nullptr) {
        g_edited_eof = true;
        return;
    }
    if (*line != '\0') add_history(line);
    g_edited_line = line;
    std::free(line);
}
#endif

}  // namespace

LineReader::LineReader(bool interactive) : interactive_(interactive) {
#if KOVRAN_CHAT_HAVE_READLINE
    // Our own SIGINT handler must stay in place: readline would otherwise take the signal.
    rl_catch_signals = 0;
#endif
}

LineReader::~LineReader() {
#if KOVRAN_CHAT_HAVE_READLINE
    if (interactive_) rl_callback_handler_remove();
#endif
}

LineReader::Status LineReader::read(std::string* line) {
#if KOVRAN_CHAT_HAVE_READLINE
    if (interactive_) return read_edited(line);
#endif
    return read_plain(line);
}

LineReader::Status LineReader::read_plain(std::string* line) {
    if (interactive_) {
        std::fputs(kPrompt, stdout);
        std::fflush(stdout);
    }
    for (;;) {
        const size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line->assign(pending_, 0, newline);
            pending_.erase(0, newline + 1);
            return Status::line;
        }
        if (eof_) {
            if (pending_.empty()) return Status::end_of_input;
            // A last line without its line break still counts.
            *line = std::move(pending_);
            pending_.clear();
            return Status::line;
        }
        switch (wait_for_input()) {
            case Ready::interrupt: return Status::interrupted;
            case Ready::failed: return Status::end_of_input;
            case Ready::input: break;
        }
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            pending_.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            eof_ = true;
        }
    }
}

LineReader::Status LineReader::read_edited(std::string* line) {
#if KOVRAN_CHAT_HAVE_READLINE
    g_edited_line.reset();
    g_edited_eof = false;
    rl_callback_handler_install(kPrompt, on_edited_line);
    while (!g_edited_line && !g_edited_eof) {
        switch (wait_for_input()) {
            case Ready::interrupt:
                rl_callback_handler_remove();
                std::fputc('\n', stdout);
                return Status::interrupted;
            case Ready::failed:
                rl_callback_handler_remove();
                return Status::end_of_input;
            case Ready::input:
                rl_callback_read_char();
                break;
        }
    }
    if (g_edited_eof) {
        std::fputc('\n', stdout);  // leave the terminal on a fresh line after Ctrl-D
        return Status::end_of_input;
    }
    *line = std::move(*g_edited_line);
    return Status::line;
#else
    return read_plain(line);
#endif
}

}  // namespace kovran_chat
