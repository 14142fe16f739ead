// One chat turn, as a list of phases: build the prompt, fetch its tokens, start the
// generation, stream the reply, log the statistics, then end the turn.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/boundary.h"
#include "api/instance.h"
#include "api/rebuild.h"
#include "common/family.h"
#include "common/prompt.h"
#include "common/thinking.h"
#include "kovran.h"
#include "log/last_error.h"
#include "log/log.h"
#include "runtime/zelu.h"

// Every record of a turn carries the exported function's name, whichever phase writes it.
#define RUN_LOGE(...) KOVRAN_LOG_AS("vyr_llm_run", KOVRAN_LOG_ERROR, __VA_ARGS__)
#define RUN_LOGW(...) KOVRAN_LOG_AS("vyr_llm_run", KOVRAN_LOG_WARN, __VA_ARGS__)
#define RUN_LOGI(...) KOVRAN_LOG_AS("vyr_llm_run", KOVRAN_LOG_INFO, __VA_ARGS__)
#define RUN_LOGD(...) KOVRAN_LOG_AS("vyr_llm_run", KOVRAN_LOG_DEBUG, __VA_ARGS__)

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1000000.0;
}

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

// Records a runtime call's failure as the thread's last error; false, for the phase to return.
bool runtime_failed(const char* entry_point, int32_t result) {
    kovran::fail(KOVRAN_ERR_RUNTIME_FAILED, "%s returned %d during the turn", entry_point, static_cast<int>(result));
    return false;
}

// How the reply stream ended.
enum class Ending {
    normal,        // final state 1
    error,         // final state 2
    input_length,  // the runtime reached the input length: the turn is dropped, or under
                   // the keep-recent policy ends with the window full
};

// The working data of one run, released when it returns. Its report becomes the
// instance's last report on every exit, failures and exceptions included.
struct Turn {
    vyr_llm_instance& instance;
    kovran::InstanceControls& controls;
    const vyr_llm_run_option& option;
    void* user_data;
    const kovran::FamilyTraits& family;
    Clock::time_point started;
    kovran_turn_report report = kovran::empty_report(KOVRAN_END_ERROR);

    int32_t input_length_max = 0;
    std::vector<int32_t> input_tokens;
    int64_t first_generated = 0;  // position - 1 of the turn's first generated token
    // For the transcript: the user's text and every byte the callback received (in the
    // thinking modes that split the reply, the answer's bytes).
    std::string user_text;
    std::string reply;

    // The thinking section, when options for it apply to this turn.
    struct Thinking {
        bool applies = false;
        bool splits = false;  // SEPARATE or HIDE: the section goes its own way
        int32_t mode = KOVRAN_THINKING_INLINE;
        std::string open;
        std::string close;
        kovran::ThinkingSplitter splitter;
        bool answer_started = false;
        kovran::StreamEnd answer_end = kovran::StreamEnd::more;
        int32_t cap = 0;        // max_new_tokens over every token
        int32_t undecided = 0;  // tokens before the reply's start was decided
        int32_t token = 0;      // the token being pushed, counting from 1
        int32_t counted = 0;    // the latest token whose text reached the callback
        int32_t delivered = 0;
    } thinking;

    // A response format applies: the whole reply is in it.
    bool formatted = false;

    vyr_llm_result result{nullptr, 0};
    std::vector<int64_t> output_tokens;
    std::vector<double> loop_times;
    int32_t position = 1;

