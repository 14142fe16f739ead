// Conversations beyond one window and one process: the transcript, history read back and
// restored, the keep-recent policy, token counts and the report's conversation fields.
// The runtime's side is read from the emulator's record of what it was sent.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "controls_fixture.h"

namespace generation_test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

class Conversation : public FreshStart {};

// Every prompt the runtime received as input, in order: the text of the size call that
// preceded each ZeluSetInputTokens.
std::vector<std::string> sent_prompts() {
    std::vector<std::string> out;
    // Remembered because ZeluSetInputTokens is not where the text is read from; the size call
    // before it is.
    std::string last;
    for (const json& call : calls()) {
        if (call["fn"] == "ZeluGetTransformerTokenizerTokensSize") last = call["text"].get<std::string>();
        // Only accepted inputs count. A text that was merely measured, for instance to see whether
        // it fits, is overwritten by the next size call and does not appear as a prompt.
        if (call["fn"] == "ZeluSetInputTokens" && call["result"] == 0) out.push_back(last);
    }
    return out;
}

struct Message {
    int32_t role;
    std::string text;
    // Lets whole transcripts be compared with ElementsAre and ==.
    bool operator==(const Message& o) const { return role == o.role && text == o.text; }
};
// Found by the test framework through the argument's type, so a failed comparison prints readable
// messages instead of raw bytes.
void PrintTo(const Message& m, std::ostream* os) { *os << (m.role == KOVRAN_ROLE_USER ? "user: " : "reply: ") << m.text; }

// Reads the transcript in two steps, first the count with no buffer and then the messages, and
// copies the texts so that the result can be compared after later turns.
std::vector<Message> history_of(vyr_llm_handle handle) {
    int32_t count = -1;
    EXPECT_EQ(kovran_get_history(handle, nullptr, 0, &count), 0);
    // A failed count leaves -1, which must not become a huge size, so it is raised to 0.
    std::vector<kovran_message> raw(static_cast<size_t>(std::max(count, 0)));
    int32_t again = -1;
    EXPECT_EQ(kovran_get_history(handle, raw.data(), count, &again), 0);
    EXPECT_EQ(again, count);
    std::vector<Message> out;
    for (const kovran_message& m : raw) {
        // text_bytes has to match the terminated text, so the texts compared here contain no zero
        // byte.
        EXPECT_EQ(m.text_bytes, static_cast<int32_t>(std::strlen(m.text)));
        out.push_back({m.role, std::string(m.text, static_cast<size_t>(m.text_bytes))});
    }
    return out;
}

// Hands back the library's own records for passing to a restore. Unlike history_of it does not
// copy the texts: the records carry the pointers they were filled with.
std::vector<kovran_message> raw_history(vyr_llm_handle handle) {
    int32_t count = 0;
    kovran_get_history(handle, nullptr, 0, &count);
    std::vector<kovran_message> raw(static_cast<size_t>(count));
    kovran_get_history(handle, raw.data(), count, &count);
    return raw;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& p : pieces) out += p;
    return out;
}

// A reserve of 0 does not mean none. It asks for the library's own choice, the smaller of 256 and
// a quarter of the window.
kovran_context_policy keep_recent(int32_t reserve) {
    return kovran_context_policy{sizeof(kovran_context_policy), KOVRAN_CONTEXT_KEEP_RECENT, reserve};
}

int32_t tokens_of(vyr_llm_handle handle, const std::string& text) {
    // Starts at -1 so that a failed count cannot pass for an empty text.
    int32_t n = -1;
    EXPECT_EQ(kovran_count_tokens(handle, text.c_str(), &n), 0) << kovran_last_error();
    return n;
}

const int64_t kEot = kovran::family_traits(Family::qwen).eot_token;

