#include "log/last_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// One record per thread, like dlerror's: no handle exists when vyr_llm_init fails, and two
// threads failing at once must each read their own reason.
thread_local int32_t t_code = KOVRAN_ERR_NONE;
thread_local char t_text[KOVRAN_ERROR_TEXT_MAX + 1] = "";

// The length of the longest prefix of text[0, length) that ends between UTF-8 characters:
// a cut never leaves the lead bytes of a character without their continuation.
size_t whole_characters(const char* text, size_t length) {
    size_t start = length;
    // Back over at most three continuation bytes to the lead byte of the last character.
    while (start > 0 && length - start < 4 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) return length;
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    const size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length - (start - 1) >= needed ? length : start - 1;
}

}  // namespace

namespace kovran {

int32_t fail(int32_t code, const char* fmt, ...) {
    // One byte more than the record keeps, to tell a text that fits from one that was cut.
    char text[KOVRAN_ERROR_TEXT_MAX + 2];
    va_list args;
    va_start(args, fmt);
    const int written = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    size_t length = written < 0 ? 0 : std::strlen(text);
    if (length > KOVRAN_ERROR_TEXT_MAX) length = whole_characters(text, KOVRAN_ERROR_TEXT_MAX);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n' || text[i] == '\r') text[i] = ' ';
    }
    std::memcpy(t_text, text, length);
    t_text[length] = '\0';
    t_code = code;
    return 1;
}

int32_t fail_argument(const char* name, const char* value, const char* allowed) {
    return fail(KOVRAN_ERR_INVALID_ARGUMENT, "%s: %s is not allowed: %s", name, value, allowed);
}

}  // namespace kovran

extern "C" KOVRAN_API int32_t kovran_last_error_code(void) { return t_code; }

extern "C" KOVRAN_API const char* kovran_last_error(void) { return t_text; }
