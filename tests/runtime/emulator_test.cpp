// The emulator as a runtime: linked directly, so these tests need nothing of the library.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator_fixture.h"
#include "support/emulator_calls.h"
#include "zelu_emulator.h"

extern "C" {
// Each entry point is declared from the same list that fills the table below, so the two cannot
// differ in names or parameters.
#define DECLARE_ENTRY(name, params) int32_t name params;
ZELU_ENTRY_POINTS(DECLARE_ENTRY)
#undef DECLARE_ENTRY
}

namespace {

using emu_test::json;
using emu_test::Predictor;
using emu_test::Session;
using emu_test::WaitResult;
using namespace emu_test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const ZeluFunc& linked() {
#define ENTRY_ADDRESS(name, params) &name,
    // The fields are filled by position, so this relies on ZeluFunc having its members in the
    // order of ZELU_ENTRY_POINTS. The table is static because a Session keeps only a reference to
    // it.
    static const ZeluFunc table = {ZELU_ENTRY_POINTS(ENTRY_ADDRESS)};
#undef ENTRY_ADDRESS
    return table;
}

class Emulator : public ::testing::Test {
protected:
    void SetUp() override { clear_emulator(); }
    // Sessions are locals of the test body and are destroyed before this runs, so a nonzero count
    // means a context was left behind.
    void TearDown() override { EXPECT_EQ(zelu_emu_live_contexts(), 0); }
};

// Blocks the generation thread inside the prediction callback until released.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    // It stays true once set, so only steps entered before the release are held and later ones
    // pass straight through.
    bool open = false;
    void enter_and_hold() {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        // Both sides wait on the same condition variable, each with its own flag, so everyone is
        // woken and the predicates sort out whom it concerns.
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void await_entry() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

TEST_F(Emulator, GreedyCallbackReplaysEachTurnOfTheScriptAndPositionsCountTheWholeConversation) {
    Session s(linked(), small_model());
    ASSERT_TRUE(s.ok());
    WaitResult last{};
    EXPECT_THAT(s.turn({kHello, kSpace}, &last), ElementsAre(kHello, kWorld, kBang, kEnd));
    EXPECT_EQ(last.result, ZELU_RESULT_NOT_RUNNING);
    // Two prompt tokens and four generated ones. The later turns add to this: 6 + 1 + 3 = 10, then
    // 10 + 1 + 4 = 15.
    EXPECT_EQ(last.position, 6);
    // Prompt tokens are part of the conversation in output 0 too.
    EXPECT_EQ(s.at(1), kHello);
    EXPECT_EQ(s.at(2), kSpace);

    EXPECT_THAT(s.turn({kBang}, &last), ElementsAre(kHel, kLo, kEnd));
    EXPECT_EQ(last.position, 10);
    // The third invoke starts the script over.
    EXPECT_THAT(s.turn({kBang}, &last), ElementsAre(kHello, kWorld, kBang, kEnd));
    EXPECT_EQ(last.position, 15);
    // Waits after the end keep reporting it.
    EXPECT_EQ(s.wait().result, ZELU_RESULT_NOT_RUNNING);
    EXPECT_EQ(s.wait().position, 15);
}

TEST_F(Emulator, WaitBeforeAnyGenerationReportsNotRunning) {
    Session s(linked(), small_model());
    EXPECT_EQ(s.wait().result, ZELU_RESULT_NOT_RUNNING);
    EXPECT_EQ(s.wait().position, 0);
    ASSERT_EQ(s.feed({kHello, kHello, kHello}), 0);
    // Feeding alone moves the position; no invoke is needed for the prompt to count.
    EXPECT_EQ(s.wait().position, 3);
}

TEST_F(Emulator, TokenizerTakesTheLongestMatchAndFallsBackToUnknownPerByte) {
    struct Case {
        const char* text;
        std::vector<int32_t> ids;
    };
    // "Hello" wins over "Hel" where both match. In "Hel lo" the space cannot start " world", so it
    // becomes a token of its own. The accented letter is two bytes in UTF-8 and therefore gives
    // two unknown ids.
    const Case cases[] = {
        {"Hello world!", {kHello, kWorld, kBang}},
        {"Hel lo", {kHel, kSpace, kLo}},
        {"Hello<|im_end|>", {kHello, kEnd}},
        {"Hi", {kUnk, kUnk}},
        {"\xc3\xa9!", {kUnk, kUnk, kBang}},
        {"", {}},
    };
    Session s(linked(), small_model());
    for (const Case& c : cases) EXPECT_EQ(s.tokenize(c.text), c.ids) << c.text;
}

TEST_F(Emulator, TokensCallReturnsTheIdsOfTheTextSizedLast) {
    Session s(linked(), small_model());
    int32_t ids[4] = {-1, -1, -1, -1};
    EXPECT_NE(ZeluGetTransformerTokenizerTokens(s.handle(), ids, sizeof ids), 0) << "nothing sized yet";
    uint32_t count = 0;
    ASSERT_EQ(ZeluGetTransformerTokenizerTokensSize(s.handle(), "Hello!", 6, 1, 1, &count), 0);
    // Sizing a second text replaces the first, so the ids fetched next are those of "lo lo".
    ASSERT_EQ(ZeluGetTransformerTokenizerTokensSize(s.handle(), "lo lo", 5, 0, 1, &count), 0);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(ZeluGetTransformerTokenizerTokens(s.handle(), ids, sizeof ids), 0);
    // The array has room for four ids and only three are written, so the last keeps its -1.
    EXPECT_THAT(ids, ElementsAre(kLo, kSpace, kLo, -1));
    // The length given counts, not the NUL.
    ASSERT_EQ(ZeluGetTransformerTokenizerTokensSize(s.handle(), "Hello!", 5, 1, 1, &count), 0);
    // Five bytes of "Hello!" are just "Hello", one token.
    EXPECT_EQ(count, 1u);
}

TEST_F(Emulator, TokenTextsCarryTheirSizeWithTheNul) {
    json model = small_model();
    const std::string long_text(200, 'x');
    // Token 7 is longer than 128 bytes, token 8 has NULs inside, and token 9 comes without the
    // closing NUL. Their sizes are 201, 4 + 1 = 5, and 2.
    model["texts"] = {{"7", long_text}, {"8", {{"hex", "41004200"}}}, {"9", {{"hex", "4142"}, {"terminated", false}}}};
    Session s(linked(), model);
    struct Case {
        uint32_t token;
        std::string bytes;  // exactly what the buffer of the reported size holds
    };
    const Case cases[] = {
        {kHello, std::string("Hello", 6)},
        {kEnd, std::string("<|im_end|>", 11)},
        {45, std::string("", 1)},  // a padding id has an empty text
        {7, long_text + '\0'},
        {8, std::string("A\0B\0", 5)},
        {9, "AB"},
    };
    for (const Case& c : cases) {
        uint32_t size = 0;
        ASSERT_EQ(ZeluGetTransformerTokenizerStringSize(s.handle(), c.token, 0, &size), 0) << c.token;
        ASSERT_EQ(size, c.bytes.size()) << c.token;
        // The filler shows up in the comparison if the call leaves a byte of the reported size
        // unwritten.
        std::string buffer(size, '\x7f');
        ASSERT_EQ(ZeluGetTransformerTokenizerString(s.handle(), &buffer[0], size), 0);
        EXPECT_EQ(buffer, c.bytes) << c.token;
    }
    uint32_t size = 0;
    // With a vocabulary of 48 the last valid id is 47.
    EXPECT_NE(ZeluGetTransformerTokenizerStringSize(s.handle(), 48, 0, &size), 0) << "outside the vocabulary";
}

TEST_F(Emulator, StopSetByTheCallbackEndsTheGenerationAfterThatToken) {
    Predictor stop_at_world;
    stop_at_world.pick = [](ZeluOutputPrediction* p) {
        EXPECT_EQ(p->stop, 0) << "stop is cleared before every step";
        const int32_t id = argmax_last_row(p);
        if (id == kWorld) p->stop = 1;
        return id;
    };
    Session s(linked(), small_model(), &stop_at_world);
    WaitResult last{};
    // The token that set stop is still delivered: one prompt token and two generated ones give
    // position 3.
    EXPECT_THAT(s.turn({kBang}, &last), ElementsAre(kHello, kWorld));
    EXPECT_EQ(last.position, 3);
}

TEST_F(Emulator, TheIdTheCallbackReturnsIsWhatTheConversationHolds) {
    Predictor contrary;
    contrary.pick = [](ZeluOutputPrediction*) { return 33; };
    Session s(linked(), small_model(), &contrary);
    // The script's length ends this generation, not the end token: 33 is returned at each step,
    // kEnd never, and it still stops after four.
    EXPECT_THAT(s.turn({kBang}), ElementsAre(33, 33, 33, 33));
    EXPECT_EQ(contrary.steps.load(), 4);
}

TEST_F(Emulator, PredictionRecordDescribesTheRowsAndMarksThePlannedIdUniquelyLargest) {
    for (const char* type : {"fp32", "fp16"}) {
        json model = small_model();
        model["logits"] = {{"type", type}, {"rows", 3}};
        Predictor check;
        check.pick = [&](ZeluOutputPrediction* p) {
            EXPECT_EQ(p->vocab_size, 48);
            EXPECT_EQ(p->num_positions, 3);
            EXPECT_EQ(p->data_type, std::string(type) == "fp16" ? 8 : 9);
            const int32_t id = argmax_last_row(p);
            // Unique: the runner-up is well below.
            const float* f = static_cast<const float*>(p->logits) + 2 * 48;
            // Both pointers skip two rows of 48 to reach the newest one, but only the one matching
            // data_type may be read, since the element sizes differ.
            const uint16_t* h = static_cast<const uint16_t*>(p->logits) + 2 * 48;
            const bool half = p->data_type == code_of(ZeluDataType::fp16);
            int larger_or_equal = 0;
            for (int i = 0; i < 48; ++i) {
                const float v = half ? half_to_float(h[i]) : f[i];
                const float top = half ? half_to_float(h[id]) : f[id];
                // Any other id within 1.0 of the largest counts against uniqueness, so the check
                // asks for a clear margin and not merely for the absence of a tie.
                if (i != id && v >= top - 1.0f) ++larger_or_equal;
            }
            EXPECT_EQ(larger_or_equal, 0);
            return id;
        };
        Session s(linked(), model, &check);
        EXPECT_THAT(s.turn({kBang}), ElementsAre(kHello, kWorld, kBang, kEnd)) << type;
    }
}

// The access rights of the mapping that holds `address`, as /proc/self/maps lists them.
std::string mapping_rights(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        unsigned long long from = 0, to = 0;
        char rights[5] = {};
        // The rights are four characters and the array leaves a fifth for the NUL. The end of a
        // mapping is exclusive, so an address equal to it belongs to the next mapping.
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, rights) == 3 && at >= from && at < to) return rights;
    }
    // An address in no mapping gives an empty text, which fails the comparison with either
    // expected prefix.
    return "";
}

