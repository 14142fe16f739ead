// The conversation as an app sees it: its transcript read back and restored, the policy
// for a window that fills, and the runtime's token counts.
#include <cstring>
#include <deque>
#include <string>

#include "api/boundary.h"
#include "api/instance.h"
#include "common/family.h"
#include "kovran.h"
#include "log/last_error.h"
#include "log/log.h"

namespace {

// Reads out, replaces and bounds the conversation an instance holds, and counts tokens for a text.
// The transcript in the instance's controls is the shared state: one call copies its messages out,
// another swaps in a checked set of turns and flags a rebuild, and the context policy is stored
// beside it. The exported functions reject a NULL handle first, ask refuse_during_run before they
// change anything or write a result, and turn an exception into a result of 1.
constexpr const char kInstance[] = "an instance from vyr_llm_init";

// The caller passes its own function name and line, so the log entry points at the exported
// function and not at this helper. The result is that of fail_argument, ready to be returned.
int32_t null_argument(const char* func, int line, const char* name, const char* allowed) {
    kovran_log_print(KOVRAN_LOG_ERROR, func, line, "Invalid argument: %s is NULL!\n", name);
    return kovran::fail_argument(name, "NULL", allowed);
}

// The reason a message of a restored history is refused, naming its index.
int32_t bad_message(int32_t index, const char* what) {
    // The function name is spelled out because __func__ would give this helper's name in the log.
    KOVRAN_LOG_AS("kovran_restore_history", KOVRAN_LOG_ERROR, "Invalid argument: message %d %s!\n",
                  static_cast<int>(index), what);
    return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT, "messages[%d]: %s", static_cast<int>(index), what);
}

}  // namespace

// Meant to be called twice when the size is unknown: capacity 0 with NULL messages yields just the
// count, then an array of that size takes the messages. A short array is no error: with 6 messages
// and a capacity of 2, two are written and count is still 6.
int32_t kovran_get_history(vyr_llm_handle handle, kovran_message* messages, int32_t capacity, int32_t* count) try {
    if (handle == nullptr) return null_argument(__func__, __LINE__, "handle", kInstance);
    if (count == nullptr) return null_argument(__func__, __LINE__, "count", "where to write the number of messages");
    if (capacity < 0) {
        return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT, "capacity: %d is not allowed: 0 (count only) or more",
                            static_cast<int>(capacity));
    }
    if (capacity > 0 && messages == nullptr) {
        return null_argument(__func__, __LINE__, "messages", "an array of capacity messages when capacity is above 0");
    }
    if (kovran::refuse_during_run(*handle, __func__, __LINE__)) return 1;
    const kovran::Transcript& transcript = handle->controls.transcript;
    // The bound keeps the count far below INT32_MAX.
    const auto total = static_cast<int32_t>(transcript.message_count());
    for (int32_t i = 0; i < total && i < capacity; ++i) messages[i] = transcript.message(static_cast<size_t>(i));
    *count = total;
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}

int32_t kovran_restore_history(vyr_llm_handle handle, const kovran_message* messages, int32_t count) try {
    KLOGD("Enter, kovran_restore_history.\n");
    if (handle == nullptr) return null_argument(__func__, __LINE__, "handle", kInstance);
    // The sign is tested as well as the parity because -2 % 2 is 0 and would otherwise pass.
    if (count < 0 || count % 2 != 0) {
        return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT,
                            "count: %d is not allowed: an even number of 0 or more (a user message and its reply, "
                            "turn by turn)",
                            static_cast<int>(count));
    }
    if (count > 0 && messages == nullptr) {
        return null_argument(__func__, __LINE__, "messages", "an array of count messages when count is above 0");
    }
    if (count / 2 > KOVRAN_HISTORY_TURNS_MAX) {
        return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT, "count: %d is not allowed: at most %d messages",
                            static_cast<int>(count), 2 * KOVRAN_HISTORY_TURNS_MAX);
    }
    if (kovran::refuse_during_run(*handle, __func__, __LINE__)) return 1;

    // Everything is checked and copied before the conversation changes.
    std::deque<kovran::RecordedTurn> turns;
    // Running total over user texts and replies together, since the transcript's byte bound covers
    // both.
    size_t bytes = 0;
    const char* const thinking_prefix = kovran::family_traits_or_unknown(handle->model_type).thinking_prefix;
    for (int32_t i = 0; i < count; ++i) {
        const kovran_message& m = messages[i];
        // Strict alternation from index 0 is what lets the loop pair messages into turns without
        // looking ahead.
        const int32_t role = i % 2 == 0 ? KOVRAN_ROLE_USER : KOVRAN_ROLE_ASSISTANT;
        if (m.role != role) {
            return bad_message(i, role == KOVRAN_ROLE_USER ? "is not a user message (KOVRAN_ROLE_USER), as every "
                                                             "even index must be"
                                                           : "is not a reply (KOVRAN_ROLE_ASSISTANT), as every odd "
                                                             "index must be");
        }
        if (m.text == nullptr) return bad_message(i, "has a NULL text");
        // The scan stops one byte past the stated length, which catches a mismatch either way
        // without reading further. For text_bytes 5, "hello" gives 5 and passes, "hi" gives 2, and
        // "hello!" gives 6. The negative test must come first, as the cast would turn such a value
        // into a huge size.
        if (m.text_bytes < 0 || strnlen(m.text, static_cast<size_t>(m.text_bytes) + 1) != static_cast<size_t>(m.text_bytes)) {
            return bad_message(i, "has a text_bytes that is not the length of its text");
        }
        bytes += static_cast<size_t>(m.text_bytes);
        // Tested before the message is copied, so an oversized history is refused without being
        // duplicated in full. The turn number counts the one in progress: indexes 4 and 5 both
        // give 3.
        if (!kovran::Transcript::within_bound(static_cast<size_t>(i / 2 + 1), bytes)) {
            return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT,
                                "messages: more than the transcript holds, %d bytes of text at most",
                                KOVRAN_HISTORY_BYTES_MAX);
        }
        if (role == KOVRAN_ROLE_USER) {
            turns.emplace_back();
            turns.back().user.assign(m.text, static_cast<size_t>(m.text_bytes));
        } else {
            // The role check guarantees that the preceding even index has already opened this
            // turn, so the deque is not empty here.
            kovran::RecordedTurn& turn = turns.back();
            turn.reply.assign(m.text, static_cast<size_t>(m.text_bytes));
            // A reply that opens with the family's thinking prefix came from a turn that
            // allowed thinking, whose prompt said so: render it the same way again.
            turn.thinking = thinking_prefix != nullptr && turn.reply.compare(0, std::strlen(thinking_prefix), thinking_prefix) == 0;
        }
    }
    // The reset has to precede the assignment, so that it acts on the old conversation and not on
    // the restored turns.
    kovran::reset_conversation(*handle);
    handle->controls.transcript.assign(std::move(turns));
    // A count of 0 is valid and simply leaves an empty conversation, with nothing to rebuild.
    handle->controls.rebuild_pending = handle->controls.transcript.size() > 0;
    KLOGI("Restored %d turns.\n", static_cast<int>(count / 2));
    KLOGD("Leave, kovran_restore_history.\n");
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}

