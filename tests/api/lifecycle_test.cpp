// vyr_llm_init, vyr_llm_uninit, vyr_llm_reset, vyr_llm_break and vyr_llm_set_chat_template
// against the runtime emulator.
#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "script_model.h"

namespace api_test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// Starting value of the handle in tests whose init must fail. It is neither null nor a real
// instance, so an init that stores either one is noticed. It is only compared, not dereferenced.
vyr_llm_handle const kUntouched = reinterpret_cast<vyr_llm_handle>(0x1234);

// Every parameter set, so that the log shows which ones a sampling mode reads.
vyr_llm_param param_of(int32_t sampling_mode) {
    // greedy_param supplies the rest of the record. The fields below get nonzero values that
    // differ from one another, so a field stored by a mode that does not read it cannot pass for
    // the expected 0.
    vyr_llm_param param = greedy_param();
    param.sampling_mode = sampling_mode;
    param.top_k = 4;
    param.top_p = 0.9f;
    param.temperature = 0.5f;
    param.repeat_penalty = 1.1f;
    return param;
}

class LifecycleTest : public FreshStart {};

// The whole init log, level by level, for each sampling mode: only the mode's own
// parameters appear, and they land in the instance while the others stay 0.
TEST_F(LifecycleTest, InitLogsAndStoresTheParametersOfItsSamplingMode) {
    struct Row {
        int32_t mode;
        std::vector<std::string> mode_lines;
        int32_t top_k;
        float top_p;
        float temperature;
    };
    // Modes 1 and 2 share the temperature and differ in top_p against top_k; mode 0 reads none of
    // the three. Mode 3 is not rejected: init still returns 0, logs Unknown and stores the number
    // 3, with top_k, top_p and temperature left at 0.
    const Row rows[] = {
        {0, {"I sampling_mode: arg_max\n"}, 0, 0.0f, 0.0f},
        {1, {"I sampling_mode: top_p\n", "I top_p: 0.900000\n", "I temperature: 0.500000\n"}, 0, 0.9f, 0.5f},
        {2, {"I sampling_mode: top_k\n", "I top_k: 4\n", "I temperature: 0.500000\n"}, 4, 0.0f, 0.5f},
        {3, {"I sampling_mode: Unknown\n"}, 0, 0.0f, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("sampling mode " + std::to_string(row.mode));
        // The full list of init lines is compared below, so the lines of the previous mode must go
        // first.
        kovran_test::clear_log();
        json model = chat_model(Family::qwen, {{}});
        // Four different dimensions make a swapped order visible in the logged shape. The size
        // fits them: 2 * 3 * 4 * 5 = 120 values of 2 bytes are 240 bytes.
        model["inputs"].push_back({{"type", code_of(ZeluDataType::fp16)}, {"shape", {2, 3, 4, 5}}, {"size", 240}});
        Chat chat(model, param_of(row.mode));
        ASSERT_EQ(chat.init_result(), 0);

        // The texts are matched exactly and in order, down to spelling and padding, so a changed
        // message in init has to be changed here too. The mode's own lines go between model_type
        // and repeat_penalty, which is logged in every mode.
        std::vector<std::string> expected = {
            "D Enter, vyr_llm_init.\n",
            "I Model Path: " + chat.file().path() + "\n",
            "D ZeluCreateContext success!\n",
            "I Model Name: model.json\n",
            "I input tensors = 2, ouput tensors = 1\n",
            "I input[0] shape[1,1,1,512],type i32\n",
            "I input[1] shape[2,3,4,5],type fp16\n",
            "I output[0] shape[1,1,1,512],type i64\n",
            "I model_type: qwen\n",
        };
        expected.insert(expected.end(), row.mode_lines.begin(), row.mode_lines.end());
        for (const char* line : {"I repeat_penalty: 1.100000\n", "I EOS_Token : 151643\n",
                                 "I EOT_Token : 151645\n", "I Max_Len   : 512\n", "D Leave, vyr_llm_init.\n"}) {
            expected.push_back(line);
        }
        EXPECT_THAT(lines_of("vyr_llm_init"), ElementsAreArray(expected));

        const vyr_llm_instance& inst = chat.instance();
        EXPECT_EQ(inst.sampling_mode, row.mode);
        EXPECT_EQ(inst.top_k, row.top_k);
        EXPECT_EQ(inst.top_p, row.top_p);
        EXPECT_EQ(inst.temperature, row.temperature);
        EXPECT_EQ(inst.repeat_penalty, 1.1f);
    }
}

TEST_F(LifecycleTest, FreshInstanceHoldsWhatTheRuntimeReported) {
    // 300 and 200 differ so that the two lengths cannot be mixed up unnoticed: the first returns
    // as max_len, the second as the last dimension of input 0.
    Chat chat(chat_model(Family::minicpm4, {{}}, 300, 200), greedy_param(), nullptr);
    ASSERT_EQ(chat.init_result(), 0);
    const vyr_llm_instance& inst = chat.instance();
    EXPECT_EQ(inst.model_type, 9);
    EXPECT_EQ(inst.eos_token, 73440u);
    EXPECT_EQ(inst.eot_token, 2u);
    EXPECT_EQ(inst.max_len, 300);
    EXPECT_EQ(inst.num_inputs, 1);
    EXPECT_EQ(inst.num_outputs, 1);
    EXPECT_EQ(inst.input_desc[0].shape[3], 200);
    EXPECT_TRUE(inst.first_turn);
    EXPECT_EQ(inst.history_len, 0);
    EXPECT_TRUE(inst.prompt.empty());
    EXPECT_EQ(inst.token_text[0], '\0');
    EXPECT_FALSE(inst.use_custom_template);
    EXPECT_EQ(inst.callback, nullptr);
    // The model has one output, so only slot 0 receives a buffer.
    EXPECT_EQ(inst.output_buffer[1], nullptr);
}

// One init succeeds and one fails on its null arguments, yet both print, so the banner comes
// before the argument checks. The exact comparison leaves no room for other text on standard
// output, the teardown of the Chat at the end of its block included.
TEST_F(LifecycleTest, EveryInitPrintsTheBannerOnStandardOutput) {
    testing::internal::CaptureStdout();
    {
        Chat chat(chat_model(Family::qwen, {{}}));
        EXPECT_EQ(chat.init_result(), 0);
    }
    EXPECT_EQ(vyr_llm_init(nullptr, nullptr, nullptr), 1);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "kovran_version: " KOVRAN_VERSION_STRING "\nkovran_version: " KOVRAN_VERSION_STRING "\n");
}

