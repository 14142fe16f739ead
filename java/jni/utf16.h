// UTF-8 to UTF-16, for texts that leave native code as Java strings built with NewString.
// NewStringUTF would read them as Modified UTF-8 on desktop JVMs and as standard UTF-8 on
// Android, so it is right on neither for model output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovran_jni {

// Decodes `length` bytes of UTF-8 into `out`, which has room for at least `length` units:
// no character takes more UTF-16 units than UTF-8 bytes. Every maximal subpart of an
// ill-formed sequence becomes one U+FFFD, as the Unicode standard recommends and as the C
// library repairs its pieces. Returns the number of units written.
size_t utf8_to_utf16(const unsigned char* bytes, size_t length, char16_t* out);

}  // namespace kovran_jni