TEST_F(Emulator, ReadOnlyRowsComeInPagesTheCallbackCannotWrite) {
    for (bool read_only : {true, false}) {
        json model = small_model();
        model["logits"] = {{"type", "fp16"}, {"read_only", read_only}};
        std::vector<std::string> rights;
        Predictor check;
        check.pick = [&](ZeluOutputPrediction* p) {
            // The rights are looked up during the step itself, when the rows are in use, and
            // compared only after the turn has been drained.
            rights.push_back(mapping_rights(p->logits));
            return argmax_last_row(p);
        };
        Session s(linked(), model, &check);
        EXPECT_THAT(s.turn({kBang}), ElementsAre(kHello, kWorld, kBang, kEnd));
        ASSERT_EQ(rights.size(), 4u);
        // The first two characters are the read and write rights. The writable case shows that the
        // lookup can tell the two apart.
        for (const std::string& r : rights) EXPECT_EQ(r.substr(0, 2), read_only ? "r-" : "rw") << read_only;
    }
}

TEST_F(Emulator, LogitOverridesPlaceNanAndInfinitiesAtTheChosenStep) {
    json model = small_model();
    // Steps count from 1 and turns from 0. An override without a turn applies to each turn, and
    // one without a row changes the newest row.
    model["logits"] = {{"type", "fp16"},
                       {"rows", 2},
                       {"overrides",
                        {{{"step", 2}, {"turn", 0}, {"values", {{"8", "nan"}, {"9", "inf"}, {"2", "-inf"}}}},
                         {{"step", 3}, {"row", 0}, {"fill", "nan"}},
                         {{"step", 1}, {"turn", 1}, {"values", {{"12", 50}}}}}}};
    std::vector<std::vector<float>> seen;  // newest row at steps 2 and 3, and row 0 at step 3
    Predictor capture;
    capture.pick = [&](ZeluOutputPrediction* p) {
        const uint16_t* h = static_cast<const uint16_t*>(p->logits);
        std::vector<float> row0, newest;
        for (int i = 0; i < 48; ++i) {
            row0.push_back(half_to_float(h[i]));
            // With two rows of 48, the newest begins at element 48.
            newest.push_back(half_to_float(h[48 + i]));
        }
        seen.push_back(newest);
        seen.push_back(row0);
        return argmax_last_row(p);
    };
    Session s(linked(), model, &capture);
    // Step 2: the infinity at 9 beats the planned id, which the override lowered to -inf.
    EXPECT_THAT(s.turn({kBang}), ElementsAre(kHello, 9, kBang, kEnd));
    // Each step pushes two rows, the newest at index 2 * (step - 1) and row 0 right after it. So
    // step 2 is at 2 and 3, step 3 at 4 and 5, and four steps make eight.
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_TRUE(std::isnan(seen[2][8]));
    EXPECT_EQ(seen[2][9], INFINITY);
    EXPECT_EQ(seen[2][2], -INFINITY);
    EXPECT_TRUE(std::isnan(seen[5][0]) && std::isnan(seen[5][47])) << "row 0 filled at step 3";
    EXPECT_FALSE(std::isnan(seen[4][3])) << "the newest row of step 3 is untouched";
    // The turn filter: only the second invoke sees id 12 raised at its first step.
    seen.clear();
    // Id 12 takes the place of kHel, which the second script turn plans first. The step 3 override
    // has no turn and fires here too, but it fills row 0 and so does not affect the choice.
    EXPECT_THAT(s.turn({kBang}), ElementsAre(12, kLo, kEnd));
}

