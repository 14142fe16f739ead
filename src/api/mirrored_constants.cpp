// Constants that stand in more than one place must agree, and the public records keep
// their layout: callers compiled against an older header, and bindings that mirror the
// records in another language, depend on both. Checked here once, at build time.
#include <cstddef>

#include "api/instance.h"
#include "common/family.h"
#include "kovran.h"
#include "runtime/zelu.h"

// The element types the runtime speaks.
static_assert(code_of(ZeluDataType::u8) == 0 && code_of(ZeluDataType::i64) == 7, "element type codes");
static_assert(code_of(ZeluDataType::fp16) == 8 && code_of(ZeluDataType::fp32) == 9, "element type codes");

// The family codes listed in the header's catalogue comment.
static_assert(kovran::code_of(kovran::Family::deepseek) == 0 && kovran::code_of(kovran::Family::qwen) == 4 &&
                  kovran::code_of(kovran::Family::tiny_llama) == 5 && kovran::code_of(kovran::Family::minicpm4) == 9,
              "family codes");

// Sampling modes and log levels as the catalogue names them and the log numbers them.
static_assert(VYR_LLM_SAMPLING_ARG_MAX == 0 && VYR_LLM_SAMPLING_TOP_P == 1 && VYR_LLM_SAMPLING_TOP_K == 2,
              "sampling mode codes");
static_assert(KOVRAN_LOG_ERROR == 0 && KOVRAN_LOG_WARN == 1 && KOVRAN_LOG_INFO == 2 && KOVRAN_LOG_DEBUG == 3,
              "log levels");

// The limits of the header and the arrays that hold what they limit.
static_assert(sizeof(vyr_llm_instance::token_text) == VYR_LLM_TOKEN_TEXT_MAX + 1, "token text");
static_assert(sizeof(vyr_llm_instance::custom_system) == VYR_LLM_TEMPLATE_TEXT_MAX + 1, "template texts");
static_assert(sizeof(vyr_llm_instance::input_desc) / sizeof(ZeluTensorDesc) == VYR_LLM_MAX_TENSORS, "tensors");
static_assert(sizeof(vyr_llm_instance::output_buffer) / sizeof(uint8_t*) == VYR_LLM_MAX_TENSORS, "tensors");
static_assert(KOVRAN_PIECE_BYTES_MAX == VYR_LLM_TOKEN_TEXT_MAX, "a piece fills at most the token text");

// The public records on LP64 (arm64 and x86-64).
static_assert(sizeof(void*) != 8 || (offsetof(vyr_llm_param, sampling_mode) == 8 && sizeof(vyr_llm_param) == 32),
              "vyr_llm_param layout");
static_assert(sizeof(vyr_llm_run_option) == 12, "vyr_llm_run_option layout");
static_assert(sizeof(void*) != 8 || sizeof(vyr_llm_result) == 16, "vyr_llm_result layout");
static_assert(offsetof(kovran_generation_options, struct_size) == 0 &&
                  offsetof(kovran_generation_options, utf8_whole) == 4 &&
                  offsetof(kovran_generation_options, max_new_tokens) == 8 &&
                  offsetof(kovran_generation_options, seed) == 12 && offsetof(kovran_generation_options, min_p) == 16 &&
                  offsetof(kovran_generation_options, repeat_penalty) == 20 &&
                  offsetof(kovran_generation_options, repeat_last_n) == 24 &&
                  offsetof(kovran_generation_options, num_stop) == 28 && offsetof(kovran_generation_options, stop) == 32,
              "kovran_generation_options layout");
static_assert(sizeof(void*) != 8 || sizeof(kovran_generation_options) == 40, "kovran_generation_options layout");
static_assert(offsetof(kovran_turn_report, end_reason) == 4 && offsetof(kovran_turn_report, delivered_tokens) == 16 &&
                  offsetof(kovran_turn_report, delivered_bytes) == 24 &&
                  offsetof(kovran_turn_report, time_to_first_token_ms) == 32 &&
                  offsetof(kovran_turn_report, decode_tokens_per_second) == 56 &&
                  offsetof(kovran_turn_report, rebuilt) == KOVRAN_TURN_REPORT_SIZE_0_1 &&
                  offsetof(kovran_turn_report, reserved2) == 84 &&
                  offsetof(kovran_turn_report, thinking_tokens) == KOVRAN_TURN_REPORT_SIZE_0_2 &&
                  offsetof(kovran_turn_report, format_complete) == KOVRAN_TURN_REPORT_SIZE_0_3 &&
                  sizeof(kovran_turn_report) == KOVRAN_TURN_REPORT_SIZE_0_4,
              "kovran_turn_report layout");
static_assert(sizeof(kovran_message) == 16 && offsetof(kovran_message, text) == 8, "kovran_message layout");
static_assert(sizeof(kovran_context_policy) == 12, "kovran_context_policy layout");
static_assert(sizeof(kovran_thinking_options) == 32 && offsetof(kovran_thinking_options, open) == 16,
              "kovran_thinking_options layout");
static_assert(sizeof(void*) != 8 || (sizeof(kovran_response_format) == 24 && offsetof(kovran_response_format, text) == 8 &&
                                     offsetof(kovran_response_format, whitespace) == 16),
              "kovran_response_format layout");
