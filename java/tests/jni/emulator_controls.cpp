// Test-only natives of org.kovran.EmulatorControls: the runtime emulator's record and
// faults, a reply taken straight from the C library, and the binding's UTF-8 decoder.
#include <jni.h>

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

// The binding's own UTF-8 decoder, as the piece path uses it.
JNIEXPORT jstring JNICALL Java_org_kovran_EmulatorControls_decode(JNIEnv* env, jclass, jbyteArray utf8) {
    const std::string bytes = bytes_of(env, utf8);
    std::u16string units(bytes.size(), u'\0');
    units.resize(kovran_jni::utf8_to_utf16(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                           units.empty() ? nullptr : &units[0]));
    return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
}

}  // extern "C"
