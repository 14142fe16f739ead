// Every runtime call that init, a turn and uninit make fails once, in turn: the n-th call
// for n = 1, 2, ... until the operation completes without meeting the fault. Each case
// checks the result, the callback states, the reset, the error log and the failure reason
// against the library's rules, and that the instance (or, for init, the process) still works after.
// Run under the asan preset, leaks of any failure path are reported at exit.
#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tiny_llama.h"
#include "support/platform_capture.h"
#include "zelu_emulator.h"

namespace hardening {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr int32_t kFault = 7;  // a result no entry point gives by itself

// The fault for the n-th call (1-based) of a recorded sequence: its entry point, and which
// call of that entry point it is.
struct Target {
    std::string fn;
    int32_t nth;
};
Target target_of(const std::vector<std::string>& names, size_t n) {
    const std::string& fn = names[n - 1];
    return {fn, static_cast<int32_t>(std::count(names.begin(), names.begin() + n, fn))};
}

bool hit(const Target& t) { return count_of(t.fn) >= t.nth; }

// The whole cycle on a fresh instance: init, the scripted turn, uninit.
void expect_clean_cycle(const json& model) {
    const int32_t live = zelu_emu_live_contexts();
    {
        Chat chat(model);
        ASSERT_EQ(chat.init_result(), 0);
        Turn turn;
        say(chat.handle(), "Hi", &turn, 0);
        EXPECT_EQ(turn.result, 0);
        EXPECT_THAT(turn.states(), ElementsAre(0, 0, 0, 1));
        EXPECT_THAT(turn.pieces(), ElementsAreArray(kScriptPieces));
    }
    EXPECT_EQ(zelu_emu_live_contexts(), live);
}

class FaultSweep : public FreshStart {
protected:
    void TearDown() override { zelu_emu_clear_faults(); }
};

// How a turn on an instance ends when one call of its init failed. Only the context's
// creation decides init; every other failure leaves fields as the runtime left them.
enum class TurnAfter { kFinishes, kFails, kDropped, kEither };

TEST_F(FaultSweep, Init) {
    const ModelFile file(chat_model());
    const std::map<std::string, TurnAfter> after = {
        {"ZeluGetNumInputs", TurnAfter::kFinishes},         // no input length: no limit to meet
        {"ZeluGetNumOutputs", TurnAfter::kFails},           // no output buffer to read tokens from
        {"ZeluGetInputDesc", TurnAfter::kFinishes},
        {"ZeluGetOutputDesc", TurnAfter::kFinishes},        // size 0 still gets one page
        {"ZeluSetOutput", TurnAfter::kEither},              // the runtime writes tokens nowhere
        {"ZeluGetContextInfo", TurnAfter::kFinishes},       // model type 0: the end token goes unseen
        {"ZeluHasTransformerMetadata", TurnAfter::kFinishes},
        {"ZeluGetTransformerModelInfo", TurnAfter::kDropped},  // max_len 0: no turn fits
        {"ZeluSetTransformerOutputPredictionCallback", TurnAfter::kFinishes},
    };

    zelu_emu_clear_calls();
    std::vector<std::string> names;
    {
        Chat reference(chat_model());
        ASSERT_EQ(reference.init_result(), 0);
        names = call_names();
    }
    ASSERT_GE(names.size(), 10u);

    for (size_t n = 1;; ++n) {
        SCOPED_TRACE("init, failing call " + std::to_string(n));
        fresh_start();
        const int32_t live = zelu_emu_live_contexts();
        const bool faulting = n <= names.size();
        const Target t = faulting ? target_of(names, n) : Target{"", 0};
        if (faulting) zelu_emu_inject_fault(t.fn.c_str(), t.nth, kFault);
        SCOPED_TRACE(t.fn);

        auto* const untouched = reinterpret_cast<vyr_llm_handle>(0x1234);
        vyr_llm_handle handle = untouched;
        const vyr_llm_param param = greedy_param(file.path());
        const int32_t result = vyr_llm_init(&handle, &param, record_turn);
        if (!faulting) {
            // Past the last call: nothing fails and the sweep is complete.
            ASSERT_EQ(result, 0);
            EXPECT_THAT(errors(), IsEmpty());
            EXPECT_EQ(vyr_llm_uninit(handle), 0);
            EXPECT_EQ(zelu_emu_live_contexts(), live);
            std::printf("init: %zu calls swept\n", names.size());
            break;
        }
        ASSERT_TRUE(hit(t));

        if (t.fn == "ZeluCreateContext") {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(handle, untouched);
            EXPECT_EQ(zelu_emu_live_contexts(), live);
            EXPECT_THAT(errors(), ElementsAre("ZeluCreateContext failed!\n"));
            EXPECT_FALSE(logged("vyr_llm_init", "Leave, vyr_llm_init.\n"));
            EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_MODEL_REJECTED);
            EXPECT_EQ(kovran_last_error(),
                      "the runtime libzelu.so rejected the model " + file.path() + ": ZeluCreateContext returned 7");
        } else {
            ASSERT_EQ(result, 0);
            ASSERT_NE(handle, untouched);
            EXPECT_THAT(errors(), IsEmpty());
            EXPECT_EQ(zelu_emu_live_contexts(), live + 1);
            ASSERT_EQ(after.count(t.fn), 1u) << "no expectation for a fault in " << t.fn;

            kovran_test::clear_log();
            Turn turn;
            say(handle, "Hi", &turn, 0);
            EXPECT_FALSE(turn.bad_text);
            switch (after.at(t.fn)) {
                case TurnAfter::kFinishes:
                    EXPECT_EQ(turn.result, 0);
                    ASSERT_FALSE(turn.states().empty());
                    EXPECT_EQ(turn.states().back(), VYR_LLM_STATE_FINISHED);
                    break;
                case TurnAfter::kFails:
                    EXPECT_EQ(turn.result, 1);
                    EXPECT_THAT(turn.states(), ElementsAre(VYR_LLM_STATE_ERROR));
                    EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_RUNTIME_FAILED);
                    EXPECT_STREQ(kovran_last_error(), "the model has no output 0 to hold the generated tokens");
                    break;
                case TurnAfter::kDropped:
                    EXPECT_EQ(turn.result, 0);
                    EXPECT_THAT(turn.states(), IsEmpty());
                    break;
                case TurnAfter::kEither:
                    ASSERT_FALSE(turn.states().empty());
                    EXPECT_EQ(turn.states().back(), turn.result == 0 ? VYR_LLM_STATE_FINISHED : VYR_LLM_STATE_ERROR);
                    break;
            }
            EXPECT_EQ(vyr_llm_uninit(handle), 0);
            EXPECT_EQ(zelu_emu_live_contexts(), live);
        }
        zelu_emu_clear_faults();
        expect_clean_cycle(chat_model());
    }
}