    Turn(vyr_llm_instance& owner, const vyr_llm_run_option& run_option, void* callback_data)
        : instance(owner),
          controls(owner.controls),
          option(run_option),
          user_data(callback_data),
          family(kovran::family_traits_or_unknown(owner.model_type)),
          started(Clock::now()),
          formatted(owner.controls.format.request.applies()),
          result{owner.token_text, 0} {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { controls.last_report = report; }

    void call_back(int32_t state) {
        if (instance.callback != nullptr) instance.callback(&result, user_data, state);
    }
};

// One piece of at most VYR_LLM_TOKEN_TEXT_MAX bytes becomes the token text of a state 0
// call.
void deliver_on(Turn& turn, const char* piece, size_t length, uint32_t token_id) {
    if (turn.thinking.counted != turn.thinking.token) {
        turn.thinking.counted = turn.thinking.token;
        ++turn.thinking.delivered;
    }
    std::memcpy(turn.instance.token_text, piece, length);
    turn.instance.token_text[length] = '\0';
    turn.result.token_id = token_id;
    turn.call_back(VYR_LLM_STATE_RUNNING);
}

// The answer stream's sink (the whole reply's without thinking options).
void deliver_piece(void* context, const char* piece, size_t length, uint32_t token_id) {
    Turn& turn = *static_cast<Turn*>(context);
    turn.reply.append(piece, length);
    deliver_on(turn, piece, length, token_id);
}

// The thinking stream's sink, in KOVRAN_THINKING_SEPARATE. Every other piece is an answer's,
// the channel's value between pieces.
void deliver_thinking(void* context, const char* piece, size_t length, uint32_t token_id) {
    Turn& turn = *static_cast<Turn*>(context);
    turn.controls.piece_channel.store(KOVRAN_CHANNEL_THINKING);
    deliver_on(turn, piece, length, token_id);
    turn.controls.piece_channel.store(KOVRAN_CHANNEL_ANSWER);
}

// The splitter's sink: thinking to its own stream (or nowhere, hidden), the answer through
// the stream that applies the stop texts.
void route_split(void* context, kovran::Channel channel, const char* bytes, size_t length, uint32_t token_id) {
    Turn& turn = *static_cast<Turn*>(context);
    Turn::Thinking& thinking = turn.thinking;
    if (channel == kovran::Channel::thinking) {
        if (thinking.mode == KOVRAN_THINKING_SEPARATE) turn.controls.thinking_stream.push(bytes, length, token_id);
        return;
    }
    if (!thinking.answer_started) {
        // What the thinking stream still holds goes out before the answer's first piece.
        thinking.answer_started = true;
        turn.controls.thinking_stream.finish();
    }
    const kovran::StreamEnd end = turn.controls.stream.push(bytes, length, token_id);
    if (thinking.answer_end == kovran::StreamEnd::more) thinking.answer_end = end;
}

bool build_prompt(Turn& turn, const char* text) {
    vyr_llm_instance& instance = turn.instance;
    std::string user_text(text);
    const int32_t built =
        instance.use_custom_template
            ? common_build_prompt_use_customer(std::move(user_text), instance.custom_system, instance.custom_prefix,
                                               instance.custom_suffix, &instance.first_turn, &instance.prompt,
                                               instance.model_type)
            : common_build_prompt(std::move(user_text), &instance.first_turn, &instance.prompt, instance.model_type,
                                  turn.option.enable_thinking);
    if (built != 0) {
        // The builder has recorded why.
        RUN_LOGE("common_build_prompt failed!\n");
        return false;
    }
    RUN_LOGI("\nprompt:\n%s\n", instance.prompt.c_str());
    return true;
}

bool fetch_prompt_tokens(Turn& turn) {
    vyr_llm_instance& instance = turn.instance;
    const ZeluContext context = instance.runtime_context;
    turn.input_length_max = instance.input_desc[0].shape[3];
    RUN_LOGI("input_length_max: %d\n", turn.input_length_max);

    uint32_t count = 0;
    const int32_t sized =
        kovran::prompt_token_count(instance, instance.prompt.data(), static_cast<uint32_t>(instance.prompt.size()), &count);
    // The ids travel with a 32-bit byte size, so a larger count cannot be fetched.
    if (sized != 0 || count > UINT32_MAX / sizeof(int32_t)) {
        RUN_LOGE("ZeluGetTransformerTokenizerTokensSize failed!\n");
        if (sized != 0) return runtime_failed("ZeluGetTransformerTokenizerTokensSize", sized);
        kovran::fail(KOVRAN_ERR_CONTEXT_FULL, "the prompt has %u tokens, more than any context window holds",
                     static_cast<unsigned>(count));
        return false;
    }
    int32_t fetched = 0;
    try {
        turn.input_tokens.assign(count, 0);
        fetched = zelu_func.ZeluGetTransformerTokenizerTokens(context, turn.input_tokens.data(),
                                                              static_cast<uint32_t>(count * sizeof(int32_t)));
    } catch (const std::bad_alloc&) {
        // No room for the ids counts as not getting them.
        RUN_LOGE("ZeluGetTransformerTokenizerTokens failed!\n");
        kovran::fail(KOVRAN_ERR_OUT_OF_MEMORY, "no memory for the prompt's %u token ids", static_cast<unsigned>(count));
        return false;
    }
    if (fetched != 0) {
        RUN_LOGE("ZeluGetTransformerTokenizerTokens failed!\n");
        return runtime_failed("ZeluGetTransformerTokenizerTokens", fetched);
    }
    turn.report.prompt_tokens = static_cast<int32_t>(count);
    RUN_LOGI("input_valid_length: %d\n", static_cast<int>(count));
    RUN_LOGI("input tokens:\n");
    for (int32_t id : turn.input_tokens) KLOG_RAW("%d,", id);
    KLOG_RAW("\n");
    return true;
}

// The conversation plus this prompt must leave the model room for a reply. 64 bits: a
// long conversation plus a large prompt must not wrap past the limit.
bool fits_context(Turn& turn) {
    turn.first_generated = static_cast<int64_t>(turn.instance.history_len) + static_cast<int64_t>(turn.input_tokens.size());
    return turn.first_generated < turn.instance.max_len;
}

// ---- Making room: a conversation rebuilt from its transcript ----

// The room kept for the reply when choosing what fits.
int64_t reserve_of(const Turn& turn) {
    const int32_t asked = turn.controls.policy.reserve_tokens;
    return asked > 0 ? asked : std::min<int64_t>(256, kovran::window_of(turn.instance) / 4);
}

kovran::PromptStyle style_of(const vyr_llm_instance& instance) {
    return kovran::PromptStyle{kovran::family_traits(instance.model_type), instance.use_custom_template,
                               instance.custom_system, instance.custom_prefix, instance.custom_suffix};
}

// The runtime's token count of `text`, tokenized as a prompt is. False when the runtime
// fails (recorded).
bool count_tokens(Turn& turn, const std::string& text, int64_t* count) {
    uint32_t n = 0;
    if (const int32_t sized = kovran::prompt_token_count(turn.instance, text.data(), static_cast<uint32_t>(text.size()), &n);
        sized != 0) {
        RUN_LOGE("ZeluGetTransformerTokenizerTokensSize failed!\n");
        return runtime_failed("ZeluGetTransformerTokenizerTokensSize", sized);
    }
    *count = n;
    return true;
}

enum class Room {
    made,     // the prompt is rebuilt and fits
    refused,  // the new turn does not fit even alone
    failed,   // a runtime call failed (recorded)
};

// A built-in layout of a family outside the catalogue: nothing to render a prompt with.
bool unrenderable(const Turn& turn) {
    RUN_LOGE("common_build_prompt failed!\n");
    kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT, "model_type: %d is not allowed: a family of the catalogue, 0 to %d",
                 static_cast<int>(turn.instance.model_type), static_cast<int>(kovran::kFamilyCount - 1));
    return false;
}

