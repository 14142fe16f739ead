// The exported prediction handler: greedy selection, element types, the end test, the
// last-row arithmetic, records without a readable row, and per-instance parameters.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/sampling/greedy.h"
#include "common/sampling/kernels.h"
#include "sampling_reference.h"
#include "support.h"

using namespace sampling_test;

namespace {

// Checks the exported handler by building a record over a small row of logits, pairing it with an
// instance that carries mode, sampling parameters and end tokens, and then comparing the returned
// token, the record's stop field and, in several tests, the exact stderr text. Greedy rows also go
// straight to the reference and to each kernel set, so a mismatch shows whether the handler or a
// kernel moved. End-token ids are mostly chosen outside the row's index range, which tells a
// forced end of turn apart from a sampled token.
const Instance kGreedy(0, 0, 0.0f, 0.0f);

// One row and the index greedy selection must return. Ties go to the lowest index, and a row with
// nothing above -inf gives 0.
struct GreedyCase {
    const char* name;
    std::vector<float> row;  // fp32 rows as given; fp16 rows from half_of
    bool fp16;
    int32_t expected;
};

// Single-precision rows are scanned in groups of four and half-precision rows in groups of eight,
// with the leftover values taken one at a time. In {NaN, 9, 0, 0, 1} the NaN discards the whole
// first group, so the 1 at index 4 wins over the 9. In a half group only the last four decide
// whether it counts: {NaN, 7, 0, 0, 2, 1, 1, 1, 3, ...} yields 2 from its first group, then 3 at
// index 8 beats it, and the 7 is never seen.
TEST(Greedy, ScansGroupsWithTheirNanRules) {
    const std::vector<GreedyCase> cases = {
        {"fp32 tie inside a group", {1, 5, 5, 2}, false, 1},
        {"fp32 fifth value taken singly", {0, 0, 0, 0, 9}, false, 4},
        {"fp32 tail only", {1, 3, 2}, false, 1},
        {"fp32 tie across groups keeps the first", {5, 0, 0, 0, 0, 0, 0, 5}, false, 0},
        {"fp32 NaN hides its group of four", {kNaN, 9, 0, 0, 1}, false, 4},
        {"fp32 NaN last in the group hides a larger value", {1, 2, 3, kNaN, 2.5f, 0, 0, 0}, false, 4},
        {"fp32 NaN in the tail is skipped", {1, 1, 1, 1, kNaN, 2}, false, 5},
        {"fp32 +inf wins, first of two", {1, kInf, 2, kInf}, false, 1},
        {"fp32 only -inf", {-kInf, -kInf, -kInf, -kInf, -kInf, -kInf}, false, 0},
        {"fp32 only NaN", {kNaN, kNaN, kNaN, kNaN, kNaN}, false, 0},
        {"fp16 largest at 3 and 11",
         {0, 1, 2, 7, 1, 0, 0, 0, 0, 1, 2, 7, 0, 0, 0, 0}, true, 3},
        {"fp16 NaN in the first four: g from the last four ties index 1",
         {kNaN, 3, 0, 0, 3, 1, 1, 1}, true, 1},
        {"fp16 NaN in the last four hides all eight", {0, 3, 0, 0, kNaN, 1, 1, 1}, true, 0},
        {"fp16 hidden larger value in the first four is never chosen",
         {kNaN, 7, 0, 0, 2, 1, 1, 1, 3, 0, 0, 0, 0, 0, 0, 0}, true, 8},
        {"fp16 group then singles", {0, 0, 0, 0, 0, 0, 0, 1, 0.5f, 2, 2}, true, 9},
        {"fp16 only -inf", {-kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf}, true, 0},
        {"fp16 negative values", {-3, -2, -1, -2, -5, -6, -7, -8}, true, 2},
    };
    const kovran::KernelSetList vector_sets = kovran::vector_kernel_sets();
    for (const GreedyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty for fp32 cases, so its data pointer may only be used behind the fp16 check
        // below.
        const std::vector<uint16_t> halves = c.fp16 ? halves_of(c.row) : std::vector<uint16_t>{};
        const auto vocab = static_cast<int32_t>(c.row.size());
        EXPECT_EQ(c.fp16 ? predict(halves, kGreedy) : predict(c.row, kGreedy), c.expected);
        // The generic parameter lets one body serve both element types, with the pointer type
        // picking the overloads of the reference and the kernel scan.
        auto expect_in_every_set = [&](const auto* row) {
            EXPECT_EQ(kovran::select_greedy_reference(row, vocab), c.expected);
            EXPECT_EQ(kovran::select_greedy(kovran::scalar_kernels(), row, c.row.size()), c.expected);
            // Runs zero times when the list holds no vector set; the reference and scalar checks
            // above still apply then.
            for (size_t s = 0; s < vector_sets.count; ++s) {
                SCOPED_TRACE(vector_sets.sets[s]->name);
                EXPECT_EQ(kovran::select_greedy(*vector_sets.sets[s], row, c.row.size()), c.expected);
            }
        };
        if (c.fp16) {
            expect_in_every_set(halves.data());
        } else {
            expect_in_every_set(c.row.data());
        }
    }
}

TEST(Greedy, SubnormalHalvesTakeTheirExactValue) {
    // 0x0001 is 2^-24 and 0x0200 is 2^-15; a flush to zero would make all of them tie at 0.
    EXPECT_EQ(predict(std::vector<uint16_t>{0x0001, 0x0200, 0, 0, 0, 0, 0, 0}, kGreedy), 1);
    // The ninth value, 0x0002 or 2^-23, falls outside the group of eight and must still beat the
    // 2^-24 found inside it.
    EXPECT_EQ(predict(std::vector<uint16_t>{0x8000, 0x0000, 0x0001, 0, 0, 0, 0, 0, 0x0002}, kGreedy), 8);
    // Both negative subnormals lie below zero, so the first true zero, at index 1, wins; flushed
    // to zero, index 0 would tie and be kept.
    EXPECT_EQ(predict(std::vector<uint16_t>{0x8001, 0x0000, 0x8002, 0, 0, 0, 0, 0}, kGreedy), 1);
}

TEST(Handler, EmptyVocabularyGivesTokenZeroInEveryMode) {
    // Gives the record a non-null logits pointer. With a null one the handler would return the
    // end-of-turn id, 8, instead of 0.
    const float unused = 1.0f;
    for (int32_t mode : {0, 1, 2, 3}) {
        for (int32_t data_type : {kFp16, kFp32}) {
            for (int32_t vocab : {0, -5}) {
                SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(data_type) + "/" + std::to_string(vocab));
                // Neither end id is 0, so the token returned for an empty vocabulary must leave
                // stop at 0.
                const Instance instance(mode, 40, 0.9f, 0.8f, /*eos=*/7, /*eot=*/8);
                ZeluOutputPrediction p = record_for(&unused, vocab, data_type);
                EXPECT_EQ(common_transformer_output_prediction_handler(&p, user_data(instance)), 0);
                EXPECT_EQ(p.stop, 0);
            }
        }
    }
    // Token 0 still goes through the end test.
    const Instance ends_on_zero(0, 0, 0.0f, 0.0f, /*eos=*/0, /*eot=*/8);
    ZeluOutputPrediction p = record_for(&unused, 0, kFp32);
    EXPECT_EQ(common_transformer_output_prediction_handler(&p, user_data(ends_on_zero)), 0);
    EXPECT_EQ(p.stop, 1);
}