// The transcript holds exactly what the callback received, however the reply ended.
TEST_F(Conversation, TheTranscriptIsWhatTheCallbackReceived) {
    struct Row {
        const char* name;
        json model;
        // Held by value, so each row has its own record; a stop list in it still points at the
        // Options it was copied from.
        Options options;
        int32_t break_after;
        int32_t thinking;
    };
    std::vector<Row> rows;
    rows.push_back({"ended by the end token", chat_model(Family::qwen, {{11, 12, 13, kEot}}), Options(), 0, 0});
    rows.push_back({"a break after two pieces", chat_model(Family::qwen, {{11, 12, 13, 14, kEot}}), Options(), 2, 0});
    Options cap;
    cap.record.max_new_tokens = 2;
    rows.push_back({"the token cap", chat_model(Family::qwen, {{11, 12, 13, kEot}}), cap, 0, 0});
    // The row's copy keeps record.stop pointing into this object's pointer list, so this object
    // has to live until the loop below is done.
    Options stop;
    stop.stops({"<13>"});
    rows.push_back({"a stop text", chat_model(Family::qwen, {{11, 12, 13, 14, kEot}}), stop, 0, 0});
    Options whole;
    whole.record.utf8_whole = 1;
    // The first two texts split the three bytes e4 b8 ad of one character, ff can occur nowhere in
    // UTF-8, and the last text breaks off inside a four-byte character. The transcript must hold
    // the text as delivered after joining and repair, not the raw bytes.
    rows.push_back({"whole characters and repair", model_with_texts({"a\xe4\xb8", "\xad", "\xff", "b\xf0\x9f"}), whole, 0, 0});
    // The deepseek script needs its own family's end token; kEot is qwen's.
    const uint32_t deepseek_end = kovran::family_traits(Family::deepseek).eot_token;
    rows.push_back({"the thinking prefix", chat_model(Family::deepseek, {{11, 12, deepseek_end}}), Options(), 0, 1});

    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        Chat chat(row.model);
        ASSERT_EQ(chat.init_result(), 0);
        ASSERT_EQ(kovran_set_generation_options(chat.handle(), row.options.get()), 0);
        Turn turn;
        turn.break_after = row.break_after;
        ASSERT_EQ(say(chat.handle(), "Hi there", &turn, 1, row.thinking), 0);
        // Without this an empty reply would match an empty transcript entry and the row would
        // prove nothing.
        ASSERT_FALSE(turn.pieces().empty());
        // Both sides come from the same turn, so text held back from the callback, such as the
        // stop text "<13>", must be missing from the transcript too.
        EXPECT_THAT(history_of(chat.handle()),
                    ElementsAre(Message{KOVRAN_ROLE_USER, "Hi there"}, Message{KOVRAN_ROLE_ASSISTANT, joined(turn.pieces())}));
    }
}

// A new conversation empties the transcript: a reset, a turn without history, a failed turn.
TEST_F(Conversation, ANewConversationEmptiesTheTranscript) {
    Chat chat(chat_model(Family::qwen, {{11, kEot}}));
    ASSERT_EQ(chat.init_result(), 0);
    EXPECT_THAT(history_of(chat.handle()), IsEmpty());
    ASSERT_EQ(say(chat.handle(), "one", nullptr), 0);
    ASSERT_EQ(say(chat.handle(), "two", nullptr), 0);
    // Two turns of one user message and one reply each.
    EXPECT_EQ(history_of(chat.handle()).size(), 4u);
    vyr_llm_reset(chat.handle());
    EXPECT_THAT(history_of(chat.handle()), IsEmpty());

    ASSERT_EQ(say(chat.handle(), "kept", nullptr), 0);
    // The 0 runs this turn without history. It is not recorded, and it also removes the turn
    // recorded before it.
    ASSERT_EQ(say(chat.handle(), "forgotten", nullptr, 0), 0);
    EXPECT_THAT(history_of(chat.handle()), IsEmpty());

    ASSERT_EQ(say(chat.handle(), "kept", nullptr), 0);
    // Injected right before the turn that should fail, so the turn recorded above is not affected.
    zelu_emu_inject_fault("ZeluWaitTransformer", 1, 7);
    EXPECT_EQ(say(chat.handle(), "fails", nullptr), 1);
    EXPECT_THAT(history_of(chat.handle()), IsEmpty());

    // A capacity below the total writes that many and still counts them all.
    ASSERT_EQ(say(chat.handle(), "again", nullptr), 0);
    kovran_message one[1] = {};
    int32_t count = 0;
    ASSERT_EQ(kovran_get_history(chat.handle(), one, 1, &count), 0);
    // Only the latest turn is counted, since the failed one had emptied the transcript.
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(one[0].text, "again");
}

