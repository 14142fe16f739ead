// The generation controls beyond the core turn: options, the last turn's report and the
// conversation's fill.
#include <utility>

#include "api/boundary.h"
#include "api/instance.h"
#include "api/options.h"
#include "kovran.h"
#include "log/log.h"

namespace {

// Between turns only: a run reads these fields, and the callback runs inside one.
bool idle(vyr_llm_handle handle, const char* func, int line) {
    if (handle->controls == nullptr) {
        kovran_log_print(KOVRAN_LOG_ERROR, func, line, "Invalid argument: the handle did not come from vyr_llm_init!\n");
        return false;
    }
    if (handle->controls->running.load()) {
        kovran_log_print(KOVRAN_LOG_ERROR, func, line, "Not allowed while a turn runs!\n");
        return false;
    }
    return true;
}

}  // namespace

int32_t kovran_set_generation_options(vyr_llm_handle handle, const kovran_generation_options* options) try {
    KLOGD("Enter, kovran_set_generation_options.\n");
    if (handle == nullptr) {
        KLOGE("Invalid argument: handle is NULL!\n");
        return 1;
    }
    if (!idle(handle, __func__, __LINE__)) return 1;
    kovran::GenerationOptions parsed;
    if (options != nullptr) {
        if (const char* why = kovran::parse_generation_options(*options, &parsed)) {
            KLOGE("Invalid argument: %s!\n", why);
            return 1;
        }
    }
    kovran::InstanceControls& controls = *handle->controls;
    controls.options = std::move(parsed);
    controls.sampling.configure(controls.options);
    const kovran::GenerationOptions& o = controls.options;
    KLOGI("utf8_whole: %d, max_new_tokens: %d, seed: %u, min_p: %f, repeat_penalty: %f, repeat_last_n: %d, "
          "stop texts: %zu\n",
          o.text.utf8_whole ? 1 : 0, o.text.max_tokens, o.seed, static_cast<double>(o.min_p),
          static_cast<double>(o.repeat_penalty), o.repeat_last_n, o.text.stops.size());
    KLOGD("Leave, kovran_set_generation_options.\n");
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}

int32_t kovran_get_turn_report(vyr_llm_handle handle, kovran_turn_report* report) try {
    if (handle == nullptr || report == nullptr || report->struct_size != sizeof(kovran_turn_report)) {
        KLOGE("Invalid argument: %s!\n", handle == nullptr   ? "handle is NULL"
                                         : report == nullptr ? "report is NULL"
                                                             : "struct_size is not sizeof(kovran_turn_report)");
        return 1;
    }
    if (!idle(handle, __func__, __LINE__)) return 1;
    *report = handle->controls->last_report;
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}

int32_t kovran_get_context_usage(vyr_llm_handle handle, int32_t* used, int32_t* limit) try {
    if (handle == nullptr || used == nullptr || limit == nullptr) {
        KLOGE("Invalid argument: %s is NULL!\n", handle == nullptr ? "handle" : used == nullptr ? "used" : "limit");
        return 1;
    }
    if (!idle(handle, __func__, __LINE__)) return 1;
    *used = handle->history_len;
    *limit = handle->max_len;
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}
