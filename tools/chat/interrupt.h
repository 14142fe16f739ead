// Ctrl-C as an event. The SIGINT handler only writes one byte to a pipe, which is
// async-signal-safe; what a key press means is decided by whoever reads the pipe: the line
// reader at the prompt (quit), or a TurnWatcher during a reply (end the reply).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace kovran_chat {

// Installs the SIGINT handler. Returns false with a reason when the pipe cannot be made.
bool install_interrupt_handler(std::string* error);

// The pipe's read end, readable after Ctrl-C until take_interrupts() drains it.
int interrupt_fd();

// Drains the pipe; true when Ctrl-C was pressed since the last call.
bool take_interrupts();

// While it lives, a Ctrl-C calls on_interrupt from the watcher's own thread.
class TurnWatcher {
public:
    explicit TurnWatcher(std::function<void()> on_interrupt);
    ~TurnWatcher();
    TurnWatcher(const TurnWatcher&) = delete;
    TurnWatcher& operator=(const TurnWatcher&) = delete;

    bool interrupted() const { return interrupted_.load(); }

private:
    void watch();

    std::function<void()> on_interrupt_;
    int stop_pipe_[2] = {-1, -1};
    std::atomic<bool> interrupted_{false};
    std::thread thread_;
};

}  // namespace kovran_chat
