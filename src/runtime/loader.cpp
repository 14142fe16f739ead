// Binds the accelerator runtime: one dlopen of libzelu.so, one typed slot per entry point.
#include "runtime/loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "log/last_error.h"
#include "log/log.h"
#include "runtime/zelu.h"

ZeluFunc zelu_func = {};

namespace kovran {

namespace {

// Guards the loaded flag and every write to zelu_func, so that two first inits on two
// threads load once and the second sees a complete table.
std::mutex g_load_mutex;
bool g_loaded = false;
// The latest handle, kept but never closed: the runtime's generation threads run our
// prediction handler, and any unload would leave every slot of zelu_func dangling.
void* g_runtime = nullptr;

// Records every entry point the open runtime lacks, not only the first: whoever brings up a
// runtime fixes them in one go. Looks the names up without touching zelu_func.
void report_missing_entry_points() {
    char missing[KOVRAN_ERROR_TEXT_MAX + 1] = "";
    size_t length = 0;
    int count = 0;
#define KOVRAN_MISSING(name, params)                                                                   \
    dlerror();                                                                                         \
    if (dlsym(g_runtime, #name) == nullptr && dlerror() != nullptr) {                                  \
        const int n = std::snprintf(missing + length, sizeof missing - length, "%s%s", count++ ? ", " : "", #name); \
        if (n > 0) length = std::min(sizeof missing - 1, length + static_cast<size_t>(n));            \
    }
    ZELU_ENTRY_POINTS(KOVRAN_MISSING)
#undef KOVRAN_MISSING
    fail(KOVRAN_ERR_RUNTIME_INCOMPLETE, "the runtime libzelu.so is incomplete: it lacks %s", missing);
}

}  // namespace

bool load_zelu_func() {
    std::lock_guard<std::mutex> lock(g_load_mutex);
    if (g_loaded) return true;

    KLOGD("Enter load_zelu_func\n");
    dlerror();
    g_runtime = dlopen("libzelu.so", RTLD_LAZY);
    if (g_runtime == nullptr) {
        const char* error = dlerror();
        KLOGE("%s ", error ? error : "");
        fail(KOVRAN_ERR_RUNTIME_NOT_FOUND, "the runtime libzelu.so was not found: %s",
             error ? error : "the dynamic loader gave no reason");
        return false;
    }

    zelu_func = ZeluFunc{};
    // A missing name is reported on standard output only; the caller logs the failure.
#define KOVRAN_RESOLVE(name, params)                                              \
    zelu_func.name = reinterpret_cast<name##_fn>(dlsym(g_runtime, #name));       \
    if (const char* error = dlerror()) {                                          \
        std::printf("%s ", error);                                                \
        report_missing_entry_points();                                            \
        return false;                                                             \
    }
    ZELU_ENTRY_POINTS(KOVRAN_RESOLVE)
#undef KOVRAN_RESOLVE

    g_loaded = true;
    KLOGD("Leave load_zelu_func\n");
    return true;
}

}  // namespace kovran
