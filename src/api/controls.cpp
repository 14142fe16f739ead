// The generation controls beyond the core turn: options, the last turn's report and the
// conversation's fill.
#include <cstring>
#include <utility>

#include "api/boundary.h"
#include "api/instance.h"
#include "api/options.h"
#include "kovran.h"
#include "log/last_error.h"
#include "log/log.h"

namespace {

// Sets an instance's generation options, checks options or a parameter record without needing an
// instance, and copies out the last turn's report and the fill of the context. Settings and report
// both live in the instance's controls: one call replaces the requested options there, another
// reads the stored report back. The calls that take a handle give up with 1 when refuse_during_run
// objects, and they write to the instance or to the caller's memory only once their checks have
// passed.
constexpr const char kInstance[] = "an instance from vyr_llm_init";

}  // namespace

// NULL options are accepted and put the defaults back, because the default-constructed controls
// are then stored unchecked. Each call replaces the whole set, so nothing carries over from an
// earlier one.
int32_t kovran_set_generation_options(vyr_llm_handle handle, const kovran_generation_options* options) try {
    KLOGD("Enter, kovran_set_generation_options.\n");
    if (handle == nullptr) {
        KLOGE("Invalid argument: handle is NULL!\n");
        return kovran::fail_argument("handle", "NULL", kInstance);
    }
    if (kovran::refuse_during_run(*handle, __func__, __LINE__)) return 1;
    // The check fills this local, not the instance, so a refused record leaves the previous
    // options in force.
    kovran::RequestedControls requested;
    if (options != nullptr && kovran::check_generation_options(*options, &requested) != 0) {
        KLOGE("Invalid argument: %s!\n", kovran_last_error());
        return 1;
    }
    kovran::InstanceControls& controls = handle->controls;
    controls.requested = std::move(requested);
    // The seed is read from the stored copy because the local was moved from on the line before.
    controls.sampling.reseed(controls.requested.seed);
    const kovran::RequestedControls& o = controls.requested;
    KLOGI("utf8_whole: %d, max_new_tokens: %d, seed: %u, min_p: %f, repeat_penalty: %f, repeat_last_n: %d, "
          "stop texts: %zu\n",
          o.utf8_whole ? 1 : 0, o.max_new_tokens, o.seed, static_cast<double>(o.min_p),
          static_cast<double>(o.repeat_penalty), o.repeat_last_n == 0 ? KOVRAN_REPEAT_LAST_N_DEFAULT : o.repeat_last_n,
          o.stops.size());
    KLOGD("Leave, kovran_set_generation_options.\n");
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}

// The parsed controls are thrown away; only the verdict and the recorded reason matter. NULL
// passes, in line with the setter, where it means the defaults.
int32_t kovran_check_generation_options(const kovran_generation_options* options) try {
    kovran::RequestedControls requested;
    return options != nullptr ? kovran::check_generation_options(*options, &requested) : 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}

int32_t kovran_check_param(const vyr_llm_param* param) {
    if (param == nullptr) return kovran::fail_argument("param", "NULL", "a parameter record");
    return kovran::check_param(*param);
}

int32_t kovran_get_turn_report(vyr_llm_handle handle, kovran_turn_report* report) try {
    if (handle == nullptr || report == nullptr) {
        const char* name = handle == nullptr ? "handle" : "report";
        KLOGE("Invalid argument: %s!\n", handle == nullptr ? "handle is NULL" : "report is NULL");
        return kovran::fail_argument(name, "NULL", handle == nullptr ? kInstance : "a record to fill");
    }
    // Every size ever published stays valid and gets the fields it holds.
    const uint32_t size = report->struct_size;
    // The size comes from the caller and bounds the copy below, so it must be one of the published
    // ones before anything is written.
    if (size != KOVRAN_TURN_REPORT_SIZE_0_1 && size != KOVRAN_TURN_REPORT_SIZE_0_2 &&
        size != KOVRAN_TURN_REPORT_SIZE_0_3 && size != KOVRAN_TURN_REPORT_SIZE_0_4) {
        KLOGE("Invalid argument: %s!\n", "struct_size is not sizeof(kovran_turn_report)");
        return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT,
                            "struct_size: %u is not allowed: sizeof(kovran_turn_report), %d (or %d, %d or %d of "
                            "earlier versions)",
                            static_cast<unsigned>(size), KOVRAN_TURN_REPORT_SIZE_0_4, KOVRAN_TURN_REPORT_SIZE_0_1,
                            KOVRAN_TURN_REPORT_SIZE_0_2, KOVRAN_TURN_REPORT_SIZE_0_3);
    }
    if (kovran::refuse_during_run(*handle, __func__, __LINE__)) return 1;
    std::memcpy(report, &handle->controls.last_report, size);
    // The stored record carries its own struct_size, so the caller's is put back after the copy
    // and the same record can be passed again.
    report->struct_size = size;
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}

// Both outputs stay untouched on failure. With several NULL arguments, the first in parameter
// order is the one named.
int32_t kovran_get_context_usage(vyr_llm_handle handle, int32_t* used, int32_t* limit) try {
    if (handle == nullptr || used == nullptr || limit == nullptr) {
        const char* name = handle == nullptr ? "handle" : used == nullptr ? "used" : "limit";
        KLOGE("Invalid argument: %s is NULL!\n", name);
        return kovran::fail_argument(name, "NULL", handle == nullptr ? kInstance : "where to write the count");
    }
    if (kovran::refuse_during_run(*handle, __func__, __LINE__)) return 1;
    *used = handle->history_len;
    *limit = handle->max_len;
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}