// The runtime's counts for choosing what fits.
class RuntimeCounter final : public kovran::TokenCounter {
public:
    explicit RuntimeCounter(Turn& turn) : turn_(turn) {}
    bool count(const std::string& text, int64_t* tokens) override { return count_tokens(turn_, text, tokens); }

private:
    Turn& turn_;
};

// Chooses the most recent whole turns that fit the window with the opening, the new turn
// and the reserve, renders them and fetches the prompt's tokens. Turn counts the runtime
// gave once are kept, so only turns never counted are tokenized alone; the whole prompt is
// tokenized once, and once more for every older turn left out because tokens at the joins
// came out longer than their parts.
Room make_room(Turn& turn) {
    kovran::Transcript& transcript = turn.controls.transcript;
    const kovran::PromptStyle style = style_of(turn.instance);
    const int64_t window = kovran::window_of(turn.instance);
    const int64_t reserve = reserve_of(turn);
    const bool thinking = turn.option.enable_thinking != 0;
    std::string& prompt = turn.instance.prompt;

    // The opening and the new turn alone, which always go.
    if (!kovran::render_rebuilt_prompt(style, transcript, 0, turn.user_text, thinking, &prompt)) {
        unrenderable(turn);
        return Room::failed;
    }
    int64_t alone = 0;
    if (!count_tokens(turn, prompt, &alone)) return Room::failed;
    RuntimeCounter counter(turn);
    size_t keep = 0;
    if (!kovran::choose_recent_turns(style, transcript, window - reserve - alone, counter, &keep)) return Room::failed;
    for (;;) {
        kovran::render_rebuilt_prompt(style, transcript, keep, turn.user_text, thinking, &prompt);
        RUN_LOGI("\nprompt:\n%s\n", turn.instance.prompt.c_str());
        if (!fetch_prompt_tokens(turn)) return Room::failed;
        const int64_t needed = static_cast<int64_t>(turn.input_tokens.size()) + reserve;
        if (needed < window) break;
        if (keep == 0) {
            kovran::fail(KOVRAN_ERR_CONTEXT_FULL,
                         "the turn does not fit the window: its prompt of %lld tokens and the reply's reserve of %lld "
                         "are %lld tokens over the window of %lld",
                         static_cast<long long>(turn.input_tokens.size()), static_cast<long long>(reserve),
                         static_cast<long long>(needed - window + 1), static_cast<long long>(window));
            return Room::refused;
        }
        --keep;
    }
    turn.report.rebuilt = 1;
    turn.report.turns_kept = static_cast<int32_t>(keep);
    turn.report.turns_left_out = static_cast<int32_t>(transcript.size() - keep);
    turn.report.rebuilt_prompt_tokens = static_cast<int32_t>(turn.input_tokens.size());
    RUN_LOGI("Rebuilt the conversation: %d turns kept, %d left out, %d prompt tokens\n", turn.report.turns_kept,
             turn.report.turns_left_out, turn.report.rebuilt_prompt_tokens);
    // The runtime starts over with the rebuilt prompt; the transcript goes on.
    kovran::clear_runtime_conversation(turn.instance);
    turn.controls.rebuild_pending = false;
    turn.first_generated = static_cast<int64_t>(turn.input_tokens.size());
    return Room::made;
}

