// The option, report and context-usage functions: what they accept, what a turn reports
// for every way it can end, and the token cap.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "controls_fixture.h"

namespace generation_test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// Closes most of the scripted qwen replies; it counts as generated but is not delivered.
const int64_t kEot = kovran::family_traits(Family::qwen).eot_token;
const int64_t kTinyLlamaEnd = kovran::family_traits(Family::tiny_llama).eos_token;
// The qwen first-turn prompt for "Hi" is 110 tokens in these models.
constexpr int32_t kPromptTokens = 110;

class Controls : public FreshStart {};

// Sets a cap of 2, then offers bad records one at a time. A short turn after each refusal shows
// through its number of pieces whether the earlier options are still in force.
TEST_F(Controls, OutOfRangeOptionsAreRejectedAndChangeNothing) {
    const char* fine[] = {"x"};
    const char* empty[] = {""};
    const std::string long_text(65, 'a');
    const char* too_long[] = {long_text.c_str()};
    const char* with_null[] = {"x", nullptr};
    const char* nine[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* name;
        // A plain function pointer, which only a lambda without captures converts to; the values
        // the edits need are therefore reached through statics.
        void (*edit)(kovran_generation_options&);
    };
    // Captureless edits: each row changes one field of a valid record.
    static const char* const* s_fine = fine;
    static const char* const* s_empty = empty;
    static const char* const* s_long = too_long;
    static const char* const* s_null = with_null;
    static const char* const* s_nine = nine;
    static float s_nan = nan, s_inf = inf;
    const Row rows[] = {
        {"struct_size too small", [](kovran_generation_options& o) { o.struct_size -= 4; }},
        {"struct_size too large", [](kovran_generation_options& o) { o.struct_size += 8; }},
        {"max_new_tokens negative", [](kovran_generation_options& o) { o.max_new_tokens = -1; }},
        {"min_p NaN", [](kovran_generation_options& o) { o.min_p = s_nan; }},
        {"min_p negative", [](kovran_generation_options& o) { o.min_p = -0.1f; }},
        {"min_p 1", [](kovran_generation_options& o) { o.min_p = 1.0f; }},
        {"repeat_penalty below 1", [](kovran_generation_options& o) { o.repeat_penalty = 0.5f; }},
        {"repeat_penalty NaN", [](kovran_generation_options& o) { o.repeat_penalty = s_nan; }},
        {"repeat_penalty infinite", [](kovran_generation_options& o) { o.repeat_penalty = s_inf; }},
        {"repeat_last_n negative", [](kovran_generation_options& o) { o.repeat_last_n = -1; }},
        {"repeat_last_n above 4096", [](kovran_generation_options& o) { o.repeat_last_n = 4097; }},
        {"num_stop negative", [](kovran_generation_options& o) { o.num_stop = -1; }},
        {"num_stop above 8", [](kovran_generation_options& o) { o.num_stop = 9, o.stop = s_nine; }},
        {"stop NULL with num_stop 1", [](kovran_generation_options& o) { o.num_stop = 1, o.stop = nullptr; }},
        {"a NULL stop text", [](kovran_generation_options& o) { o.num_stop = 2, o.stop = s_null; }},
        {"an empty stop text", [](kovran_generation_options& o) { o.num_stop = 1, o.stop = s_empty; }},
        {"a stop text of 65 bytes", [](kovran_generation_options& o) { o.num_stop = 1, o.stop = s_long; }},
    };
    // Four tokens before the end token, so a cap of 2 and no cap give visibly different turns.
    Chat chat(chat_model(Family::qwen, {{11, 12, 13, 14, kEot}}));
    kovran_generation_options cap = no_options();
    cap.max_new_tokens = 2;
    ASSERT_EQ(kovran_set_generation_options(chat.handle(), &cap), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // max_new_tokens stays 0 here, which means no cap. If a refused record were stored after
        // all, the cap of 2 would be lifted and the turn below would give four pieces.
        kovran_generation_options o = no_options();
        o.num_stop = 1;
        o.stop = s_fine;
        // The edit comes last, so that it can override the valid stop text set just above.
        row.edit(o);
        EXPECT_EQ(kovran_set_generation_options(chat.handle(), &o), 1);
        // The cap set before still holds.
        Turn turn;
        // The final 0 runs the turn without history, so one row's turn does not lengthen the next
        // row's conversation.
        say(chat.handle(), "Hi", &turn, 0);
        EXPECT_THAT(turn.pieces(), ElementsAre("<11>", "<12>"));
    }
    // A missing handle is refused with the same result as a bad record.
    EXPECT_EQ(kovran_set_generation_options(nullptr, &cap), 1);
    // NULL options: back to the defaults.
    ASSERT_EQ(kovran_set_generation_options(chat.handle(), nullptr), 0);
    Turn turn;
    say(chat.handle(), "Hi", &turn, 0);
    EXPECT_THAT(turn.pieces(), ElementsAre("<11>", "<12>", "<13>", "<14>"));
}