// Restoring a live conversation's history into a new instance sends, with the next turn,
// exactly what the live conversation sent and received before it: every family, and a
// custom template.
TEST_F(Conversation, ARestoredHistoryRendersAsTheLiveConversationDid) {
    struct Style {
        int32_t family;
        bool custom;
        int32_t thinking;
    };
    // All families by code with thinking off, then one thinking style and one custom template,
    // since both of these change how a turn is rendered.
    std::vector<Style> styles;
    for (int32_t f = 0; f < kovran::kFamilyCount; ++f) styles.push_back({f, false, 0});
    styles.push_back({kovran::code_of(Family::deepseek), false, 1});
    styles.push_back({kovran::code_of(Family::qwen), true, 0});
    const std::vector<std::string> users = {"Hello there", "How are you?", "Tell me more", "And then?"};

    for (const Style& style : styles) {
        SCOPED_TRACE(std::string(kovran::family_traits(style.family)->name) + (style.custom ? " custom" : "") +
                     (style.thinking ? " thinking" : ""));
        const int64_t end = eot_of(style.family);
        // One scripted reply for each user message, and a window of 4096 so that no turn has to be
        // left out.
        const json model = chat_model(style.family, {{11, 12, end}, {13, end}, {14, 15, 16, end}, {17, end}}, 4096, 4096);
        Chat live(model);
        ASSERT_EQ(live.init_result(), 0);
        // Set before the first turn, and repeated on the restored instance below: the restored
        // messages carry only roles and texts, not the template.
        if (style.custom) vyr_llm_set_chat_template(live.handle(), "SYSTEM\n", "[user] ", " [/user]\n");
        clear_emulator();
        std::string expected;
        // Stops one message short: the last one is sent after the history has been read, so that
        // live and restored conversations both receive it as their next turn.
        for (size_t i = 0; i + 1 < users.size(); ++i) {
            Turn turn;
            ASSERT_EQ(say(live.handle(), users[i], &turn, 1, style.thinking), 0);
            // A later prompt begins with whatever closes the previous reply, so prompts and
            // replies strung together in order make up the whole conversation as the runtime saw
            // it.
            expected += sent_prompts().back() + joined(turn.pieces());
        }
        const std::vector<kovran_message> history = raw_history(live.handle());
        ASSERT_EQ(history.size(), 6u);
        ASSERT_EQ(say(live.handle(), users.back(), nullptr, 1, style.thinking), 0);
        expected += sent_prompts().back();

        Chat restored(model);
        ASSERT_EQ(restored.init_result(), 0);
        if (style.custom) vyr_llm_set_chat_template(restored.handle(), "SYSTEM\n", "[user] ", " [/user]\n");
        ASSERT_EQ(kovran_restore_history(restored.handle(), history.data(), static_cast<int32_t>(history.size())), 0);
        // Leaves only the restored instance's calls in the record, so the live prompts cannot
        // satisfy the check below.
        clear_emulator();
        Turn turn;
        ASSERT_EQ(say(restored.handle(), users.back(), &turn, 1, style.thinking), 0);
        // Exactly one prompt: the restored turns and the new message go out together as a single
        // input.
        EXPECT_THAT(sent_prompts(), ElementsAre(expected));
        const kovran_turn_report r = report_of(restored.handle());
        EXPECT_EQ(r.rebuilt, 1);
        // Three restored turns are the six messages above. With the new turn the transcript then
        // has eight.
        EXPECT_EQ(r.turns_kept, 3);
        EXPECT_EQ(r.turns_left_out, 0);
        EXPECT_EQ(r.rebuilt_prompt_tokens, r.prompt_tokens);
        EXPECT_EQ(history_of(restored.handle()).size(), 8u);
        // The conversation goes on as a live one: the next prompt is a later turn.
        ASSERT_EQ(say(restored.handle(), "last", nullptr, 1, style.thinking), 0);
        // The rebuild happens once. After it the runtime holds the conversation, and a later turn
        // sends only its own part.
        EXPECT_EQ(report_of(restored.handle()).rebuilt, 0);
    }
}

// More history than the window holds: the oldest whole turns stay out, whatever the policy.
TEST_F(Conversation, ARestoredHistoryLargerThanTheWindowKeepsTheNewestTurns) {
    const int32_t window = 400;
    Chat chat(chat_model(Family::qwen, {{11, kEot}}, window, window));
    ASSERT_EQ(chat.init_result(), 0);
    std::vector<std::string> texts;
    // The run of x after the number keeps message 1 from matching inside message 11.
    for (int i = 0; i < 40; ++i) texts.push_back("message number " + std::to_string(i) + std::string(20, 'x'));
    // Filled only when texts is complete, because the records point into its strings and a growing
    // vector could move them.
    std::vector<kovran_message> history;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Even positions are user messages and odd ones replies, so the 40 texts make 20 turns.
        history.push_back({static_cast<int32_t>(i % 2), static_cast<int32_t>(texts[i].size()), texts[i].c_str()});
    }
    ASSERT_EQ(kovran_restore_history(chat.handle(), history.data(), static_cast<int32_t>(history.size())), 0);
    clear_emulator();
    ASSERT_EQ(say(chat.handle(), "new", nullptr), 0);
    const std::vector<std::string> prompts = sent_prompts();
    ASSERT_EQ(prompts.size(), 1u);
    const kovran_turn_report r = report_of(chat.handle());
    EXPECT_EQ(r.rebuilt, 1);
    EXPECT_GT(r.turns_kept, 0);
    EXPECT_GT(r.turns_left_out, 0);
    // Turns are kept or dropped whole, so the two numbers add up to all 20.
    EXPECT_EQ(r.turns_kept + r.turns_left_out, 20);
    // The reserve (a quarter of the window) stays free.
    EXPECT_LT(r.prompt_tokens + window / 4, window);
    const std::string& prompt = prompts[0];
    // The system opening is sent even though the turns that once followed it are left out.
    EXPECT_THAT(prompt, StartsWith("<|im_start|>system\n"));
    // Two messages per turn: with 12 turns left out, the first kept message is texts[24], a user
    // message, and texts[23] is the last reply dropped.
    const size_t first_kept = 2 * static_cast<size_t>(r.turns_left_out);
    EXPECT_EQ(prompt.find(texts[first_kept - 1] + "<|im_end|>"), std::string::npos);
    EXPECT_NE(prompt.find("user\n" + texts[first_kept] + "<|im_end|>"), std::string::npos);
    EXPECT_THAT(prompt, testing::EndsWith("user\nnew<|im_end|>\n<|im_start|>assistant\n"));
}