bool start_generation(Turn& turn) {
    vyr_llm_instance& instance = turn.instance;
    const auto n = static_cast<uint32_t>(turn.input_tokens.size());
    turn.controls.sampling.add_tokens(turn.input_tokens.data(), turn.input_tokens.size());
    if (const int32_t set = zelu_func.ZeluSetInputTokens(instance.runtime_context, turn.input_tokens.data(), n);
        set != 0) {
        RUN_LOGE("ZeluSetInputTokens failed!\n");
        return runtime_failed("ZeluSetInputTokens", set);
    }
    if (const int32_t invoked = zelu_func.ZeluInvokeTransformer(instance.runtime_context, n); invoked != 0) {
        RUN_LOGE("ZeluInvokeTransformer failed!\n");
        return runtime_failed("ZeluInvokeTransformer", invoked);
    }
    // A break that came while the prompt was prepared found no generation to end; it ends
    // this one now rather than after the prompt's processing and a whole reply.
    if (turn.controls.break_requested.load()) kovran::stop_generation(instance, true);
    return true;
}

// The token text of `token`, up to its first NUL, into *piece. False when the runtime
// fails either call (logged).
bool token_text(ZeluContext context, uint32_t token, std::vector<char>* text, std::string* piece) {
    uint32_t size = 0;
    if (const int32_t sized = zelu_func.ZeluGetTransformerTokenizerStringSize(context, token, 0, &size); sized != 0) {
        RUN_LOGE("ZeluGetTransformerTokenizerStringSize failed!\n");
        return runtime_failed("ZeluGetTransformerTokenizerStringSize", sized);
    }
    // One byte more than the runtime may fill: an empty text (size 0) still gets a
    // buffer to point at, never the null data() of an empty vector.
    text->assign(static_cast<size_t>(size) + 1, '\0');
    if (const int32_t got = zelu_func.ZeluGetTransformerTokenizerString(context, text->data(), size); got != 0) {
        RUN_LOGE("ZeluGetTransformerTokenizerString failed!\n");
        return runtime_failed("ZeluGetTransformerTokenizerString", got);
    }
    piece->assign(text->data(), strnlen(text->data(), size));
    return true;
}

// One token's text with thinking options: the section followed (and, where the mode splits
// the reply, its bytes routed), the tokens counted, the budget told what the text showed.
kovran::StreamEnd push_thinking(Turn& turn, const std::string& piece, uint32_t token) {
    Turn::Thinking& t = turn.thinking;
    ++t.token;
    const bool undecided = t.splitter.undecided();
    const bool inside = t.splitter.thinking() && !undecided;
    t.splitter.push(piece.data(), piece.size(), token);
    const bool now_inside = t.splitter.thinking() && !t.splitter.undecided();
    const bool closed_now = t.splitter.closed() && (inside || undecided);
    if (undecided && t.splitter.undecided()) {
        ++t.undecided;
    } else if (undecided) {
        (now_inside || closed_now ? turn.report.thinking_tokens : turn.report.answer_tokens) += t.undecided + 1;
        t.undecided = 0;
    } else {
        ++(inside ? turn.report.thinking_tokens : turn.report.answer_tokens);
    }
    if ((undecided && (now_inside || closed_now)) || (closed_now && inside)) {
        auto lock = turn.controls.sampling.lock();
        if (undecided) turn.controls.sampling.budget().opened();
        if (closed_now) turn.controls.sampling.budget().close();
    }
    if (!t.splits) return turn.controls.stream.push(piece.data(), piece.size(), token);
    if (t.answer_end != kovran::StreamEnd::more) return t.answer_end;
    return t.cap > 0 && t.token >= t.cap ? kovran::StreamEnd::length : kovran::StreamEnd::more;
}

