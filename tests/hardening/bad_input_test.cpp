// Bad arguments to every exported function, as one table: null for every pointer, empty
// and 1 MiB texts, NaN, infinities and negative values for every float, INT32_MIN, -1, 0
// and INT32_MAX for every integer, and codes outside their tables. Each row says what the
// library does with it: rejects it (result 1, with the reason's code and a text naming the
// argument), clamps it, or proceeds (the last error left as it was); none may crash.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/family.h"
#include "log/last_error.h"
#include "tiny_llama.h"
#include "support/platform_capture.h"
#include "zelu_emulator.h"

namespace hardening {
namespace {

// Registers a list of closures first and then runs them in that order in one loop, comparing each
// result, the log and the last-error record with what the row declared. The rows that need a
// working model share one chat handle, so history, template, options and policy set by an earlier
// row can still be in force for a later one, and several rows reset what they changed. Before each
// row the loop plants a marker in the last-error record, which a rejecting row must replace and
// any other row must leave. At the end, the emulator's count of live contexts shows whether a row
// leaked one.
constexpr int32_t kQwen = kovran::code_of(kovran::Family::qwen);
constexpr int32_t kDeepseek = kovran::code_of(kovran::Family::deepseek);
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
const int32_t kInts[] = {kMin, -1, 0, kMax};
// Labels are made with std::to_string, which prints six decimals, so 0 and denorm_min both read
// "0.000000" in a trace. Of two rows with the same label, the one for 0 runs first.
const float kFloats[] = {std::nanf(""),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         -1.0f,
                         0.0f,
                         std::numeric_limits<float>::max(),
                         -std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::denorm_min()};

// Only kRejects changes what the loop expects: result 1 and a new error record. kClamps and
// kProceeds are held to the same result 0 and untouched record, so the difference between them
// shows in the trace label and in what the row itself asserts.
enum class Does { kRejects, kClamps, kProceeds };
const char* name_of(Does d) { return d == Does::kRejects ? "rejects" : d == Does::kClamps ? "clamps" : "proceeds"; }

struct Row {
    std::string what;
    Does does;
    // Returns the function's result (0 for functions without one). Rejecting rows expect
    // 1, the others 0; `check` then looks at what the call left behind.
    std::function<int64_t()> call;
    // Runs after `call` and before the loop reads the last error, so it must not make a library
    // call that fails. It must hold a target too, because calling an empty std::function throws.
    std::function<void()> check;
    // A rejecting row's failure code, and a word its text must hold (the argument's name).
    int32_t code = KOVRAN_ERR_NONE;
    std::string names;
};

// The functions without their printf attribute, so a null format can be passed.
void (*const print_unchecked)(int32_t, const char*, int32_t, const char*, ...) = kovran_log_print;
void (*const raw_unchecked)(int32_t, const char*, ...) = kovran_log_raw_print;

// An init with `param` that, when it succeeds, must carry a whole turn to its end with
// tokens of the vocabulary, and uninit cleanly.
int64_t init_and_chat(vyr_llm_param param, const std::string& path) {
    // `param` is a copy, so the caller's struct keeps its own path. The pointer borrows from
    // `path`, which has to stay alive through the turn below.
    param.model_path = path.c_str();
    vyr_llm_handle handle = nullptr;
    const int32_t result = vyr_llm_init(&handle, &param, record_turn);
    // A failed init goes back before the handle is used, and the loop then reports it as a result
    // other than 0.
    if (result != 0) return result;
    Turn turn;
    say(handle, "Hi", &turn, 0);
    EXPECT_EQ(turn.result, 0);
    EXPECT_FALSE(turn.states().empty());
    // EXPECT_FALSE records a failure and carries on, and back() on an empty vector is undefined,
    // hence the second test of the same condition.
    if (!turn.states().empty()) {
        EXPECT_EQ(turn.states().back(), VYR_LLM_STATE_FINISHED);
    }
    for (uint32_t id : turn.ids()) EXPECT_LT(id, static_cast<uint32_t>(kVocab));
    // Each successful init has to be paired with an uninit, or the context count at the end of the
    // test comes out too high.
    EXPECT_EQ(vyr_llm_uninit(handle), 0);
    return result;
}

TEST(BadInput, EveryArgumentOfEveryExportedFunction) {
    fresh_start();
    // Taken before the shared chat creates its context, so that the final check can expect exactly
    // one more than this.
    const int32_t live = zelu_emu_live_contexts();
    Chat chat(chat_model());
    // An ASSERT and not an EXPECT, because the rows below use this chat's handle and mean nothing
    // without it.
    ASSERT_EQ(chat.init_result(), 0);
    const std::string& path = chat.file().path();
    const vyr_llm_handle h = chat.handle();
    const vyr_llm_param greedy = greedy_param(path);
    const std::string mib(1 << 20, 'a');
    const vyr_llm_input hi{VYR_LLM_INPUT_TEXT, "Hi"};
    const vyr_llm_run_option option{0, 0, 0};

    // The closures capture the locals above by reference, so those must outlive the loop at the
    // end. Loop variables such as `mode`, `k`, `v` and `f` are captured by value, because the rows
    // run long after the loops that added them have finished.
    std::vector<Row> rows;
    // The default `check` is an empty lambda, which lets the loop call it without testing for one.
    // The code starts as KOVRAN_ERR_NONE, which the loop refuses for a rejecting row, so
    // forgetting because() makes the test fail.
    auto add = [&rows](std::string what, Does does, std::function<int64_t()> call,
                       std::function<void()> check = [] {}) {
        rows.push_back({std::move(what), does, std::move(call), std::move(check), KOVRAN_ERR_NONE, {}});
    };
    // The reason the row just added gives when it rejects.
    auto because = [&rows](int32_t code, std::string names) {
        rows.back().code = code;
        rows.back().names = std::move(names);
    };

    // vyr_llm_init
    add("init: null handle", Does::kRejects, [&] { return vyr_llm_init(nullptr, &greedy, record_turn); });
    because(KOVRAN_ERR_INVALID_ARGUMENT, "handle: NULL");
    add("init: null param", Does::kRejects, [&] {
        vyr_llm_handle out = nullptr;
        return vyr_llm_init(&out, nullptr, record_turn);
    });
        because(KOVRAN_ERR_INVALID_ARGUMENT, "param: NULL");
    add("init: null model_path", Does::kRejects, [&] {
        vyr_llm_param p = greedy;
        p.model_path = nullptr;
        vyr_llm_handle out = nullptr;
        return vyr_llm_init(&out, &p, record_turn);
    });
        because(KOVRAN_ERR_INVALID_ARGUMENT, "model_path: NULL");
    // An empty path counts as a given argument, so it passes the null check and is refused when
    // the context is created. That is why the code is KOVRAN_ERR_MODEL_REJECTED here and
    // KOVRAN_ERR_INVALID_ARGUMENT for the null path.
    add("init: empty model_path", Does::kRejects, [&] {
        vyr_llm_param p = greedy;
        p.model_path = "";
        vyr_llm_handle out = nullptr;
        return vyr_llm_init(&out, &p, record_turn);
    });
        because(KOVRAN_ERR_MODEL_REJECTED, "ZeluCreateContext returned");
    add("init: 1 MiB model_path", Does::kRejects, [&] {
        vyr_llm_param p = greedy;
        p.model_path = mib.c_str();
        vyr_llm_handle out = nullptr;
        return vyr_llm_init(&out, &p, record_turn);
    });
        // Only the start of the path is compared, since the error text is held to
        // KOVRAN_ERROR_TEXT_MAX bytes and cannot be relied on to carry the whole megabyte.
        because(KOVRAN_ERR_MODEL_REJECTED, "the runtime libzelu.so rejected the model aaaa");
    // The turn is run as well as the init, because a missing callback would first matter when a
    // turn has something to report.
    add("init: null callback", Does::kProceeds, [&] {
        vyr_llm_handle out = nullptr;
        const int32_t r = vyr_llm_init(&out, &greedy, nullptr);
        if (r == 0) {
            EXPECT_EQ(say(out, "Hi", nullptr, 0), 0);
            EXPECT_EQ(vyr_llm_uninit(out), 0);
        }
        return r;
    });
    for (int32_t mode : {kMin, -1, 3, kMax}) {
        add("init: sampling_mode " + std::to_string(mode), Does::kProceeds, [&, mode] {
            vyr_llm_param p{};
            p.sampling_mode = mode;
            // The log is emptied before each row, so the line the check finds was written by this
            // row's init and not by one with another unknown mode.
            return init_and_chat(p, path);
        }, [] { EXPECT_TRUE(logged("vyr_llm_init", "sampling_mode: Unknown\n")); });
    }
    // Temperature is a plain 1 here, which leaves top_k as the one unusual value, and the turn
    // must still finish for INT32_MIN as well as for INT32_MAX.
    for (int32_t k : kInts) {
        // Selection keeps at least one candidate and never more than the vocabulary.
        add("init: top_k " + std::to_string(k), Does::kClamps, [&, k] {
            vyr_llm_param p{};
            p.sampling_mode = VYR_LLM_SAMPLING_TOP_K;
            p.top_k = k;
            p.temperature = 1.0f;
            return init_and_chat(p, path);
        });
    }
    // Each value makes four rows: top_p, temperature in two modes, and repeat_penalty. With eight
    // values that is 32 rows, each with its own init, turn and uninit.
    for (float f : kFloats) {
        const std::string v = std::to_string(f);
        add("init: top_p " + v, Does::kProceeds, [&, f] {
            vyr_llm_param p{};
            p.sampling_mode = VYR_LLM_SAMPLING_TOP_P;
            p.top_p = f;
            p.temperature = 1.0f;
            return init_and_chat(p, path);
        });
        for (int32_t mode : {VYR_LLM_SAMPLING_TOP_P, VYR_LLM_SAMPLING_TOP_K}) {
            add("init: temperature " + v + " in mode " + std::to_string(mode), Does::kProceeds, [&, f, mode] {
                vyr_llm_param p{};
                p.sampling_mode = mode;
                // Both selection limits get ordinary values whichever mode is used, so a failure
                // points to the temperature.
                p.top_k = 8;
                p.top_p = 0.9f;
                p.temperature = f;
                return init_and_chat(p, path);
            });
        }
        add("init: repeat_penalty " + v, Does::kProceeds, [&, f] {
            vyr_llm_param p{};
            p.repeat_penalty = f;
            return init_and_chat(p, path);
        });
    }

    // vyr_llm_run
    add("run: null handle", Does::kRejects, [&] { return vyr_llm_run(nullptr, &hi, &option, nullptr); });
    because(KOVRAN_ERR_INVALID_ARGUMENT, "handle: NULL");
    add("run: null input", Does::kRejects, [&] { return vyr_llm_run(h, nullptr, &option, nullptr); });
    because(KOVRAN_ERR_INVALID_ARGUMENT, "input: NULL");
    add("run: null input text", Does::kRejects, [&] {
        const vyr_llm_input none{VYR_LLM_INPUT_TEXT, nullptr};
        return vyr_llm_run(h, &none, &option, nullptr);
    });
        because(KOVRAN_ERR_INVALID_ARGUMENT, "input text: NULL");
    add("run: null option", Does::kRejects, [&] { return vyr_llm_run(h, &hi, nullptr, nullptr); });
    because(KOVRAN_ERR_INVALID_ARGUMENT, "option: NULL");
    for (int32_t type : {kMin, -1, 1, kMax}) {
        add("run: input_type " + std::to_string(type), Does::kRejects, [&, type] {
            // Emptying the emulator's call list first lets the empty list below prove that the
            // type was refused before any call to the runtime. The empty turn likewise shows that
            // the callback was not given a state.
            zelu_emu_clear_calls();
            const vyr_llm_input input{type, "Hi"};
            Turn turn;
            const int32_t r = vyr_llm_run(h, &input, &option, &turn);
            EXPECT_TRUE(turn.states().empty());
            EXPECT_TRUE(call_names().empty());
            return r;
        });
            because(KOVRAN_ERR_INVALID_ARGUMENT, "input_type: " + std::to_string(type));
    }
    add("run: null user data", Does::kProceeds, [&] { return vyr_llm_run(h, &hi, &option, nullptr); });
    // Empty differs from null: a null text is rejected above, while an empty one runs a full turn
    // and yields the emulator's scripted pieces.
    add("run: empty text", Does::kProceeds, [&] {
        Turn turn;
        say(h, "", &turn, 0);
        EXPECT_THAT(turn.pieces(), ::testing::ElementsAreArray(kScriptPieces));
        return turn.result;
    });
    // A megabyte of text is far more than the context window: the turn is dropped.
    add("run: 1 MiB text", Does::kProceeds, [&] {
        Turn turn;
        say(h, mib, &turn, 0);
        EXPECT_TRUE(turn.states().empty());
        return turn.result;
    }, [] { EXPECT_TRUE(logged_prefix("vyr_llm_run", "Warning: The maximum number of tokens")); });
    for (int32_t v : kInts) {
        add("run: keep_history " + std::to_string(v), Does::kProceeds, [&, v] {
            // Clears what earlier rows left, so that history_len tells about this turn alone. The
            // second reset keeps this turn's history from reaching later rows, one of which
            // expects to count 0 messages.
            vyr_llm_reset(h);
            Turn turn;
            say(h, "Hi", &turn, v);
            // Any nonzero value keeps history: INT32_MIN, -1 and INT32_MAX all leave a length
            // above 0, and 0 leaves it at 0.
            EXPECT_EQ(h->history_len > 0, v != 0);
            vyr_llm_reset(h);
            return turn.result;
        });
        add("run: enable_thinking and reserved " + std::to_string(v), Does::kProceeds, [&, v] {
            // The middle field stays 0, so no history is kept while the first and last fields
            // carry the odd value. The same scripted pieces must come out for each value.
            const vyr_llm_run_option odd{v, 0, v};
            Turn turn;
            const int32_t r = vyr_llm_run(h, &hi, &odd, &turn);
            EXPECT_THAT(turn.pieces(), ::testing::ElementsAreArray(kScriptPieces));
            return r;
        });
    }

    // The other chat functions.
    add("uninit: null", Does::kProceeds, [] { return vyr_llm_uninit(nullptr); });
    add("reset: null", Does::kProceeds, [] { return vyr_llm_reset(nullptr); });
    add("break: null", Does::kProceeds, [] { return vyr_llm_break(nullptr); });
    add("break: no generation running", Does::kProceeds, [&] { return vyr_llm_break(h); });
    add("set_chat_template: null handle", Does::kProceeds,
        [] { return vyr_llm_set_chat_template(nullptr, "s", "p", "x"); });
    add("set_chat_template: null texts read as empty", Does::kProceeds, [&] {
        const int32_t r = vyr_llm_set_chat_template(h, nullptr, nullptr, nullptr);
        vyr_llm_reset(h);
        Turn turn;
        say(h, "Hi", &turn, 0);
        // With three empty texts nothing surrounds the user's words, so the prompt is the bare
        // "Hi". The reset before the turn drops earlier conversation that could have added to it.
        EXPECT_EQ(h->prompt, "Hi");
        EXPECT_EQ(turn.result, 0);
        return r;
    });
    // The texts are cut to 255 bytes and ended with a terminator, since reading them back as C
    // strings gives exactly that length. No later row sets another template on this handle.
    add("set_chat_template: 1 MiB texts", Does::kClamps,
        [&] { return vyr_llm_set_chat_template(h, mib.c_str(), mib.c_str(), mib.c_str()); }, [&] {
            EXPECT_EQ(std::string(h->custom_system), mib.substr(0, 255));
            EXPECT_EQ(std::string(h->custom_suffix), mib.substr(0, 255));
        });

    // Generation controls.
    add("set_generation_options: null handle", Does::kRejects, [] {
        kovran_generation_options o{};
        // A valid size leaves the null handle as the single thing to reject.
        o.struct_size = sizeof o;
        return kovran_set_generation_options(nullptr, &o);
    });
        because(KOVRAN_ERR_INVALID_ARGUMENT, "handle: NULL");
    // The size is unsigned, so the error text shows the converted number: -1 becomes 4294967295
    // and INT32_MIN becomes 2147483648. All four values are refused, the too large ones as well as
    // the too small.
    for (int32_t v : kInts) {
        add("set_generation_options: struct_size " + std::to_string(v), Does::kRejects, [&, v] {
            kovran_generation_options o{};
            o.struct_size = static_cast<uint32_t>(v);
            return kovran_set_generation_options(h, &o);
        });
            because(KOVRAN_ERR_INVALID_ARGUMENT, "struct_size: " + std::to_string(static_cast<uint32_t>(v)));
        add("set_generation_options: every count " + std::to_string(v), v >= 0 ? Does::kProceeds : Does::kRejects,
            [&, v] {
                kovran_generation_options o{};
                o.struct_size = sizeof o;
                o.max_new_tokens = v;
                // The second count follows v for zero and negative values but stops at 4096 for
                // INT32_MAX. When v is negative both fields are bad and the expected text names
                // max_new_tokens, so that field has to be the one reported.
                o.repeat_last_n = v > 0 ? 4096 : v;
                const int32_t r = kovran_set_generation_options(h, &o);
                if (r == 0) {
                    Turn turn;
                    say(h, "Hi", &turn, 0);
                    EXPECT_EQ(turn.result, 0);
                    EXPECT_EQ(turn.states().back(), VYR_LLM_STATE_FINISHED);
                }
                return r;
            });
                    because(KOVRAN_ERR_INVALID_ARGUMENT, "max_new_tokens: " + std::to_string(v));
        // The stop array stays null throughout. Zero texts need no array, and for INT32_MAX the
        // reason must be the count and not the missing array.
        add("set_generation_options: num_stop " + std::to_string(v), v == 0 ? Does::kProceeds : Does::kRejects,
            [&, v] {
                kovran_generation_options o{};
                o.struct_size = sizeof o;
                o.num_stop = v;
                return kovran_set_generation_options(h, &o);
            });
                because(KOVRAN_ERR_INVALID_ARGUMENT, "num_stop: " + std::to_string(v));
    }
    for (float f : kFloats) {
        const std::string v = std::to_string(f);
        // NaN compares unequal to everything, so it falls on the rejected side here without a test
        // of its own. Of the eight values two pass and six are refused.
        const bool fine = f == 0.0f || f == std::numeric_limits<float>::denorm_min();
        add("set_generation_options: min_p " + v, fine ? Does::kProceeds : Does::kRejects, [&, f] {
            kovran_generation_options o{};
            o.struct_size = sizeof o;
            o.min_p = f;
            return kovran_set_generation_options(h, &o);
        });
            // Only the argument's name is matched, so the way the float is printed in the error
            // text can change without breaking these rows.
            because(KOVRAN_ERR_INVALID_ARGUMENT, "min_p: ");
        // The accepted ends are the reverse of those for min_p: the largest finite float is a
        // valid penalty and denorm_min is not. Zero is accepted by both.
        const bool penalty_fine = f == 0.0f || f == std::numeric_limits<float>::max();
        add("set_generation_options: repeat_penalty " + v, penalty_fine ? Does::kProceeds : Does::kRejects, [&, f] {
            kovran_generation_options o{};
            o.struct_size = sizeof o;
            o.repeat_penalty = f;
            const int32_t r = kovran_set_generation_options(h, &o);
            // An accepted penalty is also put through a turn, because taking FLT_MAX as a setting
            // does not show that token selection copes with it.
            if (r == 0) {
                Turn turn;
                say(h, "Hi", &turn, 0);
                EXPECT_EQ(turn.result, 0);
            }
            return r;
        });
                because(KOVRAN_ERR_INVALID_ARGUMENT, "repeat_penalty: ");
    }
    add("set_generation_options: a 1 MiB stop text", Does::kRejects, [&] {
        const char* stops[] = {mib.c_str()};
        kovran_generation_options o{};
        o.struct_size = sizeof o;
        o.num_stop = 1;
        o.stop = stops;
        return kovran_set_generation_options(h, &o);
    });
        because(KOVRAN_ERR_INVALID_ARGUMENT, "stop[0]: a text of more than 64 bytes");
    add("set_generation_options: null restores the defaults", Does::kProceeds,
        [&] { return kovran_set_generation_options(h, nullptr); });
    add("get_turn_report: null handle or report", Does::kRejects, [&] {
        kovran_turn_report r{};
        r.struct_size = sizeof r;
        // A bitwise and evaluates both calls, where && could skip the second, and a 0 from either
        // one turns the row's result into 0.
        return kovran_get_turn_report(nullptr, &r) & kovran_get_turn_report(h, nullptr);
    });
        because(KOVRAN_ERR_INVALID_ARGUMENT, "report: NULL");
    for (int32_t v : kInts) {
        add("get_turn_report: struct_size " + std::to_string(v), Does::kRejects, [&, v] {
            kovran_turn_report r{};
            r.struct_size = static_cast<uint32_t>(v);
            const int32_t result = kovran_get_turn_report(h, &r);
            // The report was zeroed by its initializer, so a 0 here shows that end_reason was not
            // filled in for a caller whose struct size is wrong.
            EXPECT_EQ(r.end_reason, 0);
            return result;
        });
            because(KOVRAN_ERR_INVALID_ARGUMENT, "struct_size: " + std::to_string(static_cast<uint32_t>(v)));
    }
    add("get_context_usage: null arguments", Does::kRejects, [&] {
        // The value -7 marks outputs that were not written. Two of the calls pass one good pointer
        // beside the null one, so the function must check both before it stores through either.
        int32_t used = -7, limit = -7;
        const int32_t r = kovran_get_context_usage(nullptr, &used, &limit) & kovran_get_context_usage(h, nullptr, &limit) &
                          kovran_get_context_usage(h, &used, nullptr);
        EXPECT_EQ(used, -7);
        EXPECT_EQ(limit, -7);
        return r;
    });
        because(KOVRAN_ERR_INVALID_ARGUMENT, "limit: NULL");

    // Conversations.
    add("get_history: null handle", Does::kRejects, [] {
        int32_t count = -7;
        return kovran_get_history(nullptr, nullptr, 0, &count);
    });
    because(KOVRAN_ERR_INVALID_ARGUMENT, "handle: NULL");
    add("get_history: null count", Does::kRejects, [&] { return kovran_get_history(h, nullptr, 0, nullptr); });
    because(KOVRAN_ERR_INVALID_ARGUMENT, "count: NULL");
    for (int32_t v : kInts) {
        add("get_history: capacity " + std::to_string(v) + " without an array", v == 0 ? Does::kProceeds : Does::kRejects,
            [&, v] {
                int32_t count = -7;
                const int32_t r = kovran_get_history(h, nullptr, v, &count);
                // A null array with capacity 0 is a plain query for the number of messages. It
                // expects 0, which depends on the earlier rows having left no history on the
                // handle. A rejected call must leave the count at -7.
                EXPECT_EQ(count, r == 0 ? 0 : -7);
                return r;
            });
        because(KOVRAN_ERR_INVALID_ARGUMENT, v < 0 ? "capacity: " + std::to_string(v) : "messages: NULL");
        add("restore_history: count " + std::to_string(v) + " without messages", v == 0 ? Does::kProceeds : Does::kRejects,
            [&, v] { return kovran_restore_history(h, nullptr, v); });
        // Messages come in pairs, so an odd count is refused before the array is looked at.
        // INT32_MAX is 2147483647, which is odd, and the reason is therefore its count and not the
        // null array.
        because(KOVRAN_ERR_INVALID_ARGUMENT, v < 0 || v % 2 != 0 ? "count: " + std::to_string(v) : "messages: NULL");
        add("count_tokens: counts " + std::to_string(v), Does::kProceeds, [&, v] {
            int32_t count = -7;
            // Masking with 63 turns each extreme into a short length: INT32_MIN and 0 give 0,
            // while -1 and INT32_MAX give 63. The expected count equals the length, one token for
            // each 'a'.
            const int32_t r = kovran_count_tokens(h, std::string(static_cast<size_t>(v & 63), 'a').c_str(), &count);
            EXPECT_EQ(count, v & 63);
            return r;
        });
        add("set_context_policy: mode " + std::to_string(v), v == 0 ? Does::kProceeds : Does::kRejects, [&, v] {
            const kovran_context_policy p{sizeof(kovran_context_policy), v, 0};
            return kovran_set_context_policy(h, &p);
        });
        because(KOVRAN_ERR_INVALID_ARGUMENT, "mode: " + std::to_string(v));
        add("set_context_policy: reserve " + std::to_string(v), v == 0 ? Does::kProceeds : Does::kRejects, [&, v] {
            const kovran_context_policy p{sizeof(kovran_context_policy), KOVRAN_CONTEXT_KEEP_RECENT, v};
            const int32_t r = kovran_set_context_policy(h, &p);
            // A null policy puts the default back, so KOVRAN_CONTEXT_KEEP_RECENT does not stay on
            // the shared handle. The result is saved first, and this second call must not disturb
            // the last error, which the loop still has to compare with the reserve_tokens reason.
            kovran_set_context_policy(h, nullptr);
            return r;
        });
        because(KOVRAN_ERR_INVALID_ARGUMENT, "reserve_tokens: " + std::to_string(v));
    }
    add("restore_history: 1 MiB texts", Does::kProceeds, [&] {
        const kovran_message m[2] = {{KOVRAN_ROLE_USER, static_cast<int32_t>(mib.size()), mib.c_str()},
                                     {KOVRAN_ROLE_ASSISTANT, 0, ""}};
        // Restoring accepts a text that vyr_llm_run drops as too long for the context window. The
        // next call restores zero messages, which empties the history again for later rows.
        const int32_t r = kovran_restore_history(h, m, 2);
        kovran_restore_history(h, nullptr, 0);
        return r;
    });
    add("count_tokens: null arguments", Does::kRejects, [&] {
        int32_t count = -7;
        const int32_t r = kovran_count_tokens(nullptr, "a", &count) & kovran_count_tokens(h, nullptr, &count) &
                          kovran_count_tokens(h, "a", nullptr);
        EXPECT_EQ(count, -7);
        return r;
    });
    because(KOVRAN_ERR_INVALID_ARGUMENT, "count: NULL");
    // Both arguments are null, but a null policy is a valid request for the default, so the handle
    // is what has to be named.
    add("set_context_policy: null handle", Does::kRejects, [] { return kovran_set_context_policy(nullptr, nullptr); });
    because(KOVRAN_ERR_INVALID_ARGUMENT, "handle: NULL");

    // Catalogue.
    add("get_model_name: null", Does::kProceeds, [] {
        char* name = common_get_model_name(nullptr);
        EXPECT_EQ(name, nullptr);
        // The caller owns the returned name and releases it with free, which does nothing for the
        // null returned here.
        std::free(name);
        return 0;
    });
    add("get_model_name: empty", Does::kProceeds, [] {
        char* name = common_get_model_name("");
        // An empty input gives an allocated empty string and not null, so it has to be freed like
        // any other name.
        EXPECT_STREQ(name, "");
        std::free(name);
        return 0;
    });
    for (int32_t code : {kMin, -1, 10, kMax}) {
        add("code names: " + std::to_string(code), Does::kProceeds, [code] {
            EXPECT_STREQ(common_get_data_type_string(code), "Unknown");
            EXPECT_STREQ(common_get_model_type_string(code), "Unknown");
            EXPECT_STREQ(common_get_sampling_mode_string(code), "Unknown");
            // Two different starting values show both that an unknown code writes nothing and that
            // the outputs are not swapped.
            uint32_t eos = 7, eot = 8;
            common_get_EOS_EOT(code, &eos, &eot);
            EXPECT_EQ(eos, 7u);
            EXPECT_EQ(eot, 8u);
            return 0;
        });
    }
    add("get_EOS_EOT: null outputs", Does::kProceeds, [] {
        common_get_EOS_EOT(kQwen, nullptr, nullptr);
        return 0;
    });

    // Prompt builders.
    add("build_prompt: null flag", Does::kRejects, [] {
        std::string prompt = "kept";
        const int32_t r = common_build_prompt("Hi", nullptr, &prompt, kQwen, 0);
        EXPECT_EQ(prompt, "kept");
        return r;
    });
        because(KOVRAN_ERR_INVALID_ARGUMENT, "first_turn: NULL");
    add("build_prompt: null prompt", Does::kRejects, [] {
        bool first = true;
        return common_build_prompt("Hi", &first, nullptr, kQwen, 0);
    });
        because(KOVRAN_ERR_INVALID_ARGUMENT, "prompt: NULL");
    for (int32_t type : {kMin, -1, 10, kMax}) {
        add("build_prompt: model type " + std::to_string(type), Does::kRejects, [type] {
            bool first = true;
            // A refused model type must leave the prompt as it was and the first-turn flag still
            // true, so the caller can try again with a valid type.
            std::string prompt = "kept";
            const int32_t r = common_build_prompt("Hi", &first, &prompt, type, 0);
            EXPECT_EQ(prompt, "kept");
            EXPECT_TRUE(first);
            return r;
        });
            because(KOVRAN_ERR_INVALID_ARGUMENT, "model_type: " + std::to_string(type));
        add("build_prompt_use_customer: model type " + std::to_string(type), Does::kProceeds, [type] {
            bool first = false;
            std::string prompt;
            const int32_t r = common_build_prompt_use_customer("Hi", "s", "p", "x", &first, &prompt, type);
            // The caller supplies the texts, so the model type is not checked here. With the flag
            // false the system text "s" is left out, and prefix, user text and suffix give "p" +
            // "Hi" + "x".
            EXPECT_EQ(prompt, "pHix");
            return r;
        });
    }
    for (int32_t v : kInts) {
        add("build_prompt: enable_thinking " + std::to_string(v), Does::kProceeds, [v] {
            bool first = true;
            std::string prompt;
            return common_build_prompt("Hi", &first, &prompt, kDeepseek, v);
        });
    }
    add("build_prompt: empty and 1 MiB user texts", Does::kProceeds, [&] {
        bool first = false;
        std::string prompt;
        int32_t r = common_build_prompt("", &first, &prompt, kQwen, 0);
        // Or-ing the results keeps a failure of the first call visible. The search then shows that
        // the user's megabyte went into the prompt whole, unlike the template texts stored on a
        // handle, which are cut.
        r |= common_build_prompt(mib, &first, &prompt, kQwen, 0);
        EXPECT_NE(prompt.find(mib), std::string::npos);
        return r;
    });
    add("build_prompt_use_customer: null texts", Does::kProceeds, [] {
        bool first = true;
        std::string prompt;
        const int32_t r = common_build_prompt_use_customer("Hi", nullptr, nullptr, nullptr, &first, &prompt, kQwen);
        // The flag is true, so the system text is in play as well, and all three null texts have
        // to add nothing.
        EXPECT_EQ(prompt, "Hi");
        return r;
    });
    add("build_prompt_use_customer: null flag", Does::kRejects, [] {
        std::string prompt;
        return common_build_prompt_use_customer("Hi", "", "", "", nullptr, &prompt, kQwen);
    });
        because(KOVRAN_ERR_INVALID_ARGUMENT, "first_turn: NULL");
    add("build_prompt_use_customer: null prompt", Does::kRejects, [] {
        bool first = true;
        return common_build_prompt_use_customer("Hi", "", "", "", &first, nullptr, kQwen);
    });
        because(KOVRAN_ERR_INVALID_ARGUMENT, "prompt: NULL");

    // Prediction handler.
    add("handler: null record and instance", Does::kProceeds,
        [] { return common_transformer_output_prediction_handler(nullptr, nullptr); });
    add("handler: null record", Does::kProceeds, [&] { return common_transformer_output_prediction_handler(nullptr, h); });
    add("handler: null instance ends the turn", Does::kProceeds, [] {
        // The highest logit is the 4 at index 3, so a greedy choice would return 3. The row
        // expects 0, which together with stop being 1 shows that the turn ended without choosing a
        // token.
        float row[4] = {1, 2, 3, 4};
        ZeluOutputPrediction p;
        std::memset(&p, 0, sizeof p);
        p.logits = row;
        p.vocab_size = 4;
        p.num_positions = 1;
        p.data_type = code_of(ZeluDataType::fp32);
        const int32_t token = common_transformer_output_prediction_handler(&p, nullptr);
        EXPECT_EQ(p.stop, 1);
        return token;
    });
    add("handler: null logits end the turn", Does::kProceeds, [&] {
        ZeluOutputPrediction p;
        std::memset(&p, 0, sizeof p);
        p.vocab_size = 4;
        p.num_positions = 1;
        p.data_type = code_of(ZeluDataType::fp32);
        const int32_t token = common_transformer_output_prediction_handler(&p, h);
        EXPECT_EQ(p.stop, 1);
        // The handler answers with the handle's eot_token, whose value depends on the model. It is
        // mapped to 0 because the loop expects 0 from a row that does not reject.
        return token == static_cast<int32_t>(h->eot_token) ? 0 : token;
    });

    // Logging.
    for (int32_t level : kInts) {
        add("log_print: null format, level " + std::to_string(level), Does::kProceeds, [level] {
            kovran_test::clear_log();
            // The line number is INT32_MIN and the variadic argument is null as well, so the
            // missing format has to stop the call before either is used. No record may appear.
            print_unchecked(level, nullptr, kMin, nullptr);
            raw_unchecked(level, nullptr);
            EXPECT_TRUE(kovran_test::log_records().empty());
            return 0;
        });
        add("log_print: null function name, line " + std::to_string(level), Does::kProceeds, [level] {
            kovran_test::clear_log();
            kovran_log_print(KOVRAN_LOG_ERROR, nullptr, level, "%s", "x");
            // A missing function name is printed as "?", and the line number is not limited: -1
            // gives "[?:-1] x".
            EXPECT_EQ(kovran_test::log_texts(), std::vector<std::string>{"[?:" + std::to_string(level) + "] x"});
            return 0;
        });
        add("log_set_level: " + std::to_string(level), Does::kClamps, [level] {
            kovran_log_set_level(level);
            const int32_t now = kovran_log_get_level();
            // The level is read into `now` and then put back to debug before anything is checked,
            // because later rows look for records that a stricter level could hide. INT32_MIN, -1
            // and 0 all give 0, and INT32_MAX gives 3.
            kovran_log_set_level(KOVRAN_LOG_DEBUG);
            EXPECT_EQ(now, level < 0 ? 0 : (level > 3 ? 3 : level));
            return 0;
        });
    }
    add("log_raw_print: 1 MiB text", Does::kClamps, [&] {
        kovran_test::clear_log();
        // The call keeps the first 1023 bytes; its line ends with the next call's '\n'.
        kovran_log_raw_print(KOVRAN_LOG_ERROR, "%s\n", mib.c_str());
        EXPECT_TRUE(kovran_test::log_records().empty());
        kovran_log_raw_print(KOVRAN_LOG_ERROR, "\n");
        EXPECT_EQ(kovran_test::log_texts(), std::vector<std::string>{mib.substr(0, 1023)});
        return 0;
    });

    // No row expects this code, so finding it after a call means that the call recorded no
    // failure.
    constexpr int32_t kUntouched = -1;
    for (const Row& row : rows) {
        // The label is attached to failures inside the closures and helpers too, which is how a
        // shared line such as those in init_and_chat can be traced to its row.
        SCOPED_TRACE(row.what + " (" + name_of(row.does) + ")");
        kovran_test::clear_log();
        // A record no call writes, to tell a reason this row gave from one left before it.
        kovran::fail(kUntouched, "untouched");
        const int64_t result = row.call();
        EXPECT_EQ(result, row.does == Does::kRejects ? 1 : 0);
        row.check();
        if (row.does == Does::kRejects) {
            // Catches a rejecting row that was added without because(), which would otherwise
            // compare against an empty name that any text contains.
            EXPECT_NE(row.code, KOVRAN_ERR_NONE) << "a rejecting row names its reason";
            EXPECT_EQ(kovran_last_error_code(), row.code) << kovran_last_error();
            EXPECT_THAT(kovran_last_error(), ::testing::HasSubstr(row.names));
            // Applies to all rejections, including those whose argument was a megabyte long: the
            // text has to fit its stated maximum and stay on one line.
            EXPECT_LE(std::strlen(kovran_last_error()), static_cast<size_t>(KOVRAN_ERROR_TEXT_MAX));
            EXPECT_EQ(std::strchr(kovran_last_error(), '\n'), nullptr);
        } else {
            EXPECT_EQ(kovran_last_error_code(), kUntouched) << kovran_last_error();
        }
    }
    std::printf("%zu bad-input rows\n", rows.size());
    // The shared chat is still alive and accounts for the one extra context. Any other difference
    // means that a row's init left a context behind, whether it succeeded or was rejected.
    EXPECT_EQ(zelu_emu_live_contexts(), live + 1);
}

}  // namespace
}  // namespace hardening