TEST_F(Emulator, BreakFromAnotherThreadEndsABlockedWaitWithNotRunning) {
    // The gate and the predictor are declared before the session and so destroyed after it,
    // because the generation thread may use them until the context is destroyed.
    Gate gate;
    Predictor held;
    held.pick = [&](ZeluOutputPrediction* p) {
        gate.enter_and_hold();
        return argmax_last_row(p);
    };
    json model = small_model();
    model["generator"]["lookahead"] = 0;  // the wait is blocked before any step runs
    Session s(linked(), model, &held);
    ASSERT_EQ(s.feed({kBang, kBang}), 0);
    ASSERT_EQ(s.invoke(2), 0);
    std::thread breaker([&] {
        // Waiting for the entry places the break in the middle of a step. The break must return
        // while that step is still held, since the gate opens only afterwards.
        gate.await_entry();
        EXPECT_EQ(ZeluBreakTransformer(s.handle()), 0);
        gate.release();
    });
    const WaitResult w = s.wait();
    breaker.join();
    EXPECT_EQ(w.result, ZELU_RESULT_NOT_RUNNING);
    // The step that was under way when the break came is dropped.
    EXPECT_EQ(w.position, 2);
    // The end is a lasting state: a further wait returns at once with the same position instead of
    // blocking.
    EXPECT_EQ(s.wait().result, ZELU_RESULT_NOT_RUNNING);
    EXPECT_EQ(s.wait().position, 2);
}