// The format follows the tokens the turn takes, which the report's completeness reads:
// the runtime may have chosen more than the turn took when the turn ends early. Every
// token the handler chose keeps to the format, so one that does not was never chosen: the
// runtime reported something else, and the turn fails rather than deliver it.
bool follow_format(Turn& turn, int64_t token) {
    kovran::FormatMatcher& taken = *turn.controls.format.taken;
    if (token >= 0 && token <= INT32_MAX && taken.advance(static_cast<int32_t>(token))) return true;
    RUN_LOGE("The runtime reported a token the response format does not allow!\n");
    kovran::fail(KOVRAN_ERR_RUNTIME_FAILED,
                 "ZeluWaitTransformer reported token %lld at position %d, which the response format does not allow there",
                 static_cast<long long>(token), turn.position);
    return false;
}

// Waits for every generated token and hands its text to the callback, until the turn
// ends. Records why in the report.
Ending stream_reply(Turn& turn) {
    vyr_llm_instance& instance = turn.instance;
    const ZeluContext context = instance.runtime_context;
    // Output 0 holds the conversation's token ids, one 64-bit element per position.
    const int64_t output_elements =
        instance.num_outputs > 0 && instance.output_buffer[0] != nullptr
            ? kovran::output_buffer_bytes(instance.output_desc[0].size) / static_cast<int64_t>(sizeof(int64_t))
            : 0;
    // Thinking modes that split the reply leave out the prefix, as they leave out markers.
    // A format covers the whole reply, so nothing is put in front of it.
    const char* const thinking_prefix = turn.option.enable_thinking != 0 && !turn.thinking.splits && !turn.formatted
                                            ? turn.family.thinking_prefix
                                            : nullptr;
    std::vector<char> text;
    std::string piece;

    for (;;) {
        const auto t0 = Clock::now();
        turn.position = 1;
        const int32_t waited = zelu_func.ZeluWaitTransformer(context, &turn.position);
        if (waited == ZELU_RESULT_NOT_RUNNING) {
            KLOG_RAW("\n");
            RUN_LOGW("No invoke exist!\n");
            turn.report.end_reason =
                turn.controls.break_requested.load() ? KOVRAN_END_BREAK : KOVRAN_END_RUNTIME;
            if (turn.position == turn.input_length_max) {
                RUN_LOGW("Invoke is over max input length!\n");
                turn.report.end_reason = KOVRAN_END_RUNTIME;
                return Ending::input_length;
            }
            RUN_LOGI("Invoke is break!\n");
            return Ending::normal;
        }
        if (waited != 0) {
            RUN_LOGE("ZeluWaitTransformer failed!\n");
            runtime_failed("ZeluWaitTransformer", waited);
            return Ending::error;
        }
        if (output_elements == 0) {
            RUN_LOGE("No output buffer holds the generated tokens!\n");
            kovran::fail(KOVRAN_ERR_RUNTIME_FAILED, "the model has no output 0 to hold the generated tokens");
            return Ending::error;
        }
        if (turn.position < 1 || turn.position > output_elements) {
            RUN_LOGE("ZeluWaitTransformer reported position %d outside output 0 (%lld tokens)!\n", turn.position,
                  static_cast<long long>(output_elements));
            kovran::fail(KOVRAN_ERR_RUNTIME_FAILED, "ZeluWaitTransformer reported position %d outside output 0 (%lld tokens)",
                         turn.position, static_cast<long long>(output_elements));
            return Ending::error;
        }
        int64_t token;
        std::memcpy(&token, instance.output_buffer[0] + static_cast<size_t>(turn.position - 1) * sizeof token,
                    sizeof token);
        if (turn.report.generated_tokens++ == 0) turn.report.time_to_first_token_ms = ms_between(turn.started, Clock::now());

        if (token == static_cast<int64_t>(instance.eos_token) || token == static_cast<int64_t>(instance.eot_token)) {
            KLOG_RAW("\n");
            RUN_LOGI("Encountering the EOS or EOT\n");
            turn.report.end_reason = KOVRAN_END_TOKEN;
            return Ending::normal;
        }
        if (completes_stop_sequence(turn.family.stop_sequence, turn.output_tokens, token)) {
            kovran::stop_generation(instance, false);
            turn.report.end_reason = KOVRAN_END_STOP_SEQUENCE;
            return Ending::normal;
        }
        if (turn.formatted && !follow_format(turn, token)) {
            kovran::stop_generation(instance, false);
            return Ending::error;
        }
        turn.output_tokens.push_back(token);

        const auto token_low = static_cast<uint32_t>(token);
        if (!token_text(context, token_low, &text, &piece)) return Ending::error;
        if (thinking_prefix != nullptr && static_cast<int64_t>(turn.position) - 1 == turn.first_generated) {
            piece.insert(0, thinking_prefix);
        }
        const kovran::StreamEnd streamed = turn.thinking.applies
                                               ? push_thinking(turn, piece, token_low)
                                               : turn.controls.stream.push(piece.data(), piece.size(), token_low);
        turn.loop_times.push_back(ms_between(t0, Clock::now()));
        if (streamed != kovran::StreamEnd::more) {
            // The reply is complete: the runtime need not generate what nobody will see.
            kovran::stop_generation(instance, false);
            turn.report.end_reason = streamed == kovran::StreamEnd::stop_text ? KOVRAN_END_STOP_TEXT : KOVRAN_END_LENGTH;
            return Ending::normal;
        }
    }
}

