// The text stream, driven directly with token texts given as bytes. Every row checks the
// text each push and the final call hand out, how and when the reply ends, and for every
// piece its size, its validity as UTF-8 (when whole characters are asked for) and that
// no stop text reaches the sink.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/text_stream.h"

namespace {

using kovran::StreamEnd;
using kovran::TextStream;
using kovran::TextStreamOptions;

// U+FFFD as bytes; string literals are joined after their escapes are read, so a letter
// after it stays a letter.
#define R "\xEF\xBF\xBD"

// One call of the sink. Equality takes in the token id as well as the bytes, so comparing two
// vectors of pieces checks where the text was cut and which token each cut names.
struct Piece {
    std::string bytes;
    uint32_t token_id;
    bool operator==(const Piece& o) const { return bytes == o.bytes && token_id == o.token_id; }
};

// Lets a failed expectation print a piece readably: bytes outside printable ASCII become escapes,
// so C3 A9 from token 2 prints as {\xC3\xA9, 2}.
std::ostream& operator<<(std::ostream& os, const Piece& p) {
    os << '{';
    // The loop variable must be unsigned: where plain char is signed, C3 would widen to FFFFFFC3
    // in the %02X below.
    for (unsigned char c : p.bytes) {
        if (c >= 0x20 && c < 0x7F) {
            os << c;
        } else {
            // Backslash, x, two digits and the terminator take five of the eight bytes.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            os << hex;
        }
    }
    return os << ", " << p.token_id << '}';
}

// The sink of every turn here; the context is the vector to append to. It copies exactly length
// bytes, so the piece needs no terminator and can be compared after the call has returned.
void record(void* context, const char* piece, size_t length, uint32_t token_id) {
    static_cast<std::vector<Piece>*>(context)->push_back({std::string(piece, length), token_id});
}

// Well-formed UTF-8 by the ranges of the Unicode standard's table of byte sequences.
bool valid_utf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        // Bounds for the next continuation byte. Only the second byte of a character ever has a
        // narrower range, set by its lead: after E0 and F0 to exclude overlong forms, after ED
        // surrogates, after F4 values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Reached by stray continuation bytes 80 to BF, by C0 and C1, and by F5 to FF, none of
            // which can start a character.
            return false;
        }
        // The last byte of the character sits at i + n, which must be inside the string. For E2 82
        // alone, i is 0, n is 2 and the size is 2, so the cut character is rejected.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (c < lo || c > hi) return false;
            // The narrow range applies to the second byte alone. In ED 9F BF the limit 9F is
            // tested against the 9F, and BF then passes under the full range.
            lo = 0x80;
            hi = 0xBF;
        }
        i += n + 1;
    }
    return true;
}

// What one turn produced. per_call and answers each hold one entry more than there were tokens,
// the last being that of finish().
struct Turn {
    std::vector<std::string> per_call;  // text handed out by each push, then by finish()
    std::vector<StreamEnd> answers;     // each push's answer, then finish()'s
    std::vector<Piece> pieces;
    std::string text;
    int32_t tokens;
    int64_t delivered_bytes;
};

