/*
 * Checks which records the two print functions hand to the platform log, with their priority, tag
 * and exact text. kovran_log_print makes one record per call, with a "[name:line] " prefix, while
 * kovran_log_raw_print collects text across calls and writes it at a line break or once 4096 bytes
 * are pending. That pending text and the current level are state shared by the whole process, so
 * each fixture starts by resetting the log. Records are read back through kovran_test after the
 * calls, and in the threaded test only after the joins.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kovran.h"
#include "support/log_lines.h"
#include "support/platform_capture.h"

namespace {

using kovran_test::LogRecord;

// The functions without their printf attribute, so tests can pass a null format.
void (*const print_unchecked)(int32_t, const char*, int32_t, const char*, ...) = kovran_log_print;
void (*const raw_unchecked)(int32_t, const char*, ...) = kovran_log_raw_print;

class LogTest : public ::testing::Test {
protected:
    // The tests depend on this reset for two things. Raw text left pending by one case, such as
    // "abcdef", must not lead the next case's first record, and the level must be high enough for
    // the debug row of LogPriorityTest to be written.
    void SetUp() override { kovran_test::fresh_log(); }
};

struct PriorityCase {
    int32_t level;
    int priority;
};
void PrintTo(const PriorityCase& c, std::ostream* os) { *os << "level " << c.level; }

// The fixture and the parameter come from separate bases, because LogTest alone is also used by
// tests without parameters.
class LogPriorityTest : public LogTest, public ::testing::WithParamInterface<PriorityCase> {};

// Two calls must give two records. The formatted one keeps its '\n', while the raw one is written
// without it, so "%d,%d\n" with 1 and 2 gives "1,2".
TEST_P(LogPriorityTest, RecordPriorityAndTag) {
    const PriorityCase& c = GetParam();
    kovran_log_print(c.level, "load_model", 42, "value=%d\n", 7);
    kovran_log_raw_print(c.level, "%d,%d\n", 1, 2);
    const std::vector<LogRecord> records = kovran_test::log_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].priority, c.priority);
    EXPECT_EQ(records[0].tag, "KOVRAN");
    EXPECT_EQ(records[0].text, "[load_model:42] value=7\n");
    // Raw text is always written at info priority, whatever its level.
    EXPECT_EQ(records[1].priority, 4);
    EXPECT_EQ(records[1].tag, "KOVRAN");
    EXPECT_EQ(records[1].text, "1,2");
}

// Levels 0 to 3 map to priorities 6 down to 3. A negative level is still written and takes
// priority 5, the same as level 1.
INSTANTIATE_TEST_SUITE_P(Levels, LogPriorityTest,
                         ::testing::Values(PriorityCase{0, 6}, PriorityCase{1, 5}, PriorityCase{2, 4},
                                           PriorityCase{3, 3}, PriorityCase{-1, 5}, PriorityCase{INT32_MIN, 5}));

// A message is written when its level is not above the current one, with no lower limit, so -1
// passes even at level 0. A written message gives two records, one from each print function; the
// raw text ends in '\n' so that it is written at once and leaves nothing pending for the next row.
TEST_F(LogTest, MessageLevelAgainstCurrentLevel) {
    const struct {
        int32_t current;
        int32_t message;
        bool written;
    } cases[] = {
        {0, 0, true},  {0, 1, false},         {1, 1, true},  {1, 2, false},        {2, 3, false},
        {3, 3, true},  {3, 4, false},         {3, INT32_MAX, false}, {0, -1, true}, {0, INT32_MIN, true},
    };
    for (const auto& c : cases) {
        kovran_log_set_level(c.current);
        kovran_test::clear_log();
        kovran_log_print(c.message, "f", 1, "m\n");
        kovran_log_raw_print(c.message, "r\n");
        EXPECT_EQ(kovran_test::log_records().size(), c.written ? 2u : 0u)
            << "current " << c.current << ", message " << c.message;
    }
}

// The stored level stays within 0 to 3, so a value outside is pulled to the nearer end: 5 becomes
// 3 and -2 becomes 0.
TEST_F(LogTest, SetLevelClamps) {
    const struct {
        int32_t set;
        int32_t got;
    } cases[] = {{5, 3}, {-2, 0}, {0, 0}, {2, 2}, {3, 3}, {INT32_MAX, 3}, {INT32_MIN, 0}};
    for (const auto& c : cases) {
        kovran_log_set_level(c.set);
        EXPECT_EQ(kovran_log_get_level(), c.got) << "set " << c.set;
    }
}

// Only the first call may leave a record, with '?' standing in for the missing name. Null formats
// are ignored, and a lone '\n' has no pending text to write.
TEST_F(LogTest, NullNameAndNullFormat) {
    kovran_log_print(KOVRAN_LOG_ERROR, nullptr, 7, "no name\n");
    print_unchecked(KOVRAN_LOG_ERROR, "f", 8, nullptr);
    raw_unchecked(KOVRAN_LOG_ERROR, nullptr);
    raw_unchecked(KOVRAN_LOG_ERROR, "\n");
    EXPECT_EQ(kovran_test::log_texts(), std::vector<std::string>{"[?:7] no name\n"});
}

// The finished text must not go through a formatter a second time: "50%d %s" arrives as an
// argument and has to come out unchanged.
TEST_F(LogTest, PercentInFormattedTextIsWrittenLiterally) {
    kovran_log_print(KOVRAN_LOG_ERROR, "f", 1, "%s %d%%\n", "50%d %s", 3);
    EXPECT_EQ(kovran_test::log_texts(), std::vector<std::string>{"[f:1] 50%d %s 3%\n"});
}

// The prefix counts towards the limit. "[f:12] " takes 7 bytes, so 1016 of the 3000 m's remain. In
// the second record the '[' and 1022 bytes of the name fill the space, and even the line number is
// lost.
TEST_F(LogTest, LongRecordsAreCutAt1023Bytes) {
    const std::string long_text(3000, 'm');
    const std::string long_name(3000, 'n');
    kovran_log_print(KOVRAN_LOG_ERROR, "f", 12, "%s", long_text.c_str());
    // A prefix longer than the buffer leaves no room for the message at all.
    kovran_log_print(KOVRAN_LOG_ERROR, long_name.c_str(), 12, "%s", "lost");
    const std::vector<std::string> texts = kovran_test::log_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "[f:12] " + long_text.substr(0, 1023 - 7));
    EXPECT_EQ(texts[1], "[" + long_name.substr(0, 1022));
}

struct RawCase {
    const char* name;
    std::vector<std::string> calls;
    std::vector<std::string> records;
};
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawAssemblyTest : public LogTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawAssemblyTest, Records) {
    // Passing the text through "%s" keeps a percent sign in a case from being read as a format.
    for (const std::string& text : GetParam().calls) kovran_log_raw_print(KOVRAN_LOG_INFO, "%s", text.c_str());
    const std::vector<LogRecord> records = kovran_test::log_records();
    std::vector<std::string> texts;
    for (const LogRecord& r : records) {
        EXPECT_EQ(r.priority, 4);
        texts.push_back(r.text);
    }
    EXPECT_EQ(texts, GetParam().records);
}

// A single call contributes at most 1023 bytes, so the large cases build up the pending text in
// pieces of 1000: four of them and 96 more make exactly 4096. In the last case the pending text
// grows from 4000 to 4100 bytes and goes out as one record, so 4096 is the point that triggers a
// write and not the greatest record size. Empty lines never become records.
INSTANTIATE_TEST_SUITE_P(
    Lines, RawAssemblyTest,
    ::testing::Values(
        RawCase{"pieces_join_at_newline", {"a", "b\n"}, {"ab"}},
        RawCase{"empty_lines_vanish", {"x\n\ny\n"}, {"x", "y"}},
        RawCase{"newlines_alone_write_nothing", {"\n", "\n\n"}, {}},
        RawCase{"text_without_newline_stays_pending", {"abc", "def"}, {}},
        RawCase{"lines_and_a_pending_tail", {"a\nb\nc", "d\n"}, {"a", "b", "cd"}},
        RawCase{"call_text_cut_at_1023", {std::string(2000, 'z'), "\n"}, {std::string(1023, 'z')}},
        // Reaching exactly 4096 writes the pending text at once, without a '\n'.
        RawCase{"written_at_4096",
                {std::string(1000, 'a'), std::string(1000, 'a'), std::string(1000, 'a'), std::string(1000, 'a'),
                 std::string(96, 'b'), "c\n"},
                {std::string(4000, 'a') + std::string(96, 'b'), "c"}},
        // The '\n' right after such a write has nothing left to write.
        RawCase{"newline_after_4096_writes_nothing",
                {std::string(1000, 'a'), std::string(1000, 'a'), std::string(1000, 'a'), std::string(1000, 'a'),
                 std::string(96, 'b') + "\n"},
                {std::string(4000, 'a') + std::string(96, 'b')}},
        RawCase{"long_line_split_between_records",
                {std::string(1000, 'a'), std::string(1000, 'a'), std::string(1000, 'a'), std::string(1000, 'a'),
                 std::string(100, 'b') + "\nc\n"},
                {std::string(4000, 'a') + std::string(100, 'b'), "c"}}),
    [](const auto& p) { return std::string(p.param.name); });

// For ids 0 to 999 the sum is 10 * 2 + 90 * 3 + 900 * 4 = 3890 bytes, below the limit. For ids
// from 100000, 585 calls bring 4095 bytes, one short, and the next makes 4102; the other 414 calls
// leave 2898.
TEST_F(LogTest, TokenListsAreWrittenInRecordsOfAtLeast4096Bytes) {
    const struct {
        int first_id;
        std::vector<size_t> sizes;
    } cases[] = {
        // "0," .. "999," is 3890 bytes: written whole at the '\n'.
        {0, {3890}},
        // Seven bytes per id: the 586th call brings 4102 bytes, the rest waits for '\n'.
        {100000, {4102, 2898}},
    };
    for (const auto& c : cases) {
        kovran_test::clear_log();
        std::string all;
        for (int i = 0; i < 1000; ++i) {
            kovran_log_raw_print(KOVRAN_LOG_INFO, "%d,", c.first_id + i);
            all += std::to_string(c.first_id + i) + ",";
        }
        // Without this line break the tail would stay pending and be missing from the records read
        // below.
        kovran_log_raw_print(KOVRAN_LOG_INFO, "\n");
        std::vector<size_t> sizes;
        std::string joined;
        for (const std::string& t : kovran_test::log_texts()) {
            sizes.push_back(t.size());
            joined += t;
        }
        EXPECT_EQ(sizes, c.sizes) << "first id " << c.first_id;
        // The sizes alone would not notice bytes lost or repeated where one record ends and the
        // next begins, so the joined text is compared too.
        EXPECT_EQ(joined, all);
    }
}

// Each raw call holds a complete line, so pieces from two threads must never meet in one record.
// The formatted prints in between add contention and must not disturb the raw text.
TEST_F(LogTest, ConcurrentWritersKeepLinesWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                kovran_log_raw_print(KOVRAN_LOG_INFO, "thread-%d-line-%d-%s\n", t, i, "payload");
                kovran_log_print(KOVRAN_LOG_ERROR, "worker", t, "%d\n", i);
            }
        });
    }
    for (std::thread& th : threads) th.join();

    std::vector<std::string> raw;
    std::vector<std::string> expected;
    size_t printed = 0;
    for (const LogRecord& r : kovran_test::log_records()) {
        // Priority tells the two kinds apart: raw text is written at 4 and the error prints at 6.
        if (r.priority == 4) raw.push_back(r.text);
        if (r.priority == 6) ++printed;
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            expected.push_back("thread-" + std::to_string(t) + "-line-" + std::to_string(i) + "-payload");
        }
    }
    // The order between threads is not fixed, so both lists are sorted before they are compared. A
    // torn, lost or doubled line still makes them differ.
    std::sort(raw.begin(), raw.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(raw, expected);
    // 8 threads with 300 lines each give 2400 error records; only their number is checked, not
    // their text.
    EXPECT_EQ(printed, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