// The transcript keeps at most its bound of turns; past it the oldest go, and the report
// says how many.
TEST_F(Conversation, TheTranscriptLetsGoOfItsOldestTurnsPastItsBound) {
    Chat chat(chat_model(Family::qwen, {{11, kEot}}));
    ASSERT_EQ(chat.init_result(), 0);
    std::vector<std::string> texts;
    // Exactly the bound, which the restore below must still accept.
    for (int i = 0; i < 2 * KOVRAN_HISTORY_TURNS_MAX; ++i) texts.push_back("m" + std::to_string(i));
    std::vector<kovran_message> history;
    for (size_t i = 0; i < texts.size(); ++i) {
        history.push_back({static_cast<int32_t>(i % 2), static_cast<int32_t>(texts[i].size()), texts[i].c_str()});
    }
    ASSERT_EQ(kovran_restore_history(chat.handle(), history.data(), static_cast<int32_t>(history.size())), 0);
    // One turn more than allowed. The whole call is refused, and what was restored before it stays
    // in place.
    const kovran_message one_more[2] = {{KOVRAN_ROLE_USER, 1, "x"}, {KOVRAN_ROLE_ASSISTANT, 1, "y"}};
    history.insert(history.end(), one_more, one_more + 2);
    EXPECT_EQ(kovran_restore_history(chat.handle(), history.data(), static_cast<int32_t>(history.size())), 1);
    EXPECT_THAT(kovran_last_error(), HasSubstr("at most 8192 messages"));

    ASSERT_EQ(say(chat.handle(), "new", nullptr), 0);
    // The new turn is the one past the bound, so a single old turn has to go.
    EXPECT_EQ(report_of(chat.handle()).turns_forgotten, 1);
    const std::vector<Message> now = history_of(chat.handle());
    ASSERT_EQ(now.size(), static_cast<size_t>(2 * KOVRAN_HISTORY_TURNS_MAX));
    // m0 and m1 formed the oldest turn and went together, so the transcript still begins with a
    // user message.
    EXPECT_EQ(now.front().text, "m2");
    EXPECT_EQ(now.back().role, KOVRAN_ROLE_ASSISTANT);
    EXPECT_EQ(now[now.size() - 2].text, "new");
}

// One recorded turn serves as the witness: after each refused history both the transcript and the
// runtime's token count must be what they were.
TEST_F(Conversation, AnInvalidHistoryChangesNothing) {
    Chat chat(chat_model(Family::qwen, {{11, kEot}}));
    ASSERT_EQ(chat.init_result(), 0);
    ASSERT_EQ(say(chat.handle(), "kept", nullptr), 0);
    const std::vector<Message> before = history_of(chat.handle());
    const int32_t used_before = chat.instance().history_len;
    struct Row {
        const char* name;
        std::vector<kovran_message> messages;
        // Kept apart from the vector's size so that a row can pass a count that no vector has.
        int32_t count;
        // Part of the expected message. It names the offending entry, so a row that fails for some
        // other reason is noticed.
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"a negative count", {}, -2, "count: -2"},
        {"an odd count", {{0, 1, "a"}}, 1, "count: 1"},
        {"a reply first", {{1, 1, "a"}, {0, 1, "b"}}, 2, "messages[0]: is not a user message"},
        {"two user messages", {{0, 1, "a"}, {0, 1, "b"}}, 2, "messages[1]: is not a reply"},
        {"a NULL text", {{0, 1, "a"}, {1, 0, nullptr}}, 2, "messages[1]: has a NULL text"},
        {"a short text_bytes", {{0, 1, "ab"}, {1, 1, "b"}}, 2, "messages[0]: has a text_bytes"},
        {"a long text_bytes", {{0, 1, "a"}, {1, 5, "b"}}, 2, "messages[1]: has a text_bytes"},
        {"a negative text_bytes", {{0, -1, "a"}, {1, 1, "b"}}, 2, "messages[0]: has a text_bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows with a negative count have no messages to point at and pass a null pointer.
        EXPECT_EQ(kovran_restore_history(chat.handle(), row.count > 0 ? row.messages.data() : nullptr, row.count), 1);
        EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_INVALID_ARGUMENT);
        EXPECT_THAT(kovran_last_error(), HasSubstr(row.reason));
        EXPECT_EQ(history_of(chat.handle()), before);
        EXPECT_EQ(chat.instance().history_len, used_before);
    }
    // An empty history is a new conversation.
    ASSERT_EQ(kovran_restore_history(chat.handle(), nullptr, 0), 0);
    EXPECT_THAT(history_of(chat.handle()), IsEmpty());
    // The runtime side starts over as well, so the next turn will open the conversation again.
    EXPECT_TRUE(chat.instance().first_turn);
}