// What the runtime received: the options record byte for byte, the model-information
// request, one buffer per output, and the prediction handler with the instance.
TEST_F(LifecycleTest, RuntimeReceivesOptionsBuffersAndTheHandler) {
    json model = chat_model(Family::qwen, {{}});
    model["outputs"] = json::array();
    for (int32_t size : {0, 4096, 4097}) {
        model["outputs"].push_back({{"type", code_of(ZeluDataType::i64)}, {"shape", {1, 1, 1, 1}}, {"size", size}});
    }
    Chat chat(model);
    ASSERT_EQ(chat.init_result(), 0);

    const auto create = calls_of("ZeluCreateContext");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0]["words"], json({0, 1, 0, -1}));
    EXPECT_EQ(create[0]["reserved"], "0000000000000000");
    EXPECT_EQ(create[0]["model_path"], chat.file().path());
    EXPECT_EQ(create[0]["context"], chat.instance().runtime_context);

    const auto info = calls_of("ZeluGetTransformerModelInfo");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["request"], 1);

    const auto outputs = calls_of("ZeluSetOutput");
    ASSERT_EQ(outputs.size(), 3u);
    // Each size is rounded up to whole pages of 4096 bytes and gets one page on top: 0 gives 0 +
    // 4096, 4096 gives 4096 + 4096 = 8192, and 4097 gives 8192 + 4096 = 12288. Even an output of
    // size 0 has a real buffer.
    const size_t expected_bytes[] = {4096, 8192, 12288};
    for (size_t j = 0; j < 3; ++j) {
        SCOPED_TRACE("output " + std::to_string(j));
        EXPECT_EQ(outputs[j]["index"], j);
        uint8_t* buffer = chat.instance().output_buffer[j];
        ASSERT_NE(buffer, nullptr);
        // The call log holds addresses as integers, hence the casts. The runtime must write into
        // the very buffer that the instance keeps.
        EXPECT_EQ(outputs[j]["buffer"].get<uint64_t>(), reinterpret_cast<uintptr_t>(buffer));
        // The heap rounds a request up a little, never by a whole page.
        const size_t usable = malloc_usable_size(buffer);
        EXPECT_GE(usable, expected_bytes[j]);
        EXPECT_LT(usable, expected_bytes[j] + 4096);
        // The whole buffer is ours to write (the sanitizers check the bounds).
        std::memset(buffer, 0xab, expected_bytes[j]);
    }

    const auto registered = calls_of("ZeluSetTransformerOutputPredictionCallback");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0]["callback"].get<uint64_t>(),
              reinterpret_cast<uintptr_t>(&common_transformer_output_prediction_handler));
    EXPECT_EQ(registered[0]["user_data"].get<uint64_t>(), reinterpret_cast<uintptr_t>(chat.handle()));
    EXPECT_EQ(count_of("ZeluHasTransformerMetadata"), 1);
}