TEST_F(Emulator, HeldGenerationBlocksTheWaitUntilABreak) {
    json model = small_model();
    model["generator"]["turns"] = {{11, 12, 13, kEnd}};
    // The first token gets through and the generation stops before its second step.
    model["generator"]["hold"] = {{"step", 2}};
    Session s(linked(), model);
    ASSERT_EQ(s.feed({kBang}), 0);
    ASSERT_EQ(s.invoke(1), 0);
    const WaitResult first = s.wait();
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(s.at(first.position), 11);
    std::atomic<bool> broke{false};
    std::thread breaker([&] {
        // The wait below can only return once this break has come.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Set before the break, so a wait that returned by itself during the pause would find it
        // still false and fail the check below.
        broke = true;
        EXPECT_EQ(ZeluBreakTransformer(s.handle()), 0);
    });
    const WaitResult held = s.wait();
    EXPECT_TRUE(broke.load());
    breaker.join();
    EXPECT_EQ(held.result, ZELU_RESULT_NOT_RUNNING);
    // One prompt token and the one token that was delivered.
    EXPECT_EQ(held.position, 2);
}

TEST_F(Emulator, BreakBetweenWaitsDropsWhatTheGenerationRanAheadWith) {
    json model = small_model();
    // The generation may run up to three steps past what was waited for, so tokens beyond 11 can
    // already exist when the break comes.
    model["generator"]["lookahead"] = 3;
    model["generator"]["turns"] = {{11, 12, 13, 14, 15, 16, kEnd}};
    Session s(linked(), model);
    ASSERT_EQ(s.feed({kBang}), 0);
    ASSERT_EQ(s.invoke(1), 0);
    const WaitResult first = s.wait();
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(s.at(first.position), 11);
    EXPECT_EQ(ZeluBreakTransformer(s.handle()), 0);
    const WaitResult after = s.wait();
    EXPECT_EQ(after.result, ZELU_RESULT_NOT_RUNNING);
    // One prompt token and the single reported one; steps that ran ahead do not count.
    EXPECT_EQ(after.position, 2);
    // The next turn continues right after the last token a wait reported.
    EXPECT_THAT(s.turn({kBang}), ElementsAre(11, 12, 13, 14, 15, 16, kEnd));
    // From position 2 the second turn adds one prompt token and seven generated ones.
    EXPECT_EQ(s.wait().position, 10);
    // Position 3 would have held token 12 of the broken generation and now holds the new prompt
    // token.
    EXPECT_EQ(s.at(3), kBang);
}

TEST_F(Emulator, BreakWithoutAGenerationChangesNothing) {
    Session s(linked(), small_model());
    ASSERT_EQ(s.feed({kBang}), 0);
    EXPECT_EQ(ZeluBreakTransformer(s.handle()), 0);
    EXPECT_EQ(s.wait().position, 1);
    // The earlier break is not kept for later: the next generation runs to its end.
    EXPECT_THAT(s.turn({kBang}), ElementsAre(kHello, kWorld, kBang, kEnd));
}

