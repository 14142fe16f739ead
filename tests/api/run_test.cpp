// vyr_llm_run against the runtime emulator: every exit of a turn, and the edge cases of
// streaming, stopping, history and templates.
#include <chrono>
#include <climits>
#include <thread>
#include <string>
#include <vector>

#include "script_model.h"

namespace api_test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::StartsWith;

using kovran::family_traits;

const int64_t kQwenEos = family_traits(Family::qwen).eos_token;
const int64_t kQwenEot = family_traits(Family::qwen).eot_token;
const int64_t kTinyLlamaEnd = family_traits(Family::tiny_llama).eos_token;
const int64_t kPhiEnd = family_traits(Family::phi_1_5).eos_token;
// tiny_llama's stop sequence.
const std::vector<int64_t> kStop = {29966, 29989, 326, 29918, 355, 29989, 29958};

std::vector<int64_t> concat(std::vector<std::vector<int64_t>> parts) {
    std::vector<int64_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each id maps to the text the emulator gives it when the model scripts none, such as "<21>" for
// 21, so the expected output of a turn can be written as a list of ids.
std::vector<std::string> pieces_of(const std::vector<int64_t>& ids) {
    std::vector<std::string> out;
    for (int64_t id : ids) out.push_back(piece_of(id));
    return out;
}

int count_prefixed(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    // A backward search from position 0 can match only at the start of the line, which makes this
    // a starts-with test. It serves lines whose tail holds a timing.
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// The prompt the runtime was asked to tokenize in the latest run.
std::string last_prompt() {
    // Reads the call that asks for the token count. It receives the prompt before the ids are
    // fetched, so the text is available even when a later step fails. With no such call in the log
    // the result is empty.
    const auto sized = calls_of("ZeluGetTransformerTokenizerTokensSize");
    return sized.empty() ? std::string() : sized.back()["text"].get<std::string>();
}

class RunTest : public FreshStart {};

// Every way a turn can end, each forced through the emulator on a qwen model whose
// first-turn prompt for "Hi" is 110 tokens: the result, the callback states in order,
// whether the conversation was reset (and after the final call), and the key log lines.
TEST_F(RunTest, EveryExitOfATurn) {
    const std::vector<std::vector<int64_t>> plain = {{11, 12, kQwenEot}};
    // Builds a new model on every call, so each row carries its own single fault. fault() takes
    // the function, which of its calls is hit, and the result that call returns.
    auto with_fault = [&](json f) {
        json m = chat_model(Family::qwen, plain);
        m["faults"] = json::array({f});
        return m;
    };
    json no_outputs = chat_model(Family::qwen, plain);
    no_outputs["outputs"] = json::array();
    // The wait itself succeeds with result 0 and only the position is wrong. Positions count from
    // 1, so 0 names no token.
    json position_zero = with_fault(fault("ZeluWaitTransformer", 1, 0));
    position_zero["faults"][0]["position"] = 0;
    // Output 0 is 512 positions of 8 bytes; its buffer rounds up to 8192 bytes.
    json position_past = with_fault(fault("ZeluWaitTransformer", 1, 0));
    // The buffer has room for 8192 / 8 = 1024 ids, so 1025 is the first position past it. The
    // limit follows the allocated buffer, not the 512 positions of the output's shape.
    position_past["faults"][0]["position"] = 1025;

    // 2^30 ids would need 2^32 bytes, one more than the fetch can name.
    json huge_count = with_fault(fault("ZeluGetTransformerTokenizerTokensSize", 1, 0));
    // Ids are fetched as 4 bytes each. The count 2^30 still fits a positive int32, so only the
    // multiplication shows the problem: 2^32 bytes would wrap to 0 in 32 bits.
    huge_count["faults"][0]["count"] = 1 << 30;

    enum : int { kNoStats = -1 };
    struct Row {
        const char* name;
        json model;
        int32_t input_type;
        int32_t keep_history;
        int32_t result;
        // 0 delivers a piece, 1 closes a turn that ended normally, and 2 closes one that failed
        // while generating. An empty list means the callback was not called at all.
        std::vector<int32_t> states;
        bool reset;
        int loops;  // "Loop" lines; 0: "No loop time recorded!"; kNoStats: no statistics
        // Excerpts that must occur in this order; other lines may stand between them.
        std::vector<std::string> lines;
    };
    // Rows follow the run from its first check to the generation loop. The first two stop before
    // the runtime is called and leave the conversation alone; every later error resets it. Errors
    // before generation starts make no callback, errors after it send state 2. In "stopped at the
    // input length", 110 prompt tokens plus 3 pieces reach the limit of 113: three pieces are
    // delivered, then the conversation is reset with result 0 and no final call. "wait failed"
    // hits the second wait, hence one piece and then state 2.
    const Row rows[] = {
        {"input type not 0", chat_model(Family::qwen, plain), 1, 1, 1, {}, false, kNoStats,
         {"E Currently, this type is not supported, input_type = 1.\n"}},
        {"builder failed", chat_model(kOutsideCatalogue, plain), 0, 1, 1, {}, false, kNoStats,
         {"E common_build_prompt failed!\n"}},
        {"token count failed", with_fault(fault("ZeluGetTransformerTokenizerTokensSize", 1, 3)), 0, 1, 1, {}, true,
         kNoStats, {"I input_length_max: 512\n", "E ZeluGetTransformerTokenizerTokensSize failed!\n"}},
        {"token count too large to fetch", huge_count, 0, 1, 1, {}, true, kNoStats,
         {"E ZeluGetTransformerTokenizerTokensSize failed!\n"}},
        {"token ids failed", with_fault(fault("ZeluGetTransformerTokenizerTokens", 1, 3)), 0, 1, 1, {}, true,
         kNoStats, {"E ZeluGetTransformerTokenizerTokens failed!\n"}},
        {"context window exceeded", chat_model(Family::qwen, plain, 110), 0, 1, 0, {}, true, kNoStats,
         {"I input_valid_length: 110\n",
          "W Warning: The maximum number of tokens in the context window has been exceeded. Restart the talk"}},
        {"input tokens refused", with_fault(fault("ZeluSetInputTokens", 1, 5)), 0, 1, 1, {}, true, kNoStats,
         {"E ZeluSetInputTokens failed!\n"}},
        {"start refused", with_fault(fault("ZeluInvokeTransformer", 1, 4)), 0, 1, 1, {}, true, kNoStats,
         {"E ZeluInvokeTransformer failed!\n"}},
        {"stopped at the input length", chat_model(Family::qwen, {{11, 12, 13, 14, 15}}, 600, 113), 0, 1, 0,
         {0, 0, 0}, true, kNoStats, {"W No invoke exist!\n", "W Invoke is over max input length!\n"}},
        {"runtime stopped", chat_model(Family::qwen, {{11, 12}}), 0, 1, 0, {0, 0, 1}, false, 2,
         {"W No invoke exist!\n", "I Invoke is break!\n", "I output tokens:\n", "D Leave, vyr_llm_run.\n"}},
        {"runtime stopped, history dropped", chat_model(Family::qwen, {{11, 12}}), 0, 0, 0, {0, 0, 1}, true, 2,
         {"I Invoke is break!\n", "I output tokens:\n", "I Clear history info!\n", "D Leave, vyr_llm_run.\n"}},
        {"end token", chat_model(Family::qwen, plain), 0, 1, 0, {0, 0, 1}, false, 2,
         {"I Encountering the EOS or EOT\n", "I output tokens:\n", "D Leave, vyr_llm_run.\n"}},
        {"end token, history dropped", chat_model(Family::qwen, plain), 0, 0, 0, {0, 0, 1}, true, 2,
         {"I Encountering the EOS or EOT\n", "I Clear history info!\n", "D Leave, vyr_llm_run.\n"}},
        {"stop sequence", chat_model(Family::tiny_llama, {concat({kStop, {kTinyLlamaEnd}})}), 0, 1, 0,
         {0, 0, 0, 0, 0, 0, 1}, false, 6,
         {"I output tokens:\n", "D Leave, vyr_llm_run.\n"}},
        {"wait failed", with_fault(fault("ZeluWaitTransformer", 2, 7)), 0, 1, 1, {0, 2}, true, 1,
         {"E ZeluWaitTransformer failed!\n", "I Average loop time: "}},
        {"token text size failed", with_fault(fault("ZeluGetTransformerTokenizerStringSize", 2, 1)), 0, 1, 1,
         {0, 2}, true, 1, {"E ZeluGetTransformerTokenizerStringSize failed!\n"}},
        {"token text failed", with_fault(fault("ZeluGetTransformerTokenizerString", 2, 3)), 0, 1, 1, {0, 2}, true,
         1, {"E ZeluGetTransformerTokenizerString failed!\n"}},
        {"position below 1", position_zero, 0, 1, 1, {2}, true, 0,
         {"E ZeluWaitTransformer reported position 0 outside output 0 (1024 tokens)!\n",
          "I No loop time recorded!\n"}},
        {"position past output 0", position_past, 0, 1, 1, {2}, true, 0,
         {"E ZeluWaitTransformer reported position 1025 outside output 0 (1024 tokens)!\n"}},
        {"no output buffer", no_outputs, 0, 1, 1, {2}, true, 0,
         {"E No output buffer holds the generated tokens!\n"}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Chat chat(row.model);
        ASSERT_EQ(chat.init_result(), 0);
        // Drops the calls made by init, so that the checks below see the run alone.
        zelu_emu_clear_calls();
        kovran_test::clear_log();

        Turn stream;
        vyr_llm_input input{row.input_type, "Hi"};
        vyr_llm_run_option option{0, row.keep_history, 0};
        const int32_t result = vyr_llm_run(chat.handle(), &input, &option, &stream);

        EXPECT_EQ(result, row.result);
        EXPECT_EQ(stream.states(), row.states);
        const int32_t resets = count_of("ZeluResetTransformer");
        EXPECT_EQ(resets > 0, row.reset);
        if (row.reset) {
            EXPECT_TRUE(chat.instance().first_turn);
            EXPECT_EQ(chat.instance().history_len, 0);
            // A final call comes before the reset that follows it.
            if (!stream.events.empty() && stream.events.back().state != 0) {
                // resets_before is the number of resets at the moment of the callback, so 0 means
                // the history was still in place when the caller learned of the end. The condition
                // leaves out the stop at the input length, whose last event is an ordinary piece.
                EXPECT_EQ(stream.events.back().resets_before, 0);
            }
        }
        if (row.input_type != 0 || row.model["model_type"] == kOutsideCatalogue) {
            EXPECT_THAT(calls(), IsEmpty());
        }

        std::vector<std::string> run_lines = lines_of("vyr_llm_run");
        // Prefix matches for lines that carry timings.
        for (auto& l : run_lines) {
            // Cuts the measured time off the line so that the exact text in the row can match it.
            if (l.rfind("I Average loop time: ", 0) == 0) l = "I Average loop time: ";
        }
        EXPECT_EQ(run_lines.front(), "D Enter, vyr_llm_run.\n");
        EXPECT_TRUE(in_order(run_lines, row.lines));
        // A zero result is not enough. A full context window returns 0 without a callback, and the
        // stop at the input length returns 0 with 0 as its last state; neither logs the output
        // tokens or the Leave line.
        const bool normal = row.result == 0 && !row.states.empty() && row.states.back() == 1;
        EXPECT_EQ(has_line(run_lines, "D Leave, vyr_llm_run.\n"), normal);
        EXPECT_EQ(has_line(run_lines, "I output tokens:\n"), normal);
        // kNoStats is -1 and becomes 0 here, since neither it nor a loop count of 0 has Loop
        // lines. The next check tells them apart: only 0 expects "No loop time recorded!".
        EXPECT_EQ(count_prefixed(run_lines, "I Loop "), std::max(row.loops, 0));
        EXPECT_EQ(has_line(run_lines, "I No loop time recorded!\n"), row.loops == 0);
        EXPECT_EQ(count_prefixed(run_lines, "I Tokens per second: "), row.loops > 0 ? 1 : 0);
    }
}

TEST_F(RunTest, StreamsTheScriptAndKeepsTheConversation) {
    Chat chat(chat_model(Family::qwen, {{11, 12, kQwenEot}, {13, kQwenEot}}));
    ASSERT_EQ(chat.init_result(), 0);
    Turn first;
    ASSERT_EQ(say(chat.handle(), "Hi", &first), 0);
    EXPECT_EQ(first.pieces(), pieces_of({11, 12}));
    // The closing call repeats the last delivered id and text; the end token that caused it is not
    // passed on.
    EXPECT_EQ(first.events.back().token_id, 12u);
    EXPECT_EQ(first.events.back().text, piece_of(12));
    // 110 prompt tokens, two pieces and the end token.
    EXPECT_EQ(chat.instance().history_len, 113);
    EXPECT_THAT(last_prompt(), StartsWith("<|im_start|>system\n"));

    // The tokens went to the runtime as the tokenizer gave them.
    const auto sized = calls_of("ZeluGetTransformerTokenizerTokensSize");
    ASSERT_EQ(sized.size(), 1u);
    EXPECT_EQ(sized[0]["length"], 110);
    EXPECT_EQ(sized[0]["special_flag"], 1);
    EXPECT_EQ(sized[0]["one"], 1);
    EXPECT_EQ(calls_of("ZeluGetTransformerTokenizerTokens")[0]["bytes"], 440);
    EXPECT_EQ(calls_of("ZeluSetInputTokens")[0]["count"], 110);
    EXPECT_EQ(calls_of("ZeluInvokeTransformer")[0]["count"], 110);
    for (const auto& wait : calls_of("ZeluWaitTransformer")) EXPECT_EQ(wait["position_in"], 1);
    // The end token is absent from the raw id list, although history_len counts it.
    EXPECT_TRUE(in_order(lines_of("raw"), {"R 11,12,"}));

    Turn second;
    ASSERT_EQ(say(chat.handle(), "Hi", &second), 0);
    EXPECT_EQ(second.pieces(), pieces_of({13}));
    // On a later turn the system text is left out, and the prompt starts by closing the
    // assistant's previous answer.
    EXPECT_EQ(last_prompt(), "<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    // The token counts equal the number of characters in these prompts: 63 here and 110 on the
    // first turn. On top of the 113 from turn one come 63 for the prompt, one piece and the end
    // token, 178 in all. Editing a template text therefore shifts these numbers.
    EXPECT_EQ(chat.instance().history_len, 113 + 63 + 2);
    EXPECT_EQ(count_of("ZeluResetTransformer"), 0);
}

TEST_F(RunTest, GemmaFamiliesTokenizeWithoutTheSpecialFlag) {
    for (int32_t type : {code_of(Family::gemma), code_of(Family::gemma3), code_of(Family::llama),
                         code_of(Family::minicpm4)}) {
        SCOPED_TRACE("model type " + std::to_string(type));
        Chat chat(chat_model(type, {{20, static_cast<int64_t>(eot_of(type))}}, 1024, 1024));
        ASSERT_EQ(chat.init_result(), 0);
        zelu_emu_clear_calls();
        Turn stream;
        ASSERT_EQ(say(chat.handle(), "Hi", &stream), 0);
        // The two gemma codes are the ones up to 2. They pass the flag as 0, the other families
        // tried here as 1.
        EXPECT_EQ(calls_of("ZeluGetTransformerTokenizerTokensSize")[0]["special_flag"], type <= 2 ? 0 : 1);
    }
}

// phi_1_5 prompts for "Hi" are 10 tokens on every turn; the turn is dropped once the
// conversation plus the prompt reaches max_len, and runs one token below it.
TEST_F(RunTest, ContextWindowBoundary) {
    struct Row {
        const char* name;
        bool second_turn;
        int32_t max_len;
        bool dropped;
    };
    // History plus prompt is held against max_len. On the first turn 0 + 10 reaches 10 and is
    // dropped, but stays below 11 and runs. On the second turn 12 + 10 = 22 is dropped at 22 and
    // runs at 23.
    const Row rows[] = {
        {"first turn at the limit", false, 10, true},
        {"first turn one below", false, 11, false},
        // The first turn leaves 12 positions: 10 prompt tokens, one piece, the end token.
        {"second turn at the limit", true, 22, true},
        {"second turn one below", true, 23, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Chat chat(chat_model(Family::phi_1_5, {{31, kPhiEnd}, {32, kPhiEnd}}, row.max_len));
        ASSERT_EQ(chat.init_result(), 0);
        if (row.second_turn) {
            Turn first;
            ASSERT_EQ(say(chat.handle(), "Hi", &first), 0);
            ASSERT_EQ(chat.instance().history_len, 12);
        }
        zelu_emu_clear_calls();
        kovran_test::clear_log();
        Turn stream;
        // A dropped turn is not an error: the result is 0 either way, and the difference shows in
        // the warning, the reset and the missing callbacks.
        EXPECT_EQ(say(chat.handle(), "Hi", &stream), 0);
        const bool warned = has_line(
            lines_of("vyr_llm_run"),
            "W Warning: The maximum number of tokens in the context window has been exceeded. Restart the talk");
        EXPECT_EQ(warned, row.dropped);
        EXPECT_EQ(count_of("ZeluSetInputTokens"), row.dropped ? 0 : 1);
        EXPECT_EQ(count_of("ZeluResetTransformer"), row.dropped ? 1 : 0);
        if (row.dropped) {
            EXPECT_THAT(stream.events, IsEmpty());
        } else {
            // The runtime fills the last position and stops there.
            EXPECT_EQ(stream.states(), (std::vector<int32_t>{0, 1}));
            // There is room for one piece: 10 + 1 = 11 on the first turn, 12 + 10 + 1 = 23 on the
            // second. The scripted end token no longer fits and is not counted.
            EXPECT_EQ(chat.instance().history_len, row.max_len);
        }
    }
}

// A conversation the runtime reports as nearly 2^31 positions long must not wrap the
// window check into a small number and run.
TEST_F(RunTest, ContextWindowSumDoesNotWrap) {
    json model = chat_model(Family::phi_1_5, {{}, {31, kPhiEnd}});
    // The first wait ends the turn without an error and reports a position five below the largest
    // int32, which the run takes over as history_len.
    model["faults"] = {{{"fn", "ZeluWaitTransformer"}, {"call", 1}, {"result", 13}, {"position", INT32_MAX - 5}}};
    Chat chat(model);
    ASSERT_EQ(chat.init_result(), 0);
    Turn first;
    ASSERT_EQ(say(chat.handle(), "Hi", &first), 0);
    ASSERT_EQ(chat.instance().history_len, INT32_MAX - 5);

    zelu_emu_clear_calls();
    Turn second;
    // In 32 bits INT32_MAX - 5 + 10 would wrap to -2147483644, which is below max_len and would
    // let the turn run. It has to be dropped like any other full window, with result 0 and a
    // reset.
    EXPECT_EQ(say(chat.handle(), "Hi", &second), 0);
    EXPECT_THAT(second.events, IsEmpty());
    EXPECT_EQ(count_of("ZeluSetInputTokens"), 0);
    EXPECT_EQ(count_of("ZeluResetTransformer"), 1);
    EXPECT_EQ(chat.instance().history_len, 0);
}

TEST_F(RunTest, FirstTokenIsAnEndToken) {
    for (int64_t end : {kQwenEos, kQwenEot}) {
        SCOPED_TRACE(end);
        Chat chat(chat_model(Family::qwen, {{end}}));
        ASSERT_EQ(chat.init_result(), 0);
        kovran_test::clear_log();
        Turn stream;
        EXPECT_EQ(say(chat.handle(), "Hi", &stream), 0);
        ASSERT_EQ(stream.states(), (std::vector<int32_t>{1}));
        // Nothing was delivered: the record names no token and an untouched text.
        EXPECT_EQ(stream.events[0].token_id, 0u);
        EXPECT_EQ(stream.events[0].text, "");
        EXPECT_TRUE(in_order(lines_of("vyr_llm_run"),
                             {"I Encountering the EOS or EOT\n", "I No loop time recorded!\n", "I output tokens:\n"}));
        // 110 prompt tokens plus the end token, which counts even though nothing was delivered.
        EXPECT_EQ(chat.instance().history_len, 111);
    }
}

TEST_F(RunTest, ThinkingPrefixOnTheFirstPieceOfEveryDeepseekTurn) {
    struct Row {
        Family family;
        int32_t enable_thinking;
        bool prefixed;
    };
    // The prefix needs both the deepseek family and thinking switched on; the last two rows each
    // take one of these away.
    const Row rows[] = {{Family::deepseek, 1, true}, {Family::deepseek, 0, false}, {Family::qwen, 1, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE("model type " + std::to_string(code_of(row.family)) + ", thinking " +
                     std::to_string(row.enable_thinking));
        const int64_t end = family_traits(row.family).eos_token;
        Chat chat(chat_model(row.family, {{21, 22, end}, {23, 24, end}}));
        ASSERT_EQ(chat.init_result(), 0);
        const std::string think = row.prefixed ? "<think>\n" : "";
        Turn first, second;
        ASSERT_EQ(say(chat.handle(), "Hi", &first, 1, row.enable_thinking), 0);
        ASSERT_EQ(say(chat.handle(), "Hi", &second, 1, row.enable_thinking), 0);
        // The prefix is joined to the text of the first piece and gets no callback of its own, so
        // there are still two events and the first keeps token id 21. It returns on the second
        // turn, because it belongs to the turn and not to the conversation.
        EXPECT_EQ(first.pieces(), (std::vector<std::string>{think + "<21>", "<22>"}));
        EXPECT_EQ(second.pieces(), (std::vector<std::string>{think + "<23>", "<24>"}));
        EXPECT_EQ(first.events[0].token_id, 21u);
    }
}

// tiny_llama ends its turn on the last seven delivered tokens spelling the stop sequence:
// six reach the callback, the seventh breaks the generation.
TEST_F(RunTest, TinyLlamaStopSequence) {
    struct Row {
        const char* name;
        Family family;
        std::vector<std::vector<int64_t>> turns;
        std::vector<int64_t> delivered;  // in the last turn
        bool stopped;
    };
    // The seventh id completes the match and is withheld, so a stopped turn delivers the sequence
    // without its last id.
    const std::vector<int64_t> first_six(kStop.begin(), kStop.end() - 1);
    // "after an early 29918" and "after a partial match" put ids of the sequence ahead of the real
    // one, which must still be found. "interrupted" holds all seven ids with an 8 among them, so
    // they have to be consecutive. "split over two turns" shows that ids of an earlier turn do not
    // count towards a match. "other family" streams all seven, as the check belongs to tiny_llama.
    // The 100 after the sequence would be delivered if the break had no effect.
    const Row rows[] = {
        {"at the start", Family::tiny_llama, {concat({kStop, {100, kTinyLlamaEnd}})}, first_six, true},
        {"after an early 29918", Family::tiny_llama, {concat({{29918, 7}, kStop, {100, kTinyLlamaEnd}})},
         concat({{29918, 7}, first_six}), true},
        {"after a partial match", Family::tiny_llama, {concat({{29966, 29989}, kStop, {kTinyLlamaEnd}})},
         concat({{29966, 29989}, first_six}), true},
        {"interrupted", Family::tiny_llama, {{29966, 29989, 326, 8, 29918, 355, 29989, 29958, kTinyLlamaEnd}},
         {29966, 29989, 326, 8, 29918, 355, 29989, 29958}, false},
        {"split over two turns", Family::tiny_llama,
         {{29966, 29989, 326, kTinyLlamaEnd}, {29918, 355, 29989, 29958, kTinyLlamaEnd}}, {29918, 355, 29989, 29958},
         false},
        {"other family", Family::qwen, {concat({kStop, {kQwenEot}})}, kStop, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Chat chat(chat_model(row.family, row.turns));
        ASSERT_EQ(chat.init_result(), 0);
        Turn stream;
        // Only the last turn is judged: events, calls and log are cleared before each one, while
        // the conversation itself goes on.
        for (size_t t = 0; t < row.turns.size(); ++t) {
            stream.events.clear();
            zelu_emu_clear_calls();
            kovran_test::clear_log();
            ASSERT_EQ(say(chat.handle(), "Hi", &stream), 0);
        }
        EXPECT_EQ(stream.pieces(), pieces_of(row.delivered));
        EXPECT_EQ(stream.states().back(), 1);
        EXPECT_EQ(count_of("ZeluBreakTransformer"), row.stopped ? 1 : 0);
        // The stop goes through vyr_llm_break, whose own log line shows it. State 1 above means
        // that it counts as a normal end.
        EXPECT_EQ(has_line(lines_of("vyr_llm_break"), "D Enter, vyr_llm_break.\n"), row.stopped);
        if (row.stopped) {
            // The conversation ends with the seventh id, which the runtime did generate.
            EXPECT_EQ(chat.instance().history_len, 109 + static_cast<int32_t>(row.delivered.size()) + 1);
            EXPECT_FALSE(has_line(lines_of("vyr_llm_run"), "I Encountering the EOS or EOT\n"));
        }
    }
}

TEST_F(RunTest, TokenTextIsCutTo127BytesAndReadWithoutATerminator) {
    json model = chat_model(Family::qwen, {{300, 301, 302, kQwenEot}});
    std::string long_text;
    // Runs through the characters '!' to 'z': printable, with no NUL that would end the text
    // early, and changing at each step so that a shifted copy would not compare equal.
    for (int i = 0; i < 200; ++i) long_text.push_back(static_cast<char>('!' + i % 90));
    model["texts"]["300"] = long_text;
    model["texts"]["301"] = {{"hex", "414243"}, {"terminated", false}};
    model["texts"]["302"] = {{"hex", "580059"}};  // "X", NUL, "Y"
    Chat chat(model);
    ASSERT_EQ(chat.init_result(), 0);
    Turn stream;
    ASSERT_EQ(say(chat.handle(), "Hi", &stream), 0);
    // The long text keeps 127 of its 200 bytes, the one without a terminator ends at its own
    // length with no stray bytes after it, and the embedded NUL ends the third, so its "Y" is
    // lost.
    EXPECT_EQ(stream.pieces(), (std::vector<std::string>{long_text.substr(0, 127), "ABC", "X"}));
}

TEST_F(RunTest, DroppedHistoryMakesTheNextPromptAFirstTurn) {
    Chat chat(chat_model(Family::qwen, {{11, kQwenEot}}));
    ASSERT_EQ(chat.init_result(), 0);
    Turn first;
    ASSERT_EQ(say(chat.handle(), "Hi", &first, 0), 0);
    EXPECT_TRUE(in_order(lines_of("vyr_llm_run"), {"I Clear history info!\n", "D Leave, vyr_llm_run.\n"}));
    EXPECT_THAT(lines_of("vyr_llm_reset"), ElementsAre("D Enter, vyr_llm_reset.\n", "D Leave, vyr_llm_reset.\n"));
    EXPECT_TRUE(chat.instance().first_turn);
    EXPECT_EQ(chat.instance().history_len, 0);

    Turn second;
    ASSERT_EQ(say(chat.handle(), "Hi", &second, 1), 0);
    EXPECT_EQ(last_prompt(), "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"
                             "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    // 110 prompt tokens, one piece and the end token. Had the first turn been kept, its own 112
    // would be included as well.
    EXPECT_EQ(chat.instance().history_len, 112);
}

TEST_F(RunTest, CustomTemplateBeforeTheFirstTurnAndMidConversation) {
    {
        Chat chat(chat_model(Family::qwen, {{11, kQwenEot}}));
        ASSERT_EQ(chat.init_result(), 0);
        vyr_llm_set_chat_template(chat.handle(), "SYS", "[", "]");
        Turn a, b;
        ASSERT_EQ(say(chat.handle(), "Hi", &a), 0);
        EXPECT_EQ(last_prompt(), "SYS[Hi]");
        ASSERT_EQ(say(chat.handle(), "Yo", &b), 0);
        // The custom prefix and suffix replace the wrapping around the user's text, but the
        // family's closing of the previous answer remains. The system text is not repeated after
        // the first turn.
        EXPECT_EQ(last_prompt(), "<|im_end|>\n[Yo]");
    }
    {
        Chat chat(chat_model(Family::qwen, {{11, kQwenEot}}));
        ASSERT_EQ(chat.init_result(), 0);
        Turn a, b, c;
        ASSERT_EQ(say(chat.handle(), "Hi", &a), 0);
        vyr_llm_set_chat_template(chat.handle(), "SYS", "[", "]");
        ASSERT_EQ(say(chat.handle(), "Yo", &b), 0);
        // In a running conversation the new prefix and suffix take effect at once, the system text
        // does not.
        EXPECT_EQ(last_prompt(), "<|im_end|>\n[Yo]");
        // The system text comes with the next conversation.
        vyr_llm_reset(chat.handle());
        ASSERT_EQ(say(chat.handle(), "Hey", &c), 0);
        EXPECT_EQ(last_prompt(), "SYS[Hey]");
    }
}

TEST_F(RunTest, BreakFromInsideTheCallbackEndsTheTurn) {
    Chat chat(chat_model(Family::qwen, {{11, 12, 13, 14, 15, kQwenEot}}));
    ASSERT_EQ(chat.init_result(), 0);
    kovran_test::clear_log();
    Turn stream;
    // The break comes from the callback on the second piece, while vyr_llm_run is still on the
    // stack. The run must still close the turn with state 1 and return 0.
    stream.break_after = 2;
    EXPECT_EQ(say(chat.handle(), "Hi", &stream), 0);
    EXPECT_EQ(stream.states(), (std::vector<int32_t>{0, 0, 1}));
    EXPECT_EQ(stream.pieces(), pieces_of({11, 12}));
    EXPECT_TRUE(in_order(lines_of("vyr_llm_run"), {"W No invoke exist!\n", "I Invoke is break!\n"}));
    // Tokens generated past the break are not part of the conversation.
    EXPECT_EQ(chat.instance().history_len, 112);
}

// The runtime holds the third step until a break, so the run's third wait blocks until
// another thread breaks it.
TEST_F(RunTest, BreakFromAnotherThreadEndsABlockedWait) {
    json model = chat_model(Family::qwen, {{11, 12, 13, kQwenEot}});
    model["generator"]["hold"] = {{"step", 3}};
    Chat chat(model);
    ASSERT_EQ(chat.init_result(), 0);
    zelu_emu_clear_calls();
    kovran_test::clear_log();
    // The breaker polls the call log and acts once the third wait has begun. Breaking earlier
    // would end the turn before the wait is blocked. It works on the same handle while this thread
    // is inside vyr_llm_run.
    std::thread breaker([&] {
        while (count_of("ZeluWaitTransformer") < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        vyr_llm_break(chat.handle());
    });
    Turn stream;
    // The result is stored and checked after the join. A failed ASSERT in between would leave the
    // function with the thread still joinable, and its destructor would then terminate the
    // program.
    const int32_t result = say(chat.handle(), "Hi", &stream);
    breaker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(stream.states(), (std::vector<int32_t>{0, 0, 1}));
    EXPECT_EQ(stream.pieces(), pieces_of({11, 12}));
    EXPECT_TRUE(in_order(lines_of("vyr_llm_run"), {"W No invoke exist!\n", "I Invoke is break!\n"}));
    EXPECT_EQ(count_of("ZeluBreakTransformer"), 1);
    EXPECT_EQ(chat.instance().history_len, 112);
}

TEST_F(RunTest, NullCallbackRunsWithoutDelivering) {
    Chat chat(chat_model(Family::qwen, {{11, 12, kQwenEot}}), greedy_param(), nullptr);
    ASSERT_EQ(chat.init_result(), 0);
    kovran_test::clear_log();
    EXPECT_EQ(say(chat.handle(), "Hi", nullptr), 0);
    // Without a callback the run does the same work: two loops are timed, the ids are logged, and
    // the last piece stays in token_text.
    EXPECT_EQ(count_prefixed(lines_of("vyr_llm_run"), "I Loop "), 2);
    EXPECT_TRUE(in_order(lines_of("raw"), {"R 11,12,"}));
    EXPECT_EQ(std::string(chat.instance().token_text), piece_of(12));
    EXPECT_EQ(chat.instance().history_len, 113);
}

// Ids come back as 64-bit values: one whose low half is an end token is not an end
// token, the callback gets the low half, and the log writes all 64 bits.
TEST_F(RunTest, TokenIdsWithHighBitsSet) {
    // int64_t{1} makes the shift a 64-bit one. The value is 4294967296 + 50256 = 4295017552, whose
    // low 32 bits are the end token of phi_1_5.
    const int64_t high_eos = (int64_t{1} << 32) | kPhiEnd;
    const int64_t high_other = (int64_t{5} << 32) | 42;
    json model = chat_model(Family::phi_1_5, {{}});
    model["texts"]["42"] = "<42>";
    model["texts"][std::to_string(kPhiEnd)] = "<eos>";
    // The scripted turn is empty, so the first two waits get their position and id from here.
    // Positions 11 and 12 follow the 10 prompt tokens.
    model["faults"] = {
        {{"fn", "ZeluWaitTransformer"}, {"call", 1}, {"result", 0}, {"position", 11}, {"token", high_eos}},
        {{"fn", "ZeluWaitTransformer"}, {"call", 2}, {"result", 0}, {"position", 12}, {"token", high_other}},
    };
    Chat chat(model);
    ASSERT_EQ(chat.init_result(), 0);
    kovran_test::clear_log();
    Turn stream;
    EXPECT_EQ(say(chat.handle(), "Hi", &stream), 0);
    // Had the first id been cut to 32 bits before the end-token check, the turn would have closed
    // at once with a single state 1.
    ASSERT_EQ(stream.states(), (std::vector<int32_t>{0, 0, 1}));
    EXPECT_EQ(stream.events[0].token_id, 50256u);
    EXPECT_EQ(stream.events[0].text, "<eos>");
    EXPECT_EQ(stream.events[1].token_id, 42u);
    const auto texts = calls_of("ZeluGetTransformerTokenizerStringSize");
    EXPECT_EQ(texts[0]["token"], 50256);
    EXPECT_EQ(texts[0]["zero"], 0);
    EXPECT_TRUE(in_order(lines_of("raw"), {"R " + std::to_string(high_eos) + "," + std::to_string(high_other) + ","}));
}

TEST_F(RunTest, NullArgumentsAreRejectedWithoutTouchingTheRuntime) {
    Chat chat(chat_model(Family::qwen, {{11, kQwenEot}}));
    ASSERT_EQ(chat.init_result(), 0);
    zelu_emu_clear_calls();
    vyr_llm_input input{VYR_LLM_INPUT_TEXT, "Hi"};
    vyr_llm_input no_text{VYR_LLM_INPUT_TEXT, nullptr};
    vyr_llm_run_option option{0, 1, 0};
    Turn stream;
    struct Row {
        vyr_llm_handle handle;
        const vyr_llm_input* input;
        const vyr_llm_run_option* option;
        const char* line;
    };
    // A null handle is an error here, with result 1 and a log line, while uninit, reset, break and
    // set_chat_template accept it silently.
    const Row rows[] = {
        {nullptr, &input, &option, "E Invalid argument: handle is NULL!\n"},
        {chat.handle(), nullptr, &option, "E Invalid argument: input is NULL!\n"},
        {chat.handle(), &no_text, &option, "E Invalid argument: input text is NULL!\n"},
        {chat.handle(), &input, nullptr, "E Invalid argument: option is NULL!\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        kovran_test::clear_log();
        EXPECT_EQ(vyr_llm_run(row.handle, row.input, row.option, &stream), 1);
        EXPECT_THAT(lines_of("vyr_llm_run"), ElementsAre("D Enter, vyr_llm_run.\n", row.line));
    }
    // The call log and the stream are not cleared inside the loop, so these checks cover all the
    // rows. The rejection comes before the prompt is built, which is why it is still empty below.
    EXPECT_THAT(calls(), IsEmpty());
    EXPECT_THAT(stream.events, IsEmpty());
    EXPECT_TRUE(chat.instance().prompt.empty());
    EXPECT_TRUE(chat.instance().first_turn);
}

}  // namespace
}  // namespace api_test
