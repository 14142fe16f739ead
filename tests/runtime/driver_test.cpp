// The emulator driven through zelu_func after a real load, as the library drives a runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator_fixture.h"
#include "runtime/loader.h"

namespace {

using namespace emu_test;
using ::testing::ElementsAre;

TEST(RuntimeThroughTable, GreedyTurnsReadBackFromOutputZeroAndBreakEndsAGeneration) {
    // The table has to be loaded before the session keeps a reference to it and calls through it.
    ASSERT_TRUE(kovran::load_zelu_func());
    Session s(zelu_func, small_model());
    ASSERT_TRUE(s.ok());

    const std::vector<int32_t> prompt = s.tokenize("Hello world!");
    EXPECT_THAT(prompt, ElementsAre(kHello, kWorld, kBang));
    WaitResult last{};
    EXPECT_THAT(s.turn(prompt, &last), ElementsAre(kHello, kWorld, kBang, kEnd));
    EXPECT_EQ(last.result, ZELU_RESULT_NOT_RUNNING);
    // Three prompt tokens and four generated ones make seven.
    EXPECT_EQ(last.position, 7);

    // Second turn: one token, then a break.
    ASSERT_EQ(s.feed(s.tokenize("lo")), 0);
    ASSERT_EQ(s.invoke(1), 0);
    const WaitResult first = s.wait();
    ASSERT_EQ(first.result, 0);
    // The conversation goes on from 7: "lo" is one token at position 8, and the first generated
    // token is at 9.
    EXPECT_EQ(first.position, 9);
    EXPECT_EQ(s.at(first.position), kHel);
    EXPECT_EQ(zelu_func.ZeluBreakTransformer(s.handle()), 0);
    const WaitResult after = s.wait();
    EXPECT_EQ(after.result, ZELU_RESULT_NOT_RUNNING);
    // The break leaves the position at the last token a wait reported.
    EXPECT_EQ(after.position, 9);

    uint32_t size = 0;
    // The size call selects the token and the next call copies its text. The size counts the NUL,
    // hence 7 for " world".
    ASSERT_EQ(zelu_func.ZeluGetTransformerTokenizerStringSize(s.handle(), kWorld, 0, &size), 0);
    std::string text(size, '\0');
    ASSERT_EQ(zelu_func.ZeluGetTransformerTokenizerString(s.handle(), &text[0], size), 0);
    EXPECT_EQ(text, std::string(" world", 7));
}

}  // namespace