// Two accepted records in a row: the first sits at the outer edges of the ranges, the second at
// the zero that turns a setting off. The cap of 1 then has to outlive a reset.
TEST_F(Controls, OptionsSurviveAResetAndTheEdgesOfEveryRangeAreAccepted) {
    Chat chat(chat_model(Family::qwen, {{11, 12, 13, kEot}}));
    kovran_generation_options o = no_options();
    o.max_new_tokens = 1;
    // Just under 1, which is itself refused.
    o.min_p = 0.999f;
    o.repeat_penalty = 1.0f;
    o.repeat_last_n = 4096;
    o.seed = 0xffffffffu;
    ASSERT_EQ(kovran_set_generation_options(chat.handle(), &o), 0);
    // Zero is accepted as off although 0.5 is refused, so the allowed penalties are not one
    // unbroken range.
    o.repeat_penalty = 0.0f;
    o.repeat_last_n = 0;
    ASSERT_EQ(kovran_set_generation_options(chat.handle(), &o), 0);
    // The reset clears the conversation but not the options: the script has three tokens, and
    // still only one arrives.
    vyr_llm_reset(chat.handle());
    Turn turn;
    say(chat.handle(), "Hi", &turn);
    EXPECT_THAT(turn.pieces(), ElementsAre("<11>"));
}