// Keep-recent, as a table over every family and a custom template: the turn that would
// outgrow the window goes out as the opening, the most recent whole turns that fit with
// the reserve, and the new turn.
TEST_F(Conversation, KeepRecentSendsTheOpeningTheNewestTurnsThatFitAndTheNewTurn) {
    const int32_t window = 700, reserve = 60;
    // One pass beyond the last family: the extra one reuses gemma with a custom template.
    for (int32_t f = 0; f <= kovran::kFamilyCount; ++f) {
        const bool custom = f == kovran::kFamilyCount;
        const int32_t family = custom ? kovran::code_of(Family::gemma) : f;
        const kovran::FamilyTraits& traits = *kovran::family_traits(family);
        SCOPED_TRACE(std::string(traits.name) + (custom ? " custom" : ""));
        const int64_t end = eot_of(family);
        Chat chat(chat_model(family, {{11, 12, 13, 14, 15, end}, {21, 22, end}}, window, window));
        ASSERT_EQ(chat.init_result(), 0);
        if (custom) vyr_llm_set_chat_template(chat.handle(), "SYSTEM\n", "[user] ", " [/user]\n");
        const kovran_context_policy policy = keep_recent(reserve);
        ASSERT_EQ(kovran_set_context_policy(chat.handle(), &policy), 0);

        // The custom template replaces the text around the user message, while the joiner after a
        // reply is still the family's.
        const std::string joiner = traits.layout.joiner;
        const std::string before = custom ? "[user] " : traits.layout.before_user;
        const std::string after = custom ? " [/user]\n" : traits.layout.after_user;
        std::string opening;
        std::vector<std::string> rendered;  // each recorded turn as a rebuilt prompt holds it
        bool rebuilt = false;
        for (int i = 0; i < 40 && !rebuilt; ++i) {
            // The padding runs through 10, 17, 24, 31 and 38 letters, so the turns differ in size
            // and the number that fits cannot come out right by a fixed count.
            const std::string user = "turn " + std::to_string(i) + " " + std::string(static_cast<size_t>(10 + 7 * (i % 5)), 'u');
            clear_emulator();
            // Read before the turn, because the check on an ordinary turn needs what the window
            // held when the library decided.
            const int32_t used = chat.instance().history_len;
            Turn turn;
            ASSERT_EQ(say(chat.handle(), user, &turn), 0);
            ASSERT_FALSE(turn.states().empty());
            EXPECT_EQ(turn.states().back(), VYR_LLM_STATE_FINISHED);
            const kovran_turn_report r = report_of(chat.handle());
            const std::vector<std::string> prompts = sent_prompts();
            ASSERT_EQ(prompts.size(), 1u);
            const std::string new_turn = before + user + after;
            // What remains of the first prompt once the new turn is cut off its end is the opening
            // that each rebuilt prompt must repeat.
            if (i == 0) opening = prompts[0].substr(0, prompts[0].size() - new_turn.size());
            if (r.rebuilt == 0) {
                // No rebuild means that everything fitted: with a window of 700 and a reserve of
                // 60, the tokens held plus the new prompt come to 639 at most.
                EXPECT_LT(used + r.prompt_tokens + reserve, window);
            } else {
                rebuilt = true;
                // The reference: the largest count of newest turns whose rendering fits.
                size_t keep = rendered.size();
                std::string expected;
                // Tries all recorded turns first and drops the oldest one at a time. Stopping at 0
                // matters because keep is unsigned and would wrap around.
                for (;; --keep) {
                    expected = opening;
                    for (size_t k = rendered.size() - keep; k < rendered.size(); ++k) expected += rendered[k];
                    expected += new_turn;
                    // Strictly less, as in the library: 639 tokens fit and 640 do not.
                    if (tokens_of(chat.handle(), expected) + reserve < window || keep == 0) break;
                }
                EXPECT_EQ(prompts[0], expected);
                EXPECT_EQ(r.turns_kept, static_cast<int32_t>(keep));
                EXPECT_EQ(r.turns_left_out, static_cast<int32_t>(rendered.size() - keep));
                // At least one turn must be missing, since the prompt is rebuilt only when the
                // whole conversation no longer fits.
                EXPECT_GT(r.turns_left_out, 0);
                EXPECT_LT(r.prompt_tokens + reserve, window);
                // The runtime starts from nothing on a rebuild, so its count is this turn's prompt
                // and reply alone.
                EXPECT_EQ(chat.instance().history_len, r.prompt_tokens + r.generated_tokens);
            }
            // Added only after the comparison, which must see the earlier turns without the
            // current one.
            rendered.push_back(new_turn + joined(turn.pieces()) + joiner);
        }
        EXPECT_TRUE(rebuilt) << "no turn outgrew the window";
        // Turns left out of the prompt remain in the transcript.
        EXPECT_EQ(history_of(chat.handle()).size(), 2 * rendered.size());
    }
}

