// The thinking section as a channel of its own: markers whole and split over tokens, a
// section closed at once, never closed or closed by the budget, pieces that never mix
// channels, stop texts and the cap, and what the transcript keeps per mode.
#include <string>
#include <utility>
#include <vector>

#include "controls_fixture.h"

namespace generation_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

const int64_t kEnd = kovran::family_traits(Family::deepseek).eot_token;

struct Piece {
    int32_t channel;
    std::string text;
};

// What a turn delivered, piece by piece with the channel kovran_piece_channel gave inside
// the callback.
struct Seen {
    vyr_llm_handle handle = nullptr;
    std::vector<Piece> pieces;
    std::vector<int32_t> states;
    std::string channel_text(int32_t channel) const {
        std::string out;
        for (const Piece& p : pieces) {
            if (p.channel == channel) out += p.text;
        }
        return out;
    }
};

extern "C" void seen_piece(const vyr_llm_result* result, void* user_data, int32_t state) {
    auto* seen = static_cast<Seen*>(user_data);
    seen->states.push_back(state);
    if (state == VYR_LLM_STATE_RUNNING) seen->pieces.push_back({kovran_piece_channel(seen->handle), result->text});
}

// A deepseek model whose generation plays `texts` (one id each), then the end token. The
// vocabulary spells `vocab` as tokens of their own, so that prompts and markers tokenize
// into them.
json thinking_model(const std::vector<std::string>& texts, const std::vector<std::string>& vocab = {"</think>"}) {
    // A text the vocabulary spells is played as that token, as a model would write it.
    auto id_of = [&](size_t i) -> int64_t {
        for (size_t v = 0; v < vocab.size(); ++v) {
            if (texts[i] == vocab[v]) return 300 + static_cast<int64_t>(v);
        }
        return 100 + static_cast<int64_t>(i);
    };
    std::vector<int64_t> script;
    for (size_t i = 0; i < texts.size(); ++i) script.push_back(id_of(i));
    script.push_back(kEnd);
    json model = chat_model(Family::deepseek, {script});
    for (size_t i = 0; i < texts.size(); ++i) {
        model["texts"][std::to_string(100 + i)] = json{{"hex", hex_of(texts[i])}, {"terminated", true}};
    }
    for (size_t i = 0; i < vocab.size(); ++i) {
        model["vocab"]["special"][vocab[i]] = 300 + static_cast<int32_t>(i);
        model["texts"][std::to_string(300 + i)] = vocab[i];
    }
    return model;
}

kovran_thinking_options thinking(int32_t mode, int32_t budget = 0) {
    return kovran_thinking_options{sizeof(kovran_thinking_options), mode, budget, 0, nullptr, nullptr};
}

struct Reply {
    Seen seen;
    kovran_turn_report report;
    std::vector<std::string> history;  // texts of the transcript
};

Reply run(const json& model, const kovran_thinking_options& options, int32_t enable_thinking,
          const Options& generation = Options()) {
    Reply reply;
    Chat chat(model, greedy_param(), seen_piece);
    EXPECT_EQ(chat.init_result(), 0);
    EXPECT_EQ(kovran_set_thinking(chat.handle(), &options), 0) << kovran_last_error();
    Options copy = generation;
    if (!copy.texts.empty()) copy.stops(copy.texts);
    EXPECT_EQ(kovran_set_generation_options(chat.handle(), copy.get()), 0);
    reply.seen.handle = chat.handle();
    const vyr_llm_input input{VYR_LLM_INPUT_TEXT, "Why?"};
    const vyr_llm_run_option option{0, 1, enable_thinking};
    EXPECT_EQ(vyr_llm_run(chat.handle(), &input, &option, &reply.seen), 0);
    reply.report = report_of(chat.handle());
    int32_t count = 0;
    kovran_get_history(chat.handle(), nullptr, 0, &count);
    std::vector<kovran_message> messages(static_cast<size_t>(count));
    kovran_get_history(chat.handle(), messages.data(), count, &count);
    for (const kovran_message& m : messages) reply.history.emplace_back(m.text, static_cast<size_t>(m.text_bytes));
    return reply;
}

