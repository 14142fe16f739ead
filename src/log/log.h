// The library's own logging: every record carries the calling function and line.
#pragma once

#include "kovran.h"

#define KOVRAN_LOG(level, ...) kovran_log_print((level), __func__, __LINE__, __VA_ARGS__)
#define KLOGE(...) KOVRAN_LOG(KOVRAN_LOG_ERROR, __VA_ARGS__)
#define KLOGW(...) KOVRAN_LOG(KOVRAN_LOG_WARN, __VA_ARGS__)
#define KLOGI(...) KOVRAN_LOG(KOVRAN_LOG_INFO, __VA_ARGS__)
#define KLOGD(...) KOVRAN_LOG(KOVRAN_LOG_DEBUG, __VA_ARGS__)
// For the helper functions of one exported function: their records carry its name, as the
// log's readers know the operation by that name.
#define KOVRAN_LOG_AS(func, level, ...) kovran_log_print((level), (func), __LINE__, __VA_ARGS__)
// Pieces of one line (lists of token ids); the line is written at its '\n'.
#define KLOG_RAW(...) kovran_log_raw_print(KOVRAN_LOG_INFO, __VA_ARGS__)