TEST_F(Emulator, ResetClearsTheConversationAlsoDuringAGeneration) {
    Session s(linked(), small_model());
    // This uses up the first turn of the script, which is why the turn after the reset plays the
    // second.
    s.turn({kBang, kBang});
    ASSERT_EQ(ZeluResetTransformer(s.handle()), 0);
    EXPECT_EQ(s.wait().result, ZELU_RESULT_NOT_RUNNING);
    EXPECT_EQ(s.wait().position, 0);
    WaitResult last{};
    // The invoke count goes on: this is the second turn of the script.
    EXPECT_THAT(s.turn({kWorld}, &last), ElementsAre(kHel, kLo, kEnd));
    // Counted from an empty conversation: one prompt token and three generated ones.
    EXPECT_EQ(last.position, 4);
    EXPECT_EQ(s.at(1), kWorld);

    ASSERT_EQ(s.feed({kBang}), 0);
    // The third invoke, which starts the script over. It counts although the reset cuts it short,
    // so the turn after it is the fourth and plays kHel, kLo, kEnd again.
    ASSERT_EQ(s.invoke(1), 0);
    ASSERT_EQ(s.wait().result, 0);
    ASSERT_EQ(ZeluResetTransformer(s.handle()), 0);
    EXPECT_EQ(s.wait().position, 0);
    WaitResult fresh{};
    EXPECT_THAT(s.turn({kBang}, &fresh), ElementsAre(kHel, kLo, kEnd));
    EXPECT_EQ(fresh.position, 4);
}

TEST_F(Emulator, InjectedFaultFiresOnceAtTheChosenCallAndDoesNoWork) {
    Session s(linked(), small_model());
    // The arguments are the entry point, which call from now on fails, and the result it returns:
    // the second feed gives 9, while the first and third work.
    zelu_emu_inject_fault("ZeluSetInputTokens", 2, 9);
    EXPECT_EQ(s.feed({kBang}), 0);
    EXPECT_EQ(s.feed({kBang, kBang}), 9);
    EXPECT_EQ(s.wait().position, 1) << "the failed call appended nothing";
    EXPECT_EQ(s.feed({kBang}), 0);
    EXPECT_EQ(s.wait().position, 2);

    // Counted over all contexts from the moment of injection.
    Session other(linked(), small_model());
    // Waits made before this line do not count. The three that do are one on s, one on other and
    // one more on s, which gets the 7.
    zelu_emu_inject_fault("ZeluWaitTransformer", 3, 7);
    ASSERT_EQ(s.invoke(), 0);
    EXPECT_EQ(s.wait().result, 0);
    EXPECT_EQ(other.wait().result, ZELU_RESULT_NOT_RUNNING);
    const WaitResult faulted = s.wait();
    EXPECT_EQ(faulted.result, 7);
    EXPECT_EQ(faulted.position, 1) << "a faulted wait leaves the position as given";
    // Nothing was lost: the token the faulted wait did not take comes next.
    EXPECT_THAT(s.drain(), ElementsAre(kWorld, kBang, kEnd));
}

TEST_F(Emulator, ModelFaultsCountCallsOnTheirOwnContext) {
    json model = small_model();
    // Calls are counted from 1 for this context. Call 2 fails outright, while calls 4 and 5 report
    // success with a made-up position, and call 5 also plants an id there.
    model["faults"] = {{{"fn", "ZeluWaitTransformer"}, {"call", 2}, {"result", 7}},
                       {{"fn", "ZeluWaitTransformer"}, {"call", 4}, {"result", 0}, {"position", 100000}},
                       {{"fn", "ZeluWaitTransformer"}, {"call", 5}, {"result", 0}, {"position", 20},
                        {"token", int64_t{0x100000028}}},
                       {{"fn", "ZeluGetTransformerTokenizerStringSize"}, {"call", 1}, {"result", 3}}};
    Session s(linked(), model);
    ASSERT_EQ(s.feed({kBang}), 0);
    ASSERT_EQ(s.invoke(1), 0);
    EXPECT_EQ(s.wait().result, 0);
    EXPECT_EQ(s.wait().result, 7);
    EXPECT_EQ(s.wait().result, 0);
    // Far outside output 0: reported, and nothing written there.
    const WaitResult outside = s.wait();
    EXPECT_EQ(outside.result, 0);
    EXPECT_EQ(outside.position, 100000);
    const WaitResult planted = s.wait();
    EXPECT_EQ(planted.position, 20);
    // The planted value is 2^32 + 40, so a reader keeping only the low 32 bits would take it for
    // 40, which is kEnd.
    EXPECT_EQ(s.at(20), int64_t{0x100000028});
    // Calls 1 and 3 delivered kHello and kWorld. The three faulted waits consumed nothing, so the
    // other two tokens are still to come.
    EXPECT_THAT(s.drain(), ElementsAre(kBang, kEnd));
    uint32_t size = 0;
    EXPECT_EQ(ZeluGetTransformerTokenizerStringSize(s.handle(), kHello, 0, &size), 3);
    // The fault named call 1 only, so the same request succeeds the second time.
    EXPECT_EQ(ZeluGetTransformerTokenizerStringSize(s.handle(), kHello, 0, &size), 0);

    // A model may refuse its own creation.
    json refusing = small_model();
    refusing["faults"] = {{{"fn", "ZeluCreateContext"}, {"call", 1}, {"result", 6}}};
    Session refused(linked(), refusing);
    EXPECT_FALSE(refused.ok());
    // Only s is counted: the refused creation left no context, and its session destroys none.
    EXPECT_EQ(zelu_emu_live_contexts(), 1);
}

