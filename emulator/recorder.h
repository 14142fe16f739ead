// What the test controls of zelu_emulator.h read and steer: the record of entry-point
// calls, per-entry-point counts and injected faults. One per process, thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelu_emu {

class Recorder {
public:
    // A reserved place in the record, so calls appear in the order they began even when
    // one (a blocking wait) finishes after later ones.
    struct Ticket {
        uint64_t epoch;
        size_t index;
    };

    static Recorder& instance();

    // Counts a call of `fn` and reserves its entry. Returns the result of an injected
    // fault when this call is the one it targets.
    std::optional<int32_t> begin(const std::string& fn, Ticket* ticket);
    // Fills the reserved entry; dropped if the record was cleared since begin().
    void finish(const Ticket& ticket, nlohmann::json entry);

    const char* calls_json();
    void clear_calls();
    int32_t call_count(const std::string& fn);
    void inject_fault(const std::string& fn, int32_t nth_call, int32_t result);
    void clear_faults();

private:
    struct Fault {
        std::string fn;
        uint64_t call;  // value of the lifetime counter of fn at which it fires
        int32_t result;
    };

    std::mutex mutex_;
    uint64_t epoch_ = 0;
    std::vector<nlohmann::json> calls_;
    std::map<std::string, int32_t> counts_;     // since the last clear_calls()
    std::map<std::string, uint64_t> lifetime_;  // never cleared: faults count from "now"
    std::vector<Fault> faults_;
    std::string text_;
};

}  // namespace zelu_emu
