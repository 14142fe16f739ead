// No runtime anywhere the dynamic loader looks: every load fails and is tried again.
#include <gtest/gtest.h>

#include "loader_support.h"
#include "runtime/loader.h"

using loader_test::Line;
using loader_test::loader_lines;

TEST(LoaderWithoutRuntime, EachCallTriesAgainAndLogsTheOpenError) {
    kovran_log_set_level(KOVRAN_LOG_DEBUG);
    dlerror();
    ASSERT_EQ(dlopen("libzelu.so", RTLD_LAZY), nullptr) << "a libzelu.so is reachable; this test needs none";
    const std::string error = dlerror();
    ASSERT_NE(error.find("libzelu.so"), std::string::npos);

    for (int attempt = 1; attempt <= 2; ++attempt) {
        kovran_test::clear_log();
        EXPECT_FALSE(kovran::load_zelu_func());
        const std::vector<Line> lines = loader_lines();
        ASSERT_EQ(lines.size(), 2u) << "attempt " << attempt;
        EXPECT_EQ(lines[0].priority, 3);
        EXPECT_EQ(lines[0].text, "Enter load_zelu_func\n");
        EXPECT_EQ(lines[1].priority, 6);
        EXPECT_EQ(lines[1].text, error + " ");
    }
    for (size_t i = 0; i < 26; ++i) EXPECT_EQ(loader_test::slot(i), nullptr) << loader_test::kNames[i];
}