TEST_F(Emulator, ConversationStopsAtTheInputLengthWithExactlyThatPosition) {
    struct Case {
        const char* name;
        int32_t input_length;
        int32_t max_len;
        std::vector<int32_t> prompt;
        size_t delivered;
        int32_t position;
    };
    // The smaller of input length and max_len is the limit, and generation gets what the prompt
    // leaves: 5 - 3 = 2, 3 - 3 = 0 and 4 - 2 = 2 tokens.
    const Case cases[] = {
        {"input length reached by generation", 5, 128, {kBang, kBang, kBang}, 2, 5},
        {"prompt exactly fills it", 3, 128, {kBang, kBang, kBang}, 0, 3},
        {"max_len below the input length", 64, 4, {kBang, kBang}, 2, 4},
    };
    for (const Case& c : cases) {
        json model = small_model();
        model["inputs"][0]["shape"][3] = c.input_length;
        model["max_len"] = c.max_len;
        Session s(linked(), model);
        WaitResult last{};
        EXPECT_EQ(s.turn(c.prompt, &last).size(), c.delivered) << c.name;
        EXPECT_EQ(last.result, ZELU_RESULT_NOT_RUNNING) << c.name;
        EXPECT_EQ(last.position, c.position) << c.name;
        EXPECT_NE(s.feed({kBang}), 0) << c.name << ": the conversation is full";
        // The refused feed must not have moved the position.
        EXPECT_EQ(s.wait().position, c.position) << c.name;
    }
}

TEST_F(Emulator, OutputWritesStayWithinTheDescribedSize) {
    json model = small_model();
    // Elements 0 and 1 fit whole in 20 bytes, while element 2 would need bytes 16 to 24. Position
    // 3 is still reported below, but at() is not asked for it because it would refuse.
    model["outputs"][0]["size"] = 20;  // two and a half elements
    Session s(linked(), model);
    EXPECT_EQ(s.feed({kBang}), 0);
    ASSERT_EQ(s.invoke(1), 0);
    EXPECT_EQ(s.wait().position, 2);
    EXPECT_EQ(s.at(2), kHello);
    EXPECT_EQ(s.wait().position, 3);  // a sanitizer would see a write of element 2
}

TEST_F(Emulator, BigramFollowsTheHeaviestSuccessorAndEndsWhereNoneIsKnown) {
    json model = small_model();
    // The first token comes from start, and each later one from the successors listed under the
    // previous id. Nothing is listed under 3, so kBang is followed by the end token.
    model["generator"] = {{"mode", "bigram"},
                          {"end", kEnd},
                          {"start", {{kHello, 1.0}}},
                          {"next", {{"1", {{kWorld, 3.0}, {kBang, 1.0}}}, {"2", {{kBang, 2.0}}}}}};
    Predictor check;
    check.pick = [](ZeluOutputPrediction* p) {
        const float* row = static_cast<const float*>(p->logits);
        if (row[kWorld] > 0.0f) {
            // Softmax over the successors follows their weights.
            EXPECT_NEAR(std::exp(row[kBang] - row[kWorld]), 1.0 / 3.0, 1e-5);
        }
        const int32_t id = argmax_last_row(p);
        if (id == kEnd) p->stop = 1;
        return id;
    };
    Session s(linked(), model, &check);
    EXPECT_THAT(s.turn({kSpace}), ElementsAre(kHello, kWorld, kBang, kEnd));

    model["generator"]["max_tokens"] = 2;
    // This closes a loop from kBang back to kHello, so no end token is ever due and only
    // max_tokens stops the generation.
    model["generator"]["next"]["3"] = {{kHello, 1.0}};
    Session capped(linked(), model);
    EXPECT_THAT(capped.turn({kSpace}), ElementsAre(kHello, kWorld));
}

