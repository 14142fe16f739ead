// A runtime that appears after a failed load: the next call loads it in full.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "loader_support.h"
#include "runtime/loader.h"

using loader_test::Line;
using loader_test::loader_lines;

namespace {

// The folder on LD_LIBRARY_PATH starts empty; the emulator is copied in mid-test.
const std::string kStaged = std::string(STAGING_DIR) + "/libzelu.so";

struct RemoveStaged {
    ~RemoveStaged() { std::remove(kStaged.c_str()); }
};

}  // namespace

TEST(LoaderRetry, AFailedLoadIsRepeatedInFullByTheNextCall) {
    kovran_log_set_level(KOVRAN_LOG_DEBUG);
    std::remove(kStaged.c_str());
    RemoveStaged cleanup;

    EXPECT_FALSE(kovran::load_zelu_func());
    {
        std::ifstream from(EMULATOR_FILE, std::ios::binary);
        std::ofstream to(kStaged, std::ios::binary);
        ASSERT_TRUE(from && to);
        to << from.rdbuf();
    }
    ASSERT_TRUE(kovran::load_zelu_func());
    for (size_t i = 0; i < 26; ++i) {
        EXPECT_EQ(loader_test::slot(i), loader_test::resolved(i)) << loader_test::kNames[i];
        EXPECT_NE(loader_test::slot(i), nullptr) << loader_test::kNames[i];
    }
    std::vector<std::string> texts;
    for (const Line& line : loader_lines()) texts.push_back(line.text);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "Enter load_zelu_func\n");
    EXPECT_NE(texts[1].find("libzelu.so"), std::string::npos) << texts[1];
    EXPECT_EQ(texts[2], "Enter load_zelu_func\n");
    EXPECT_EQ(texts[3], "Leave load_zelu_func\n");
}