// The failure table of a turn, by the entry point that fails.
struct RunRule {
    const char* error;    // the one error record
    bool before_generation;  // no callback at all
    bool affects_result;     // false: the result is ignored and the turn ends as usual
};
const std::map<std::string, RunRule> kRunRules = {
    {"ZeluGetTransformerTokenizerTokensSize", {"ZeluGetTransformerTokenizerTokensSize failed!\n", true, true}},
    {"ZeluGetTransformerTokenizerTokens", {"ZeluGetTransformerTokenizerTokens failed!\n", true, true}},
    {"ZeluSetInputTokens", {"ZeluSetInputTokens failed!\n", true, true}},
    {"ZeluInvokeTransformer", {"ZeluInvokeTransformer failed!\n", true, true}},
    {"ZeluWaitTransformer", {"ZeluWaitTransformer failed!\n", false, true}},
    {"ZeluGetTransformerTokenizerStringSize", {"ZeluGetTransformerTokenizerStringSize failed!\n", false, true}},
    {"ZeluGetTransformerTokenizerString", {"ZeluGetTransformerTokenizerString failed!\n", false, true}},
    {"ZeluResetTransformer", {nullptr, false, false}},
    {"ZeluBreakTransformer", {nullptr, false, false}},
};

struct RunSweepCase {
    const char* name;
    std::vector<int32_t> script;
    int32_t keep_history;
    std::vector<std::string> pieces;  // what the clean turn delivers
};