TEST_F(Emulator, InvalidModelDescriptionsAreRefused) {
    const std::string missing = ::testing::TempDir() + "no_such_model.json";
    json bad_script = small_model();
    // With a vocabulary size of 48 the highest valid id is 47.
    bad_script["generator"]["turns"] = {{48}};
    json bad_shape = small_model();
    bad_shape["inputs"][0]["shape"] = {1, 64};
    json bad_mode = small_model();
    bad_mode["generator"]["mode"] = "oracle";
    json small_size = small_model();
    // Ten is less than the 40 listed tokens and does not reach the special id 40 either.
    small_size["vocab"]["size"] = 10;
    const ModelFile truncated = ModelFile::holding("{\"model_type\": 4,");
    const ModelFile not_an_object(json::array({1, 2}));
    // These stay in scope through the loop, so each path but the missing one names an existing
    // file and is refused for its content.
    const ModelFile script(bad_script), shape(bad_shape), mode(bad_mode), size(small_size);
    const std::string paths[] = {missing,     truncated.path(), not_an_object.path(), script.path(),
                                 shape.path(), mode.path(),     size.path()};
    for (const std::string& path : paths) {
        ZeluContextOptions options{};
        options.model_path = path.c_str();
        // An arbitrary value that shows a refused creation leaves the caller's handle as it was.
        ZeluContext h = 77;
        EXPECT_NE(ZeluCreateContext(&h, &options), 0) << path;
        EXPECT_EQ(h, 77u) << path;
    }
    ZeluContextOptions options{};
    ZeluContext h = 0;
    EXPECT_NE(ZeluCreateContext(&h, &options), 0) << "null model path";
    EXPECT_NE(ZeluCreateContext(&h, nullptr), 0);
    EXPECT_EQ(zelu_emu_live_contexts(), 0);
}

TEST_F(Emulator, UnknownHandlesAndCallsThatNeedAnIdleGenerationAreRefused) {
    int32_t n = 0;
    EXPECT_NE(ZeluGetNumInputs(12345, &n), 0);
    // An unknown handle must not look like a finished generation, or a caller waiting on it would
    // take the error for a normal end.
    EXPECT_NE(ZeluWaitTransformer(12345, &n), ZELU_RESULT_NOT_RUNNING);

    Gate gate;
    Predictor held;
    held.pick = [&](ZeluOutputPrediction* p) {
        gate.enter_and_hold();
        return argmax_last_row(p);
    };
    Session s(linked(), small_model(), &held);
    ASSERT_EQ(s.invoke(), 0);
    // Only once the step is inside the callback is the generation certainly busy, so the two
    // refusals below do not depend on timing.
    gate.await_entry();
    EXPECT_NE(s.invoke(), 0);
    EXPECT_NE(s.feed({kBang}), 0);
    gate.release();
    EXPECT_EQ(ZeluBreakTransformer(s.handle()), 0);
}

TEST_F(Emulator, DestroyEndsARunningGenerationAndWakesItsWait) {
    json model = small_model();
    model["generator"]["lookahead"] = 0;  // a step runs only while a wait blocks
    Gate gate;
    Predictor held;
    held.pick = [&](ZeluOutputPrediction* p) {
        gate.enter_and_hold();
        return argmax_last_row(p);
    };
    Session s(linked(), model, &held);
    ASSERT_EQ(s.invoke(), 0);
    const ZeluContext h = s.handle();
    std::thread destroyer([&] {
        // With no lookahead a step starts only while a wait blocks, so entry into the callback
        // means the main thread is already in the wait below.
        gate.await_entry();
        EXPECT_EQ(ZeluDestroyContext(h), 0);
    });
    int32_t position = 1;
    // The destruction has to wake this wait before it joins the held step. The gate is opened only
    // after the wait returns, so the other order would block both threads for good.
    EXPECT_EQ(ZeluWaitTransformer(h, &position), ZELU_RESULT_NOT_RUNNING);
    // Nothing was fed and the held step was never delivered, so the initial 1 is overwritten with
    // 0.
    EXPECT_EQ(position, 0);
    // Only now may the step finish; the destruction joins it.
    gate.release();
    destroyer.join();
    EXPECT_EQ(zelu_emu_live_contexts(), 0);
    EXPECT_NE(ZeluDestroyContext(h), 0) << "already gone";
    // Without this the session's destructor would destroy the context a second time and fail its
    // own check.
    s.forget();
}

