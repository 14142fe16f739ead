/*
 * Keeps log records and system properties in process-wide containers in place of the platform's.
 * The log functions append through record(), property lookups answer from what set_property()
 * stored, and the readers hand out copies. One mutex guards all of it, so calls may come from
 * several threads.
 */
#include "support/platform_capture.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Not recursive: log_texts() and log_contains() take no lock of their own and rely on
// log_records() for it, since locking twice on one thread would deadlock.
std::mutex g_mutex;
std::vector<kovran_test::LogRecord> g_records;
std::map<std::string, std::string> g_properties;
int g_property_reads = 0;

void record(int prio, const char* tag, const char* text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.push_back({prio, tag ? tag : "", text ? text : ""});
}

}  // namespace

// Default visibility keeps the symbol exported even when the build hides symbols, so that a shared
// library can bind to it.
extern "C" __attribute__((visibility("default"))) int __android_log_write(int prio, const char* tag,
                                                                          const char* text) {
    record(prio, tag, text);
    return 1;
}

extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char* tag,
                                                                          const char* fmt, ...) {
    // Longer messages are cut to 4095 characters plus the NUL.
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    record(prio, tag, buf);
    return 1;
}

extern "C" __attribute__((visibility("default"))) int __system_property_get(const char* name, char* value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Counted before the lookup, so reads of absent properties count too.
    ++g_property_reads;
    value[0] = '\0';
    auto it = g_properties.find(name ? name : "");
    // An absent property and one set to an empty string look the same to the caller: length 0 and
    // an empty value.
    if (it == g_properties.end()) return 0;
    // The platform truncates to its 92-byte value buffer.
    const size_t len = std::min<size_t>(it->second.size(), 91);
    std::memcpy(value, it->second.data(), len);
    value[len] = '\0';
    return static_cast<int>(len);
}

namespace kovran_test {

std::vector<LogRecord> log_records() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_records;
}

void clear_log() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.clear();
}

std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& r : log_records()) out.push_back(r.text);
    return out;
}

bool log_contains(const std::string& needle) {
    for (const auto& r : log_records()) {
        if (r.text.find(needle) != std::string::npos) return true;
    }
    return false;
}

void set_property(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_properties[name] = value;
}

void clear_properties() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The read counter keeps running, so tests should compare property_reads() before and after.
    g_properties.clear();
}

int property_reads() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_property_reads;
}

}  // namespace kovran_test
