// What the loader tests look at: its log lines and the table against the runtime's names.
#pragma once

#include <dlfcn.h>

#include <string>
#include <vector>

#include "runtime/zelu.h"
#include "support/log_lines.h"
#include "support/platform_capture.h"

namespace loader_test {

// A record of the loader itself, without its "[load_zelu_func:N] " prefix.
using Line = kovran_test::FuncRecord;

// Records written by the loader itself, in order.
inline std::vector<Line> loader_lines() { return kovran_test::records_of("load_zelu_func"); }

inline const char* const kNames[] = {
#define LOADER_TEST_NAME(name, params) #name,
    ZELU_ENTRY_POINTS(LOADER_TEST_NAME)
#undef LOADER_TEST_NAME
};

// Slot i of zelu_func, in table order.
inline void* slot(size_t i) {
    void* const* slots = reinterpret_cast<void* const*>(&zelu_func);
    return slots[i];
}

// What dlsym gives for slot i in the runtime that is already loaded (null when absent).
inline void* resolved(size_t i) {
    void* runtime = dlopen("libzelu.so", RTLD_LAZY | RTLD_NOLOAD);
    return runtime ? dlsym(runtime, kNames[i]) : nullptr;
}

}  // namespace loader_test
