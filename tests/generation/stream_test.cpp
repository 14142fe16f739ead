// Whole-character pieces and stop texts through a whole turn: token texts given as bytes
// by the emulator, pieces as the callback sees them, and the turn's end.
#include <string>
#include <vector>

#include "controls_fixture.h"

namespace generation_test {
namespace {

// U+FFFD in UTF-8. The rows below expect one for each byte that can't start or continue a
// character, but a single one for a valid beginning that is cut short: E0 80 AF gives three, E4 B8
// gives one.
const std::string kReplacement = "\xEF\xBF\xBD";

class Stream : public FreshStart {};

// Held by value, because the Chat and Turn they are read from end with run_turn.
struct Outcome {
    std::vector<std::string> pieces;
    std::vector<uint32_t> ids;
    std::vector<int32_t> states;
    int32_t end_reason = -1;
};

// The options go in between init and the turn, so they govern the whole reply. The checks are
// EXPECT, since a fatal ASSERT can't be used in a function that returns a value.
Outcome run_turn(const json& model, Options& options) {
    Chat chat(model);
    EXPECT_EQ(chat.init_result(), 0);
    EXPECT_EQ(kovran_set_generation_options(chat.handle(), options.get()), 0);
    Turn turn;
    EXPECT_EQ(say(chat.handle(), "Hi", &turn), 0);
    // The report needs the live handle, so it is fetched before chat goes out of scope.
    return Outcome{turn.pieces(), turn.ids(), turn.states(), report_of(chat.handle()).end_reason};
}

// Where one piece ends and the next begins depends on token splits and the byte limit, so most
// checks compare the whole text.
std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& p : pieces) out += p;
    return out;
}