// A turn that cannot fit even alone is refused, and the conversation goes on as it was.
TEST_F(Conversation, KeepRecentRefusesATurnTooLargeForTheWindowAndKeepsTheConversation) {
    const int32_t window = 300;
    Chat chat(chat_model(Family::qwen, {{11, kEot}}, window, window));
    ASSERT_EQ(chat.init_result(), 0);
    const kovran_context_policy policy = keep_recent(0);
    ASSERT_EQ(kovran_set_context_policy(chat.handle(), &policy), 0);
    ASSERT_EQ(say(chat.handle(), "first", nullptr), 0);
    const std::vector<Message> before = history_of(chat.handle());
    const int32_t used = chat.instance().history_len;
    // A refusal must come before the runtime is reset, because a reset would lose the conversation
    // that is to go on.
    const int32_t resets = count_of("ZeluResetTransformer");

    Turn turn;
    // The run returns 0 though nothing was sent and the callback was not called. The report and
    // the last error are what tell the caller.
    EXPECT_EQ(say(chat.handle(), std::string(400, 'z'), &turn), 0);
    EXPECT_THAT(turn.states(), IsEmpty());
    EXPECT_EQ(report_of(chat.handle()).end_reason, KOVRAN_END_CONTEXT_FULL);
    EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_CONTEXT_FULL);
    EXPECT_THAT(kovran_last_error(), HasSubstr("tokens over the window of 300"));
    EXPECT_EQ(history_of(chat.handle()), before);
    EXPECT_EQ(chat.instance().history_len, used);
    EXPECT_EQ(count_of("ZeluResetTransformer"), resets);

    // The next turn continues the conversation the runtime still holds.
    clear_emulator();
    ASSERT_EQ(say(chat.handle(), "second", nullptr), 0);
    // The prompt starts by closing the earlier reply and has no system opening, so it continues
    // the old conversation rather than rebuilding it.
    EXPECT_THAT(sent_prompts(), ElementsAre("<|im_end|>\n<|im_start|>user\nsecond<|im_end|>\n<|im_start|>assistant\n"));
}

// A reply that fills the window ends as a finished turn; the next one is rebuilt.
TEST_F(Conversation, KeepRecentEndsAReplyThatFillsTheWindowAndRebuildsTheNextTurn) {
    const int32_t window = 200;
    std::vector<int64_t> long_reply;
    // 300 tokens with no end token among them, so in a window of 200 only the window can end this
    // reply.
    for (int i = 0; i < 300; ++i) long_reply.push_back(11 + i % 5);
    Chat chat(chat_model(Family::qwen, {long_reply, {11, kEot}}, window, window));
    ASSERT_EQ(chat.init_result(), 0);
    const kovran_context_policy policy = keep_recent(10);
    ASSERT_EQ(kovran_set_context_policy(chat.handle(), &policy), 0);
    Turn turn;
    ASSERT_EQ(say(chat.handle(), "go on", &turn), 0) << kovran_last_error();
    ASSERT_FALSE(turn.states().empty());
    // The callback sees an ordinary finish; only the report's end reason shows that the window was
    // full.
    EXPECT_EQ(turn.states().back(), VYR_LLM_STATE_FINISHED);
    EXPECT_EQ(report_of(chat.handle()).end_reason, KOVRAN_END_CONTEXT_FULL);
    EXPECT_THAT(history_of(chat.handle()),
                ElementsAre(Message{KOVRAN_ROLE_USER, "go on"}, Message{KOVRAN_ROLE_ASSISTANT, joined(turn.pieces())}));

    // Clears the record so that the one reset counted below is the reset of the rebuild.
    clear_emulator();
    ASSERT_EQ(say(chat.handle(), "short", nullptr), 0);
    const kovran_turn_report r = report_of(chat.handle());
    EXPECT_EQ(r.rebuilt, 1);
    // A rebuilt prompt has to replace what the runtime holds, so exactly one reset goes with it.
    EXPECT_EQ(count_of("ZeluResetTransformer"), 1) << testing::PrintToString(call_names());
    EXPECT_THAT(sent_prompts().back(), StartsWith("<|im_start|>system\n"));
}

