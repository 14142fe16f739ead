#include "api/instance.h"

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

bool refuse_during_run(const vyr_llm_instance& instance, const char* func, int line) {
    if (!instance.controls.running.load()) return false;
    kovran_log_print(KOVRAN_LOG_ERROR, func, line, "Not allowed while a turn runs!\n");
    fail(KOVRAN_ERR_BUSY, "%s: not allowed while a turn runs on this instance", func);
    return true;
}

}  // namespace kovran