TEST_F(Stream, WholeCharactersFromBytesSplitAnywhere) {
    // The three-byte character fills bytes 126 to 128 counted from 0, so a cut after 127 bytes
    // would fall behind its first byte. The 200 bytes need at least two pieces.
    const std::string long_text = std::string(126, 'a') + "\xE4\xB8\xAD" + std::string(71, 'b');
    struct Row {
        const char* name;
        std::vector<std::string> texts;
        std::vector<std::string> stops;
        std::string reply;
    };
    // Literals such as "\xA9" "b" are split because a hex escape swallows every hex digit after
    // it, and b is one. In the overlong row neither C0 nor E0 accepts the byte that follows, so
    // all five bytes are replaced singly.
    const Row rows[] = {
        {"2 bytes over 2 tokens", {"a\xC3", "\xA9" "b"}, {}, "a\xC3\xA9" "b"},
        {"3 bytes over 3 tokens", {"\xE4", "\xB8", "\xAD"}, {}, "\xE4\xB8\xAD"},
        {"4 bytes over 4 tokens", {"\xF0", "\x9F", "\x98", "\x80"}, {}, "\xF0\x9F\x98\x80"},
        {"4 bytes over 2 tokens", {"x\xF0\x9F", "\x98\x80y"}, {}, "x\xF0\x9F\x98\x80y"},
        {"a character across the 127-byte cut", {long_text}, {}, long_text},
        {"a stray continuation byte", {"a\x80" "b"}, {}, "a" + kReplacement + "b"},
        {"an invalid lead byte", {"\xFF", "z"}, {}, kReplacement + "z"},
        {"an overlong form", {"\xC0\xAF", "\xE0\x80\xAF"}, {}, kReplacement + kReplacement + kReplacement +
                                                              kReplacement + kReplacement},
        {"a surrogate", {"\xED\xA0\x80"}, {}, kReplacement + kReplacement + kReplacement},
        {"a sequence broken by a new lead byte", {"\xE4\xB8", "\xE4\xB8\xAD"}, {}, kReplacement + "\xE4\xB8\xAD"},
        {"an incomplete tail at the end of the turn", {"ok\xE4\xB8"}, {}, "ok" + kReplacement},
        {"a stop text across a split character", {"x\xE4", "\xB8\xAD!", "y"}, {"\xE4\xB8\xAD!"}, "x"},
        {"a stop text that never occurs", {"\xE4\xB8", "\xAD", "!"}, {"?"}, "\xE4\xB8\xAD!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Options options;
        options.record.utf8_whole = 1;
        options.stops(row.stops);
        const Outcome out = run_turn(model_with_texts(row.texts), options);
        for (const std::string& piece : out.pieces) {
            // Checked for each piece, since the joined text would be valid even if a character
            // were cut between two pieces.
            EXPECT_TRUE(valid_utf8(piece)) << hex_of(piece);
            // A token that only adds to an unfinished character must cause no callback with empty
            // text.
            EXPECT_FALSE(piece.empty());
            EXPECT_LE(piece.size(), static_cast<size_t>(KOVRAN_PIECE_BYTES_MAX));
        }
        // Hex keeps a mismatch readable when the bytes aren't printable.
        EXPECT_EQ(hex_of(joined(out.pieces)), hex_of(row.reply));
        EXPECT_EQ(out.states.back(), VYR_LLM_STATE_FINISHED);
    }
}

// Token 11 delivers "a" while C3 waits; 12 completes that character and adds "b". Token 13 brings
// only E4 B8 and yields no piece, so the last piece carries id 14.
TEST_F(Stream, APieceNamesTheNewestTokenItEndsWith) {
    Options options;
    options.record.utf8_whole = 1;
    const Outcome out = run_turn(model_with_texts({"a\xC3", "\xA9" "b", "\xE4\xB8", "\xAD"}), options);
    EXPECT_EQ(out.pieces, (std::vector<std::string>{"a", "\xC3\xA9" "b", "\xE4\xB8\xAD"}));
    EXPECT_EQ(out.ids, (std::vector<uint32_t>{11, 12, 14}));
}

TEST_F(Stream, StopTextsWhereverTheyFall) {
    const int64_t eot = kovran::family_traits(Family::qwen).eot_token;
    struct Row {
        const char* name;
        std::vector<std::string> texts;
        std::vector<std::string> stops;
        std::string reply;
        int32_t end_reason;
    };
    // In the overlapping rows "bc" is complete after "xabc", but "abcd" began one byte earlier and
    // may still match, so the decision waits. "de" completes it and leaves "x"; "x" rules it out,
    // "bc" counts and "xa" remains.
    const Row rows[] = {
        {"inside one token", {"hello world"}, {"o w"}, "hell", KOVRAN_END_STOP_TEXT},
        {"across 2 tokens", {"hel", "lo"}, {"ll"}, "he", KOVRAN_END_STOP_TEXT},
        {"across 3 tokens", {"a<", "|st", "op|>b"}, {"<|stop|>"}, "a", KOVRAN_END_STOP_TEXT},
        {"at the very start", {"STOP", "x"}, {"STOP"}, "", KOVRAN_END_STOP_TEXT},
        {"a partial match that fails is delivered", {"ab<|st", "ay"}, {"<|stop|>"}, "ab<|stay", KOVRAN_END_TOKEN},
        {"a partial match left at the end is delivered", {"ab", "<|st"}, {"<|stop|>"}, "ab<|st", KOVRAN_END_TOKEN},
        {"overlapping: the earlier start wins", {"xabc", "de"}, {"bc", "abcd"}, "x", KOVRAN_END_STOP_TEXT},
        {"overlapping: the longer one fails", {"xabc", "x"}, {"bc", "abcd"}, "xa", KOVRAN_END_STOP_TEXT},
        {"a stop text that never occurs", {"one", " two"}, {"three"}, "one two", KOVRAN_END_TOKEN},
        {"the end token's text spelled out in ordinary tokens", {"ok<|im", "_end|>more"}, {"<|im_end|>"}, "ok",
         KOVRAN_END_STOP_TEXT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // These texts are all ASCII, so whole-character delivery must change neither the reply nor
        // the end reason.
        for (int32_t utf8_whole : {0, 1}) {
            Options options;
            options.record.utf8_whole = utf8_whole;
            options.stops(row.stops);
            json model = model_with_texts(row.texts);
            // Gives the end token the same spelling as the last row's stop text, which there comes
            // from ordinary tokens and so must end as a stop text.
            model["texts"][std::to_string(eot)] = "<|im_end|>";
            const Outcome out = run_turn(model, options);
            EXPECT_EQ(joined(out.pieces), row.reply) << "utf8_whole " << utf8_whole;
            for (const std::string& piece : out.pieces) {
                for (const std::string& stop : row.stops) EXPECT_EQ(piece.find(stop), std::string::npos);
            }
            EXPECT_EQ(out.end_reason, row.end_reason);
            EXPECT_EQ(out.states.back(), VYR_LLM_STATE_FINISHED);
        }
    }
}

// The family's end token acts before any stop text, even one equal to its text.
TEST_F(Stream, TheEndTokenActsBeforeAStopTextOfTheSameText) {
    const int64_t eot = kovran::family_traits(Family::qwen).eot_token;
    // Id 12 stands behind the end token: a turn that ran on would show it as a second piece.
    json model = chat_model(Family::qwen, {{11, eot, 12}});
    model["texts"][std::to_string(eot)] = "<|im_end|>";
    Options options;
    options.stops({"<|im_end|>"});
    const Outcome out = run_turn(model, options);
    EXPECT_EQ(out.pieces, (std::vector<std::string>{"<11>"}));
    // The pieces would be the same whichever rule ended the turn; only the reason tells them
    // apart.
    EXPECT_EQ(out.end_reason, KOVRAN_END_TOKEN);
}

}  // namespace
}  // namespace generation_test