TEST_F(Emulator, RecordListsEveryCallWithItsArgumentsInCallOrder) {
    json model = small_model();
    // A second output makes index 1 valid and leaves index 2 as the first one refused.
    model["outputs"].push_back({{"type", code_of(ZeluDataType::fp32)}, {"shape", {1, 1, 1, 8}}, {"size", 32}});
    const ModelFile file(model);
    const std::string& path = file.path();
    ZeluContextOptions options{};
    options.word1 = 1;
    options.word3 = -1;
    // Only the last reserved byte is set, so the record has to show it as the final two hex
    // digits.
    options.reserved0[7] = 0xab;
    options.model_path = path.c_str();
    ZeluContext h = 0;
    ASSERT_EQ(ZeluCreateContext(&h, &options), 0);
    EXPECT_EQ(zelu_emu_live_contexts(), 1);
    ZeluTensorDesc desc{};
    EXPECT_EQ(ZeluGetOutputDesc(h, 1, &desc), 0);
    EXPECT_EQ(desc.data_type, 9);
    EXPECT_EQ(desc.shape[3], 8);
    EXPECT_EQ(desc.size, 32);
    EXPECT_NE(ZeluGetOutputDesc(h, 2, &desc), 0);
    ZeluTransformerModelInfo info{};
    EXPECT_EQ(ZeluGetTransformerModelInfo(h, &info, 1), 0);
    EXPECT_EQ(info.max_len, 128);
    uint32_t count = 0;
    EXPECT_EQ(ZeluGetTransformerTokenizerTokensSize(h, "Hello!", 6, 0, 1, &count), 0);
    // "Hello!" is two tokens, which fill these 8 bytes exactly.
    int32_t ids[2];
    EXPECT_EQ(ZeluGetTransformerTokenizerTokens(h, ids, 8), 0);
    int32_t position = 1;
    EXPECT_EQ(ZeluWaitTransformer(h, &position), ZELU_RESULT_NOT_RUNNING);
    EXPECT_EQ(ZeluDestroyContext(h), 0);

    const json calls = json::parse(zelu_emu_calls_json());
    // Calls that fail are recorded too, with their result, as the request for output 2 shows. For
    // the wait both the position passed in and the one written are kept.
    const json expected = {
        {{"fn", "ZeluCreateContext"}, {"context", h}, {"result", 0}, {"words", {0, 1, 0, -1}},
         {"reserved", "00000000000000ab"}, {"model_path", path}},
        {{"fn", "ZeluGetOutputDesc"}, {"context", h}, {"result", 0}, {"index", 1}},
        {{"fn", "ZeluGetOutputDesc"}, {"context", h}, {"result", 1}, {"index", 2}},
        {{"fn", "ZeluGetTransformerModelInfo"}, {"context", h}, {"result", 0}, {"request", 1}},
        {{"fn", "ZeluGetTransformerTokenizerTokensSize"}, {"context", h}, {"result", 0}, {"text", "Hello!"},
         {"length", 6}, {"special_flag", 0}, {"one", 1}, {"count", 2}},
        {{"fn", "ZeluGetTransformerTokenizerTokens"}, {"context", h}, {"result", 0}, {"bytes", 8},
         {"tokens", {kHello, kBang}}},
        {{"fn", "ZeluWaitTransformer"}, {"context", h}, {"result", 13}, {"position_in", 1}, {"position", 0}},
        {{"fn", "ZeluDestroyContext"}, {"context", h}, {"result", 0}},
    };
    // The whole array is compared, so an additional call or a different order fails as well. The
    // record is read after the context is gone and still holds its calls.
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(zelu_emu_call_count("ZeluGetOutputDesc"), 2);
    EXPECT_EQ(zelu_emu_call_count("ZeluBreakTransformer"), 0);
    zelu_emu_clear_calls();
    EXPECT_EQ(json::parse(zelu_emu_calls_json()), json::array());
    EXPECT_EQ(zelu_emu_call_count("ZeluGetOutputDesc"), 0);
}

TEST_F(Emulator, RecordKeepsConcurrentCallsWhole) {
    Session s(linked(), small_model());
    // Creating the session was recorded as well, and those calls would spoil the exact total
    // below.
    zelu_emu_clear_calls();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                uint32_t size = 0;
                ZeluGetTransformerTokenizerStringSize(s.handle(), kHello, 0, &size);
                // Reading the record while other threads add to it is part of the test. The read
                // adds no entry of its own, so 4 threads with 50 calls each leave 200.
                zelu_emu_calls_json();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(zelu_emu_call_count("ZeluGetTransformerTokenizerStringSize"), 200);
    const json calls = json::parse(zelu_emu_calls_json());
    ASSERT_EQ(calls.size(), 200u);
    // The size of "Hello" with its NUL. An entry mixed up with another thread's would break the
    // parse, the count or this value.
    for (const json& c : calls) EXPECT_EQ(c["size"], 6);
}

}  // namespace
