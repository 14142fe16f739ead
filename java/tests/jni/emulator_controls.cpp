// Test-only natives of org.kovran.EmulatorControls: the runtime emulator's record and
// faults, replies and texts taken straight from the C library, the binding's UTF-8 decoder,
// and a capture of the process's standard error, where the host build logs.
#include <jni.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kovran.h"
#include "utf16.h"
#include "zelu_emulator.h"

namespace {

std::string bytes_of(JNIEnv* env, jbyteArray array) {
    std::string out(static_cast<size_t>(env->GetArrayLength(array)), '\0');
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(out.size()), reinterpret_cast<jbyte*>(&out[0]));
    return out;
}

jbyteArray java_bytes(JNIEnv* env, const std::string& bytes) {
    jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
    if (array == nullptr) return nullptr;
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte*>(bytes.data()));
    return array;
}

void append_piece(const vyr_llm_result* result, void* user_data, int32_t state) {
    if (state == VYR_LLM_STATE_RUNNING) static_cast<std::string*>(user_data)->append(result->text);
}

jobjectArray java_byte_arrays(JNIEnv* env, const std::vector<std::string>& texts) {
    jclass byte_array = env->FindClass("[B");
    if (byte_array == nullptr) return nullptr;
    jobjectArray out = env->NewObjectArray(static_cast<jsize>(texts.size()), byte_array, nullptr);
    env->DeleteLocalRef(byte_array);
    if (out == nullptr) return nullptr;
    for (size_t i = 0; i < texts.size(); ++i) {
        jbyteArray text = java_bytes(env, texts[i]);
        if (text == nullptr) return nullptr;
        env->SetObjectArrayElement(out, static_cast<jsize>(i), text);
        env->DeleteLocalRef(text);
    }
    return out;
}

// Standard error while a capture runs: a temporary file in place of descriptor 2.
int g_saved_stderr = -1;
std::FILE* g_capture = nullptr;

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_org_kovran_EmulatorControls_clearCalls(JNIEnv*, jclass) { zelu_emu_clear_calls(); }

JNIEXPORT jint JNICALL Java_org_kovran_EmulatorControls_liveContexts(JNIEnv*, jclass) {
    return zelu_emu_live_contexts();
}

JNIEXPORT jint JNICALL Java_org_kovran_EmulatorControls_callCount(JNIEnv* env, jclass, jbyteArray entry_point) {
    return zelu_emu_call_count(bytes_of(env, entry_point).c_str());
}

JNIEXPORT void JNICALL Java_org_kovran_EmulatorControls_injectFault(JNIEnv* env, jclass, jbyteArray entry_point,
                                                                    jint nth_call, jint result) {
    zelu_emu_inject_fault(bytes_of(env, entry_point).c_str(), nth_call, result);
}

// The "text" argument of every ZeluGetTransformerTokenizerTokensSize call so far, as UTF-8.
JNIEXPORT jobjectArray JNICALL Java_org_kovran_EmulatorControls_tokenizedTextBytes(JNIEnv* env, jclass) {
    const nlohmann::json calls = nlohmann::json::parse(zelu_emu_calls_json());
    std::vector<std::string> texts;
    for (const auto& call : calls) {
        if (call.at("fn") == "ZeluGetTransformerTokenizerTokensSize") texts.push_back(call.at("text").get<std::string>());
    }
    return java_byte_arrays(env, texts);
}

// The "count" the runtime answered to each ZeluGetTransformerTokenizerTokensSize call so far
// (-1 for a call that failed), in the order of tokenizedTextBytes.
JNIEXPORT jintArray JNICALL Java_org_kovran_EmulatorControls_tokenizedCounts(JNIEnv* env, jclass) {
    const nlohmann::json calls = nlohmann::json::parse(zelu_emu_calls_json());
    std::vector<jint> counts;
    for (const auto& call : calls) {
        if (call.at("fn") != "ZeluGetTransformerTokenizerTokensSize") continue;
        counts.push_back(call.contains("count") ? call.at("count").get<jint>() : -1);
    }
    jintArray out = env->NewIntArray(static_cast<jsize>(counts.size()));
    if (out != nullptr && !counts.empty()) env->SetIntArrayRegion(out, 0, static_cast<jsize>(counts.size()), counts.data());
    return out;
}