// An unknown family does not stop the init; both end tokens become 0. The refusal comes at the
// first run, where the prompt builder fails for this family.
TEST_F(LifecycleTest, FamilyOutsideTheCatalogueHasNoEndTokens) {
    Chat chat(chat_model(kOutsideCatalogue, {{}}));
    ASSERT_EQ(chat.init_result(), 0);
    EXPECT_EQ(chat.instance().eos_token, 0u);
    EXPECT_EQ(chat.instance().eot_token, 0u);
    EXPECT_TRUE(in_order(lines_of("vyr_llm_init"),
                         {"I model_type: Unknown\n", "I EOS_Token : 0\n", "I EOT_Token : 0\n"}));
}

// The first ZeluCreateContext returns 7, a failure. Init is called directly and not through Chat,
// so that the handle can start as the sentinel. The error is the last line logged, because the
// Leave line belongs to a successful init.
TEST_F(LifecycleTest, FailedContextCreationLeavesNothingBehind) {
    json model = chat_model(Family::qwen, {{}});
    model["faults"] = json::array({fault("ZeluCreateContext", 1, 7)});
    ModelFile file(model);
    // A baseline instead of an assumed 0, so the check measures only what this init leaves.
    const int32_t live = zelu_emu_live_contexts();
    vyr_llm_param param{file.path().c_str(), 0, 0, 0, 0, 1};
    vyr_llm_handle handle = kUntouched;
    EXPECT_EQ(vyr_llm_init(&handle, &param, record_turn), 1);
    EXPECT_EQ(handle, kUntouched);
    EXPECT_EQ(zelu_emu_live_contexts(), live);
    EXPECT_EQ(lines_of("vyr_llm_init").back(), "E ZeluCreateContext failed!\n");
    EXPECT_FALSE(has_line(lines_of("vyr_llm_init"), "D Leave, vyr_llm_init.\n"));
}

// Output buffers that cannot be had unwind the init: the context goes, the buffers made
// so far are freed (the leak checker of the asan build sees to that) and the handle is
// not written.
TEST_F(LifecycleTest, OutputWithoutRoomForABufferFailsTheInitCleanly) {
    json model = chat_model(Family::qwen, {{}});
    model["outputs"].push_back({{"type", code_of(ZeluDataType::i64)}, {"shape", {1, 1, 1, 1}}, {"size", 64}});
    // This is output 2, after the one from chat_model and the 64-byte one. Rounding takes -100000
    // up to -98304, and the extra page makes it -94208, the number in the error line.
    model["outputs"].push_back({{"type", code_of(ZeluDataType::i64)}, {"shape", {1, 1, 1, 1}}, {"size", -100000}});
    ModelFile file(model);
    const int32_t live = zelu_emu_live_contexts();
    vyr_llm_param param{file.path().c_str(), 0, 0, 0, 0, 1};
    vyr_llm_handle handle = kUntouched;
    EXPECT_EQ(vyr_llm_init(&handle, &param, record_turn), 1);
    EXPECT_EQ(handle, kUntouched);
    EXPECT_EQ(zelu_emu_live_contexts(), live);
    // Buffers are made and handed over one output at a time: outputs 0 and 1 reach the runtime
    // before output 2 fails. The handler is registered after the buffers, so that step is not
    // reached.
    EXPECT_EQ(count_of("ZeluSetOutput"), 2);
    EXPECT_EQ(count_of("ZeluDestroyContext"), 1);
    EXPECT_EQ(count_of("ZeluSetTransformerOutputPredictionCallback"), 0);
    EXPECT_EQ(lines_of("vyr_llm_init").back(), "E output[2] buffer of -94208 bytes could not be allocated!\n");
}