// The section against the markers, whole and split: what each channel gets in SEPARATE,
// and that HIDE delivers the same answer alone.
TEST(Thinking, SeparateAndHideSplitTheReplyAtTheMarkers) {
    struct Row {
        const char* name;
        std::vector<std::string> texts;
        int32_t enable_thinking;  // deepseek opens the section in the prompt when allowed
        std::string thinking;
        std::string answer;
    };
    const Row rows[] = {
        {"closed at once", {"</think>", "\n\n", "Hello", " world"}, 1, "", "Hello world"},
        {"thinking, then the answer", {"Let", " me", " see", "</think>", "\n", "Hi"}, 1, "Let me see", "Hi"},
        {"the close marker over two tokens", {"hmm", "</th", "ink>", "\n\nHi"}, 1, "hmm", "Hi"},
        {"over three tokens, inside others", {"a</", "thi", "nk>b"}, 1, "a", "b"},
        {"a false start of the marker", {"a</", "b", "</think>c"}, 1, "a</b", "c"},
        {"never closed", {"a", "b", "c"}, 1, "abc", ""},
        {"opened by the reply", {"<think>", "x", "</think>", "y"}, 0, "x", "y"},
        {"opened after blanks, split", {"\n <thi", "nk>x</think>", "\n", "y"}, 0, "x", "y"},
        {"no section", {"Hello", " <think>"}, 0, "", "Hello <think>"},
        {"the marker across the 127-byte cut of a piece", {std::string(125, 't') + "</think>aa"}, 1,
         std::string(125, 't'), "aa"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const json model = thinking_model(row.texts);
        const Reply separate = run(model, thinking(KOVRAN_THINKING_SEPARATE), row.enable_thinking);
        EXPECT_EQ(separate.seen.channel_text(KOVRAN_CHANNEL_THINKING), row.thinking);
        EXPECT_EQ(separate.seen.channel_text(KOVRAN_CHANNEL_ANSWER), row.answer);
        for (const Piece& p : separate.seen.pieces) EXPECT_FALSE(p.text.empty());
        EXPECT_EQ(separate.seen.states.back(), VYR_LLM_STATE_FINISHED);
        const Reply hidden = run(model, thinking(KOVRAN_THINKING_HIDE), row.enable_thinking);
        EXPECT_EQ(hidden.seen.channel_text(KOVRAN_CHANNEL_THINKING), "");
        EXPECT_EQ(hidden.seen.channel_text(KOVRAN_CHANNEL_ANSWER), row.answer);
        // The transcript keeps the answer only.
        EXPECT_THAT(separate.history, ElementsAre("Why?", row.answer));
        EXPECT_THAT(hidden.history, ElementsAre("Why?", row.answer));
        EXPECT_EQ(separate.report.thinking_tokens + separate.report.answer_tokens,
                  static_cast<int32_t>(row.texts.size()));
    }
}

// With whole characters a long section loses no byte: pieces of at most 127 bytes, each of
// one channel.
TEST(Thinking, ALongSectionComesWholeInPiecesOfTheLimit) {
    Options whole;
    whole.record.utf8_whole = 1;
    const Reply reply = run(thinking_model({std::string(300, 't'), "</think>", std::string(200, 'a')}),
                            thinking(KOVRAN_THINKING_SEPARATE), 1, whole);
    EXPECT_EQ(reply.seen.channel_text(KOVRAN_CHANNEL_THINKING), std::string(300, 't'));
    EXPECT_EQ(reply.seen.channel_text(KOVRAN_CHANNEL_ANSWER), std::string(200, 'a'));
    for (const Piece& p : reply.seen.pieces) {
        EXPECT_LE(p.text.size(), static_cast<size_t>(KOVRAN_PIECE_BYTES_MAX));
        EXPECT_EQ(p.text.find_first_not_of(p.channel == KOVRAN_CHANNEL_THINKING ? 't' : 'a'), std::string::npos);
    }
}

// INLINE delivers every byte as without options, the prefix included, and keeps it all.
TEST(Thinking, InlineDeliversAndRecordsEverything) {
    const json model = thinking_model({"Let", "</think>", "\n", "Hi"});
    const Reply inline_reply = run(model, thinking(KOVRAN_THINKING_INLINE, 0), 1);
    std::string all;
    for (const Piece& p : inline_reply.seen.pieces) {
        EXPECT_EQ(p.channel, KOVRAN_CHANNEL_ANSWER);
        all += p.text;
    }
    EXPECT_EQ(all, "<think>\nLet</think>\nHi");
    EXPECT_THAT(inline_reply.history, ElementsAre("Why?", all));
    EXPECT_EQ(inline_reply.report.thinking_tokens, 2);
    EXPECT_EQ(inline_reply.report.answer_tokens, 2);
}

// The pieces of one reply never mix channels, also where one token holds both, with whole
// characters; a stop text inside the thinking does not end the turn, one in the answer does.
TEST(Thinking, StopTextsActOnTheAnswerAndPiecesNeverMixChannels) {
    Options whole;
    whole.record.utf8_whole = 1;
    whole.texts = {"STOP"};
    const json model = thinking_model({"a STOP \xe4\xb8", "\xad</think>\n\nb\xe4", "\xb8\xad STOP", " never"});
    const Reply reply = run(model, thinking(KOVRAN_THINKING_SEPARATE), 1, whole);
    EXPECT_EQ(reply.seen.channel_text(KOVRAN_CHANNEL_THINKING), "a STOP \xe4\xb8\xad");
    EXPECT_EQ(reply.seen.channel_text(KOVRAN_CHANNEL_ANSWER), "b\xe4\xb8\xad ");
    EXPECT_EQ(reply.report.end_reason, KOVRAN_END_STOP_TEXT);
    for (const Piece& p : reply.seen.pieces) EXPECT_TRUE(valid_utf8(p.text)) << p.text;
}

// max_new_tokens counts thinking tokens too.
TEST(Thinking, TheCapCountsEveryToken) {
    Options cap;
    cap.record.max_new_tokens = 3;
    const Reply reply = run(thinking_model({"a", "b", "</think>", "c", "d"}), thinking(KOVRAN_THINKING_SEPARATE), 1, cap);
    EXPECT_EQ(reply.seen.channel_text(KOVRAN_CHANNEL_THINKING), "ab");
    EXPECT_EQ(reply.seen.channel_text(KOVRAN_CHANNEL_ANSWER), "");
    EXPECT_EQ(reply.report.end_reason, KOVRAN_END_LENGTH);
}

// The budget: exactly N thinking tokens, then the close marker's tokens, then the answer;
// where the model has begun the marker's tokens, the library finishes them.
TEST(Thinking, TheBudgetClosesTheSection) {
    struct Row {
        const char* name;
        std::vector<std::string> texts;
        std::vector<std::string> vocab;
        int32_t budget;
        std::string thinking;
        std::string answer;
        int32_t budget_closed;
    };
    const Row rows[] = {
        {"a one-token marker", {"a", "b", "c", "d", "e", "f"}, {"</think>"}, 2, "ab", "def", 1},
        {"a marker of two tokens", {"a", "b", "c", "d", "e", "f"}, {"</", "think>"}, 3, "abc", "f", 1},
        {"a marker the model began", {"a", "</", "x", "y", "z"}, {"</", "think>"}, 2, "a", "yz", 1},
        {"closed by the model in time", {"a", "</think>", "b", "c"}, {"</think>"}, 3, "a", "bc", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Reply reply = run(thinking_model(row.texts, row.vocab), thinking(KOVRAN_THINKING_SEPARATE, row.budget), 1);
        EXPECT_EQ(reply.seen.channel_text(KOVRAN_CHANNEL_THINKING), row.thinking);
        EXPECT_EQ(reply.seen.channel_text(KOVRAN_CHANNEL_ANSWER), row.answer);
        EXPECT_EQ(reply.report.budget_closed, row.budget_closed);
        EXPECT_EQ(reply.seen.states.back(), VYR_LLM_STATE_FINISHED);
    }
}

TEST(Thinking, OptionsAreChecked) {
    Chat chat(chat_model(Family::qwen, {{11, kovran::family_traits(Family::qwen).eot_token}}));
    ASSERT_EQ(chat.init_result(), 0);
    const std::string long_marker(65, 'm');
    struct Row {
        kovran_thinking_options options;
        const char* reason;
    };
    const Row rows[] = {
        {{8, 0, 0, 0, "<t>", "</t>"}, "struct_size: 8"},
        {{sizeof(kovran_thinking_options), 3, 0, 0, "<t>", "</t>"}, "mode: 3"},
        {{sizeof(kovran_thinking_options), 1, -1, 0, "<t>", "</t>"}, "budget_tokens: -1"},
        {{sizeof(kovran_thinking_options), 1, 0, 0, nullptr, "</t>"}, "open: NULL is not allowed: a marker of 1 to 64 bytes, which a family without a thinking section needs"},
        {{sizeof(kovran_thinking_options), 1, 0, 0, "<t>", ""}, "close: \"\" is not allowed"},
        {{sizeof(kovran_thinking_options), 1, 0, 0, long_marker.c_str(), "</t>"}, "open: a text of more than 64 bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        EXPECT_EQ(kovran_set_thinking(chat.handle(), &row.options), 1);
        EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_INVALID_ARGUMENT);
        EXPECT_THAT(kovran_last_error(), testing::HasSubstr(row.reason));
    }
    // A family without a section takes markers of the caller's.
    const kovran_thinking_options own{sizeof(kovran_thinking_options), KOVRAN_THINKING_HIDE, 0, 0, "<t>", "</t>"};
    EXPECT_EQ(kovran_set_thinking(chat.handle(), &own), 0);
    EXPECT_EQ(kovran_set_thinking(chat.handle(), nullptr), 0);
    EXPECT_EQ(kovran_piece_channel(nullptr), KOVRAN_CHANNEL_ANSWER);
}

// A custom template that opens the section in its text before the reply, with markers of
// its own; a template installed after the options without markers fails the turn.
TEST(Thinking, ACustomTemplateOpensTheSectionWithItsOwnMarkers) {
    json model = thinking_model({"plan", "[/t]", "go"}, {"[/t]"});
    Chat chat(model, greedy_param(), seen_piece);
    ASSERT_EQ(chat.init_result(), 0);
    vyr_llm_set_chat_template(chat.handle(), "", "U: ", "\nA: [t]\n");
    const kovran_thinking_options options{sizeof(kovran_thinking_options), KOVRAN_THINKING_SEPARATE, 0, 0, "[t]", "[/t]"};
    ASSERT_EQ(kovran_set_thinking(chat.handle(), &options), 0);
    Seen seen;
    seen.handle = chat.handle();
    const vyr_llm_input input{VYR_LLM_INPUT_TEXT, "Hi"};
    const vyr_llm_run_option option{0, 1, 0};
    ASSERT_EQ(vyr_llm_run(chat.handle(), &input, &option, &seen), 0);
    EXPECT_EQ(seen.channel_text(KOVRAN_CHANNEL_THINKING), "plan");
    EXPECT_EQ(seen.channel_text(KOVRAN_CHANNEL_ANSWER), "go");

    Chat other(model, greedy_param(), seen_piece);
    ASSERT_EQ(other.init_result(), 0);
    const kovran_thinking_options family = thinking(KOVRAN_THINKING_SEPARATE);
    ASSERT_EQ(kovran_set_thinking(other.handle(), &family), 0);
    vyr_llm_set_chat_template(other.handle(), "", "U: ", "\nA: ");
    Seen none;
    none.handle = other.handle();
    EXPECT_EQ(vyr_llm_run(other.handle(), &input, &option, &none), 1);
    EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_INVALID_ARGUMENT);
    EXPECT_THAT(none.states, IsEmpty());
}

}  // namespace
}  // namespace generation_test