// The reply's last pieces: whatever the stream still holds goes out before the final call.
// A stop text that only the end decided (one that needed the end of the text, say) cut the
// reply, so it names the end of a turn that ended by itself.
void finish_reply(Turn& turn) {
    Turn::Thinking& thinking = turn.thinking;
    if (thinking.applies) {
        thinking.splitter.finish();
        turn.report.answer_tokens += thinking.undecided;
        thinking.undecided = 0;
        turn.controls.thinking_stream.finish();
        auto lock = turn.controls.sampling.lock();
        turn.report.budget_closed = turn.controls.sampling.budget().closed_by_budget() ? 1 : 0;
    }
    const kovran::StreamEnd end = turn.controls.stream.finish();
    if (turn.formatted) {
        turn.report.format_complete = turn.controls.format.taken->complete() ? 1 : 0;
    }
    const int32_t reason = turn.report.end_reason;
    if (end == kovran::StreamEnd::stop_text &&
        (reason == KOVRAN_END_TOKEN || reason == KOVRAN_END_STOP_SEQUENCE || reason == KOVRAN_END_RUNTIME)) {
        turn.report.end_reason = KOVRAN_END_STOP_TEXT;
    }
    turn.report.delivered_tokens = thinking.splits ? thinking.delivered : turn.controls.stream.tokens();
    turn.report.delivered_bytes = turn.controls.stream.delivered_bytes() +
                                  (thinking.mode == KOVRAN_THINKING_SEPARATE ? turn.controls.thinking_stream.delivered_bytes() : 0);
}

// ---- The thinking section ----

// The ids of the text as the runtime tokenizes a prompt; false when the runtime fails
// (recorded).
bool marker_ids(Turn& turn, const std::string& text, std::vector<int32_t>* ids) {
    int64_t count = 0;
    if (!count_tokens(turn, text, &count)) return false;
    ids->assign(static_cast<size_t>(count), 0);
    const int32_t fetched = zelu_func.ZeluGetTransformerTokenizerTokens(
        turn.instance.runtime_context, ids->data(), static_cast<uint32_t>(ids->size() * sizeof(int32_t)));
    if (fetched != 0) {
        RUN_LOGE("ZeluGetTransformerTokenizerTokens failed!\n");
        return runtime_failed("ZeluGetTransformerTokenizerTokens", fetched);
    }
    return true;
}

// Before the prompt: which markers this turn follows, their ids (tokenized once while they
// stay the same), and the cap that SEPARATE and HIDE count over every token.
bool prepare_thinking(Turn& turn) {
    kovran::InstanceControls& controls = turn.controls;
    const kovran::ThinkingRequest& request = controls.thinking;
    if (!request.applies()) return true;
    Turn::Thinking& t = turn.thinking;
    const bool custom = turn.instance.use_custom_template;
    const char* open = !request.open.empty() ? request.open.c_str() : custom ? nullptr : turn.family.thinking_open;
    const char* close = !request.close.empty() ? request.close.c_str() : custom ? nullptr : turn.family.thinking_close;
    if (open == nullptr || close == nullptr) {
        RUN_LOGE("The thinking section has no markers!\n");
        kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT, "thinking: %s is NULL, and %s",
                     open == nullptr ? "open" : "close",
                     custom ? "a custom template needs both markers set through kovran_set_thinking"
                            : "the family has no thinking section of its own");
        return false;
    }
    t.applies = true;
    t.mode = request.mode;
    t.splits = request.mode != KOVRAN_THINKING_INLINE;
    t.open = open;
    t.close = close;
    std::string key = t.open + '\0' + t.close;
    if (request.budget_tokens > 0 && key != controls.thinking_ids_for) {
        if (!marker_ids(turn, t.open, &controls.open_ids) || !marker_ids(turn, t.close, &controls.close_ids)) {
            controls.thinking_ids_for.clear();
            return false;
        }
        controls.thinking_ids_for = std::move(key);
    }
    if (t.splits) {
        t.cap = controls.requested.max_new_tokens;
        controls.applied.text.max_tokens = 0;
    }
    return true;
}

