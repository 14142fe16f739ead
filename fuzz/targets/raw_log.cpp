// The raw-log line assembly with any sequence of texts, interleaved with level changes
// and prefixed records. Every record written is checked against a plain model of the
// assembly: pieces are joined until a '\n' (which is never written) or until 4096 bytes
// are pending; empty lines vanish; each call passes on at most 1023 bytes of its text.
// This program brings its own platform log functions to see every record.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kovran.h"

namespace {

struct Record {
    int priority;
    std::string text;
    bool raw;
};
std::vector<Record> g_records;

constexpr size_t kCallText = 1023;
constexpr size_t kFlushAt = 4096;

struct Model {
    std::string pending;
    std::vector<Record> records;

    void emit() {
        records.push_back({4, pending, true});
        pending.clear();
    }
    void raw(std::string text) {
        if (text.size() > kCallText) text.resize(kCallText);
        size_t p = 0;
        while (p < text.size()) {
            const size_t nl = text.find('\n', p);
            pending += text.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
            if (pending.size() >= kFlushAt) emit();
            if (nl == std::string::npos) break;
            if (!pending.empty()) emit();
            p = nl + 1;
        }
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int __android_log_write(int prio, const char* tag,
                                                                          const char* text) {
    FUZZ_CHECK(tag != nullptr && std::string(tag) == "KOVRAN");
    g_records.push_back({prio, text, false});
    return 1;
}

extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char* tag,
                                                                          const char* fmt, ...) {
    FUZZ_CHECK(tag != nullptr && std::string(tag) == "KOVRAN");
    // The library always passes its text as the argument of "%s".
    FUZZ_CHECK(fmt != nullptr && std::string(fmt) == "%s");
    va_list ap;
    va_start(ap, fmt);
    const char* text = va_arg(ap, const char*);
    va_end(ap);
    g_records.push_back({prio, text, false});
    return 1;
}

extern "C" __attribute__((visibility("default"))) int __system_property_get(const char*, char* value) {
    value[0] = '\0';
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kovran_fuzz::Input in(data, size);
    // Pending text is process-wide: write out what the previous input left.
    kovran_log_set_level(KOVRAN_LOG_DEBUG);
    kovran_log_raw_print(KOVRAN_LOG_ERROR, "%s", "\n");
    g_records.clear();

    Model model;
    int32_t current = KOVRAN_LOG_DEBUG;
    while (in.remaining() > 0) {
        const uint8_t op = in.byte();
        const uint8_t level_pick = in.byte();
        const int32_t level = level_pick == 255   ? INT32_MAX
                              : level_pick == 254 ? INT32_MIN
                                                  : static_cast<int8_t>(level_pick) % 6;  // -5 .. 5
        switch (op % 4) {
            case 0:
                current = level < 0 ? 0 : (level > 3 ? 3 : level);
                kovran_log_set_level(level);
                FUZZ_CHECK(kovran_log_get_level() == current);
                break;
            case 1: {
                const std::string func = in.text(64);
                const int32_t line = in.pod<int32_t>();
                const std::string message = in.text(2048);
                kovran_log_print(level, (op & 4) ? nullptr : func.c_str(), line, "%s", message.c_str());
                if (level <= current) {
                    std::string record = "[" + ((op & 4) ? std::string("?") : func) + ":" + std::to_string(line) + "] ";
                    if (record.size() > kCallText) record.resize(kCallText);
                    record += message;
                    if (record.size() > kCallText) record.resize(kCallText);
                    const int priority = (level >= 0 && level <= 3) ? 6 - level : 5;
                    model.records.push_back({priority, record, false});
                }
                break;
            }
            default: {
                // Mostly short pieces with line feeds, the way token lists are written.
                const std::string text = in.text((op & 8) ? 4096 : 48);
                kovran_log_raw_print(level, "%s", text.c_str());
                if (level <= current) model.raw(text);
                break;
            }
        }
    }
    kovran_log_set_level(KOVRAN_LOG_DEBUG);
    kovran_log_raw_print(KOVRAN_LOG_ERROR, "%s", "\n");
    model.raw("\n");

    FUZZ_CHECK(g_records.size() == model.records.size());
    for (size_t i = 0; i < g_records.size(); ++i) {
        FUZZ_CHECK(g_records[i].priority == model.records[i].priority);
        FUZZ_CHECK(g_records[i].text == model.records[i].text);
        // Assembled lines never carry their line feed, and are never empty.
        if (model.records[i].raw) FUZZ_CHECK(!g_records[i].text.empty() && g_records[i].text.find('\n') == std::string::npos);
    }
    return 0;
}
