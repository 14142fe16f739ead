// One chat turn: prompt, tokens, generation streamed to the callback, statistics.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/boundary.h"
#include "api/instance.h"
#include "common/family.h"
#include "kovran.h"
#include "log/log.h"
#include "runtime/zelu.h"

namespace {

// True when `token` completes the family's stop sequence: the tokens delivered just
// before it in this run, with it, are exactly the sequence. A sliding window, so stray
// members of the sequence earlier in the turn do not hide a later match.
bool completes_stop_sequence(const kovran::StopSequence& stop, const std::vector<int64_t>& delivered, int64_t token) {
    if (stop.length == 0 || token != stop.ids[stop.length - 1] || delivered.size() < stop.length - 1) return false;
    const int64_t* tail = delivered.data() + (delivered.size() - (stop.length - 1));
    for (size_t i = 0; i + 1 < stop.length; ++i) {
        if (tail[i] != stop.ids[i]) return false;
    }
    return true;
}

enum class End { kNormal, kError };

}  // namespace

int32_t vyr_llm_run(vyr_llm_handle handle, const vyr_llm_input* input, const vyr_llm_run_option* option,
                    void* user_data) try {
    KLOGD("Enter, vyr_llm_run.\n");
    if (handle == nullptr || input == nullptr || input->text == nullptr || option == nullptr) {
        KLOGE("Invalid argument: %s is NULL!\n",
              handle == nullptr  ? "handle"
              : input == nullptr ? "input"
              : option == nullptr ? "option"
                                  : "input text");
        return 1;
    }
    vyr_llm_instance* const instance = handle;
    const ZeluContext context = instance->runtime_context;

    if (input->input_type != VYR_LLM_INPUT_TEXT) {
        KLOGE("Currently, this type is not supported, input_type = %d.\n", input->input_type);
        return 1;
    }
    std::string user_text(input->text);

    const int32_t built =
        instance->use_custom_template
            ? common_build_prompt_use_customer(std::move(user_text), instance->custom_system,
                                               instance->custom_prefix, instance->custom_suffix,
                                               &instance->first_turn, &instance->prompt, instance->model_type)
            : common_build_prompt(std::move(user_text), &instance->first_turn, &instance->prompt,
                                  instance->model_type, option->enable_thinking);
    if (built != 0) {
        KLOGE("common_build_prompt failed!\n");
        return 1;
    }
    KLOGI("\nprompt:\n%s\n", instance->prompt.c_str());

    const int32_t input_length_max = instance->input_desc[0].shape[3];
    KLOGI("input_length_max: %d\n", input_length_max);

    const kovran::FamilyTraits& family = kovran::family_traits_or_unknown(instance->model_type);
    const int32_t special_flag = family.special_tokens ? 1 : 0;
    uint32_t count = 0;
    if (zelu_func.ZeluGetTransformerTokenizerTokensSize(context, instance->prompt.data(),
                                                        static_cast<uint32_t>(instance->prompt.size()),
                                                        special_flag, 1, &count) != 0 ||
        count > UINT32_MAX / sizeof(int32_t)) {
        // The ids travel with a 32-bit byte size, so a larger count cannot be fetched.
        KLOGE("ZeluGetTransformerTokenizerTokensSize failed!\n");
        vyr_llm_reset(handle);
        return 1;
    }
    std::vector<int32_t> input_tokens;
    bool fetched = false;
    try {
        input_tokens.assign(count, 0);
        fetched = zelu_func.ZeluGetTransformerTokenizerTokens(context, input_tokens.data(),
                                                              static_cast<uint32_t>(count * sizeof(int32_t))) == 0;
    } catch (const std::bad_alloc&) {
        // No room for the ids counts as not getting them.
    }
    if (!fetched) {
        KLOGE("ZeluGetTransformerTokenizerTokens failed!\n");
        vyr_llm_reset(handle);
        return 1;
    }
    const uint32_t n = count;
    KLOGI("input_valid_length: %d\n", static_cast<int>(n));
    KLOGI("input tokens:\n");
    for (int32_t id : input_tokens) KLOG_RAW("%d,", id);
    KLOG_RAW("\n");

    // 64 bits: a long conversation plus a large prompt must not wrap past the limit.
    const int64_t first_generated = static_cast<int64_t>(instance->history_len) + n;
    if (first_generated >= instance->max_len) {
        KLOGW("Warning: The maximum number of tokens in the context window has been exceeded. Restart the talk");
        vyr_llm_reset(handle);
        return 0;
    }
    if (zelu_func.ZeluSetInputTokens(context, input_tokens.data(), n) != 0) {
        KLOGE("ZeluSetInputTokens failed!\n");
        vyr_llm_reset(handle);
        return 1;
    }
    if (zelu_func.ZeluInvokeTransformer(context, n) != 0) {
        KLOGE("ZeluInvokeTransformer failed!\n");
        vyr_llm_reset(handle);
        return 1;
    }

    // Output 0 holds the conversation's token ids, one 64-bit element per position.
    const int64_t output_elements =
        instance->num_outputs > 0 && instance->output_buffer[0] != nullptr
            ? kovran::output_buffer_bytes(instance->output_desc[0].size) / static_cast<int64_t>(sizeof(int64_t))
            : 0;
    const char* const thinking_prefix = option->enable_thinking != 0 ? family.thinking_prefix : nullptr;

    vyr_llm_result result{instance->token_text, 0};
    std::vector<int64_t> output_tokens;
    std::vector<double> loop_times;
    std::vector<char> text;
    std::string piece;
    int32_t position = 1;
    End end = End::kNormal;

    for (;;) {
        const auto t0 = std::chrono::steady_clock::now();
        position = 1;
        const int32_t waited = zelu_func.ZeluWaitTransformer(context, &position);
        if (waited == ZELU_RESULT_NOT_RUNNING) {
            KLOG_RAW("\n");
            KLOGW("No invoke exist!\n");
            if (position == input_length_max) {
                KLOGW("Invoke is over max input length!\n");
                vyr_llm_reset(handle);
                return 0;
            }
            KLOGI("Invoke is break!\n");
            break;
        }
        if (waited != 0) {
            KLOGE("ZeluWaitTransformer failed!\n");
            end = End::kError;
            break;
        }
        if (output_elements == 0) {
            KLOGE("No output buffer holds the generated tokens!\n");
            end = End::kError;
            break;
        }
        if (position < 1 || position > output_elements) {
            KLOGE("ZeluWaitTransformer reported position %d outside output 0 (%lld tokens)!\n", position,
                  static_cast<long long>(output_elements));
            end = End::kError;
            break;
        }
        int64_t token;
        std::memcpy(&token, instance->output_buffer[0] + static_cast<size_t>(position - 1) * sizeof token,
                    sizeof token);

        if (token == static_cast<int64_t>(instance->eos_token) ||
            token == static_cast<int64_t>(instance->eot_token)) {
            KLOG_RAW("\n");
            KLOGI("Encountering the EOS or EOT\n");
            break;
        }
        if (completes_stop_sequence(family.stop_sequence, output_tokens, token)) {
            vyr_llm_break(handle);
            break;
        }
        output_tokens.push_back(token);

        const uint32_t token_low = static_cast<uint32_t>(token);
        uint32_t size = 0;
        if (zelu_func.ZeluGetTransformerTokenizerStringSize(context, token_low, 0, &size) != 0) {
            KLOGE("ZeluGetTransformerTokenizerStringSize failed!\n");
            end = End::kError;
            break;
        }
        // One byte more than the runtime may fill: an empty text (size 0) still gets a
        // buffer to point at, never the null data() of an empty vector.
        text.assign(static_cast<size_t>(size) + 1, '\0');
        if (zelu_func.ZeluGetTransformerTokenizerString(context, text.data(), size) != 0) {
            KLOGE("ZeluGetTransformerTokenizerString failed!\n");
            end = End::kError;
            break;
        }
        piece.assign(text.data(), strnlen(text.data(), size));
        if (thinking_prefix != nullptr && static_cast<int64_t>(position) - 1 == first_generated) {
            piece.insert(0, thinking_prefix);
        }
        std::snprintf(instance->token_text, sizeof instance->token_text, "%s", piece.c_str());
        result.token_id = token_low;
        if (instance->callback != nullptr) instance->callback(&result, user_data, VYR_LLM_STATE_RUNNING);

        const auto t1 = std::chrono::steady_clock::now();
        loop_times.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) /
                             1000000.0);
    }

    if (!loop_times.empty()) {
        double sum = 0;
        for (size_t i = 0; i < loop_times.size(); ++i) {
            KLOGI("Loop %zu time: %.3f ms\n", i, loop_times[i]);
            sum += loop_times[i];
        }
        KLOGI("Average loop time: %.3f ms\n", sum / static_cast<double>(loop_times.size()));
        KLOGI("Tokens per second: %.3f tokens/s\n", static_cast<double>(loop_times.size()) / (sum / 1000));
    } else {
        KLOGI("No loop time recorded!\n");
    }
    if (instance->callback != nullptr) {
        instance->callback(&result, user_data, end == End::kNormal ? VYR_LLM_STATE_FINISHED : VYR_LLM_STATE_ERROR);
    }
    if (end == End::kError) {
        vyr_llm_reset(handle);
        return 1;
    }

    KLOGI("output tokens:\n");
    for (int64_t id : output_tokens) KLOG_RAW("%ld,", static_cast<long>(id));
    KLOG_RAW("\n");
    instance->history_len = position;
    if (option->keep_history == 0) {
        KLOGI("Clear history info!\n");
        vyr_llm_reset(handle);
    }
    KLOGD("Leave, vyr_llm_run.\n");
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}
