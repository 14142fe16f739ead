// Shared by the exported functions, none of which lets an exception reach its caller.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <utility>

#include "kovran.h"
#include "log/last_error.h"

namespace kovran {

// For the catch-all handler of an exported function: logs the exception under that
// function's name and gives the result the function returns; a result of 1 records the
// reason as well. Only valid while an exception is being handled.
inline int32_t unexpected_failure(const char* func, int line, int32_t result) {
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        kovran_log_print(KOVRAN_LOG_ERROR, func, line, "Unexpected failure: %s\n", e.what());
        if (result == 1) fail(KOVRAN_ERR_OUT_OF_MEMORY, "%s: memory ran out", func);
    } catch (const std::exception& e) {
        kovran_log_print(KOVRAN_LOG_ERROR, func, line, "Unexpected failure: %s\n", e.what());
        if (result == 1) fail(KOVRAN_ERR_INTERNAL, "%s: unexpected failure: %s", func, e.what());
    } catch (...) {
        kovran_log_print(KOVRAN_LOG_ERROR, func, line, "Unexpected failure!\n");
        if (result == 1) fail(KOVRAN_ERR_INTERNAL, "%s: unexpected failure", func);
    }
    return result;
}

// Undoes a step when it goes out of scope, unless the success path dismissed it first, so
// that "every failure past this point undoes it" is written once.
template <typename Undo>
class FailureGuard {
public:
    explicit FailureGuard(Undo undo) : undo_(std::move(undo)) {}
    FailureGuard(const FailureGuard&) = delete;
    FailureGuard& operator=(const FailureGuard&) = delete;
    ~FailureGuard() {
        if (armed_) undo_();
    }
    void dismiss() { armed_ = false; }

private:
    Undo undo_;
    bool armed_ = true;
};

}  // namespace kovran
