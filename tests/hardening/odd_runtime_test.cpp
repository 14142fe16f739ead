// A runtime that answers oddly: counts of 0 and INT32_MAX, token texts of 0 bytes, of
// 1 MiB and of bytes that are not UTF-8, positions outside output 0, logits rows made
// only of NaN or of -infinity, and prediction records without rows. One table row per
// answer, with what the turn must come to.
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tiny_llama.h"
#include "support/platform_capture.h"
#include "zelu_emulator.h"

namespace hardening {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

struct OddCase {
    const char* name;
    std::function<void(json&)> patch;  // applied to chat_model()
    int32_t result;
    std::vector<int32_t> states;
    std::vector<std::string> pieces;  // checked when states has state 0 calls
    const char* error;                // the one error record, or null for none
};
void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

// A fault on the first wait that reports success at `position`.
std::function<void(json&)> wait_at(int32_t position) {
    return [position](json& m) {
        json f = fault("ZeluWaitTransformer", 1, 0);
        f["position"] = position;
        m["faults"] = {f};
    };
}

std::function<void(json&)> token_count(uint32_t count) {
    return [count](json& m) {
        json f = fault("ZeluGetTransformerTokenizerTokensSize", 1, 0);
        f["count"] = count;
        m["faults"] = {f};
    };
}

// Every step of the scripted turn sees a row filled with `value`.
std::function<void(json&)> fill_rows(const char* value) {
    return [value](json& m) {
        json overrides = json::array();
        for (int step = 1; step <= 4; ++step) overrides.push_back({{"step", step}, {"fill", value}});
        m["logits"]["overrides"] = overrides;
    };
}

std::function<void(json&)> text_of_hello(json text) {
    return [text](json& m) { m["texts"] = {{std::to_string(kHello), text}}; };
}

const std::string kMiB(1 << 20, 'x');
// 126 ASCII bytes, then a three-byte character that the 127-byte cut splits.
const std::string kSplitChar = std::string(126, 'a') + "\xe2\x82\xac";

std::vector<std::string> with_first(const std::string& first) { return {first, " world", "!"}; }

class OddRuntime : public ::testing::TestWithParam<OddCase> {
protected:
    void SetUp() override { fresh_start(); }
};

TEST_P(OddRuntime, TurnEndsByTheRules) {
    const OddCase& c = GetParam();
    json model = chat_model();
    c.patch(model);
    const int32_t live = zelu_emu_live_contexts();
    {
        Chat chat(model);
        ASSERT_EQ(chat.init_result(), 0);
        kovran_test::clear_log();
        Turn turn;
        say(chat.handle(), "Hi", &turn, 0);
        EXPECT_EQ(turn.result, c.result);
        EXPECT_THAT(turn.states(), ElementsAreArray(c.states));
        if (!c.pieces.empty()) {
            EXPECT_THAT(turn.pieces(), ElementsAreArray(c.pieces));
        }
        EXPECT_FALSE(turn.bad_text);
        for (const std::string& piece : turn.pieces()) EXPECT_LE(piece.size(), 127u);
        if (c.error) {
            ASSERT_EQ(errors().size(), 1u);
            EXPECT_EQ(errors()[0].rfind(c.error, 0), 0u) << errors()[0];
        } else {
            EXPECT_THAT(errors(), IsEmpty());
        }
        // Whatever the runtime said, the conversation is consistent afterwards.
        EXPECT_TRUE(chat.instance().first_turn);
        EXPECT_EQ(chat.instance().history_len, 0);
    }
    EXPECT_EQ(zelu_emu_live_contexts(), live);
}

const int32_t kOutputElements = (8 * kInputLength + 8191) / 4096 * 4096 / 8;

INSTANTIATE_TEST_SUITE_P(
    Answers, OddRuntime,
    ::testing::Values(
        // Tensor counts. More than 64 keeps 64 (descriptors past the model's own are
        // refused and read as zero); none or a negative count means no tensors.
        OddCase{"outputs_0", [](json& m) { m["counts"] = {{"outputs", 0}}; }, 1, {2}, {},
                "No output buffer holds the generated tokens!\n"},
        OddCase{"outputs_int32_max", [](json& m) { m["counts"] = {{"outputs", kMax}}; }, 0, {0, 0, 0, 1},
                kScriptPieces, nullptr},
        OddCase{"outputs_int32_min", [](json& m) { m["counts"] = {{"outputs", kMin}}; }, 1, {2}, {},
                "No output buffer holds the generated tokens!\n"},
        OddCase{"inputs_0", [](json& m) { m["counts"] = {{"inputs", 0}}; }, 0, {0, 0, 0, 1}, kScriptPieces, nullptr},
        OddCase{"inputs_int32_max", [](json& m) { m["counts"] = {{"inputs", kMax}}; }, 0, {0, 0, 0, 1},
                kScriptPieces, nullptr},
        // Prompt token counts.
        OddCase{"token_count_0", token_count(0), 0, {0, 0, 0, 1}, kScriptPieces, nullptr},
        OddCase{"token_count_int32_max", token_count(static_cast<uint32_t>(kMax)), 1, {}, {},
                "ZeluGetTransformerTokenizerTokensSize failed!\n"},
        OddCase{"token_count_uint32_max", token_count(std::numeric_limits<uint32_t>::max()), 1, {}, {},
                "ZeluGetTransformerTokenizerTokensSize failed!\n"},
        // Token texts.
        OddCase{"text_size_0", text_of_hello({{"hex", ""}, {"terminated", false}}), 0, {0, 0, 0, 1},
                with_first(""), nullptr},
        OddCase{"text_1_mib", text_of_hello(kMiB), 0, {0, 0, 0, 1}, with_first(std::string(127, 'x')), nullptr},
        OddCase{"text_not_terminated", text_of_hello({{"hex", "4142"}, {"terminated", false}}), 0, {0, 0, 0, 1},
                with_first("AB"), nullptr},
        OddCase{"text_invalid_utf8", text_of_hello({{"hex", "fffec080"}}), 0, {0, 0, 0, 1},
                with_first("\xff\xfe\xc0\x80"), nullptr},
        OddCase{"text_cut_inside_a_character", text_of_hello(kSplitChar), 0, {0, 0, 0, 1},
                with_first(kSplitChar.substr(0, 127)), nullptr},
        OddCase{"text_with_inner_nul", text_of_hello({{"hex", "48004900"}}), 0, {0, 0, 0, 1}, with_first("H"),
                nullptr},
        // Positions the wait reports with success.
        OddCase{"position_0", wait_at(0), 1, {2}, {}, "ZeluWaitTransformer reported position 0 outside output 0"},
        OddCase{"position_negative", wait_at(-1), 1, {2}, {},
                "ZeluWaitTransformer reported position -1 outside output 0"},
        OddCase{"position_int32_min", wait_at(kMin), 1, {2}, {}, "ZeluWaitTransformer reported position"},
        OddCase{"position_past_output", wait_at(kOutputElements + 1), 1, {2}, {},
                "ZeluWaitTransformer reported position"},
        OddCase{"position_int32_max", wait_at(kMax), 1, {2}, {}, "ZeluWaitTransformer reported position"},
        // The end token with high bits set is another token: 64-bit comparison.
        OddCase{"token_wider_than_32_bits",
                [](json& m) {
                    json f = fault("ZeluWaitTransformer", 1, 0);
                    f["position"] = 1;
                    f["token"] = (int64_t{1} << 32) + kEnd;
                    m["faults"] = {f};
                },
                0, {0, 0, 0, 0, 1}, {"</s>", "Hello", " world", "!"}, nullptr},
        // The first wait already reports the end of the conversation at its limit.
        OddCase{"not_running_at_input_length",
                [](json& m) {
                    json f = fault("ZeluWaitTransformer", 1, 13);
                    f["position"] = kInputLength;
                    m["faults"] = {f};
                },
                0, {}, {}, nullptr},
        // Logits. NaN and -infinity never win, so greedy selection takes id 0.
        OddCase{"rows_all_nan", fill_rows("nan"), 0, {0, 0, 0, 0, 1}, {"<unk>", "<unk>", "<unk>", "<unk>"}, nullptr},
        OddCase{"rows_all_minus_inf", fill_rows("-inf"), 0, {0, 0, 0, 0, 1}, {"<unk>", "<unk>", "<unk>", "<unk>"},
                nullptr},
        // A record with no rows, or with an element type that cannot be read, ends the turn.
        OddCase{"record_without_rows", [](json& m) { m["logits"]["rows"] = 0; }, 0, {1}, {}, nullptr},
        OddCase{"record_of_i32", [](json& m) { m["logits"]["type"] = code_of(ZeluDataType::i32); }, 0, {1}, {},
                nullptr},
        OddCase{"record_vocab_0", [](json& m) { m["logits"]["vocab_size"] = 0; }, 0, {0, 0, 0, 0, 1},
                {"<unk>", "<unk>", "<unk>", "<unk>"}, nullptr},
        // Identity: a family outside the catalogue cannot build a prompt; a negative
        // max_len fits no turn.
        OddCase{"model_type_int32_max", [](json& m) { m["model_type"] = kMax; }, 1, {}, {},
                "common_build_prompt failed!\n"},
        OddCase{"max_len_negative", [](json& m) { m["max_len"] = -1; }, 0, {}, {}, nullptr}),
    [](const ::testing::TestParamInfo<OddCase>& p) { return p.param.name; });

}  // namespace
}  // namespace hardening
