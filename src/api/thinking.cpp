// The thinking section's options and the channel of the piece being delivered.
#include <cstring>
#include <string>

#include "api/boundary.h"
#include "api/instance.h"
#include "common/family.h"
#include "kovran.h"
#include "log/last_error.h"
#include "log/log.h"

namespace {

constexpr const char kMarker[] = "a marker of 1 to 64 bytes";

// Checks one marker: NULL is allowed where the family has one and no custom template
// replaces its layout.
int32_t check_marker(const char* name, const char* marker, const char* family_marker, bool custom,
                     std::string* out) {
    // Success on NULL leaves *out empty, and an empty marker in the stored request stands for the
    // family's own.
    if (marker == nullptr) {
        if (family_marker != nullptr && !custom) return 0;
        return kovran::fail_argument(name, "NULL",
                                     custom ? "a marker of 1 to 64 bytes, which a custom template needs"
                                            : "a marker of 1 to 64 bytes, which a family without a thinking section needs");
    }
    // Reads at most 65 bytes, enough to tell a marker of 64, which passes, from a longer one
    // without scanning a long text to its end.
    const size_t length = strnlen(marker, KOVRAN_THINKING_MARKER_BYTES_MAX + 1);
    static_assert(KOVRAN_THINKING_MARKER_BYTES_MAX == 64, "the text names the limit");
    if (length == 0) return kovran::fail_argument(name, "\"\"", kMarker);
    if (length > KOVRAN_THINKING_MARKER_BYTES_MAX) return kovran::fail_argument(name, "a text of more than 64 bytes", kMarker);
    out->assign(marker, length);
    return 0;
}

}  // namespace

// Builds and checks the whole request in a local before touching the handle, so a refused call
// leaves the earlier settings in force. NULL options skip the checks and store a default request,
// which drops whatever was set before. The function-level try turns any exception, such as a
// failed string allocation, into return value 1 instead of letting it cross the C interface.
int32_t kovran_set_thinking(vyr_llm_handle handle, const kovran_thinking_options* options) try {
    if (handle == nullptr) {
        KLOGE("Invalid argument: handle is NULL!\n");
        return kovran::fail_argument("handle", "NULL", "an instance from vyr_llm_init");
    }
    kovran::ThinkingRequest request;
    if (options != nullptr) {
        // Checked before any other field, because a caller built with a different struct size may
        // lay the rest out differently.
        if (options->struct_size != sizeof(kovran_thinking_options)) {
            return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT,
                                "struct_size: %u is not allowed: sizeof(kovran_thinking_options), %zu",
                                static_cast<unsigned>(options->struct_size), sizeof(kovran_thinking_options));
        }
        if (options->mode < KOVRAN_THINKING_INLINE || options->mode > KOVRAN_THINKING_HIDE) {
            return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT,
                                "mode: %d is not allowed: KOVRAN_THINKING_INLINE (0), KOVRAN_THINKING_SEPARATE (1) or "
                                "KOVRAN_THINKING_HIDE (2)",
                                static_cast<int>(options->mode));
        }
        if (options->budget_tokens < 0) {
            return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT, "budget_tokens: %d is not allowed: 0 (none) or more",
                                static_cast<int>(options->budget_tokens));
        }
        // A model type outside the catalogue yields a row without markers, so the caller must then
        // supply both, just as with a custom template.
        const kovran::FamilyTraits& family = kovran::family_traits_or_unknown(handle->model_type);
        const bool custom = handle->use_custom_template;
        request.set = true;
        request.mode = options->mode;
        request.budget_tokens = options->budget_tokens;
        // The open marker is checked first and a failure there skips the close marker, so one call
        // reports one bad argument.
        if (check_marker("open", options->open, family.thinking_open, custom, &request.open) != 0 ||
            check_marker("close", options->close, family.thinking_close, custom, &request.close) != 0) {
            return 1;
        }
    }
    // Comes after the argument checks and right before the write, so bad arguments are reported
    // even during a run while the settings a run uses stay unchanged.
    if (kovran::refuse_during_run(*handle, __func__, __LINE__)) return 1;
    handle->controls.thinking = std::move(request);
    // The log reads the stored copy, since request has been moved from.
    const kovran::ThinkingRequest& t = handle->controls.thinking;
    KLOGI("thinking: mode %d, budget_tokens %d, open %s, close %s\n", static_cast<int>(t.mode),
          static_cast<int>(t.budget_tokens), t.open.empty() ? "(the family's)" : t.open.c_str(),
          t.close.empty() ? "(the family's)" : t.close.c_str());
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}

// A null handle gives the answer channel, not an error.
int32_t kovran_piece_channel(vyr_llm_handle handle) {
    return handle != nullptr ? handle->controls.piece_channel.load() : KOVRAN_CHANNEL_ANSWER;
}