int32_t kovran_set_context_policy(vyr_llm_handle handle, const kovran_context_policy* policy) try {
    if (handle == nullptr) return null_argument(__func__, __LINE__, "handle", kInstance);
    // NULL selects this default: drop mode with the reserve left to the library.
    kovran_context_policy chosen{sizeof(kovran_context_policy), KOVRAN_CONTEXT_DROP, 0};
    if (policy != nullptr) {
        // Just the current size is accepted here, unlike the turn report, which also takes older
        // ones.
        if (policy->struct_size != sizeof(kovran_context_policy)) {
            return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT,
                                "struct_size: %u is not allowed: sizeof(kovran_context_policy), %zu",
                                static_cast<unsigned>(policy->struct_size), sizeof(kovran_context_policy));
        }
        if (policy->mode != KOVRAN_CONTEXT_DROP && policy->mode != KOVRAN_CONTEXT_KEEP_RECENT) {
            return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT,
                                "mode: %d is not allowed: KOVRAN_CONTEXT_DROP (0) or KOVRAN_CONTEXT_KEEP_RECENT (1)",
                                static_cast<int>(policy->mode));
        }
        // Held in 64 bits, so the comparison and the window - 1 in the message are done without
        // narrowing. With a window of 1024, a reserve of 1023 is accepted and 1024 is refused.
        const int64_t window = kovran::window_of(*handle);
        // 0 is the library's own choice, which fits any window.
        if (policy->reserve_tokens < 0 || (policy->reserve_tokens > 0 && policy->reserve_tokens >= window)) {
            return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT,
                                "reserve_tokens: %d is not allowed: 0 (the smaller of 256 and a quarter of the "
                                "window) to %lld, below the window of %lld",
                                static_cast<int>(policy->reserve_tokens), static_cast<long long>(window - 1),
                                static_cast<long long>(window));
        }
        // Copied only after all fields passed; a refused policy leaves the instance's current one
        // in place.
        chosen = *policy;
    }
    if (kovran::refuse_during_run(*handle, __func__, __LINE__)) return 1;
    handle->controls.policy = chosen;
    KLOGI("context policy: %s, reserve_tokens: %d\n", chosen.mode == KOVRAN_CONTEXT_DROP ? "drop" : "keep recent",
          static_cast<int>(chosen.reserve_tokens));
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}

int32_t kovran_count_tokens(vyr_llm_handle handle, const char* text, int32_t* count) try {
    if (handle == nullptr) return null_argument(__func__, __LINE__, "handle", kInstance);
    if (text == nullptr) return null_argument(__func__, __LINE__, "text", "a NUL-terminated UTF-8 text");
    if (count == nullptr) return null_argument(__func__, __LINE__, "count", "where to write the count");
    if (kovran::refuse_during_run(*handle, __func__, __LINE__)) return 1;
    const size_t length = std::strlen(text);
    // The tokenizer call takes a 32-bit length. Without this test the cast below would wrap, and a
    // text of 4294967301 bytes would be counted as if it had 5.
    if (length > UINT32_MAX) {
        return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT, "text: %zu bytes is not allowed: at most 4294967295",
                            length);
    }
    uint32_t n = 0;
    // A nonzero result is the runtime's own code; it goes into the error text, and count is left
    // unwritten.
    if (const int32_t sized = kovran::prompt_token_count(*handle, text, static_cast<uint32_t>(length), &n); sized != 0) {
        KLOGE("ZeluGetTransformerTokenizerTokensSize failed!\n");
        return kovran::fail(KOVRAN_ERR_RUNTIME_FAILED, "ZeluGetTransformerTokenizerTokensSize returned %d",
                            static_cast<int>(sized));
    }
    // The runtime counts in unsigned 32 bits but the result is signed: 2147483648 tokens would
    // come out negative after the cast.
    if (n > INT32_MAX) {
        return kovran::fail(KOVRAN_ERR_CONTEXT_FULL, "the text has %u tokens, more than a count can carry",
                            static_cast<unsigned>(n));
    }
    *count = static_cast<int32_t>(n);
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}
