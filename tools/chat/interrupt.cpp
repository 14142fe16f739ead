/*
 * Carries SIGINT from the signal handler to ordinary code through a non-blocking pipe. During a
 * turn a watcher thread polls that pipe together with a stop pipe of its own, and calls the
 * callback when a byte arrives. The destructor writes to the stop pipe and joins the thread, so
 * the callback cannot run once the watcher is gone.
 */
#include "interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace kovran_chat {
namespace {

int g_pipe[2] = {-1, -1};

extern "C" void on_sigint(int) {
    // The handler can run between a failed call and the check of its errno, so write must not
    // leave a change there.
    const int saved = errno;
    const char byte = 1;
    // A full pipe already says "interrupted"; losing this byte changes nothing.
    [[maybe_unused]] ssize_t n = write(g_pipe[1], &byte, 1);
    errno = saved;
}

bool make_pipe(int fds[2]) {
    if (pipe(fds) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        // Without O_NONBLOCK the drain in take_interrupts would block once the pipe is empty, and
        // the handler would block on a full one.
        fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    }
    return true;
}

}  // namespace

bool install_interrupt_handler(std::string* error) {
    // The pipe comes before sigaction, so the handler has a valid descriptor from its first
    // signal.
    if (!make_pipe(g_pipe)) {
        *error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    // Restart interrupted calls: every wait in this program polls the pipe instead.
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, nullptr) != 0) {
        *error = std::string("cannot handle SIGINT: ") + std::strerror(errno);
        return false;
    }
    return true;
}

int interrupt_fd() { return g_pipe[0]; }

bool take_interrupts() {
    bool any = false;
    char buf[64];
    while (read(g_pipe[0], buf, sizeof buf) > 0) any = true;
    return any;
}

TurnWatcher::TurnWatcher(std::function<void()> on_interrupt) : on_interrupt_(std::move(on_interrupt)) {
    // Ctrl-C pressed before the turn began was meant for the prompt, not for this reply.
    take_interrupts();
    if (make_pipe(stop_pipe_)) thread_ = std::thread(&TurnWatcher::watch, this);
}

TurnWatcher::~TurnWatcher() {
    if (thread_.joinable()) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(stop_pipe_[1], &byte, 1);
        thread_.join();
    }
    for (int fd : stop_pipe_) {
        if (fd >= 0) close(fd);
    }
}

void TurnWatcher::watch() {
    for (;;) {
        pollfd fds[2] = {{interrupt_fd(), POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop is checked first: if both pipes are ready, the thread ends without calling
        // on_interrupt_.
        if (fds[1].revents != 0) return;
        // One drain takes all waiting bytes, so three quick presses may give a single call.
        if (fds[0].revents != 0 && take_interrupts()) {
            interrupted_ = true;
            on_interrupt_();
        }
    }
}

}  // namespace kovran_chat