// One turn with token ids 1, 2, ...; checks what holds for every piece of every turn.
Turn run_turn(TextStream& stream, const TextStreamOptions& options, const std::vector<std::string>& tokens) {
    Turn turn;
    // The sink writes into turn.pieces during every later call, so the vector has to stay in place
    // until finish() has returned.
    stream.begin(options, record, &turn.pieces);
    // With neither repair nor stop texts the stream passes each token on as it is, and an empty
    // token gives an empty piece. Only the other modes promise that no piece is empty.
    const bool buffered = options.utf8_whole || !options.stops.empty();
    size_t seen = 0;
    // Joins the pieces that arrived since the last time, with seen marking how far it has read. It
    // has to run once after every push and after finish(), even if nothing arrived, because the
    // empty string it then adds keeps per_call in step with the calls.
    auto take_new = [&] {
        std::string out;
        for (; seen < turn.pieces.size(); ++seen) {
            const Piece& p = turn.pieces[seen];
            EXPECT_LE(p.bytes.size(), static_cast<size_t>(KOVRAN_PIECE_BYTES_MAX)) << p;
            if (buffered) {
                EXPECT_FALSE(p.bytes.empty());
            }
            if (options.utf8_whole) {
                EXPECT_TRUE(valid_utf8(p.bytes)) << p;
            }
            out += p.bytes;
        }
        turn.text += out;
        turn.per_call.push_back(out);
    };
    for (size_t i = 0; i < tokens.size(); ++i) {
        turn.answers.push_back(stream.push(tokens[i].data(), tokens[i].size(), static_cast<uint32_t>(i + 1)));
        take_new();
    }
    // finish() is called even when a push has already ended the reply; it must then add no text
    // and repeat the same answer.
    turn.answers.push_back(stream.finish());
    take_new();
    // The search runs over the joined text of the turn, so a stop text split between two pieces
    // would be found too.
    for (const std::string& stop : options.stops) EXPECT_EQ(turn.text.find(stop), std::string::npos) << stop;
    turn.tokens = stream.tokens();
    turn.delivered_bytes = stream.delivered_bytes();
    EXPECT_EQ(turn.delivered_bytes, static_cast<int64_t>(turn.text.size()));
    return turn;
}

// One turn and what it should give. per_call lists the text joined for each call, not its pieces,
// and needs tokens.size() + 1 entries.
struct Row {
    const char* name;
    bool utf8_whole;
    std::vector<std::string> stops;
    int32_t max_tokens;
    std::vector<std::string> tokens;
    std::vector<std::string> per_call;  // by each push, then by finish()
    StreamEnd end;
    size_t ends_at;  // the push whose answer first says how the reply ended; tokens.size(): finish()
};

void check_rows(const std::vector<Row>& rows) {
    // State left over from one row would show up as wrong text or answers in the next.
    TextStream stream;  // one stream for every row, as an instance keeps one for its turns
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TextStreamOptions options;
        options.utf8_whole = row.utf8_whole;
        options.stops = row.stops;
        options.max_tokens = row.max_tokens;
        const Turn turn = run_turn(stream, options, row.tokens);
        EXPECT_EQ(turn.per_call, row.per_call);
        // Once a reply has ended, every later call must give the same answer. With two tokens and
        // ends_at 1 the expected answers are more, end, end; with ends_at 2 only finish() gives
        // the end.
        std::vector<StreamEnd> answers(row.tokens.size() + 1, row.end);
        for (size_t i = 0; i < row.ends_at; ++i) answers[i] = StreamEnd::more;
        EXPECT_EQ(turn.answers, answers);
        // The push that ends the reply counts as a token and the pushes after it do not: four
        // tokens with ends_at 2 make 3. If only finish() ends the reply, or nothing does, all
        // tokens count.
        const size_t taken = row.ends_at < row.tokens.size() ? row.ends_at + 1 : row.tokens.size();
        EXPECT_EQ(turn.tokens, static_cast<int32_t>(taken));
    }
}

constexpr auto more = StreamEnd::more;
constexpr auto stop_text = StreamEnd::stop_text;
constexpr auto length = StreamEnd::length;