TEST_F(LifecycleTest, MoreThan64TensorsAreClampedWithAWarning) {
    json model = chat_model(Family::qwen, {{}});
    // Overrides only the reported counts; the model still describes one input and one output. The
    // surplus tensors are logged with a zero shape and type u8, as input 63 shows. 65 is the
    // smallest count over the limit.
    model["counts"] = {{"inputs", 70}, {"outputs", 65}};
    Chat chat(model);
    ASSERT_EQ(chat.init_result(), 0);
    EXPECT_EQ(chat.instance().num_inputs, 64);
    EXPECT_EQ(chat.instance().num_outputs, 64);
    EXPECT_EQ(count_of("ZeluGetInputDesc"), 64);
    EXPECT_EQ(count_of("ZeluGetOutputDesc"), 64);
    EXPECT_EQ(count_of("ZeluSetOutput"), 64);
    for (int j = 0; j < 64; ++j) EXPECT_NE(chat.instance().output_buffer[j], nullptr);
    EXPECT_TRUE(in_order(lines_of("vyr_llm_init"),
                         {"I input tensors = 70, ouput tensors = 65\n",
                          "W input tensors = 70 exceeds the limit, only the first 64 are used!\n",
                          "W output tensors = 65 exceeds the limit, only the first 64 are used!\n",
                          "I input[63] shape[0,0,0,0],type u8\n"}));
    EXPECT_FALSE(has_line(lines_of("vyr_llm_init"), "I input[64] shape[0,0,0,0],type u8\n"));
}

// Init accepts a model without outputs. It is the run that fails, when no buffer holds the
// generated tokens.
TEST_F(LifecycleTest, ModelWithoutOutputsGetsNoBuffers) {
    json model = chat_model(Family::qwen, {{}});
    model["outputs"] = json::array();
    Chat chat(model);
    ASSERT_EQ(chat.init_result(), 0);
    EXPECT_EQ(chat.instance().num_outputs, 0);
    EXPECT_EQ(count_of("ZeluSetOutput"), 0);
}

// Init and uninit are called directly, so the test itself decides when the teardown happens and
// can count contexts on both sides of it.
TEST_F(LifecycleTest, UninitFreesBuffersAndDestroysTheContext) {
    const int32_t live = zelu_emu_live_contexts();
    ModelFile file(chat_model(Family::qwen, {{}}));
    vyr_llm_param param{file.path().c_str(), 0, 0, 0, 0, 1};
    vyr_llm_handle handle = nullptr;
    ASSERT_EQ(vyr_llm_init(&handle, &param, nullptr), 0);
    EXPECT_EQ(zelu_emu_live_contexts(), live + 1);
    kovran_test::clear_log();
    EXPECT_EQ(vyr_llm_uninit(handle), 0);
    EXPECT_EQ(zelu_emu_live_contexts(), live);
    EXPECT_THAT(lines_of("vyr_llm_uninit"),
                ElementsAre("D Enter, vyr_llm_uninit.\n", "D ZeluDestroyContext success!\n",
                            "D Leave, vyr_llm_uninit.\n"));
}

// A refused destruction keeps the instance (its buffers already gone) for one retry.
TEST_F(LifecycleTest, UninitRetriesAfterTheRuntimeRefusedOnce) {
    json model = chat_model(Family::qwen, {{}});
    model["faults"] = json::array({fault("ZeluDestroyContext", 1, 9)});
    const int32_t live = zelu_emu_live_contexts();
    ModelFile file(model);
    vyr_llm_param param{file.path().c_str(), 0, 0, 0, 0, 1};
    vyr_llm_handle handle = nullptr;
    ASSERT_EQ(vyr_llm_init(&handle, &param, nullptr), 0);
    kovran_test::clear_log();

    EXPECT_EQ(vyr_llm_uninit(handle), 1);
    EXPECT_EQ(zelu_emu_live_contexts(), live + 1);
    // The handle can still be read because the instance outlives the refusal. Its buffer pointer
    // is already null, so the second uninit has nothing to free twice.
    EXPECT_EQ(handle->output_buffer[0], nullptr);
    EXPECT_THAT(lines_of("vyr_llm_uninit"),
                ElementsAre("D Enter, vyr_llm_uninit.\n", "E ZeluDestroyContext failed!\n"));

    EXPECT_EQ(vyr_llm_uninit(handle), 0);
    EXPECT_EQ(zelu_emu_live_contexts(), live);
    EXPECT_EQ(count_of("ZeluDestroyContext"), 2);
}

