#include "api/instance.h"

#include "common/family.h"
#include "log/last_error.h"
#include "log/log.h"

namespace kovran {

void reset_conversation(vyr_llm_instance& instance) {
    KOVRAN_LOG_AS("vyr_llm_reset", KOVRAN_LOG_DEBUG, "Enter, vyr_llm_reset.\n");
    // A runtime that fails to clear its state has still been told; the instance starts over.
    zelu_func.ZeluResetTransformer(instance.runtime_context);
    instance.history_len = 0;
    instance.first_turn = true;
    instance.controls.transcript.clear();
    instance.controls.rebuild_pending = false;
    KOVRAN_LOG_AS("vyr_llm_reset", KOVRAN_LOG_DEBUG, "Leave, vyr_llm_reset.\n");
}

void clear_runtime_conversation(vyr_llm_instance& instance) {
    zelu_func.ZeluResetTransformer(instance.runtime_context);
    instance.history_len = 0;
}

void stop_generation(vyr_llm_instance& instance, bool by_caller) {
    KOVRAN_LOG_AS("vyr_llm_break", KOVRAN_LOG_DEBUG, "Enter, vyr_llm_break.\n");
    // This may run on another thread while a run waits: only the context is read, and the
    // flag that tells the run its end came from the caller is atomic.
    if (by_caller) instance.controls.break_requested.store(true);
    zelu_func.ZeluBreakTransformer(instance.runtime_context);
    KOVRAN_LOG_AS("vyr_llm_break", KOVRAN_LOG_DEBUG, "Leave, vyr_llm_break.\n");
}

int64_t window_of(const vyr_llm_instance& instance) {
    const int64_t input = instance.input_desc[0].shape[3];
    return input > 0 && input < instance.max_len ? input : instance.max_len;
}

int32_t prompt_token_count(const vyr_llm_instance& instance, const char* text, uint32_t length, uint32_t* count) {
    const bool special = family_traits_or_unknown(instance.model_type).special_tokens;
    return zelu_func.ZeluGetTransformerTokenizerTokensSize(instance.runtime_context, text, length, special ? 1 : 0, 1,
                                                          count);
}

bool refuse_during_run(const vyr_llm_instance& instance, const char* func, int line) {
    if (!instance.controls.running.load()) return false;
    kovran_log_print(KOVRAN_LOG_ERROR, func, line, "Not allowed while a turn runs!\n");
    fail(KOVRAN_ERR_BUSY, "%s: not allowed while a turn runs on this instance", func);
    return true;
}

}  // namespace kovran