// An incomplete character that was valid so far becomes one replacement, however many bytes it
// has, while a byte that cannot continue it is judged afresh. So E2 82 before C3 gives one, but E0
// 80 AF gives three, because 80 may not follow E0 and neither 80 nor AF can start a character. A
// max_tokens of 0 sets no cap.
TEST(TextStream, RepairsAndJoinsCharacters) {
    // Literals such as "\xAC" "b" are split on purpose: a hex escape takes in every hex digit that
    // follows, so a b written directly after it would become part of the number.
    check_rows({
        {"2-byte in 2", true, {}, 0, {"\xC3", "\xA9"}, {"", "\xC3\xA9", ""}, more, 2},
        {"3-byte in 2", true, {}, 0, {"a\xE2\x82", "\xAC" "b"}, {"a", "\xE2\x82\xAC" "b", ""}, more, 2},
        {"3-byte in 3", true, {}, 0, {"\xE2", "\x82", "\xAC"}, {"", "", "\xE2\x82\xAC", ""}, more, 3},
        {"4-byte in 2", true, {}, 0, {"\xF0\x9F", "\x98\x80"}, {"", "\xF0\x9F\x98\x80", ""}, more, 2},
        {"4-byte in 3", true, {}, 0, {"\xF0", "\x9F\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!", ""}, more, 3},
        {"4-byte in 4", true, {}, 0, {"\xF0", "\x9F", "\x98", "\x80"}, {"", "", "", "\xF0\x9F\x98\x80", ""}, more, 4},
        {"a push ends one character and starts the next", true, {}, 0, {"\xC3", "\xA9\xE2\x82", "\xAC"},
         {"", "\xC3\xA9", "\xE2\x82\xAC", ""}, more, 3},
        {"edges of the valid ranges", true, {}, 0,
         {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
         {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", ""}, more, 1},
        {"stray continuation bytes", true, {}, 0, {"a\x80\xBF" "b"}, {"a" R R "b", ""}, more, 1},
        {"C0 and C1 leads", true, {}, 0, {"\xC0\xAF\xC1\xBF"}, {R R R R, ""}, more, 1},
        {"F5 to FF", true, {}, 0, {"\xF5\x80", "\xFF\xFE" "x"}, {R R, R R "x", ""}, more, 2},
        {"overlong after E0", true, {}, 0, {"\xE0\x80\xAF", "\xE0\x9F\xBF"}, {R R R, R R R, ""}, more, 2},
        {"overlong after F0", true, {}, 0, {"\xF0\x80\x80\xAF", "\xF0\x8F"}, {R R R R, R R, ""}, more, 2},
        {"surrogates", true, {}, 0, {"\xED\xA0\x80", "\xED\xBF\xBF"}, {R R R, R R R, ""}, more, 2},
        {"above U+10FFFF", true, {}, 0, {"\xF4\x90\x80\x80"}, {R R R R, ""}, more, 1},
        {"broken by a new lead", true, {}, 0, {"\xE2\x82", "\xC3\xA9"}, {"", R "\xC3\xA9", ""}, more, 2},
        {"broken by ASCII", true, {}, 0, {"\xF0\x9F\x98", "A"}, {"", R "A", ""}, more, 2},
        {"broken by an invalid lead after three pushes", true, {}, 0, {"\xF0\x9F", "\x98", "\xC0"},
         {"", "", R R, ""}, more, 3},
        {"an invalid lead, then a whole character", true, {}, 0, {"\xE0\xE2\x82\xAC"}, {R "\xE2\x82\xAC", ""},
         more, 1},
        {"incomplete tail at the end", true, {}, 0, {"ab\xE2\x82"}, {"ab", R}, more, 1},
        {"incomplete tail over two pushes", true, {}, 0, {"\xF0", "\x9F\x98"}, {"", "", R}, more, 2},
        {"a lone lead at the end", true, {}, 0, {"\xC3"}, {"", R}, more, 1},
        {"empty texts in between", true, {}, 0, {"\xC3", "", "\xA9"}, {"", "", "\xC3\xA9", ""}, more, 3},
    });
}

// Text that may still be the start of a stop text is held back. With "abc" as the stop text, "ab"
// is held; a second "ab" proves the first harmless, which is delivered while the new one is held;
// "x" then releases "abx".
TEST(TextStream, EndsAtStopTexts) {
    // The match that starts first decides. For "bc" and "abcd", the push "abc" already contains
    // "bc", yet the stream answers more, since "abcd" could start one byte earlier. A "d"
    // completes it and nothing is delivered; an "x" rules it out, so "bc" counts and only "a"
    // comes out. Where two stop texts share a start, the shorter ends the reply at once, as the
    // delivered text is the same either way.
    check_rows({
        {"inside one push", false, {"END"}, 0, {"abcENDxyz", "more"}, {"abc", "", ""}, stop_text, 0},
        {"across two pushes", false, {"END"}, 0, {"ab E", "ND tail"}, {"ab ", "", ""}, stop_text, 1},
        {"across three pushes", false, {"END"}, 0, {"xE", "N", "Dy"}, {"x", "", "", ""}, stop_text, 2},
        {"at the very start", false, {"END"}, 0, {"END", "x"}, {"", "", ""}, stop_text, 0},
        {"a partial match that fails", false, {"END"}, 0, {"abEN", "x"}, {"ab", "ENx", ""}, more, 2},
        {"a partial match left at the end", false, {"END"}, 0, {"abEN"}, {"ab", "EN"}, more, 1},
        {"a failed partial inside a later one", false, {"abc"}, 0, {"ab", "ab", "x"}, {"", "ab", "abx", ""}, more, 3},
        {"overlapping: the earlier start wins", false, {"bc", "abcd"}, 0, {"abc", "d"}, {"", "", ""}, stop_text, 1},
        {"overlapping: the earlier start fails", false, {"bc", "abcd"}, 0, {"abc", "x"}, {"", "a", ""}, stop_text, 1},
        {"overlapping in one push", false, {"bc", "ab"}, 0, {"xabc"}, {"x", ""}, stop_text, 0},
        {"a longer stop text with the same start", false, {"abc", "ab"}, 0, {"xab", "c"}, {"x", "", ""}, stop_text,
         0},
        {"never occurs", false, {"zzz"}, 0, {"hello", " world"}, {"hello", " world", ""}, more, 2},
        // Raw bytes are searched as they are without repair, and cut anywhere.
        {"raw: begins inside a character", false, {"\xA9z"}, 0, {"x\xC3\xA9z"}, {"x\xC3", ""}, stop_text, 0},
        {"raw: a replacement is not searched for", false, {R}, 0, {"ok\x80rest"}, {"ok\x80rest", ""}, more, 1},
        {"raw: held inside a character", false, {"\xA9z"}, 0, {"x\xC3\xA9", "y"}, {"x\xC3", "\xA9y", ""}, more, 2},
    });
}

// With whole characters on, stop texts are matched after repair, so one made of the replacement is
// found where the token had a bad byte. A match that begins inside a character cuts before that
// character: "\xA9z" in x C3 A9 z leaves "x", where raw mode leaves x C3. finish() repairs the
// tail before its last search, so it can itself complete a stop text.
TEST(TextStream, SearchesTheRepairedText) {
    check_rows({
        {"a split character before the stop text", true, {"END"}, 0, {"x\xC3", "\xA9" "EN", "D"},
         {"x", "\xC3\xA9", "", ""}, stop_text, 2},
        {"a stop text through a split character", true, {"\xC3\xA9!"}, 0, {"x\xC3", "\xA9", "!tail"},
         {"x", "", "", ""}, stop_text, 2},
        {"begins inside a character", true, {"\xA9z"}, 0, {"x\xC3\xA9z"}, {"x", ""}, stop_text, 0},
        {"held from the start of a character", true, {"\xA9z"}, 0, {"x\xC3\xA9", "y"}, {"x", "\xC3\xA9y", ""},
         more, 2},
        {"a replacement in a stop text", true, {R}, 0, {"ok\x80rest"}, {"ok", ""}, stop_text, 0},
        {"held replacements", true, {R R "!"}, 0, {"\xFF", "\xFE", "?"}, {"", "", R R "?", ""}, more, 3},
        {"the final replacement completes a stop text", true, {"a" R}, 0, {"xa\xE2\x82"}, {"x", ""}, stop_text, 1},
        {"the final replacement leaves a partial match", true, {"a" R "b"}, 0, {"xa\xE2"}, {"x", "a" R}, more, 1},
        {"a stop text never occurs, a tail is repaired", true, {"zzz"}, 0, {"hi\xF0\x9F", "\x98\x80", "\xE2"},
         {"hi", "\xF0\x9F\x98\x80", "", R}, more, 3},
    });
}

// The push that reaches the cap also does the work of finish(): it repairs an incomplete tail and
// delivers held text, leaving nothing for the final call. A stop text completed in that push, even
// by the repair, takes precedence over length.
TEST(TextStream, CapsTheTokens) {
    check_rows({
        {"1, plain", false, {}, 1, {"a", "b"}, {"a", "", ""}, length, 0},
        {"N, plain", false, {}, 3, {"a", "b", "c", "d"}, {"a", "b", "c", "", ""}, length, 2},
        {"N, whole characters", true, {}, 3, {"a", "\xE2\x82", "\xAC", "x"}, {"a", "", "\xE2\x82\xAC", "", ""},
         length, 2},
        {"the cap's push repairs the tail", true, {}, 2, {"a", "b\xE2\x82"}, {"a", "b" R, ""}, length, 1},
        {"the cap's push delivers held text", false, {"END"}, 2, {"x", "EN", "D"}, {"x", "EN", "", ""}, length, 1},
        {"a stop text in the cap's push wins", false, {"END"}, 2, {"xE", "ND"}, {"x", "", ""}, stop_text, 1},
        {"a stop text completed by the cap's repair", true, {"a" R}, 1, {"xa\xE2"}, {"x", ""}, stop_text, 0},
        {"not reached", false, {"zz"}, 5, {"a", "b"}, {"a", "b", ""}, more, 2},
    });
}

// Where pieces are cut, which token each one names, and pieces that join tokens.
TEST(TextStream, CutsAndNamesPieces) {
    // Sizes chosen around the 127 bytes a piece holds in these rows. After 126 letters a
    // three-byte character does not fit: whole-character mode cuts before it, giving 126, 127 and
    // 76 bytes, while raw mode cuts after its first byte, giving 127, 127 and 75.
    const std::string a126(126, 'a'), b200(200, 'b'), x200(200, 'x');
    struct PieceRow {
        const char* name;
        bool utf8_whole;
        std::vector<std::string> stops;
        std::vector<std::pair<uint32_t, std::string>> tokens;
        std::vector<Piece> pieces;
    };
    // A piece names the last token that has bytes in it. Held "a" and "b" from tokens 1 and 2
    // leave with "d" as one piece of token 3. A replacement goes out under token 10 when the "A"
    // after it is a stop text, but under 11 when it shares its piece with that token's "A".
    const std::vector<PieceRow> rows = {
        {"a long text cut between characters", true, {}, {{7, a126 + "\xE2\x82\xAC" + b200}},
         {{a126, 7}, {"\xE2\x82\xAC" + b200.substr(0, 124), 7}, {b200.substr(124), 7}}},
        {"a long text cut at the limit", false, {"zz"}, {{7, a126 + "\xE2\x82\xAC" + b200}},
         {{a126 + "\xE2", 7}, {"\x82\xAC" + b200.substr(0, 125), 7}, {b200.substr(125), 7}}},
        {"held text joins the next push", false, {"abc"}, {{1, "xa"}, {2, "b"}, {3, "d"}},
         {{"x", 1}, {"abd", 3}}},
        {"held text before a long push", false, {"END"}, {{1, "EN"}, {2, x200}},
         {{"EN" + x200.substr(0, 125), 2}, {x200.substr(125), 2}}},
        {"a replacement names the token it replaces", true, {"A"}, {{10, "x\xE2\x82"}, {11, "A"}},
         {{"x", 10}, {R, 10}}},
        {"a replacement and the byte that ended it", true, {}, {{10, "\xE2"}, {11, "\x82" "A"}}, {{R "A", 11}}},
        {"the final replacement names the last token of its bytes", true, {}, {{5, "\xF0"}, {6, "\x9F"}},
         {{R, 6}}},
        {"a character names the token that completed it", true, {"zz"}, {{3, "z\xC3"}, {4, "\xA9"}},
         {{"z\xC3\xA9", 4}}},
    };
    TextStream stream;
    for (const PieceRow& row : rows) {
        SCOPED_TRACE(row.name);
        TextStreamOptions options;
        options.utf8_whole = row.utf8_whole;
        options.stops = row.stops;
        std::vector<Piece> pieces;
        stream.begin(options, record, &pieces);
        for (const auto& token : row.tokens) stream.push(token.second.data(), token.second.size(), token.first);
        stream.finish();
        EXPECT_EQ(pieces, row.pieces);
    }
}

// Without options the stream is the library's original one: each token's text as the
// run loop formats it into its 128-byte buffer, one call per token, empty texts included.
TEST(TextStream, PassesTokensThroughUnchanged) {
    // Covers empty texts, texts at and above the buffer's limit, a cut that leaves only the first
    // byte of a character, and invalid bytes, which must come through unrepaired.
    const std::vector<std::string> tokens = {
        "", "hello", std::string(200, 'z'), std::string(127, 'y'), std::string(126, 'w') + "\xE2\x82\xAC",
        "\x80\xFF\xC3", "", " world",
    };
    std::vector<Piece> pieces;
    TextStream stream;
    stream.begin(TextStreamOptions{}, record, &pieces);
    std::vector<Piece> expected;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const uint32_t id = 100 + static_cast<uint32_t>(i);
        EXPECT_EQ(stream.push(tokens[i].data(), tokens[i].size(), id), StreamEnd::more);
        char buffer[VYR_LLM_TOKEN_TEXT_MAX + 1];
        // snprintf keeps at most sizeof buffer - 1 bytes, so the 200 letters are expected as 127.
        // It also stops at a zero byte, so the tokens above must not contain one.
        std::snprintf(buffer, sizeof buffer, "%s", tokens[i].c_str());
        expected.push_back({buffer, id});
    }
    EXPECT_EQ(stream.finish(), StreamEnd::more);
    EXPECT_EQ(pieces, expected);
    EXPECT_EQ(stream.tokens(), static_cast<int32_t>(tokens.size()));
    // The stream must count the bytes it handed out after cutting, not those it was given, whereas
    // tokens() counts the empty texts as well.
    int64_t bytes = 0;
    for (const Piece& p : expected) bytes += static_cast<int64_t>(p.bytes.size());
    EXPECT_EQ(stream.delivered_bytes(), bytes);
}

// A turn that was left without finish() hands nothing of itself to the next one.
TEST(TextStream, BeginForgetsTheLastTurn) {
    TextStream stream;
    TextStreamOptions options;
    options.utf8_whole = true;
    options.stops = {"END"};
    std::vector<Piece> first;
    stream.begin(options, record, &first);
    // Only "ab" comes out; "EN" is held as a possible stop text and E2 as the start of a
    // character, which leaves both kinds of held state behind for the next begin().
    EXPECT_EQ(stream.push("abEN\xE2", 5, 1), StreamEnd::more);
    EXPECT_EQ(first, (std::vector<Piece>{{"ab", 1}}));

    // Held "EN" would complete the stop text, and E2 would join 82 AC into a character.
    const Turn second = run_turn(stream, options, {"D\x82\xAC"});
    // "D" alone starts no stop text, and 82 and AC without their lead are two stray bytes, each
    // replaced on its own.
    EXPECT_EQ(second.text, "D" R R);
    EXPECT_EQ(second.answers, (std::vector<StreamEnd>{StreamEnd::more, StreamEnd::more}));
    EXPECT_EQ(second.tokens, 1);
    // The first turn's sink must receive nothing once the second turn has begun.
    EXPECT_EQ(first.size(), 1u);

    // After the end of a reply, finish() again and more pushes change nothing.
    options.max_tokens = 1;
    // The stop text is still set, but "a" cannot start it, so the text is delivered at once and
    // the cap of one token ends the reply in the same push.
    std::vector<Piece> third;
    stream.begin(options, record, &third);
    EXPECT_EQ(stream.push("a", 1, 1), StreamEnd::length);
    EXPECT_EQ(stream.finish(), StreamEnd::length);
    // A push after the end repeats the answer, delivers nothing and leaves the token count at 1.
    EXPECT_EQ(stream.push("b", 1, 2), StreamEnd::length);
    EXPECT_EQ(stream.finish(), StreamEnd::length);
    EXPECT_EQ(third, (std::vector<Piece>{{"a", 1}}));
    EXPECT_EQ(stream.tokens(), 1);
}

}  // namespace
