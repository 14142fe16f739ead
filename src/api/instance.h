// The record behind vyr_llm_handle. Callers only ever see the opaque handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "api/options.h"
#include "api/response_format.h"
#include "api/sampling_state.h"
#include "api/transcript.h"
#include "kovran.h"
#include "runtime/zelu.h"

namespace kovran {

constexpr kovran_turn_report empty_report(int32_t end_reason) {
    return kovran_turn_report{sizeof(kovran_turn_report), end_reason, 0, 0, 0, 0, 0, 0.0, 0.0, 0.0, 0.0,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// What the caller asked of the thinking section.
struct ThinkingRequest {
    int32_t mode = KOVRAN_THINKING_INLINE;
    int32_t budget_tokens = 0;
    // Empty: the family's marker.
    std::string open;
    std::string close;

    bool set = false;  // options were given: the section is followed, and counted

    bool applies() const { return set; }
};

// What an instance holds beyond the record's documented fields. The request and the report
// are set between turns on the caller's thread; a turn derives what it applies at its start.
struct InstanceControls {
    RequestedControls requested;
    AppliedControls applied;
    kovran_turn_report last_report = empty_report(KOVRAN_END_NONE);
    InstanceSampling sampling;
    // Between the run loop and the callback; kept for its storage from turn to turn.
    TextStream stream;
    // The thinking channel's stream in KOVRAN_THINKING_SEPARATE, likewise.
    TextStream thinking_stream;
    // A run is in progress: calls that must not overlap it are refused.
    std::atomic<bool> running{false};
    // The caller's break came during this run, which tells it from a runtime that stopped
    // by itself.
    std::atomic<bool> break_requested{false};

    // The conversation as text, and what a turn does when it would outgrow the window.
    Transcript transcript;
    kovran_context_policy policy{sizeof(kovran_context_policy), KOVRAN_CONTEXT_DROP, 0};
    // The runtime holds less of the conversation than the transcript (after a restore, or a
    // reply that filled the window): the next turn sends it again, rebuilt to fit.
    bool rebuild_pending = false;

    // How the thinking section is delivered (kovran_set_thinking), and its markers' ids as
    // the runtime tokenized them, kept for as long as the markers stay the same.
    ThinkingRequest thinking;
    std::string thinking_ids_for;  // the open and close markers the ids belong to
    std::vector<int32_t> open_ids;
    std::vector<int32_t> close_ids;
    // The channel of the piece a callback is being given.
    std::atomic<int32_t> piece_channel{KOVRAN_CHANNEL_ANSWER};

    // The response format (kovran_set_response_format) and what formatted turns keep.
    FormatState format;
};

}  // namespace kovran

struct vyr_llm_instance {
    ZeluContext runtime_context;
    int32_t num_inputs;   // never above VYR_LLM_MAX_TENSORS
    int32_t num_outputs;  // never above VYR_LLM_MAX_TENSORS
    ZeluTensorDesc input_desc[VYR_LLM_MAX_TENSORS];
    ZeluTensorDesc output_desc[VYR_LLM_MAX_TENSORS];
    uint8_t* output_buffer[VYR_LLM_MAX_TENSORS];
    // Constant after vyr_llm_init: the prediction handler reads these from the runtime's
    // thread without a lock.
    int32_t model_type;
    int32_t sampling_mode;
    int32_t top_k;
    float top_p;
    float temperature;
    float repeat_penalty;
    uint32_t eos_token;
    uint32_t eot_token;
    int32_t max_len;
    // The conversation, touched only by the caller's thread.
    bool first_turn;
    std::string prompt;
    int32_t history_len;
    char token_text[VYR_LLM_TOKEN_TEXT_MAX + 1];
    bool use_custom_template;
    char custom_system[VYR_LLM_TEMPLATE_TEXT_MAX + 1];
    char custom_prefix[VYR_LLM_TEMPLATE_TEXT_MAX + 1];
    char custom_suffix[VYR_LLM_TEMPLATE_TEXT_MAX + 1];
    vyr_llm_callback callback;

    // State beyond the core turn; every instance has it, at the defaults until set.
    kovran::InstanceControls controls;
};

namespace kovran {

// Bytes of the buffer given to the runtime for an output whose descriptor reports
// `desc_size` bytes: rounded up to whole 4096-byte pages plus one spare page. Computed in
// 64 bits so that no descriptor value overflows; a result of 0 or less means the
// descriptor leaves no room for a buffer.
inline int64_t output_buffer_bytes(int32_t desc_size) {
    return (static_cast<int64_t>(desc_size) + 8191) & ~static_cast<int64_t>(4095);
}

}  // namespace kovran

namespace kovran {

// The operations that the exported functions and a turn share. Each logs under the name of
// the exported function that a log reader knows it by.

// Clears the conversation: the runtime's state, the position count, the first-turn flag
// and the transcript.
void reset_conversation(vyr_llm_instance& instance);

// Clears only what the runtime holds, for a conversation that goes on from its transcript.
void clear_runtime_conversation(vyr_llm_instance& instance);

// Asks the runtime to end the current generation; `by_caller` marks the end as the
// caller's break. Safe from another thread during a run.
void stop_generation(vyr_llm_instance& instance, bool by_caller);

// The positions a conversation may take: the model's maximum length, or its input length
// where that is smaller.
int64_t window_of(const vyr_llm_instance& instance);

// The runtime's token count of `length` bytes at `text`, tokenized as a turn's prompt is
// (the family's tokenizer settings); returns the runtime's result.
int32_t prompt_token_count(const vyr_llm_instance& instance, const char* text, uint32_t length, uint32_t* count);

// Refuses a call that must not overlap a run when one is in progress: logs, records
// KOVRAN_ERR_BUSY naming `func`, and returns true.
bool refuse_during_run(const vyr_llm_instance& instance, const char* func, int line);

}  // namespace kovran