// Every end of a turn, each from a turn that ends that way, with the counts it reports.
TEST_F(Controls, EveryEndReasonFromATurnThatEndsThatWay) {
    // These seven ids together end a tiny_llama reply. The seventh completes the match and is held
    // back, so the row expects 7 generated and 6 delivered, and the end token appended below is
    // not reached.
    const std::vector<int64_t> stop_sequence = {29966, 29989, 326, 29918, 355, 29989, 29958};
    std::vector<int64_t> tiny = stop_sequence;
    tiny.push_back(kTinyLlamaEnd);
    json failing = chat_model(Family::qwen, {{11, 12, kEot}});
    // With this fault the text of token 12 cannot be fetched: the token was generated but not
    // delivered, which gives the counts 2 and 1 and a failed run.
    failing["faults"] = json::array({fault("ZeluGetTransformerTokenizerStringSize", 2, 1)});
    Options stop_text;
    stop_text.stops({"<12>"});
    Options cap;
    cap.record.max_new_tokens = 2;

    struct Row {
        const char* name;
        json model;
        kovran_generation_options* options;
        // 0 lets the turn run to its own end; 1 asks for a break after the first piece.
        int32_t break_after;
        int32_t input_type;
        int32_t result;
        int32_t end_reason;
        // Counts of tokens, not of pieces. In the stop text row both tokens count as delivered,
        // although the text of the second is withheld and only one piece arrives.
        int32_t generated, delivered;
        std::vector<std::string> pieces;
    };
    // The window sizes are chosen around the 110-token prompt. A length of 113 leaves room for
    // exactly three tokens (110 + 3), and a window of 110 leaves none, so that turn ends with
    // nothing generated and still returns 0.
    const Row rows[] = {
        {"end token", chat_model(Family::qwen, {{11, 12, kEot}}), nullptr, 0, 0, 0, KOVRAN_END_TOKEN, 3, 2,
         {"<11>", "<12>"}},
        {"stop sequence", chat_model(Family::tiny_llama, {tiny}), nullptr, 0, 0, 0, KOVRAN_END_STOP_SEQUENCE, 7, 6,
         {"<29966>", "<29989>", "<326>", "<29918>", "<355>", "<29989>"}},
        {"stop text", chat_model(Family::qwen, {{11, 12, 13, kEot}}), &stop_text.record, 0, 0, 0,
         KOVRAN_END_STOP_TEXT, 2, 2, {"<11>"}},
        {"token cap", chat_model(Family::qwen, {{11, 12, 13, kEot}}), &cap.record, 0, 0, 0, KOVRAN_END_LENGTH, 2, 2,
         {"<11>", "<12>"}},
        {"break from the callback", chat_model(Family::qwen, {{11, 12, 13, kEot}}), nullptr, 1, 0, 0,
         KOVRAN_END_BREAK, 1, 1, {"<11>"}},
        {"runtime stopped", chat_model(Family::qwen, {{11, 12}}), nullptr, 0, 0, 0, KOVRAN_END_RUNTIME, 2, 2,
         {"<11>", "<12>"}},
        {"input length reached", chat_model(Family::qwen, {{11, 12, 13, 14, 15}}, 600, 113), nullptr, 0, 0, 0,
         KOVRAN_END_RUNTIME, 3, 3, {"<11>", "<12>", "<13>"}},
        {"context full", chat_model(Family::qwen, {{11, kEot}}, kPromptTokens), nullptr, 0, 0, 0,
         KOVRAN_END_CONTEXT_FULL, 0, 0, {}},
        {"failed mid-turn", failing, nullptr, 0, 0, 1, KOVRAN_END_ERROR, 2, 1, {"<11>"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Drops the calls of the previous row, so that the prompt size looked up further down
        // belongs to this one.
        zelu_emu_clear_calls();
        Chat chat(row.model);
        ASSERT_EQ(chat.init_result(), 0);
        // Before its first turn an instance already has a readable report, with no end reason in
        // it.
        EXPECT_EQ(report_of(chat.handle()).end_reason, KOVRAN_END_NONE);
        if (row.options != nullptr) {
            ASSERT_EQ(kovran_set_generation_options(chat.handle(), row.options), 0);
        }
        Turn turn;
        turn.break_after = row.break_after;
        EXPECT_EQ(say(chat.handle(), "Hi", &turn), row.result);
        EXPECT_EQ(turn.pieces(), row.pieces);
        const kovran_turn_report r = report_of(chat.handle());
        EXPECT_EQ(r.struct_size, sizeof r);
        EXPECT_EQ(r.end_reason, row.end_reason);
        // Compared with the size the runtime itself gave last, not with a constant, because the
        // rows use more than one family and their prompts differ in length.
        EXPECT_EQ(r.prompt_tokens, calls_of("ZeluGetTransformerTokenizerTokensSize").back()["count"].get<int32_t>());
        EXPECT_EQ(r.generated_tokens, row.generated);
        EXPECT_EQ(r.delivered_tokens, row.delivered);
        // Counts only text that reached the callback: "<11>" and "<12>" make 8 bytes, and the
        // withheld stop text adds none.
        int64_t bytes = 0;
        for (const std::string& p : row.pieces) bytes += static_cast<int64_t>(p.size());
        EXPECT_EQ(r.delivered_bytes, bytes);
        EXPECT_EQ(r.reserved, 0);
        if (row.generated > 0) {
            EXPECT_GT(r.time_to_first_token_ms, 0.0);
        }
        // A decode rate needs at least two delivered tokens, since the first one belongs to the
        // time before decoding.
        if (row.delivered > 1 && row.end_reason != KOVRAN_END_RUNTIME) {
            EXPECT_GT(r.prefill_ms, 0.0);
            EXPECT_GT(r.decode_ms, 0.0);
            // Six delivered tokens are five steps, so 2 ms of decoding would give 5 / 0.002 = 2500
            // per second. The tolerance is relative and leaves room for rounding only.
            EXPECT_NEAR(r.decode_tokens_per_second, (row.delivered - 1) / (r.decode_ms / 1000.0),
                        r.decode_tokens_per_second * 1e-9);
        }
    }
}

// A good turn goes first and leaves a report with real counts. The zeros afterwards show that the
// rejected run replaced that report instead of only changing its end reason.
TEST_F(Controls, ARejectedTurnReportsAnErrorWithoutCounts) {
    Chat chat(chat_model(Family::qwen, {{11, kEot}}));
    Turn first;
    say(chat.handle(), "Hi", &first);
    const vyr_llm_input input{1, "Hi"};
    const vyr_llm_run_option option{0, 1, 0};
    EXPECT_EQ(vyr_llm_run(chat.handle(), &input, &option, nullptr), 1);
    const kovran_turn_report r = report_of(chat.handle());
    EXPECT_EQ(r.end_reason, KOVRAN_END_ERROR);
    EXPECT_EQ(r.prompt_tokens, 0);
    EXPECT_EQ(r.generated_tokens, 0);
    EXPECT_EQ(r.time_to_first_token_ms, 0.0);
}

TEST_F(Controls, ContextUsageFollowsTheConversation) {
    Chat chat(chat_model(Family::qwen, {{11, 12, kEot}, {13, kEot}}, 300));
    // Neither output can properly be -1, so a call that returned 0 without writing them would be
    // noticed.
    int32_t used = -1, limit = -1;
    ASSERT_EQ(kovran_get_context_usage(chat.handle(), &used, &limit), 0);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(limit, 300);
    Turn first;
    say(chat.handle(), "Hi", &first);
    ASSERT_EQ(kovran_get_context_usage(chat.handle(), &used, &limit), 0);
    // The prompt, two reply tokens and the end token.
    EXPECT_EQ(used, kPromptTokens + 3);
    // The public figure and the instance's own count must agree, here and again after the second
    // turn.
    EXPECT_EQ(used, chat.instance().history_len);
    Turn second;
    say(chat.handle(), "Hi", &second);
    ASSERT_EQ(kovran_get_context_usage(chat.handle(), &used, &limit), 0);
    EXPECT_EQ(used, chat.instance().history_len);
    EXPECT_GT(used, kPromptTokens + 3);
    // A reset brings the usage back to 0 but leaves the limit, which belongs to the model and not
    // to the conversation.
    vyr_llm_reset(chat.handle());
    ASSERT_EQ(kovran_get_context_usage(chat.handle(), &used, &limit), 0);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(limit, 300);
}

// The callback runs inside a turn: the functions that read or change what a turn uses
// refuse there, and leave their outputs alone.
TEST_F(Controls, CallsFromInsideTheCallbackAreRefused) {
    struct Seen {
        // The refusals are expected to be 1, so -1 means the callback never made the call.
        int32_t set = -1, report = -1, usage = -1;
        // A value no usage can have: if it is still -7 afterwards, the refused call did not write
        // its output.
        int32_t used = -7;
        vyr_llm_handle handle = nullptr;
    };
    // Static because the callback captures nothing. It is assigned afresh below, so that a
    // repeated run does not start with old results.
    static Seen seen;
    seen = Seen{};
    auto callback = [](const vyr_llm_result*, void*, int32_t state) {
        // Other states are passed over, so the results come from the middle of the turn.
        if (state != VYR_LLM_STATE_RUNNING) return;
        kovran_generation_options o = no_options();
        seen.set = kovran_set_generation_options(seen.handle, &o);
        kovran_turn_report r{};
        r.struct_size = sizeof r;
        seen.report = kovran_get_turn_report(seen.handle, &r);
        int32_t limit = -7;
        seen.usage = kovran_get_context_usage(seen.handle, &seen.used, &limit);
    };
    Chat chat(chat_model(Family::qwen, {{11, kEot}}), greedy_param(), callback);
    // The handle exists only once the Chat is built, and must be stored before the turn that runs
    // the callback.
    seen.handle = chat.handle();
    Options cap;
    cap.record.max_new_tokens = 5;
    ASSERT_EQ(kovran_set_generation_options(chat.handle(), cap.get()), 0);
    say(chat.handle(), "Hi", nullptr);
    EXPECT_EQ(seen.set, 1);
    EXPECT_EQ(seen.report, 1);
    EXPECT_EQ(seen.usage, 1);
    EXPECT_EQ(seen.used, -7);
    // Once the turn is over the same question is answered, and the refused calls have not
    // disturbed how the turn ended.
    EXPECT_EQ(report_of(chat.handle()).end_reason, KOVRAN_END_TOKEN);
}

// The cap against a runtime that would go on: exactly N delivered, the conversation holds
// them, and the next turn continues it.
TEST_F(Controls, TokenCapEndsTheReplyAndKeepsTheConversation) {
    // 1 stops at the very first token, 3 in the middle of a six-token reply.
    for (int32_t n : {1, 3}) {
        SCOPED_TRACE(n);
        zelu_emu_clear_calls();
        Chat chat(chat_model(Family::qwen, {{11, 12, 13, 14, 15, 16, kEot}, {21, 22, 23, 24, kEot}}));
        Options cap;
        cap.record.max_new_tokens = n;
        ASSERT_EQ(kovran_set_generation_options(chat.handle(), cap.get()), 0);
        Turn first;
        EXPECT_EQ(say(chat.handle(), "Hi", &first), 0);
        const std::vector<std::string> all = {"<11>", "<12>", "<13>", "<14>", "<15>", "<16>"};
        EXPECT_EQ(first.pieces(), std::vector<std::string>(all.begin(), all.begin() + n));
        EXPECT_EQ(first.states().back(), VYR_LLM_STATE_FINISHED);
        EXPECT_EQ(report_of(chat.handle()).end_reason, KOVRAN_END_LENGTH);
        // Capped replies hold no end token: with n = 3 the conversation is 113 tokens, the three
        // being reply tokens alone.
        EXPECT_EQ(chat.instance().history_len, kPromptTokens + n);
        // The cap is carried out by breaking the runtime, and once is enough.
        EXPECT_EQ(count_of("ZeluBreakTransformer"), 1);
        Turn second;
        EXPECT_EQ(say(chat.handle(), "Hi", &second), 0);
        // The cap applies to each turn afresh; "<21>" shows that the runtime went on to its second
        // scripted reply.
        EXPECT_EQ(static_cast<int32_t>(second.pieces().size()), n);
        EXPECT_EQ(second.pieces()[0], "<21>");
    }
}

}  // namespace
}  // namespace generation_test