TEST_F(LifecycleTest, InitRejectsNullArgumentsWithoutTouchingTheRuntime) {
    ModelFile file(chat_model(Family::qwen, {{}}));
    const vyr_llm_param good{file.path().c_str(), 0, 0, 0, 0, 1};
    const vyr_llm_param no_path{nullptr, 0, 0, 0, 0, 1};
    struct Row {
        const char* name;
        bool pass_handle;
        const vyr_llm_param* param;
        const char* line;
    };
    // Each row breaks one argument and leaves the others good, so every check is reached on its
    // own.
    const Row rows[] = {
        {"handle", false, &good, "E Invalid argument: handle is NULL!\n"},
        {"param", true, nullptr, "E Invalid argument: param is NULL!\n"},
        {"model_path", true, &no_path, "E Invalid argument: model_path is NULL!\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zelu_emu_clear_calls();
        kovran_test::clear_log();
        vyr_llm_handle handle = kUntouched;
        EXPECT_EQ(vyr_llm_init(row.pass_handle ? &handle : nullptr, row.param, record_turn), 1);
        EXPECT_EQ(handle, kUntouched);
        // The checks come before ZeluCreateContext, so a rejected init opens nothing that would
        // need closing.
        EXPECT_EQ(calls().size(), 0u);
        EXPECT_THAT(lines_of("vyr_llm_init"), ElementsAre("D Enter, vyr_llm_init.\n", row.line));
    }
}

// Null is tolerated here, whereas init and run return 1 and log an error. These four calls return
// 0 and log nothing, not even an Enter line, so their null check stands before the logging.
TEST_F(LifecycleTest, NullHandleIsANoOpForTheOtherCalls) {
    EXPECT_EQ(vyr_llm_uninit(nullptr), 0);
    EXPECT_EQ(vyr_llm_reset(nullptr), 0);
    EXPECT_EQ(vyr_llm_break(nullptr), 0);
    EXPECT_EQ(vyr_llm_set_chat_template(nullptr, "a", "b", "c"), 0);
    EXPECT_EQ(calls().size(), 0u);
    EXPECT_TRUE(kovran_test::log_records().empty());
}

TEST_F(LifecycleTest, ResetAndBreakReachTheRuntimeAndLogTheirLines) {
    Chat chat(chat_model(Family::qwen, {{}}));
    ASSERT_EQ(chat.init_result(), 0);
    // State set by hand as if turns had been held, so that the reset has something to undo. The
    // prompt text is there to show what the reset leaves alone.
    chat.instance().first_turn = false;
    chat.instance().history_len = 42;
    chat.instance().prompt = "kept";
    zelu_emu_clear_calls();
    kovran_test::clear_log();

    EXPECT_EQ(vyr_llm_reset(chat.handle()), 0);
    EXPECT_TRUE(chat.instance().first_turn);
    EXPECT_EQ(chat.instance().history_len, 0);
    EXPECT_EQ(chat.instance().prompt, "kept");
    EXPECT_THAT(lines_of("vyr_llm_reset"), ElementsAre("D Enter, vyr_llm_reset.\n", "D Leave, vyr_llm_reset.\n"));

    // Outside a run there is no generation to end; the call still reaches the runtime.
    EXPECT_EQ(vyr_llm_break(chat.handle()), 0);
    EXPECT_THAT(lines_of("vyr_llm_break"), ElementsAre("D Enter, vyr_llm_break.\n", "D Leave, vyr_llm_break.\n"));

    const auto all = calls();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["fn"], "ZeluResetTransformer");
    EXPECT_EQ(all[1]["fn"], "ZeluBreakTransformer");
    EXPECT_EQ(all[0]["context"], chat.instance().runtime_context);
}

TEST_F(LifecycleTest, ChatTemplateTextsAreCopiedAndCut) {
    Chat chat(chat_model(Family::qwen, {{}}));
    ASSERT_EQ(chat.init_result(), 0);
    // Longer than the field can take: 300 characters go in and 255 come back, the last 45 dropped
    // without an error.
    const std::string system(300, 's');
    std::string prefix = "<u>";
    EXPECT_EQ(vyr_llm_set_chat_template(chat.handle(), system.c_str(), prefix.c_str(), nullptr), 0);
    // Changes the caller's string after the call. If the instance kept the pointer and not a copy,
    // custom_prefix would no longer read "<u>".
    prefix = "changed";
    const vyr_llm_instance& inst = chat.instance();
    EXPECT_TRUE(inst.use_custom_template);
    EXPECT_EQ(std::string(inst.custom_system), std::string(255, 's'));
    EXPECT_EQ(std::string(inst.custom_prefix), "<u>");
    EXPECT_EQ(std::string(inst.custom_suffix), "");
    EXPECT_TRUE(inst.first_turn);
    EXPECT_THAT(lines_of("vyr_llm_set_chat_template"),
                ElementsAre("D Enter, vyr_llm_set_chat_template.\n", "D Leave, vyr_llm_set_chat_template.\n"));

    // Installing again replaces all three texts.
    EXPECT_EQ(vyr_llm_set_chat_template(chat.handle(), nullptr, "p", "s"), 0);
    // A null text is stored as an empty one, and nothing of the earlier 255 characters survives.
    EXPECT_EQ(std::string(inst.custom_system), "");
    EXPECT_EQ(std::string(inst.custom_prefix), "p");
    EXPECT_EQ(std::string(inst.custom_suffix), "s");
}

}  // namespace
}  // namespace api_test