// After the prompt: whether it opened the section, and everything that follows it set up.
void begin_thinking(Turn& turn) {
    kovran::InstanceControls& controls = turn.controls;
    Turn::Thinking& t = turn.thinking;
    bool starts_open = false;
    if (t.applies) {
        const std::string& prompt = turn.instance.prompt;
        const size_t end = prompt.find_last_not_of(" \t\r\n");
        const size_t kept = end == std::string::npos ? 0 : end + 1;
        // A format covers the whole reply: the reply starts outside any section.
        starts_open = !turn.formatted &&
                      ((turn.option.enable_thinking != 0 && turn.family.thinking_prefix != nullptr &&
                        !turn.instance.use_custom_template) ||
                       (kept >= t.open.size() && prompt.compare(kept - t.open.size(), t.open.size(), t.open) == 0));
        t.splitter.begin(t.open, t.close, starts_open, t.splits ? route_split : nullptr, &turn);
        if (t.mode == KOVRAN_THINKING_SEPARATE) {
            controls.thinking_stream.begin(kovran::TextStreamOptions{controls.applied.text.utf8_whole, {}, 0},
                                           deliver_thinking, &turn);
        }
    }
    auto lock = controls.sampling.lock();
    controls.sampling.format().begin(turn.formatted ? controls.format.steps : nullptr, turn.instance.eos_token,
                                     turn.instance.eot_token);
    // The budget's forced close marker would leave the format; with one, nothing is forced.
    if (t.applies && controls.thinking.budget_tokens > 0 && !turn.formatted) {
        controls.sampling.budget().begin(controls.thinking.budget_tokens, controls.open_ids, controls.close_ids,
                                         starts_open);
    } else {
        controls.sampling.budget().begin(0, {}, {}, false);
    }
}

void log_statistics(Turn& turn) {
    const std::vector<double>& times = turn.loop_times;
    if (times.empty()) {
        RUN_LOGI("No loop time recorded!\n");
        return;
    }
    double sum = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        RUN_LOGI("Loop %zu time: %.3f ms\n", i, times[i]);
        sum += times[i];
    }
    RUN_LOGI("Average loop time: %.3f ms\n", sum / static_cast<double>(times.size()));
    RUN_LOGI("Tokens per second: %.3f tokens/s\n", static_cast<double>(times.size()) / (sum / 1000));
    // The first pass waits for the prompt's processing as well; the later ones are decoding.
    turn.report.prefill_ms = times[0];
    turn.report.decode_ms = sum - times[0];
    if (times.size() > 1 && turn.report.decode_ms > 0) {
        turn.report.decode_tokens_per_second = static_cast<double>(times.size() - 1) / (turn.report.decode_ms / 1000);
    }
}

// The transcript gains the turn as the callback received it.
void record_turn(Turn& turn) {
    kovran::RecordedTurn recorded;
    recorded.user = std::move(turn.user_text);
    recorded.reply = std::move(turn.reply);
    recorded.thinking = turn.option.enable_thinking != 0;
    turn.report.turns_forgotten = turn.controls.transcript.add(std::move(recorded));
}

// A turn that ended normally: the conversation now holds it, unless the caller asked
// for a fresh one each turn.
void keep_conversation(Turn& turn) {
    RUN_LOGI("output tokens:\n");
    for (int64_t id : turn.output_tokens) KLOG_RAW("%ld,", static_cast<long>(id));
    KLOG_RAW("\n");
    turn.instance.history_len = turn.position;
    record_turn(turn);
    if (turn.option.keep_history == 0) {
        RUN_LOGI("Clear history info!\n");
        kovran::reset_conversation(turn.instance);
    }
}

// A turn that does not fit the window, dropped: the caller's failure guard clears the
// conversation, and the turn makes no final call.
int32_t drop_turn(Turn& turn) {
    RUN_LOGW("Warning: The maximum number of tokens in the context window has been exceeded. Restart the talk");
    turn.report.end_reason = KOVRAN_END_CONTEXT_FULL;
    return 0;
}

// Marks the instance busy for the length of a run; `taken` is false when another run held
// it already, and that run keeps it.
class RunningFlag {
public:
    explicit RunningFlag(kovran::InstanceControls& controls)
        : controls_(controls), taken_(!controls_.running.exchange(true)) {}
    ~RunningFlag() {
        if (taken_) controls_.running.store(false);
    }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;
    bool taken() const { return taken_; }

private:
    kovran::InstanceControls& controls_;
    bool taken_;
};

}  // namespace

