/*
 * Keeps a process-wide log of entry-point calls and the faults waiting to fire, with one mutex
 * over all of it. A call first takes a ticket from begin(), which may also hand back a fault
 * result, and later trades the ticket for its full entry in finish(). The lock is free in between,
 * so calls may overlap.
 */
#include "recorder.h"

#include <algorithm>

namespace zelu_emu {

Recorder& Recorder::instance() {
    // Never destroyed: generation threads of contexts nobody destroyed may still call in
    // while the process exits.
    static Recorder* recorder = new Recorder;
    return *recorder;
}

std::optional<int32_t> Recorder::begin(const std::string& fn, Ticket* ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[fn];
    const uint64_t call = ++lifetime_[fn];
    ticket->epoch = epoch_;
    ticket->index = calls_.size();
    // Until finish() replaces it, the log shows this call with its name alone.
    calls_.push_back(nlohmann::json{{"fn", fn}});
    auto it = std::find_if(faults_.begin(), faults_.end(),
                           [&](const Fault& f) { return f.fn == fn && f.call == call; });
    if (it == faults_.end()) return std::nullopt;
    const int32_t result = it->result;
    faults_.erase(it);
    return result;
}

void Recorder::finish(const Ticket& ticket, nlohmann::json entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a clear, index 0 may belong to a newer call, so the index alone could overwrite the
    // wrong entry.
    if (ticket.epoch != epoch_ || ticket.index >= calls_.size()) return;
    calls_[ticket.index] = std::move(entry);
}

const char* Recorder::calls_json() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Token texts are arbitrary bytes; invalid UTF-8 is replaced rather than refused.
    text_ = nlohmann::json(calls_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return text_.c_str();
}

void Recorder::clear_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++epoch_;
    calls_.clear();
    counts_.clear();
    text_.clear();
}

int32_t Recorder::call_count(const std::string& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(fn);
    return it == counts_.end() ? 0 : it->second;
}

void Recorder::inject_fault(const std::string& fn, int32_t nth_call, int32_t result) {
    if (nth_call < 1) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // If fn has been called 5 times, nth_call 2 gives 7, the value begin() reaches two calls from
    // now.
    faults_.push_back({fn, lifetime_[fn] + static_cast<uint64_t>(nth_call), result});
}

void Recorder::clear_faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

}  // namespace zelu_emu
