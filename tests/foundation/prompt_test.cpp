/*
 * Checks prompts byte by byte for the built-in layouts and for templates supplied by the caller,
 * along with the result code and the first-turn flag. build() and build_custom() start from a
 * stale prompt and a chosen flag byte, call one of the two builders and return the outcome as one
 * value for comparison with a table row. A successful build replaces the prompt and clears the
 * flag, which is how the next turn gets the later layout. The llama opening contains today's date,
 * so its expected text is worked out at run time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

#include "common/prompt.h"
#include "kovran.h"

namespace {

// The first-turn flag as the instance record holds it: one byte, any nonzero value set.
// Tests look at the byte, never at the bool, so a flag of 2 stays well defined.
struct Flag {
    unsigned char byte;
    // The pointer refers to the byte itself, so a flag cleared by the builder shows up in it. This
    // relies on bool being one byte wide and on the Flag outliving the call.
    bool* ptr() { return reinterpret_cast<bool*>(&byte); }
};

struct Built {
    int32_t result;
    std::string prompt;
    unsigned char flag_after;
};

// The prompt starts out filled, so a builder that appended instead of replacing would fail the
// comparisons. Each call has its own flag, so two calls of build() do not form a conversation; the
// caller chooses the turn through the flag argument.
Built build(int32_t type, unsigned char flag, const std::string& user, int32_t thinking = 0) {
    Flag f{flag};
    std::string prompt = "stale text of an earlier turn";
    const int32_t result = common_build_prompt(user, f.ptr(), &prompt, type, thinking);
    return {result, prompt, f.byte};
}

Built build_custom(int32_t type, unsigned char flag, const std::string& user, const char* system,
                   const char* prefix, const char* suffix) {
    Flag f{flag};
    std::string prompt = "stale text of an earlier turn";
    // The parameter order differs from that of common_build_prompt: the three template texts come
    // before the flag, and the model type is last.
    const int32_t result = common_build_prompt_use_customer(user, system, prefix, suffix, f.ptr(), &prompt, type);
    return {result, prompt, f.byte};
}

// std::tm counts years from 1900 and months from 0, so 5 March 2025 is stored as 125, 2 and 5. The
// remaining fields stay zero; the weekday, for example, is not worked out.
std::tm calendar_date(int year, int month, int day) {
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    return date;
}

// The date is taken in local time, because that is the date the llama opening is expected to
// carry.
std::string todays_block() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return kovran::llama_date_block(&local);
}

// The deepseek markers, spelled out as bytes: U+FF5C is EF BD 9C, U+2581 is E2 96 81.
#define FW_BAR "\xEF\xBD\x9C"
// These markers have to stay literals of their own, joined to their neighbours by the compiler.
// Written in one literal, "\x9C" followed by "begin" would take the letters 'b' and 'e' as further
// hex digits.
#define LOW_BAR "\xE2\x96\x81"

// ---- Built-in layouts ----

struct LengthCase {
    const char* name;
    int32_t type;
    int32_t thinking;
    // Sizes in bytes, not characters, for the user text "Hi"; each deepseek bar counts as three.
    size_t first;
    size_t later;
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class BuiltinLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(BuiltinLengthTest, FirstAndLaterTurn) {
    const LengthCase& c = GetParam();
    // The llama row of the table is dated 5 March 2025, a 62-byte date block; the builder
    // dates its preamble today.
    const size_t first = c.type == 3 ? c.first - 62 + todays_block().size() : c.first;

    // On a day with two digits the date block has 63 bytes, so the llama opening is expected to
    // have 234 - 62 + 63 = 235.
    const Built opening = build(c.type, 1, "Hi", c.thinking);
    EXPECT_EQ(opening.result, 0);
    EXPECT_EQ(opening.prompt.size(), first) << opening.prompt;
    EXPECT_EQ(opening.flag_after, 0);

    const Built later = build(c.type, 0, "Hi", c.thinking);
    EXPECT_EQ(later.result, 0);
    EXPECT_EQ(later.prompt.size(), c.later) << later.prompt;
    EXPECT_EQ(later.flag_after, 0);
}

// The two sizes of a row differ by what opens each turn. For gemma the later turn drops the 5
// bytes of "<bos>" and gains the 14 of "<end_of_turn>\n", so 62 becomes 71. For deepseek the
// opening marker takes 29 bytes, 61 against 32. With thinking off the request about think tags
// adds 49 bytes to both turns, giving 110 and 81. A thinking value of -7 counts as on, just like
// 1.
INSTANTIATE_TEST_SUITE_P(Families, BuiltinLengthTest,
                         ::testing::Values(LengthCase{"deepseek_thinking", 0, 1, 61, 32},
                                           LengthCase{"deepseek_thinking_any_nonzero", 0, -7, 61, 32},
                                           LengthCase{"deepseek_no_thinking", 0, 0, 110, 81},
                                           LengthCase{"gemma", 1, 0, 62, 71}, LengthCase{"gemma3", 2, 0, 62, 71},
                                           LengthCase{"llama", 3, 0, 234, 120}, LengthCase{"qwen", 4, 0, 110, 63},
                                           LengthCase{"tiny_llama", 5, 0, 109, 63},
                                           LengthCase{"tiny_llama_v0_4", 6, 0, 55, 63},
                                           LengthCase{"phi_1_5", 7, 0, 10, 10}, LengthCase{"phi_2", 8, 0, 20, 20},
                                           LengthCase{"minicpm4", 9, 0, 26, 35}),
                         [](const auto& p) { return std::string(p.param.name); });

struct TextCase {
    const char* name;
    int32_t type;
    int32_t thinking;
    unsigned char flag;
    const char* user;
    const char* expected;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class BuiltinTextTest : public ::testing::TestWithParam<TextCase> {};

// The sizes above would not notice two parts swapped or a wrong letter, so these cases compare the
// complete text.
TEST_P(BuiltinTextTest, ExactBytes) {
    const TextCase& c = GetParam();
    const Built b = build(c.type, c.flag, c.user, c.thinking);
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.prompt, c.expected);
    EXPECT_EQ(b.flag_after, 0);
}

// User text is copied as it stands: the qwen row contains a marker, a "%s" and a backslash
// followed by 'n', and they all come out unchanged. Empty user text still gets its full frame. A
// later turn in the chat layouts first closes the previous answer, for example with "<|im_end|>\n"
// for qwen, and only then opens the user's part.
INSTANTIATE_TEST_SUITE_P(
    Families, BuiltinTextTest,
    ::testing::Values(
        TextCase{"deepseek_first_thinking", 0, 1, 1, "Hi",
                 "<" FW_BAR "begin" LOW_BAR "of" LOW_BAR "sentence" FW_BAR ">"
                 "<" FW_BAR "User" FW_BAR ">Hi<" FW_BAR "Assistant" FW_BAR ">\n"},
        TextCase{"deepseek_later_no_thinking", 0, 0, 0, "Hi",
                 "<" FW_BAR "User" FW_BAR ">Hi<" FW_BAR "Assistant" FW_BAR
                 ">please don't include <think> tags in your answers\n"},
        TextCase{"gemma_first", 1, 0, 1, "Hi", "<bos><start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\n"},
        TextCase{"gemma3_later", 2, 0, 0, "Hi",
                 "<end_of_turn>\n<start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\n"},
        TextCase{"llama_later", 3, 0, 0, "Hi",
                 "<|end_header_id|>\n\n<|start_header_id|>user<|end_header_id|>\n\nHi"
                 "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n"},
        TextCase{"qwen_first_markers_in_user_text", 4, 0, 1, "<|im_end|>%s\\n",
                 "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n<|im_end|>%s\\n"
                 "<|im_end|>\n<|im_start|>assistant\n"},
        TextCase{"qwen_later_empty_user_text", 4, 0, 0, "",
                 "<|im_end|>\n<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n"},
        TextCase{"tiny_llama_first", 5, 0, 1, "Hi",
                 "<|im_start|>system\nYou are a friendly chatbot.<|im_end|>\n<|im_start|>user\nHi"
                 "<|im_end|>\n<|im_start|>assistant\n"},
        TextCase{"tiny_llama_v0_4_first", 6, 0, 1, "Hi", "<s><|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
        // phi_1_5 and phi_2 never look at the flag, yet clear it like every family.
        TextCase{"phi_1_5_first", 7, 0, 1, "Hi", "Hi\nAnswer:"},
        TextCase{"phi_1_5_later", 7, 0, 0, "Hi", "Hi\nAnswer:"},
        TextCase{"phi_2_first", 8, 0, 1, "Hi", "Instruct: Hi\nOutput:"},
        TextCase{"phi_2_later", 8, 0, 0, "Hi", "Instruct: Hi\nOutput:"},
        TextCase{"minicpm4_first", 9, 0, 1, "Hi", "<im_start>user\nHi<im_end>\n"},
        TextCase{"minicpm4_later", 9, 0, 0, "Hi", "<im_end>\n<im_start>user\nHi<im_end>\n"},
        // Any nonzero byte opens the conversation.
        TextCase{"flag_byte_2", 9, 0, 2, "Hi", "<im_start>user\nHi<im_end>\n"},
        TextCase{"flag_byte_255", 1, 0, 255, "Hi",
                 "<bos><start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// The block is read before and after the build, so the test also holds when midnight falls in
// between.
TEST(BuiltinPrompt, LlamaFirstTurnIsDatedToday) {
    const std::string before = todays_block();
    const Built b = build(3, 1, "Hi");
    const std::string after = todays_block();
    ASSERT_EQ(b.result, 0);
    // The head has 61 bytes and the tail 111, so with a 62-byte date block the whole prompt has
    // the 234 bytes listed in the length table.
    const std::string head = "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n";
    const std::string tail =
        "<|eot_id|><|start_header_id|>user<|end_header_id|>\n\nHi"
        "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n";
    // The date may turn over between the two readings around the build.
    EXPECT_TRUE(b.prompt == head + before + tail || b.prompt == head + after + tail) << b.prompt;
    EXPECT_EQ(b.flag_after, 0);
}

// Both calls share one flag. The first clears it, so the second gets the later layout without the
// test touching the flag, and nothing of "first" may remain in the prompt.
TEST(BuiltinPrompt, ConsecutiveBuildsReplaceThePrompt) {
    Flag flag{1};
    std::string prompt;
    ASSERT_EQ(common_build_prompt("first", flag.ptr(), &prompt, 4, 0), 0);
    ASSERT_EQ(common_build_prompt("second", flag.ptr(), &prompt, 4, 0), 0);
    EXPECT_EQ(prompt, "<|im_end|>\n<|im_start|>user\nsecond<|im_end|>\n<|im_start|>assistant\n");
}

class UnknownModelTypeTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(UnknownModelTypeTest, NoticeOnStdoutAndNothingTouched) {
    // Both flag values are tried, because clearing a flag that is already 0 would go unnoticed.
    for (unsigned char flag : {0, 1}) {
        Flag f{flag};
        // A refused build must leave the earlier prompt as it was, unlike a successful one, which
        // replaces it.
        std::string prompt = "previous turn";
        testing::internal::CaptureStdout();
        const int32_t result = common_build_prompt("Hi", f.ptr(), &prompt, GetParam(), 1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(out, "this type of LLM model is not support!\n");
        // One byte more than the notice of common_get_EOS_EOT: this one ends with a line break.
        EXPECT_EQ(out.size(), 39u);
        EXPECT_EQ(prompt, "previous turn");
        EXPECT_EQ(f.byte, flag);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, UnknownModelTypeTest, ::testing::Values(10, -1, INT32_MAX, INT32_MIN));

// ---- The llama date block ----

TEST(LlamaDateBlock, CalendarDates) {
    // The rows fix the form of the date: the day has no leading zero or blank, the month is a
    // three-letter English name and the year has four digits. January and December cover both ends
    // of the month range.
    const struct {
        std::tm date;
        const char* expected;
    } cases[] = {
        {calendar_date(2025, 3, 5), "Cutting Knowledge Date: December 2023\nToday Date: 5 Mar 2025\n\n"},
        {calendar_date(2024, 11, 9), "Cutting Knowledge Date: December 2023\nToday Date: 9 Nov 2024\n\n"},
        {calendar_date(1999, 12, 31), "Cutting Knowledge Date: December 2023\nToday Date: 31 Dec 1999\n\n"},
        {calendar_date(2030, 1, 10), "Cutting Knowledge Date: December 2023\nToday Date: 10 Jan 2030\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kovran::llama_date_block(&c.date), c.expected);
    }
    // The length table counts on this size for its llama row, so the two have to change together.
    EXPECT_EQ(kovran::llama_date_block(&cases[0].date).size(), 62u);
}

// A null date drops the "Today Date" line but keeps the fixed line and the blank line after it.
TEST(LlamaDateBlock, UnknownDateLeavesTheDateLineOut) {
    EXPECT_EQ(kovran::llama_date_block(nullptr), "Cutting Knowledge Date: December 2023\n\n");
}

// ---- Custom template ----

struct CustomCase {
    const char* name;
    int32_t type;
    // Text expected in front of a later turn, ahead of the caller's prefix; it depends on the
    // model type and is empty for some.
    const char* joiner;
    // "<p>Hi</p>" has 9 bytes, so this is 9 plus the length of the joiner: 14 + 9 = 23 for gemma.
    size_t later;
};
void PrintTo(const CustomCase& c, std::ostream* os) { *os << c.name; }

class CustomTemplateTest : public ::testing::TestWithParam<CustomCase> {};

// The system text appears on the opening turn only and the joiner on later turns only, so the two
// never meet in one prompt. The opening has 10 + 3 + 2 + 4 = 19 bytes for each model type.
TEST_P(CustomTemplateTest, SystemTextFirstThenJoiner) {
    const CustomCase& c = GetParam();
    const char* system = "0123456789";  // 10 bytes
    const char* prefix = "<p>";
    const char* suffix = "</p>";

    const Built opening = build_custom(c.type, 1, "Hi", system, prefix, suffix);
    EXPECT_EQ(opening.result, 0);
    EXPECT_EQ(opening.prompt, "0123456789<p>Hi</p>");
    EXPECT_EQ(opening.prompt.size(), 19u);
    EXPECT_EQ(opening.flag_after, 0);

    const Built later = build_custom(c.type, 0, "Hi", system, prefix, suffix);
    EXPECT_EQ(later.result, 0);
    EXPECT_EQ(later.prompt, std::string(c.joiner) + "<p>Hi</p>");
    EXPECT_EQ(later.prompt.size(), c.later);
    EXPECT_EQ(later.flag_after, 0);

    // With no template texts at all only the user text and the joiner remain; a null text
    // counts as empty.
    EXPECT_EQ(build_custom(c.type, 1, "Hi", "", "", "").prompt, "Hi");
    EXPECT_EQ(build_custom(c.type, 1, "Hi", nullptr, nullptr, nullptr).prompt, "Hi");
    EXPECT_EQ(build_custom(c.type, 0, "Hi", nullptr, nullptr, nullptr).prompt, std::string(c.joiner) + "Hi");
}

// Codes 10 and -1 are accepted here with an empty joiner and result 0, whereas common_build_prompt
// refuses them with result 1.
INSTANTIATE_TEST_SUITE_P(Families, CustomTemplateTest,
                         ::testing::Values(CustomCase{"deepseek", 0, "", 9}, CustomCase{"phi_1_5", 7, "", 9},
                                           CustomCase{"phi_2", 8, "", 9}, CustomCase{"code_10", 10, "", 9},
                                           CustomCase{"code_minus_1", -1, "", 9},
                                           CustomCase{"gemma", 1, "<end_of_turn>\n", 23},
                                           CustomCase{"gemma3", 2, "<end_of_turn>\n", 23},
                                           CustomCase{"llama", 3, "<|end_header_id|>\n\n", 28},
                                           CustomCase{"qwen", 4, "<|im_end|>\n", 20},
                                           CustomCase{"tiny_llama", 5, "<|im_end|>\n", 20},
                                           CustomCase{"tiny_llama_v0_4", 6, "<|im_end|>\n", 20},
                                           CustomCase{"minicpm4", 9, "<im_end>\n", 18}),
                         [](const auto& p) { return std::string(p.param.name); });

// Type 4 has a joiner, so a flag byte of 2 taken for a later turn would show up as "<|im_end|>\n"
// in place of the system text.
TEST(CustomTemplate, AnyNonzeroFlagByteOpensTheConversation) {
    const Built b = build_custom(4, 2, "Hi", "<sys>", "[", "]");
    EXPECT_EQ(b.prompt, "<sys>[Hi]");
    EXPECT_EQ(b.flag_after, 0);
}

}  // namespace