// Without a policy the window behaves as it always has: the turn is dropped and the
// conversation, its transcript with it, cleared.
TEST_F(Conversation, TheDefaultPolicyDropsAndClears) {
    Chat chat(chat_model(Family::qwen, {{11, kEot}}, 300, 300));
    ASSERT_EQ(chat.init_result(), 0);
    ASSERT_EQ(say(chat.handle(), "first", nullptr), 0);
    Turn turn;
    // The same oversized turn as under keep-recent, and again a result of 0 with no callback.
    // Here, however, the earlier conversation is lost as well.
    EXPECT_EQ(say(chat.handle(), std::string(400, 'z'), &turn), 0);
    EXPECT_THAT(turn.states(), IsEmpty());
    EXPECT_THAT(history_of(chat.handle()), IsEmpty());
    EXPECT_EQ(chat.instance().history_len, 0);
}

TEST_F(Conversation, PolicyArgumentsAreChecked) {
    Chat chat(chat_model(Family::qwen, {{11, kEot}}, 300, 300));
    ASSERT_EQ(chat.init_result(), 0);
    struct Row {
        kovran_context_policy policy;
        const char* reason;
    };
    // Each row breaks one field. In the last one the reserve equals the window of 300, which would
    // leave no room for a prompt; 299 is the largest allowed and is accepted below.
    const Row rows[] = {
        {{8, KOVRAN_CONTEXT_KEEP_RECENT, 0}, "struct_size: 8"},
        {{sizeof(kovran_context_policy), 2, 0}, "mode: 2"},
        {{sizeof(kovran_context_policy), KOVRAN_CONTEXT_KEEP_RECENT, -1}, "reserve_tokens: -1"},
        {{sizeof(kovran_context_policy), KOVRAN_CONTEXT_KEEP_RECENT, 300}, "reserve_tokens: 300 is not allowed: 0 (the smaller of 256 and a quarter of the window) to 299"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        EXPECT_EQ(kovran_set_context_policy(chat.handle(), &row.policy), 1);
        EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_INVALID_ARGUMENT);
        EXPECT_THAT(kovran_last_error(), HasSubstr(row.reason));
    }
    const kovran_context_policy edge = keep_recent(299);
    EXPECT_EQ(kovran_set_context_policy(chat.handle(), &edge), 0);
    // NULL is a valid argument.
    EXPECT_EQ(kovran_set_context_policy(chat.handle(), nullptr), 0);
    // The library's own reserve fits any window, even none (a runtime that gave no length).
    Chat empty(chat_model(Family::qwen, {{11, kEot}}, 0, 300));
    ASSERT_EQ(empty.init_result(), 0);
    // A quarter of a window of 0 is 0, so this reserve cannot exceed the range, although there is
    // no explicit reserve such a window would allow.
    const kovran_context_policy own = keep_recent(0);
    EXPECT_EQ(kovran_set_context_policy(empty.handle(), &own), 0) << kovran_last_error();
}

// Counts are the runtime's own, and asked for between turns only.
TEST_F(Conversation, TokenCountsAreTheRuntimesAndNotDuringARun) {
    // Static because the callback has no captures, and filled in once the Chat exists. The results
    // start at -1 so that a callback that never ran fails the test.
    static vyr_llm_handle s_handle = nullptr;
    static int32_t s_result = -1, s_code = -1;
    auto callback = [](const vyr_llm_result*, void*, int32_t state) {
        if (state != VYR_LLM_STATE_RUNNING) return;
        int32_t n = 0;
        s_result = kovran_count_tokens(s_handle, "x", &n);
        s_code = kovran_last_error_code();
    };
    Chat chat(chat_model(Family::qwen, {{11, kEot}}), greedy_param(), callback);
    ASSERT_EQ(chat.init_result(), 0);
    s_handle = chat.handle();
    // An empty text, plain text, a special marker inside text and multi-byte characters: all must
    // reach the runtime unchanged.
    for (const std::string text : {"", "hello", "<|im_end|> and more", "中文 😀"}) {
        SCOPED_TRACE(text);
        clear_emulator();
        const int32_t n = tokens_of(chat.handle(), text);
        const std::vector<json> sized = calls_of("ZeluGetTransformerTokenizerTokensSize");
        // One size call for each count, even for the empty text, which shows that the number is
        // neither estimated nor remembered.
        ASSERT_EQ(sized.size(), 1u);
        EXPECT_EQ(n, sized[0]["count"].get<int32_t>());
        EXPECT_EQ(sized[0]["text"].get<std::string>(), text);
    }
    say(chat.handle(), "Hi", nullptr);
    EXPECT_EQ(s_result, 1);
    EXPECT_EQ(s_code, KOVRAN_ERR_BUSY);
}