void PrintTo(const RunSweepCase& c, std::ostream* os) { *os << c.name; }

class RunSweep : public FaultSweep, public ::testing::WithParamInterface<RunSweepCase> {};

TEST_P(RunSweep, EveryCallOfATurn) {
    const RunSweepCase& c = GetParam();
    Chat chat(chat_model(c.script));
    ASSERT_EQ(chat.init_result(), 0);
    vyr_llm_instance& inst = chat.instance();

    zelu_emu_clear_calls();
    Turn reference;
    say(chat.handle(), "Hi", &reference, c.keep_history);
    ASSERT_EQ(reference.result, 0);
    ASSERT_EQ(reference.pieces(), c.pieces);
    const std::vector<std::string> names = call_names();

    for (size_t n = 1;; ++n) {
        SCOPED_TRACE("turn, failing call " + std::to_string(n));
        vyr_llm_reset(chat.handle());
        fresh_start();
        const bool faulting = n <= names.size();
        const Target t = faulting ? target_of(names, n) : Target{"", 0};
        SCOPED_TRACE(t.fn);
        if (faulting) zelu_emu_inject_fault(t.fn.c_str(), t.nth, kFault);

        Turn turn;
        say(chat.handle(), "Hi", &turn, c.keep_history);
        EXPECT_FALSE(turn.bad_user_data);
        EXPECT_FALSE(turn.bad_text);
        const bool failed = faulting && kRunRules.count(t.fn) && kRunRules.at(t.fn).affects_result;
        if (!faulting || !failed) {
            if (faulting) {
                ASSERT_TRUE(hit(t));
                ASSERT_EQ(kRunRules.count(t.fn), 1u) << "no rule for a fault in " << t.fn;
            }
            // Ignored results: the turn is the clean one.
            EXPECT_EQ(turn.result, 0);
            EXPECT_EQ(turn.pieces(), c.pieces);
            ASSERT_FALSE(turn.states().empty());
            EXPECT_EQ(turn.states().back(), VYR_LLM_STATE_FINISHED);
            EXPECT_THAT(errors(), IsEmpty());
            EXPECT_TRUE(logged("vyr_llm_run", "Leave, vyr_llm_run.\n"));
            EXPECT_EQ(inst.first_turn, c.keep_history == 0);
            if (!faulting) {
                std::printf("%s turn: %zu calls swept\n", c.name, names.size());
                break;
            }
        } else {
            ASSERT_TRUE(hit(t));
            const RunRule& rule = kRunRules.at(t.fn);
            EXPECT_EQ(turn.result, 1);
            EXPECT_THAT(errors(), ElementsAre(rule.error));
            EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_RUNTIME_FAILED);
            EXPECT_EQ(kovran_last_error(), t.fn + " returned 7 during the turn");
            EXPECT_FALSE(logged("vyr_llm_run", "Leave, vyr_llm_run.\n"));
            if (rule.before_generation) {
                EXPECT_THAT(turn.states(), IsEmpty());
            } else {
                // The pieces delivered before the failing call, then one error state.
                const size_t delivered = turn.pieces().size();
                ASSERT_LE(delivered, c.pieces.size());
                EXPECT_EQ(turn.pieces(), std::vector<std::string>(c.pieces.begin(), c.pieces.begin() + delivered));
                EXPECT_EQ(turn.states().size(), delivered + 1);
                EXPECT_EQ(turn.states().back(), VYR_LLM_STATE_ERROR);
                // Statistics for what was delivered, before the final call.
                EXPECT_TRUE(delivered ? logged_prefix("vyr_llm_run", "Average loop time: ")
                                      : logged("vyr_llm_run", "No loop time recorded!\n"));
            }
            // Every failure resets, whatever keep_history says.
            const std::vector<std::string> after = call_names();
            const auto fault_at = after.begin() + static_cast<std::ptrdiff_t>(n - 1);
            EXPECT_NE(std::find(fault_at, after.end(), "ZeluResetTransformer"), after.end());
            EXPECT_EQ(inst.history_len, 0);
            EXPECT_TRUE(inst.first_turn);
        }

        // The instance still works: the next turn is the clean one.
        zelu_emu_clear_faults();
        vyr_llm_reset(chat.handle());
        Turn next;
        say(chat.handle(), "Hi", &next, c.keep_history);
        EXPECT_EQ(next.result, 0);
        EXPECT_EQ(next.pieces(), c.pieces);
        ASSERT_FALSE(next.states().empty());
        EXPECT_EQ(next.states().back(), VYR_LLM_STATE_FINISHED);
    }
}

