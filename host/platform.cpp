// Linux stand-ins for the Android log and property functions that libkovran.so calls.
// Records go to standard error in logcat's brief form ("I/KOVRAN: text"); a property
// "a.b-c" is read from the environment variable "a_b_c".
#include <android/log.h>
#include <sys/system_properties.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define KOVRAN_HOST_API extern "C" __attribute__((visibility("default")))

namespace {

char priority_letter(int prio) {
    static const char letters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? letters[prio] : '?';
}

}  // namespace

KOVRAN_HOST_API int __android_log_write(int prio, const char* tag, const char* text) {
    if (text == nullptr) text = "(null)";
    const size_t len = std::strlen(text);
    const bool has_newline = len > 0 && text[len - 1] == '\n';
    // One fprintf per record, so lines from several threads do not interleave.
    return std::fprintf(stderr, "%c/%s: %s%s", priority_letter(prio), tag ? tag : "", text,
                        has_newline ? "" : "\n");
}

KOVRAN_HOST_API int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    char buf[1024] = "";
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
    }
    return __android_log_write(prio, tag, buf);
}

KOVRAN_HOST_API int __system_property_get(const char* name, char* value) {
    value[0] = '\0';
    if (name == nullptr) return 0;
    std::string var(name);
    for (char& c : var) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
    }
    const char* env = std::getenv(var.c_str());
    if (env == nullptr) return 0;
    const size_t len = std::min(std::strlen(env), static_cast<size_t>(PROP_VALUE_MAX - 1));
    std::memcpy(value, env, len);
    value[len] = '\0';
    return static_cast<int>(len);
}