TEST(Handler, UnreadableElementTypesEndTheTurn) {
    struct TypeCase {
        int32_t data_type;
        int todo_lines;
    };
    const std::vector<TypeCase> cases = {
        // listed integer types
        {code_of(ZeluDataType::i8), 1}, {code_of(ZeluDataType::i16), 1},
        {code_of(ZeluDataType::i32), 1}, {code_of(ZeluDataType::i64), 1},
        // outside the size table
        {code_of(ZeluDataType::u8), 2}, {code_of(ZeluDataType::u16), 2},
        {code_of(ZeluDataType::u32), 2}, {code_of(ZeluDataType::u64), 2}, {10, 2}, {-1, 2},
    };
    const std::vector<float> row = {1, 2, 3, 4};
    for (const TypeCase& c : cases) {
        for (int32_t mode : {0, 1, 2}) {
            SCOPED_TRACE(std::to_string(c.data_type) + " in mode " + std::to_string(mode));
            Instance instance(mode, 3, 0.9f, 0.8f, /*eos=*/11, /*eot=*/12);
            ZeluOutputPrediction p = record_for(row.data(), 4, c.data_type);
            // Capture has to start before the call and be closed by the matching get in the same
            // iteration, because gtest allows only one stderr capture at a time.
            testing::internal::CaptureStderr();
            const int32_t token = common_transformer_output_prediction_handler(&p, &instance.record);
            const std::string err = testing::internal::GetCapturedStderr();
            std::string expected;
            for (int k = 0; k < c.todo_lines; ++k) expected += "TODO\n";
            EXPECT_EQ(err, expected);
            // The result is the end-of-turn id, not the end-of-sequence id 11. A row of four
            // values could only yield 0 to 3, so 12 cannot come from sampling.
            EXPECT_EQ(token, 12);
            EXPECT_EQ(p.stop, 1);
        }
    }
}

