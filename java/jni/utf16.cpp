#include "utf16.h"

namespace kovran_jni {

size_t utf8_to_utf16(const unsigned char* bytes, size_t length, char16_t* out) {
    size_t n = 0;
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            out[n++] = lead;
            ++i;
            continue;
        }
        // The well-formed byte sequences of Unicode's table 3-7: the range of the second
        // byte depends on the lead byte, every later byte is 80..BF.
        size_t trail;
        uint32_t code;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trail = 1;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trail = 2;
            code = lead & 0x0Fu;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trail = 3;
            code = lead & 0x07u;
            if (lead == 0xF0) low = 0x90;   // no overlong forms
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            out[n++] = 0xFFFD;  // a stray continuation byte or a byte that never leads
            ++i;
            continue;
        }
        size_t j = i + 1;
        size_t taken = 0;
        while (taken < trail && j < length && bytes[j] >= low && bytes[j] <= high) {
            code = (code << 6) | (bytes[j] & 0x3Fu);
            ++j;
            ++taken;
            low = 0x80;
            high = 0xBF;
        }
        i = j;
        if (taken < trail) {
            out[n++] = 0xFFFD;  // the lead and the trail bytes that fitted: one maximal subpart
        } else if (code >= 0x10000) {
            code -= 0x10000;
            out[n++] = static_cast<char16_t>(0xD800 + (code >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + (code & 0x3FFu));
        } else {
            out[n++] = static_cast<char16_t>(code);
        }
    }
    return n;
}

}  // namespace kovran_jni
