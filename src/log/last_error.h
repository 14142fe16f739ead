// The calling thread's record of why its latest Kovran call failed. Every layer writes it
// on the path that makes an exported function return 1.
#pragma once

#include <cstdint>

#include "kovran.h"

namespace kovran {

// Replaces the thread's record: `code` (KOVRAN_ERR_*) and the printf-style text, cut
// between UTF-8 characters to KOVRAN_ERROR_TEXT_MAX bytes, line breaks made spaces and a
// trailing one dropped. Never fails and never allocates. Returns 1, the result of the
// failing call, so that a failure path reads `return fail(...)`.
int32_t fail(int32_t code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The text of an argument out of range, in the one form every check uses:
// "NAME: VALUE is not allowed: ALLOWED".
int32_t fail_argument(const char* name, const char* value, const char* allowed);

}  // namespace kovran