TEST(Handler, StopIsRaisedOnlyForEndTokens) {
    const std::vector<float> row = {0, 1, 9, 2};  // greedy picks 2
    struct StopCase {
        const char* name;
        uint32_t eos, eot;
        // The handler writes stop only on a match and never clears it: a 7 left from before is
        // still 7 after a token that ends nothing.
        int32_t stop_before, stop_after;
    };
    const std::vector<StopCase> cases = {
        {"eos", 2, 50, 0, 1},
        {"eot", 50, 2, 0, 1},
        {"neither leaves 0", 50, 51, 0, 0},
        {"neither leaves a stale value", 50, 51, 7, 7},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        Instance instance(0, 0, 0.0f, 0.0f, c.eos, c.eot);
        ZeluOutputPrediction p = record_for(row.data(), 4, kFp32);
        p.stop = c.stop_before;
        testing::internal::CaptureStderr();
        EXPECT_EQ(common_transformer_output_prediction_handler(&p, &instance.record), 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(p.stop, c.stop_after);
    }
    // The compare is on 32 bits: an end-of-turn id above 2^31 comes back as a negative
    // token and still matches.
    Instance high_eot(0, 0, 0.0f, 0.0f, 50, 0xfffffffeu);
    // An unreadable element type makes the handler return the end-of-turn id itself, the only way
    // here to get a token far outside the row. 0xfffffffe read as a signed 32-bit value is -2.
    ZeluOutputPrediction p = record_for(row.data(), 4, code_of(ZeluDataType::i32));
    testing::internal::CaptureStderr();
    EXPECT_EQ(common_transformer_output_prediction_handler(&p, &high_eot.record), -2);
    // The text is dropped, but the call is still needed to end the capture.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.stop, 1);
}

TEST(Handler, ReadsOnlyTheLastRow) {
    // Three positions; each row has its maximum elsewhere.
    const std::vector<float> fp32 = {9, 0, 0, 0, 0,   0, 9, 0, 0, 0,   0, 0, 0, 9, 0};
    // The last row starts at element (3 - 1) * 5 = 10 and its 9 sits at element 13, giving token
    // 3. Reading the first or second row would give 0 or 1.
    ZeluOutputPrediction p = record_for(fp32.data(), 5, kFp32, 3);
    EXPECT_EQ(common_transformer_output_prediction_handler(&p, user_data(kGreedy)), 3);
    // With nine values per row the last maximum is the single value after a group of eight:
    // element 17 minus the row start 9 is 8.
    const std::vector<uint16_t> fp16 = halves_of({9, 0, 0, 0, 0, 0, 0, 0, 0,   0, 0, 0, 0, 0, 0, 0, 0, 9});
    ZeluOutputPrediction q = record_for(fp16.data(), 9, kFp16, 2);
    EXPECT_EQ(common_transformer_output_prediction_handler(&q, user_data(kGreedy)), 8);
    // A stochastic mode reads the same row: with K = 1 only its largest logit remains.
    Instance top1(2, 1, 0.0f, 0.8f);
    ZeluOutputPrediction r = record_for(fp32.data(), 5, kFp32, 3);
    EXPECT_EQ(common_transformer_output_prediction_handler(&r, &top1.record), 3);
}

TEST(Handler, RecordsWithoutARowEndTheTurnWithoutReading) {
    const std::vector<float> row = {0, 9, 0, 0};
    Instance instance(0, 0, 0.0f, 0.0f, /*eos=*/21, /*eot=*/22);
    struct RecordCase {
        const char* name;
        int32_t positions;
        bool null_logits;
        // When false, the handler gets a null instance and has no end-of-turn id to return, so it
        // falls back to token 0 while still raising stop.
        bool with_instance;
        int32_t data_type;
        int32_t expected;
    };
    const std::vector<RecordCase> cases = {
        {"no positions", 0, false, true, kFp32, 22},
        {"negative positions", -3, false, true, kFp16, 22},
        {"null logits", 1, true, true, kFp32, 22},
        {"null logits with an unreadable type", 1, true, true, code_of(ZeluDataType::u8), 22},
        {"no instance", 1, false, false, kFp32, 0},
        {"no instance and no positions", 0, false, false, kFp32, 0},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        ZeluOutputPrediction p = record_for(c.null_logits ? nullptr : row.data(), 4, c.data_type, c.positions);
        testing::internal::CaptureStderr();
        const int32_t token =
            common_transformer_output_prediction_handler(&p, c.with_instance ? &instance.record : nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(token, c.expected);
        EXPECT_EQ(p.stop, 1);
    }
    // A null record gives 0 even when the instance has an end-of-turn id, and there is no stop
    // field to write.
    EXPECT_EQ(common_transformer_output_prediction_handler(nullptr, &instance.record), 0);
    EXPECT_EQ(common_transformer_output_prediction_handler(nullptr, nullptr), 0);
}

// Each instance samples with its own top_k, top_p and temperature, whichever instance
// the handler saw first.
TEST(Handler, SamplingParametersComeFromEachCallsInstance) {
    const std::vector<float> row = {0, 1, 2, 3};
    Instance greedy(0, 0, 0.0f, 0.0f);
    Instance top1(2, 1, 0.0f, 0.8f);
    Instance top3(2, 3, 0.0f, 1.0f);
    // The probabilities of ids 3, 2, 1 and 0 are about 0.64, 0.24, 0.09 and 0.03. Ids 3 and 2
    // reach only 0.88, so id 1 is needed to pass 0.9 and id 0 is left out.
    Instance nucleus(1, 0, 0.9f, 1.0f);
    Instance cold_nucleus(1, 0, 0.9f, 0.0f);
    EXPECT_EQ(predict(row, greedy), 3);

    std::set<int32_t> from_top1, from_top3, from_nucleus, from_cold;
    // The calls are interleaved so that parameters kept from an earlier instance would put wrong
    // ids in some set. The rarest expected id has a chance of about 0.09 per draw, so missing it
    // in 1000 draws is practically impossible.
    for (int i = 0; i < 1000; ++i) {
        from_top1.insert(predict(row, top1));
        from_top3.insert(predict(row, top3));
        from_nucleus.insert(predict(row, nucleus));
        from_cold.insert(predict(row, cold_nucleus));
    }
    EXPECT_EQ(from_top1, (std::set<int32_t>{3}));
    // Weights e^-2, e^-1, 1 over ids 1..3: each shows up in 1000 draws.
    EXPECT_EQ(from_top3, (std::set<int32_t>{1, 2, 3}));
    // The 0.9 nucleus of e^-3, e^-2, e^-1, 1 is ids 3, 2, 1.
    EXPECT_EQ(from_nucleus, (std::set<int32_t>{1, 2, 3}));
    // Temperature 0 leaves only the largest logit, although the same top_p at temperature 1 admits
    // three ids.
    EXPECT_EQ(from_cold, (std::set<int32_t>{3}));
}

}  // namespace
