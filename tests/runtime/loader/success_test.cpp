// The emulator found by LD_LIBRARY_PATH: one complete load, then nothing more to do.
#include <cstring>

#include <gtest/gtest.h>

#include "loader_support.h"
#include "runtime/loader.h"

using loader_test::Line;
using loader_test::loader_lines;

TEST(LoaderWithRuntime, FillsEverySlotOnceAndLogsEntryAndExit) {
    kovran_log_set_level(KOVRAN_LOG_DEBUG);
    kovran_test::clear_log();
    ASSERT_TRUE(kovran::load_zelu_func());
    for (size_t i = 0; i < 26; ++i) {
        EXPECT_NE(loader_test::slot(i), nullptr) << loader_test::kNames[i];
        EXPECT_EQ(loader_test::slot(i), loader_test::resolved(i)) << loader_test::kNames[i];
    }
    const std::vector<Line> lines = loader_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, 3);
    EXPECT_EQ(lines[0].text, "Enter load_zelu_func\n");
    EXPECT_EQ(lines[1].priority, 3);
    EXPECT_EQ(lines[1].text, "Leave load_zelu_func\n");

    // Loaded: later calls neither log nor touch the table.
    kovran_test::clear_log();
    const ZeluFunc before = zelu_func;
    EXPECT_TRUE(kovran::load_zelu_func());
    EXPECT_TRUE(loader_lines().empty());
    EXPECT_EQ(std::memcmp(&before, &zelu_func, sizeof before), 0);
}
