// Logging to the Android log under one tag. The level and the raw-text line buffer are
// shared by the whole process; several instances may log from several threads at once.
#include "log/log.h"

#include <android/log.h>
#include <strings.h>
#include <sys/system_properties.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr const char kTag[] = "KOVRAN";
constexpr const char kLevelProperty[] = "vendor.KOVRAN_LOG_LEVEL";
constexpr int32_t kDefaultLevel = KOVRAN_LOG_WARN;
constexpr size_t kCallBufferSize = KOVRAN_LOG_RECORD_MAX + 1;
constexpr size_t kAssemblySize = 16384;
// Pending raw text is written out at this length. One call adds at most
// kCallBufferSize - 1 bytes, so the assembly buffer can never overflow.
constexpr size_t kFlushAt = KOVRAN_LOG_RAW_LINE_MAX;
static_assert(kFlushAt + kCallBufferSize < kAssemblySize, "assembly buffer too small");

// The level is read on every record, so the common path is two atomic loads.
std::atomic<int32_t> g_level{kDefaultLevel};
std::atomic<bool> g_consulted{false};
// Serialises the one property reading with kovran_log_set_level, so a level set while
// another thread reads the property is never overwritten by the property's value.
std::mutex g_level_mutex;

// Raw text waiting for its '\n'. Unsynchronised appends would tear lines and lose
// the pending length, so the buffer is only touched under its mutex.
std::mutex g_assembly_mutex;
char g_assembly[kAssemblySize];
size_t g_pending = 0;

int32_t clamp_level(long level) {
    if (level < KOVRAN_LOG_ERROR) return KOVRAN_LOG_ERROR;
    if (level > KOVRAN_LOG_DEBUG) return KOVRAN_LOG_DEBUG;
    return static_cast<int32_t>(level);
}

// Applies the property's value to g_level; an unusable value leaves it as it is.
void apply_property(char* value, int length) {
    if (length <= 0) return;
    if (length >= PROP_VALUE_MAX) value[PROP_VALUE_MAX - 1] = '\0';
    const char first = value[0];
    if (first == '\0') return;
    if (first >= '0' && first <= '9') {
        g_level.store(clamp_level(std::strtol(value, nullptr, 10)), std::memory_order_relaxed);
        return;
    }
    static const struct {
        const char* word;
        int32_t level;
    } kWords[] = {
        {"error", KOVRAN_LOG_ERROR}, {"warn", KOVRAN_LOG_WARN},   {"warning", KOVRAN_LOG_WARN},
        {"info", KOVRAN_LOG_INFO},   {"debug", KOVRAN_LOG_DEBUG},
    };
    for (const auto& w : kWords) {
        if (strcasecmp(value, w.word) == 0) {
            g_level.store(w.level, std::memory_order_relaxed);
            return;
        }
    }
}

int32_t current_level() {
    if (!g_consulted.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_level_mutex);
        if (!g_consulted.load(std::memory_order_relaxed)) {
            char value[PROP_VALUE_MAX] = {};
            apply_property(value, __system_property_get(kLevelProperty, value));
            g_consulted.store(true, std::memory_order_release);
        }
    }
    return g_level.load(std::memory_order_relaxed);
}

int priority_for(int32_t level) {
    return (level >= KOVRAN_LOG_ERROR && level <= KOVRAN_LOG_DEBUG) ? ANDROID_LOG_ERROR - level
                                                                    : ANDROID_LOG_WARN;
}

// Caller holds g_assembly_mutex.
void flush_pending() {
    g_assembly[g_pending] = '\0';
    __android_log_write(ANDROID_LOG_INFO, kTag, g_assembly);
    g_pending = 0;
}

void assemble(const char* text) {
    std::lock_guard<std::mutex> lock(g_assembly_mutex);
    const char* p = text;
    for (;;) {
        const char* newline = std::strchr(p, '\n');
        const size_t length = newline ? static_cast<size_t>(newline - p) : std::strlen(p);
        std::memcpy(g_assembly + g_pending, p, length);
        g_pending += length;
        if (g_pending >= kFlushAt) flush_pending();
        if (newline == nullptr) return;
        if (g_pending > 0) flush_pending();
        p = newline + 1;
        if (*p == '\0') return;
    }
}

}  // namespace

extern "C" {

KOVRAN_API int32_t kovran_log_get_level(void) {
    try {
        return current_level();
    } catch (...) {
        // Only the mutex can throw; the level as it stands is still a valid answer.
        return g_level.load(std::memory_order_relaxed);
    }
}

KOVRAN_API void kovran_log_set_level(int32_t level) {
    const int32_t clamped = clamp_level(level);
    try {
        std::lock_guard<std::mutex> lock(g_level_mutex);
        g_level.store(clamped, std::memory_order_relaxed);
        g_consulted.store(true, std::memory_order_release);
    } catch (...) {
        g_level.store(clamped, std::memory_order_relaxed);
        g_consulted.store(true, std::memory_order_release);
    }
}

KOVRAN_API void kovran_log_print(int32_t level, const char* func, int32_t line, const char* fmt, ...) {
    if (fmt == nullptr) return;
    if (kovran_log_get_level() < level) return;
    const int priority = priority_for(level);

    char buf[kCallBufferSize];
    int prefix = std::snprintf(buf, sizeof buf, "[%s:%d] ", func ? func : "?", line);
    if (prefix < 0) prefix = 0;
    if (prefix > static_cast<int>(sizeof buf) - 1) prefix = sizeof buf - 1;
    buf[prefix] = '\0';

    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf + prefix, sizeof buf - prefix, fmt, ap);
    va_end(ap);
    // The text is an argument, never a format: a '%' in a message is written as it is.
    __android_log_print(priority, kTag, "%s", buf);
}

KOVRAN_API void kovran_log_raw_print(int32_t level, const char* fmt, ...) {
    if (fmt == nullptr || kovran_log_get_level() < level) return;

    char buf[kCallBufferSize];
    va_list ap;
    va_start(ap, fmt);
    const int length = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (length <= 0 || buf[0] == '\0') return;

    try {
        assemble(buf);
    } catch (...) {
        // The mutex could not be taken; dropping the text beats corrupting the buffer.
    }
}

}  // extern "C"