// tiny_llama's stop sequence makes the run call ZeluBreakTransformer itself.
const std::vector<int32_t> kStopScript = {29966, 29989, 326, 29918, 355, 29989, 29958, kEnd};
std::vector<std::string> stop_pieces() {
    std::vector<std::string> out;
    for (size_t i = 0; i + 2 < kStopScript.size(); ++i) out.push_back("s" + std::to_string(kStopScript[i]));
    return out;
}

INSTANTIATE_TEST_SUITE_P(Turns, RunSweep,
                         ::testing::Values(RunSweepCase{"kept", {kHello, kWorld, kBang, kEnd}, 1, kScriptPieces},
                                           RunSweepCase{"cleared", {kHello, kWorld, kBang, kEnd}, 0, kScriptPieces},
                                           RunSweepCase{"stop_sequence", kStopScript, 0, stop_pieces()}),
                         [](const ::testing::TestParamInfo<RunSweepCase>& p) { return p.param.name; });

TEST_F(FaultSweep, Uninit) {
    std::vector<std::string> names;
    {
        Chat reference(chat_model());
        ASSERT_EQ(reference.init_result(), 0);
        zelu_emu_clear_calls();
    }
    names = call_names();
    ASSERT_FALSE(names.empty());

    for (size_t n = 1;; ++n) {
        SCOPED_TRACE("uninit, failing call " + std::to_string(n));
        const int32_t live = zelu_emu_live_contexts();
        Chat chat(chat_model());
        ASSERT_EQ(chat.init_result(), 0);
        vyr_llm_handle handle = chat.release();
        Turn turn;
        ASSERT_EQ(say(handle, "Hi", &turn, 0), 0);
        fresh_start();
        const bool faulting = n <= names.size();
        const Target t = faulting ? target_of(names, n) : Target{"", 0};
        if (faulting) zelu_emu_inject_fault(t.fn.c_str(), t.nth, kFault);

        const int32_t result = vyr_llm_uninit(handle);
        if (!faulting) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(zelu_emu_live_contexts(), live);
            std::printf("uninit: %zu calls swept\n", names.size());
            break;
        }
        ASSERT_TRUE(hit(t));
        ASSERT_EQ(t.fn, "ZeluDestroyContext");
        EXPECT_EQ(result, 1);
        EXPECT_THAT(errors(), ElementsAre("ZeluDestroyContext failed!\n"));
        EXPECT_FALSE(logged("vyr_llm_uninit", "Leave, vyr_llm_uninit.\n"));
        EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_RUNTIME_FAILED);
        EXPECT_STREQ(kovran_last_error(),
                     "ZeluDestroyContext returned 7; the instance stays valid for another vyr_llm_uninit");
        EXPECT_EQ(zelu_emu_live_contexts(), live + 1);
        // The buffers are gone, the instance and its context remain for the retry.
        for (uint8_t* buffer : handle->output_buffer) EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(vyr_llm_uninit(handle), 0);
        EXPECT_EQ(zelu_emu_live_contexts(), live);
    }
}

}  // namespace
}  // namespace hardening
