/*
 * Pins down the library's small lookup functions: the model name taken from a path, the text names
 * for data type, model type and sampling mode codes, and the end tokens of each model type. Tables
 * of inputs and expected outputs drive the checks. The rows include the first code past the end
 * and negative codes, so adding a code means moving the boundary row as well as adding a new one.
 * The end token tests also capture stdout, because an unknown type is announced there while both
 * outputs stay untouched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>

#include "kovran.h"

namespace {

struct ModelNameCase {
    const char* name;
    const char* path;
    const char* expected;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of
// ModelNameCase. Without it a failing case would be shown as a dump of the object's bytes.
void PrintTo(const ModelNameCase& c, std::ostream* os) { *os << c.name; }

class ModelNameTest : public ::testing::TestWithParam<ModelNameCase> {};

TEST_P(ModelNameTest, TakesLastComponent) {
    const ModelNameCase& c = GetParam();
    char* got = common_get_model_name(c.path);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.expected);
    // Always a heap copy, even when the name is empty; a pointer into `path` would make
    // this free() fail under the sanitizers.
    std::free(got);
}

// A '/' wins over a backslash: "models/sub\m.bin" is cut after the '/' and gives "sub\m.bin", so a
// backslash separates only where the path has no '/'. A path that ends in a separator gives an
// empty name, not the last directory. The first field becomes part of the test name, so it has to
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, ModelNameTest,
                         ::testing::Values(ModelNameCase{"unix", "/data/local/models/qwen.bin", "qwen.bin"},
                                           ModelNameCase{"backslashes_only", "C:\\models\\m.bin", "m.bin"},
                                           ModelNameCase{"both_kinds", "models/sub\\m.bin", "sub\\m.bin"},
                                           ModelNameCase{"bare_name", "m.bin", "m.bin"},
                                           ModelNameCase{"trailing_slash", "/data/models/", ""},
                                           ModelNameCase{"trailing_backslash", "C:\\models\\", ""},
                                           ModelNameCase{"empty", "", ""},
                                           ModelNameCase{"relative", "./a/b", "b"}),
                         [](const auto& p) { return std::string(p.param.name); });

struct NameCase {
    // Each row carries the function to call, so three lookups with the same signature share one
    // loop.
    const char* (*lookup)(int32_t);
    int32_t code;
    const char* expected;
};

TEST(CatalogueNames, EveryCodeAndTheBoundaries) {
    const NameCase cases[] = {
        {common_get_data_type_string, 0, "u8"},
        {common_get_data_type_string, 1, "i8"},
        {common_get_data_type_string, 2, "u16"},
        {common_get_data_type_string, 3, "i16"},
        {common_get_data_type_string, 4, "u32"},
        {common_get_data_type_string, 5, "i32"},
        {common_get_data_type_string, 6, "u64"},
        {common_get_data_type_string, 7, "i64"},
        {common_get_data_type_string, 8, "fp16"},
        {common_get_data_type_string, 9, "fp32"},
        {common_get_data_type_string, 10, "Unknown"},
        {common_get_data_type_string, -1, "Unknown"},
        {common_get_data_type_string, INT32_MIN, "Unknown"},
        {common_get_model_type_string, 0, "deepseek"},
        {common_get_model_type_string, 1, "gemma"},
        {common_get_model_type_string, 2, "gemma3"},
        {common_get_model_type_string, 3, "llama"},
        {common_get_model_type_string, 4, "qwen"},
        {common_get_model_type_string, 5, "tiny_llama"},
        {common_get_model_type_string, 6, "tiny_llama_v0_4"},
        {common_get_model_type_string, 7, "phi_1_5"},
        {common_get_model_type_string, 8, "phi_2"},
        {common_get_model_type_string, 9, "minicpm4"},
        {common_get_model_type_string, 10, "Unknown"},
        {common_get_model_type_string, -1, "Unknown"},
        {common_get_model_type_string, INT32_MAX, "Unknown"},
        {common_get_sampling_mode_string, 0, "arg_max"},
        {common_get_sampling_mode_string, 1, "top_p"},
        {common_get_sampling_mode_string, 2, "top_k"},
        {common_get_sampling_mode_string, 3, "Unknown"},
        {common_get_sampling_mode_string, -1, "Unknown"},
    };
    for (const NameCase& c : cases) {
        EXPECT_STREQ(c.lookup(c.code), c.expected) << "code " << c.code;
    }
}

TEST(CatalogueEndTokens, EveryFamily) {
    const struct {
        int32_t type;
        uint32_t eos;
        uint32_t eot;
    } cases[] = {
        {0, 151643, 151643}, {1, 1, 107},      {2, 1, 106},         {3, 128009, 128009}, {4, 151643, 151645},
        {5, 2, 2},           {6, 2, 32002},    {7, 50256, 50256},   {8, 50256, 50256},   {9, 73440, 2},
    };
    for (const auto& c : cases) {
        // No row expects this start value, so an output left unwritten fails the comparison
        // instead of passing by chance.
        uint32_t eos = 0xDEADBEEF;
        uint32_t eot = 0xDEADBEEF;
        // The capture must start before the call and end before the next round, because GoogleTest
        // allows only one stdout capture at a time.
        testing::internal::CaptureStdout();
        common_get_EOS_EOT(c.type, &eos, &eot);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "type " << c.type;
        EXPECT_EQ(eos, c.eos) << "type " << c.type;
        EXPECT_EQ(eot, c.eot) << "type " << c.type;
    }
}

TEST(CatalogueEndTokens, UnknownTypePrintsNoticeAndWritesNothing) {
    for (int32_t type : {10, -1, INT32_MAX, INT32_MIN}) {
        uint32_t eos = 11;
        uint32_t eot = 22;
        testing::internal::CaptureStdout();
        common_get_EOS_EOT(type, &eos, &eot);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "this type of LLM model is not support!") << "type " << type;
        // 38 bytes means there is no line break at the end, unlike the 39-byte notice of
        // common_build_prompt.
        EXPECT_EQ(out.size(), 38u);
        EXPECT_EQ(eos, 11u);
        EXPECT_EQ(eot, 22u);
    }
}

}  // namespace