int32_t vyr_llm_run(vyr_llm_handle handle, const vyr_llm_input* input, const vyr_llm_run_option* option,
                    void* user_data) try {
    RUN_LOGD("Enter, vyr_llm_run.\n");
    if (handle == nullptr || input == nullptr || input->text == nullptr || option == nullptr) {
        const char* name = handle == nullptr   ? "handle"
                           : input == nullptr  ? "input"
                           : option == nullptr ? "option"
                                               : "input text";
        RUN_LOGE("Invalid argument: %s is NULL!\n", name);
        if (handle != nullptr && !handle->controls.running.load()) {
            handle->controls.last_report = kovran::empty_report(KOVRAN_END_ERROR);
        }
        return kovran::fail_argument(name, "NULL", handle == nullptr ? "an instance from vyr_llm_init"
                                                   : input == nullptr ? "the user's turn"
                                                   : option == nullptr ? "the turn's options"
                                                                       : "the user's text, NUL-terminated UTF-8");
    }
    RunningFlag running(handle->controls);
    if (!running.taken()) {
        RUN_LOGE("Not allowed while a turn runs!\n");
        return kovran::fail(KOVRAN_ERR_BUSY, "vyr_llm_run: not allowed while a turn runs on this instance");
    }
    handle->controls.break_requested.store(false);
    Turn turn(*handle, *option, user_data);

    if (input->input_type != VYR_LLM_INPUT_TEXT) {
        RUN_LOGE("Currently, this type is not supported, input_type = %d.\n", input->input_type);
        return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT, "input_type: %d is not allowed: VYR_LLM_INPUT_TEXT (0)",
                            static_cast<int>(input->input_type));
    }
    // What this turn applies, from what the caller asked; the handler reads the sampling
    // half under the instance's lock.
    kovran::apply_controls(handle->controls.requested, &handle->controls.applied);
    handle->controls.sampling.apply(handle->controls.applied.sampling);
    if (!prepare_thinking(turn)) return 1;
    if (turn.formatted && !kovran::prepare_format(*handle)) return 1;
    // Read before the builder clears the flag: a new conversation restarts the draws.
    const bool first_turn = handle->first_turn;
    if (first_turn) handle->controls.sampling.start_conversation();
    turn.user_text = input->text;
    if (!build_prompt(turn, input->text)) return 1;

    // From here on every exit but a normal end clears the conversation.
    kovran::FailureGuard reset_conversation([handle] { kovran::reset_conversation(*handle); });
    const bool keep_recent = turn.controls.policy.mode == KOVRAN_CONTEXT_KEEP_RECENT;
    // A restored transcript goes to the runtime with this turn, rebuilt to fit.
    bool needs_room = turn.controls.rebuild_pending;
    if (!needs_room) {
        if (!fetch_prompt_tokens(turn)) return 1;
        const bool fits = fits_context(turn);
        needs_room = keep_recent ? turn.first_generated + reserve_of(turn) >= kovran::window_of(turn.instance) : !fits;
        if (needs_room && !keep_recent) return drop_turn(turn);
    }
    if (needs_room) {
        const Room room = make_room(turn);
        if (room == Room::failed) return 1;
        if (room == Room::refused) {
            if (!keep_recent) return drop_turn(turn);
            // Nothing reached the runtime: the conversation stays as it was.
            turn.report.end_reason = KOVRAN_END_CONTEXT_FULL;
            RUN_LOGW("%s\n", kovran_last_error());
            handle->first_turn = first_turn;
            reset_conversation.dismiss();
            return 0;
        }
    }
    begin_thinking(turn);
    if (!start_generation(turn)) return 1;

    turn.controls.stream.begin(turn.controls.applied.text, deliver_piece, &turn);
    const Ending ending = stream_reply(turn);
    finish_reply(turn);
    if (ending == Ending::input_length && !keep_recent) return 0;
    log_statistics(turn);
    turn.call_back(ending == Ending::error ? VYR_LLM_STATE_ERROR : VYR_LLM_STATE_FINISHED);
    if (ending == Ending::error) {
        turn.report.end_reason = KOVRAN_END_ERROR;
        return 1;
    }
    reset_conversation.dismiss();
    if (ending == Ending::input_length) {
        // The window is full: what was delivered stays, and the next turn is rebuilt.
        turn.report.end_reason = KOVRAN_END_CONTEXT_FULL;
        turn.instance.history_len = turn.position;
        record_turn(turn);
        turn.controls.rebuild_pending = true;
        if (turn.option.keep_history == 0) kovran::reset_conversation(turn.instance);
        RUN_LOGD("Leave, vyr_llm_run.\n");
        return 0;
    }
    keep_conversation(turn);
    RUN_LOGD("Leave, vyr_llm_run.\n");
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}
