// A runtime that lacks ZeluBreakTransformer, the last slot.
#include <gtest/gtest.h>

#include "loader_support.h"
#include "runtime/loader.h"

using loader_test::kNames;
using loader_test::Line;
using loader_test::loader_lines;

TEST(LoaderWithIncompleteRuntime, PrintsTheLookupErrorKeepsTheSlotsFilledAndFails) {
    kovran_log_set_level(KOVRAN_LOG_DEBUG);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        kovran_test::clear_log();
        // A retry clears the table before filling it again.
        zelu_func.ZeluBreakTransformer = reinterpret_cast<ZeluBreakTransformer_fn>(&zelu_func);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(kovran::load_zelu_func());
        const std::string printed = ::testing::internal::GetCapturedStdout();

        void* runtime = dlopen("libzelu.so", RTLD_LAZY | RTLD_NOLOAD);
        ASSERT_NE(runtime, nullptr) << "the library stays open";
        dlerror();
        EXPECT_EQ(dlsym(runtime, "ZeluBreakTransformer"), nullptr);
        const char* error = dlerror();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(printed, std::string(error) + " ") << "attempt " << attempt;
        EXPECT_NE(printed.find("ZeluBreakTransformer"), std::string::npos);

        for (size_t i = 0; i < 25; ++i) {
            EXPECT_NE(loader_test::slot(i), nullptr) << kNames[i];
            EXPECT_EQ(loader_test::slot(i), loader_test::resolved(i)) << kNames[i];
        }
        EXPECT_EQ(zelu_func.ZeluBreakTransformer, nullptr);

        // The failure reaches standard output only: nothing after the entry line.
        const std::vector<Line> lines = loader_lines();
        ASSERT_EQ(lines.size(), 1u) << "attempt " << attempt;
        EXPECT_EQ(lines[0].text, "Enter load_zelu_func\n");
    }
}

// Init names every entry point the runtime lacks, and blames neither the model nor the
// loader's first complaint alone.
TEST(LoaderWithIncompleteRuntime, InitNamesTheMissingEntryPoint) {
    vyr_llm_param param{};
    param.model_path = "model.json";
    vyr_llm_handle handle = nullptr;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(vyr_llm_init(&handle, &param, nullptr), 1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_RUNTIME_INCOMPLETE);
    EXPECT_STREQ(kovran_last_error(), "the runtime libzelu.so is incomplete: it lacks ZeluBreakTransformer");
    EXPECT_EQ(handle, nullptr);
}
