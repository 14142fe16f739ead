// No runtime anywhere the dynamic loader looks: every load fails and is tried again.
#include <gtest/gtest.h>

#include "loader_support.h"
#include "runtime/loader.h"

using loader_test::Line;
using loader_test::loader_lines;

// Takes the expected error text from a direct dlopen of the same library, then checks that the
// loader's log and the init error repeat it word for word. Both tests need a process in which
// libzelu.so can't be found, and stop at once if it opens.
TEST(LoaderWithoutRuntime, EachCallTriesAgainAndLogsTheOpenError) {
    kovran_log_set_level(KOVRAN_LOG_DEBUG);
    dlerror();
    ASSERT_EQ(dlopen("libzelu.so", RTLD_LAZY), nullptr) << "a libzelu.so is reachable; this test needs none";
    // Copied at once, since a later dl call may overwrite the buffer dlerror returns.
    const std::string error = dlerror();
    ASSERT_NE(error.find("libzelu.so"), std::string::npos);

    for (int attempt = 1; attempt <= 2; ++attempt) {
        // Without this, the second pass would count four records instead of two.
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

// The reason reaches the caller of init, with the dynamic loader's own words.
TEST(LoaderWithoutRuntime, InitTellsTheRuntimeWasNotFound) {
    dlerror();
    ASSERT_EQ(dlopen("libzelu.so", RTLD_LAZY), nullptr);
    // The failed dlopen just above guarantees a non-null message here.
    const std::string error = dlerror();
    vyr_llm_param param{};
    param.model_path = "model.json";
    vyr_llm_handle handle = nullptr;
    ASSERT_EQ(vyr_llm_init(&handle, &param, nullptr), 1);
    EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_RUNTIME_NOT_FOUND);
    EXPECT_EQ(std::string(kovran_last_error()), "the runtime libzelu.so was not found: " + error);
}