// The report grows by fields at its end; a caller of the first size gets the first fields.
TEST_F(Conversation, AReportOfTheFirstSizeGetsTheFirstFieldsOnly) {
    Chat chat(chat_model(Family::qwen, {{11, 12, kEot}}));
    ASSERT_EQ(chat.init_result(), 0);
    ASSERT_EQ(say(chat.handle(), "Hi", nullptr), 0);
    const kovran_turn_report full = report_of(chat.handle());
    unsigned char buffer[sizeof(kovran_turn_report)];
    // A filler pattern rather than zeros, because zeros written past the early size would go
    // unnoticed.
    std::memset(buffer, 0xab, sizeof buffer);
    auto* early = reinterpret_cast<kovran_turn_report*>(buffer);
    // The caller states how much room it has, and the call must fill no more than that.
    early->struct_size = KOVRAN_TURN_REPORT_SIZE_0_1;
    ASSERT_EQ(kovran_get_turn_report(chat.handle(), early), 0);
    EXPECT_EQ(early->struct_size, static_cast<uint32_t>(KOVRAN_TURN_REPORT_SIZE_0_1));
    EXPECT_EQ(early->delivered_tokens, 2);
    // Skips struct_size, the one leading field meant to differ: it holds the early size here and
    // the full size in the other report.
    EXPECT_EQ(std::memcmp(buffer + sizeof(uint32_t), reinterpret_cast<const unsigned char*>(&full) + sizeof(uint32_t),
                          KOVRAN_TURN_REPORT_SIZE_0_1 - sizeof(uint32_t)),
              0);
    for (size_t i = KOVRAN_TURN_REPORT_SIZE_0_1; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xab) << "byte " << i;
    EXPECT_EQ(full.rebuilt, 0);
    EXPECT_EQ(full.turns_forgotten, 0);
}

// Many turns of random lengths through a small window: every turn finishes, the runtime
// never holds more than the window, and every rebuilt prompt opens the conversation.
TEST_F(Conversation, KeepRecentCarriesAConversationOfManyTurnsThroughASmallWindow) {
    const int32_t window = 256;
    // A fixed seed, so each run plays the same conversation and a failing turn can be found again.
    std::mt19937 rng(7);
    std::vector<std::vector<int64_t>> script;
    for (int t = 0; t < 50; ++t) {
        // Parentheses, not braces: this makes 1 to 40 copies of one id between 11 and 17.
        std::vector<int64_t> reply(1 + rng() % 40, 11 + t % 7);
        reply.push_back(kEot);
        script.push_back(reply);
    }
    Chat chat(chat_model(Family::qwen, script, window, window));
    ASSERT_EQ(chat.init_result(), 0);
    // A reserve of 0 becomes 64 here, a quarter of the 256-token window.
    const kovran_context_policy policy = keep_recent(0);
    ASSERT_EQ(kovran_set_context_policy(chat.handle(), &policy), 0);
    int rebuilds = 0;
    for (int t = 0; t < 500; ++t) {
        SCOPED_TRACE("turn " + std::to_string(t));
        clear_emulator();
        Turn turn;
        // 1 to 60 copies of one letter that moves on with each turn.
        ASSERT_EQ(say(chat.handle(), std::string(1 + rng() % 60, 'a' + static_cast<char>(t % 26)), &turn), 0);
        ASSERT_FALSE(turn.states().empty());
        ASSERT_EQ(turn.states().back(), VYR_LLM_STATE_FINISHED);
        int32_t used = 0, limit = 0;
        ASSERT_EQ(kovran_get_context_usage(chat.handle(), &used, &limit), 0);
        // Equality is allowed, since a reply may fill the window to its last token.
        ASSERT_LE(used, window);
        const kovran_turn_report r = report_of(chat.handle());
        if (r.rebuilt != 0) {
            ++rebuilds;
            ASSERT_THAT(sent_prompts().back(), StartsWith("<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"));
        }
    }
    // Guards the test itself: if the window were seldom outgrown, the checks on rebuilt prompts
    // would hardly run.
    EXPECT_GT(rebuilds, 50);
    // All 500 turns are still in the transcript, well under its bound, however many of them the
    // window had to drop.
    EXPECT_EQ(history_of(chat.handle()).size(), 1000u);
}

}  // namespace
}  // namespace generation_test