// Every prompt the runtime received as input since the last clear: the text of the size
// call before each ZeluSetInputTokens that succeeded.
JNIEXPORT jobjectArray JNICALL Java_org_kovran_EmulatorControls_sentPromptBytes(JNIEnv* env, jclass) {
    const nlohmann::json calls = nlohmann::json::parse(zelu_emu_calls_json());
    std::vector<std::string> prompts;
    std::string last;
    for (const auto& call : calls) {
        if (call.at("fn") == "ZeluGetTransformerTokenizerTokensSize") last = call.at("text").get<std::string>();
        if (call.at("fn") == "ZeluSetInputTokens" && call.at("result") == 0) prompts.push_back(last);
    }
    return java_byte_arrays(env, prompts);
}

// One greedy turn through the C API alone, with whole-character pieces: the bytes its
// callback received, or null when the instance could not be created or the turn failed.
// timing[0] receives the nanoseconds of vyr_llm_run, when timing is not null.
JNIEXPORT jbyteArray JNICALL Java_org_kovran_EmulatorControls_cReply(JNIEnv* env, jclass, jbyteArray model_path,
                                                                    jbyteArray user_text, jlongArray timing) {
    const std::string path = bytes_of(env, model_path);
    const std::string text = bytes_of(env, user_text);
    vyr_llm_param param{};
    param.model_path = path.c_str();
    param.sampling_mode = VYR_LLM_SAMPLING_ARG_MAX;
    vyr_llm_handle chat = nullptr;
    if (vyr_llm_init(&chat, &param, append_piece) != 0) return nullptr;
    kovran_generation_options options{};
    options.struct_size = sizeof options;
    options.utf8_whole = 1;
    std::string reply;
    int32_t failed = kovran_set_generation_options(chat, &options);
    if (failed == 0) {
        const vyr_llm_input input{VYR_LLM_INPUT_TEXT, text.c_str()};
        vyr_llm_run_option option{};
        option.keep_history = 1;
        timespec start{}, end{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        failed = vyr_llm_run(chat, &input, &option, &reply);
        clock_gettime(CLOCK_MONOTONIC, &end);
        if (timing != nullptr) {
            const jlong ns = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
            env->SetLongArrayRegion(timing, 0, 1, &ns);
        }
    }
    vyr_llm_uninit(chat);
    return failed == 0 ? java_bytes(env, reply) : nullptr;
}

// The library's text for these values, straight from its checks (null when they are in
// range): generation options with at most one stop text (null for none), the others at their
// defaults; or a parameter record in the given sampling mode.
JNIEXPORT jbyteArray JNICALL Java_org_kovran_EmulatorControls_optionsText(JNIEnv* env, jclass, jint max_new_tokens,
                                                                         jfloat min_p, jfloat repeat_penalty,
                                                                         jbyteArray stop_text) {
    const std::string stop = stop_text != nullptr ? bytes_of(env, stop_text) : std::string();
    const char* stops[] = {stop.c_str()};
    kovran_generation_options options{};
    options.struct_size = sizeof options;
    options.max_new_tokens = max_new_tokens;
    options.min_p = min_p;
    options.repeat_penalty = repeat_penalty;
    options.num_stop = stop_text != nullptr ? 1 : 0;
    options.stop = stop_text != nullptr ? stops : nullptr;
    return kovran_check_generation_options(&options) == 0 ? nullptr : java_bytes(env, kovran_last_error());
}

JNIEXPORT jbyteArray JNICALL Java_org_kovran_EmulatorControls_paramText(JNIEnv* env, jclass, jint sampling_mode,
                                                                       jint top_k, jfloat top_p, jfloat temperature) {
    vyr_llm_param param{};
    param.model_path = "model.json";
    param.sampling_mode = sampling_mode;
    param.top_k = top_k;
    param.top_p = top_p;
    param.temperature = temperature;
    return kovran_check_param(&param) == 0 ? nullptr : java_bytes(env, kovran_last_error());
}

// The library's text for restoring these messages (roles, and texts as UTF-8) into a new
// greedy instance of the model: null when it takes them, or when the instance could not be
// created (which the caller's turn then shows).
JNIEXPORT jbyteArray JNICALL Java_org_kovran_EmulatorControls_restoreText(JNIEnv* env, jclass, jbyteArray model_path,
                                                                         jintArray roles, jobjectArray texts) {
    const std::string path = bytes_of(env, model_path);
    const jsize count = env->GetArrayLength(roles);
    std::vector<jint> role_codes(static_cast<size_t>(count));
    if (count > 0) env->GetIntArrayRegion(roles, 0, count, role_codes.data());
    std::vector<std::string> owned;
    owned.reserve(static_cast<size_t>(count));
    for (jsize i = 0; i < count; ++i) {
        auto text = static_cast<jbyteArray>(env->GetObjectArrayElement(texts, i));
        owned.push_back(bytes_of(env, text));
        env->DeleteLocalRef(text);
    }
    std::vector<kovran_message> messages(static_cast<size_t>(count));
    for (size_t i = 0; i < messages.size(); ++i) {
        messages[i].role = role_codes[i];
        messages[i].text = owned[i].c_str();
        messages[i].text_bytes = static_cast<int32_t>(owned[i].size());
    }
    vyr_llm_param param{};
    param.model_path = path.c_str();
    param.sampling_mode = VYR_LLM_SAMPLING_ARG_MAX;
    vyr_llm_handle chat = nullptr;
    if (vyr_llm_init(&chat, &param, nullptr) != 0) return nullptr;
    const bool refused = kovran_restore_history(chat, messages.data(), count) != 0;
    const std::string text = refused ? kovran_last_error() : "";
    vyr_llm_uninit(chat);
    return refused ? java_bytes(env, text) : nullptr;
}

// Sends standard error to a temporary file until endCapture.
JNIEXPORT void JNICALL Java_org_kovran_EmulatorControls_beginCapture(JNIEnv*, jclass) {
    if (g_capture != nullptr) return;
    std::fflush(stderr);
    g_capture = std::tmpfile();
    if (g_capture == nullptr) return;
    g_saved_stderr = dup(2);
    dup2(fileno(g_capture), 2);
}

// Puts standard error back, writes what was captured to it, so that nothing is hidden from
// the test's own output, and returns the captured bytes.
JNIEXPORT jbyteArray JNICALL Java_org_kovran_EmulatorControls_endCaptureBytes(JNIEnv* env, jclass) {
    if (g_capture == nullptr) return java_bytes(env, "");
    std::fflush(stderr);
    dup2(g_saved_stderr, 2);
    close(g_saved_stderr);
    std::string captured;
    std::rewind(g_capture);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, g_capture)) > 0;) captured.append(buffer, n);
    std::fclose(g_capture);
    g_capture = nullptr;
    if (!captured.empty() && write(2, captured.data(), captured.size()) < 0) {
        // Nothing to do: the bytes still go back to the test.
    }
    return java_bytes(env, captured);
}

// The binding's own UTF-8 decoder, as the piece path uses it.
JNIEXPORT jstring JNICALL Java_org_kovran_EmulatorControls_decode(JNIEnv* env, jclass, jbyteArray utf8) {
    const std::string bytes = bytes_of(env, utf8);
    std::u16string units(bytes.size(), u'\0');
    units.resize(kovran_jni::utf8_to_utf16(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                           units.empty() ? nullptr : &units[0]));
    return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
}

}  // extern "C"
