// The native half of org.kovran.KovranChat: a thin layer over libkovran.so's chat functions.
//
// Texts cross as bytes: Java hands in NUL-terminated UTF-8 arrays, and pieces go out as
// strings built here from UTF-16 with NewString, so that a desktop JVM and Android see the
// same bytes (their NewStringUTF disagree). The C library is always asked for
// whole-character pieces, so no piece ends inside a character.
//
// After every call into Java an exception check comes first; a pending exception is
// taken off the thread, the reply is ended, and the exception is thrown again only when
// the C run has returned. Every local reference of the per-piece path is deleted there,
// so a reply of any length keeps the local reference table flat.
//
// Everything here stands on kovran.h: why a call failed is the library's thread-local
// record, read right after the call and thrown as a KovranException.
#include <jni.h>

#include <cstdint>
#include <cstring>

#include "kovran.h"
#include "utf16.h"

#if defined(KOVRAN_JNI_JAVA_HEADERS)
// Written by javac -h from this build's classes.
#include "org_kovran_HeaderValues.h"
#include "org_kovran_KovranChat.h"

// Every value the Java side mirrors equals the header's, or the build stops here.
#define KOVRAN_JNI_MIRRORS(name) static_assert(org_kovran_HeaderValues_##name == name, #name " differs in Java")
KOVRAN_JNI_MIRRORS(VYR_LLM_TEMPLATE_TEXT_MAX);
KOVRAN_JNI_MIRRORS(KOVRAN_STOP_TEXTS_MAX);
KOVRAN_JNI_MIRRORS(KOVRAN_STOP_TEXT_BYTES_MAX);
KOVRAN_JNI_MIRRORS(KOVRAN_REPEAT_LAST_N_DEFAULT);
KOVRAN_JNI_MIRRORS(KOVRAN_REPEAT_LAST_N_MAX);
KOVRAN_JNI_MIRRORS(VYR_LLM_SAMPLING_ARG_MAX);
KOVRAN_JNI_MIRRORS(VYR_LLM_SAMPLING_TOP_P);
KOVRAN_JNI_MIRRORS(VYR_LLM_SAMPLING_TOP_K);
KOVRAN_JNI_MIRRORS(KOVRAN_END_NONE);
KOVRAN_JNI_MIRRORS(KOVRAN_END_TOKEN);
KOVRAN_JNI_MIRRORS(KOVRAN_END_STOP_SEQUENCE);
KOVRAN_JNI_MIRRORS(KOVRAN_END_STOP_TEXT);
KOVRAN_JNI_MIRRORS(KOVRAN_END_LENGTH);
KOVRAN_JNI_MIRRORS(KOVRAN_END_BREAK);
KOVRAN_JNI_MIRRORS(KOVRAN_END_RUNTIME);
KOVRAN_JNI_MIRRORS(KOVRAN_END_CONTEXT_FULL);
KOVRAN_JNI_MIRRORS(KOVRAN_END_ERROR);
KOVRAN_JNI_MIRRORS(KOVRAN_ERR_INVALID_ARGUMENT);
KOVRAN_JNI_MIRRORS(KOVRAN_ERR_BUSY);
KOVRAN_JNI_MIRRORS(KOVRAN_ERR_RUNTIME_NOT_FOUND);
KOVRAN_JNI_MIRRORS(KOVRAN_ERR_RUNTIME_INCOMPLETE);
KOVRAN_JNI_MIRRORS(KOVRAN_ERR_MODEL_REJECTED);
KOVRAN_JNI_MIRRORS(KOVRAN_ERR_RUNTIME_FAILED);
KOVRAN_JNI_MIRRORS(KOVRAN_ERR_OUT_OF_MEMORY);
KOVRAN_JNI_MIRRORS(KOVRAN_ERR_INTERNAL);
#undef KOVRAN_JNI_MIRRORS

// The slots of nativeRun's arrays, in the order native_run fills them.
static_assert(org_kovran_KovranChat_COUNT_END_REASON == 0 && org_kovran_KovranChat_COUNT_PROMPT_TOKENS == 1 &&
                  org_kovran_KovranChat_COUNT_GENERATED_TOKENS == 2 &&
                  org_kovran_KovranChat_COUNT_DELIVERED_TOKENS == 3 && org_kovran_KovranChat_COUNT_CONTEXT_USED == 4 &&
                  org_kovran_KovranChat_COUNT_CONTEXT_LIMIT == 5 && org_kovran_KovranChat_COUNTS == 6,
              "KovranChat.COUNT_* slots");
static_assert(org_kovran_KovranChat_TIME_FIRST_TOKEN_MS == 0 && org_kovran_KovranChat_TIME_TOKENS_PER_SECOND == 1 &&
                  org_kovran_KovranChat_TIMES == 2,
              "KovranChat.TIME_* slots");
#endif

namespace {

static_assert(sizeof(jchar) == sizeof(char16_t), "jchar holds one UTF-16 unit");

// Method ids of the Java side, found once in JNI_OnLoad and only read afterwards.
struct JavaSide {
    jclass sink_class = nullptr;      // a global reference, so the class and its ids stay valid
    jmethodID sink_piece = nullptr;   // boolean PieceSink.piece(String)
    jclass failure_class = nullptr;   // KovranException, a global reference
    jmethodID failure_init = nullptr; // KovranException(int code, String libraryText)
};
JavaSide g_java;

// A Java string of a library text: at most KOVRAN_ERROR_TEXT_MAX bytes of UTF-8. Null with
// an OutOfMemoryError pending when the VM has no room.
jstring java_string(JNIEnv* env, const char* text) {
    char16_t units[KOVRAN_ERROR_TEXT_MAX];
    const size_t bytes = strnlen(text, KOVRAN_ERROR_TEXT_MAX);
    const size_t count = kovran_jni::utf8_to_utf16(reinterpret_cast<const unsigned char*>(text), bytes, units);
    return env->NewString(reinterpret_cast<const jchar*>(units), static_cast<jsize>(count));
}

// Throws the reason of the library call that has just failed on this thread, before any
// other library call can replace it.
void throw_failure(JNIEnv* env) {
    const jint code = kovran_last_error_code();
    jstring text = java_string(env, kovran_last_error());
    if (text == nullptr) return;  // OutOfMemoryError
    jobject failure = env->NewObject(g_java.failure_class, g_java.failure_init, code, text);
    env->DeleteLocalRef(text);
    if (failure == nullptr) return;  // whatever the constructor threw
    env->Throw(static_cast<jthrowable>(failure));
    env->DeleteLocalRef(failure);
}

vyr_llm_handle chat_of(jlong handle) { return reinterpret_cast<vyr_llm_handle>(static_cast<intptr_t>(handle)); }

// A NUL-terminated byte[] from Java (see Utf8.terminated), readable as a C text for the
// length of one native call. Empty when the VM could not provide the bytes; an
// OutOfMemoryError is then pending.
class JavaText {
public:
    JavaText(JNIEnv* env, jbyteArray array)
        : env_(env), array_(array), bytes_(env->GetByteArrayElements(array, nullptr)) {}
    ~JavaText() {
        // Allowed with an exception pending; JNI_ABORT: nothing to copy back.
        if (bytes_ != nullptr) env_->ReleaseByteArrayElements(array_, bytes_, JNI_ABORT);
    }
    JavaText(const JavaText&) = delete;
    JavaText& operator=(const JavaText&) = delete;
    explicit operator bool() const { return bytes_ != nullptr; }
    const char* c_str() const { return reinterpret_cast<const char*>(bytes_); }

private:
    JNIEnv* env_;
    jbyteArray array_;
    jbyte* bytes_;
};

// The stop texts of one options call: up to KOVRAN_STOP_TEXTS_MAX Java arrays, held as C
// texts until the library has copied them. More are not held: the library gets their count
// alone, which it refuses in its own words.
class StopTexts {
public:
    StopTexts(JNIEnv* env, jobjectArray array) : env_(env), count_(env->GetArrayLength(array)) {
        if (count_ > KOVRAN_STOP_TEXTS_MAX) {
            complete_ = true;
            return;
        }
        for (jsize i = 0; i < count_; ++i) {
            arrays_[i] = static_cast<jbyteArray>(env->GetObjectArrayElement(array, i));
            if (env->ExceptionCheck()) return;
            ++held_;
            bytes_[i] = env->GetByteArrayElements(arrays_[i], nullptr);
            if (bytes_[i] == nullptr) return;
            texts_[i] = reinterpret_cast<const char*>(bytes_[i]);
        }
        complete_ = true;
    }
    ~StopTexts() {
        for (int i = 0; i < held_; ++i) {
            if (bytes_[i] != nullptr) env_->ReleaseByteArrayElements(arrays_[i], bytes_[i], JNI_ABORT);
            env_->DeleteLocalRef(arrays_[i]);
        }
    }
    StopTexts(const StopTexts&) = delete;
    StopTexts& operator=(const StopTexts&) = delete;
    // False when the VM could not provide a text; its exception is pending.
    bool complete() const { return complete_; }
    int32_t count() const { return count_; }
    const char* const* texts() const { return held_ > 0 ? texts_ : nullptr; }

private:
    JNIEnv* env_;
    int32_t count_;
    jbyteArray arrays_[KOVRAN_STOP_TEXTS_MAX] = {};
    jbyte* bytes_[KOVRAN_STOP_TEXTS_MAX] = {};
    const char* texts_[KOVRAN_STOP_TEXTS_MAX] = {};
    int32_t held_ = 0;
    bool complete_ = false;
};

// One reply in progress: the user data of vyr_llm_run, on the stack of nativeRun.
struct ReplyRun {
    JNIEnv* env;
    jobject sink;
    vyr_llm_handle chat;
    jthrowable failure = nullptr;  // thrown by Java during the run; rethrown after it
    bool ended = false;            // nothing more goes to Java
};

void end_reply(ReplyRun& run) {
    run.ended = true;
    vyr_llm_break(run.chat);
}

// Takes a pending exception off the thread, so that the C run can finish without JNI calls
// made under it, and ends the reply.
void take_failure(ReplyRun& run) {
    run.failure = run.env->ExceptionOccurred();
    run.env->ExceptionClear();
    end_reply(run);
}

// The C callback of every instance: runs on the thread of nativeRun, once per piece.
void on_piece(const vyr_llm_result* result, void* user_data, int32_t state) {
    if (state != VYR_LLM_STATE_RUNNING || user_data == nullptr) return;
    ReplyRun& run = *static_cast<ReplyRun*>(user_data);
    if (run.ended) return;
    const size_t bytes = strnlen(result->text, KOVRAN_PIECE_BYTES_MAX);
    if (bytes == 0) return;  // an empty piece tells the listener nothing
    char16_t units[KOVRAN_PIECE_BYTES_MAX];
    const size_t count = kovran_jni::utf8_to_utf16(reinterpret_cast<const unsigned char*>(result->text), bytes, units);

    JNIEnv* env = run.env;
    jstring piece = env->NewString(reinterpret_cast<const jchar*>(units), static_cast<jsize>(count));
    if (piece == nullptr) {
        take_failure(run);  // OutOfMemoryError
        return;
    }
    const jboolean more = env->CallBooleanMethod(run.sink, g_java.sink_piece, piece);
    if (env->ExceptionCheck()) {
        take_failure(run);
    } else if (!more) {
        end_reply(run);  // cancelled or closed
    }
    env->DeleteLocalRef(piece);
}

// The options of the Java side, always with whole-character pieces. `stops` must outlive
// the record.
kovran_generation_options options_of(jint max_new_tokens, jint seed, jfloat min_p, jfloat repeat_penalty,
                                     jint repeat_last_n, const StopTexts& stops) {
    kovran_generation_options options{};
    options.struct_size = sizeof options;
    options.utf8_whole = 1;
    options.max_new_tokens = max_new_tokens;
    options.seed = static_cast<uint32_t>(seed);
    options.min_p = min_p;
    options.repeat_penalty = repeat_penalty;
    options.repeat_last_n = repeat_last_n;
    options.num_stop = stops.count();
    options.stop = stops.texts();
    return options;
}

// ---- The native methods of KovranChat ----

jlong native_open(JNIEnv* env, jclass, jbyteArray model_path, jint sampling, jint top_k, jfloat top_p,
                  jfloat temperature) {
    JavaText path(env, model_path);
    if (!path) return 0;
    vyr_llm_param param{};
    param.model_path = path.c_str();
    param.sampling_mode = sampling;
    param.top_k = top_k;
    param.top_p = top_p;
    param.temperature = temperature;
    param.repeat_penalty = 1.0f;  // only logged by the library; GenerationOptions has the one that applies
    vyr_llm_handle chat = nullptr;
    if (vyr_llm_init(&chat, &param, on_piece) != 0) {
        throw_failure(env);
        return 0;
    }
    return static_cast<jlong>(reinterpret_cast<intptr_t>(chat));
}

void native_free(JNIEnv*, jclass, jlong handle) {
    // A runtime that refuses to destroy its context leaves the instance behind; the
    // library logs that, and nothing here could do better.
    vyr_llm_uninit(chat_of(handle));
}

// A failed turn is no failure here: its report says KOVRAN_END_ERROR.
void native_run(JNIEnv* env, jobject, jlong handle, jbyteArray text, jboolean keep_history, jboolean enable_thinking,
                jobject sink, jlongArray counts, jdoubleArray times) {
    JavaText user_text(env, text);
    if (!user_text) return;
    const vyr_llm_handle chat = chat_of(handle);
    const vyr_llm_input input{VYR_LLM_INPUT_TEXT, user_text.c_str()};
    vyr_llm_run_option option{};
    option.keep_history = keep_history ? 1 : 0;
    option.enable_thinking = enable_thinking ? 1 : 0;

    ReplyRun run{env, sink, chat};
    vyr_llm_run(chat, &input, &option, &run);

    kovran_turn_report report{};
    report.struct_size = sizeof report;
    int32_t used = 0;
    int32_t limit = 0;
    // Stops at the first call that fails, so that its reason is the thread's latest.
    const bool reported =
        kovran_get_turn_report(chat, &report) == 0 && kovran_get_context_usage(chat, &used, &limit) == 0;
    if (run.failure != nullptr) {
        env->Throw(run.failure);
        return;
    }
    if (!reported) {
        throw_failure(env);
        return;
    }
    // The slot order of KovranChat's COUNT_* and TIME_* constants.
    const jlong count_values[] = {report.end_reason, report.prompt_tokens, report.generated_tokens,
                                  report.delivered_tokens, used, limit};
    env->SetLongArrayRegion(counts, 0, sizeof count_values / sizeof count_values[0], count_values);
    if (env->ExceptionCheck()) return;
    const jdouble time_values[] = {report.time_to_first_token_ms, report.decode_tokens_per_second};
    env->SetDoubleArrayRegion(times, 0, sizeof time_values / sizeof time_values[0], time_values);
}

void native_break(JNIEnv*, jclass, jlong handle) { vyr_llm_break(chat_of(handle)); }

void native_reset(JNIEnv*, jclass, jlong handle) { vyr_llm_reset(chat_of(handle)); }

void native_set_template(JNIEnv* env, jclass, jlong handle, jbyteArray system, jbyteArray prefix, jbyteArray suffix) {
    JavaText s(env, system);
    if (!s) return;
    JavaText p(env, prefix);
    if (!p) return;
    JavaText x(env, suffix);
    if (!x) return;
    vyr_llm_set_chat_template(chat_of(handle), s.c_str(), p.c_str(), x.c_str());
}

void native_set_options(JNIEnv* env, jclass, jlong handle, jint max_new_tokens, jint seed, jfloat min_p,
                        jfloat repeat_penalty, jint repeat_last_n, jobjectArray stop_texts) {
    StopTexts stops(env, stop_texts);
    if (!stops.complete()) return;
    const kovran_generation_options options =
        options_of(max_new_tokens, seed, min_p, repeat_penalty, repeat_last_n, stops);
    if (kovran_set_generation_options(chat_of(handle), &options) != 0) throw_failure(env);
}

void native_context_usage(JNIEnv* env, jclass, jlong handle, jintArray usage) {
    int32_t values[2] = {0, 0};
    if (kovran_get_context_usage(chat_of(handle), &values[0], &values[1]) != 0) {
        throw_failure(env);
        return;
    }
    const jint out[2] = {values[0], values[1]};
    env->SetIntArrayRegion(usage, 0, 2, out);
}

// ---- The library's checks, which need no instance: null, or the text of the first value
// out of range ----

jstring native_check_param(JNIEnv* env, jclass, jint sampling, jint top_k, jfloat top_p, jfloat temperature) {
    vyr_llm_param param{};
    param.model_path = "";  // checked only for being there; open hands over the real one
    param.sampling_mode = sampling;
    param.top_k = top_k;
    param.top_p = top_p;
    param.temperature = temperature;
    return kovran_check_param(&param) == 0 ? nullptr : java_string(env, kovran_last_error());
}

jstring native_check_options(JNIEnv* env, jclass, jint max_new_tokens, jfloat min_p, jfloat repeat_penalty,
                             jint repeat_last_n, jobjectArray stop_texts) {
    StopTexts stops(env, stop_texts);
    if (!stops.complete()) return nullptr;
    const kovran_generation_options options =
        options_of(max_new_tokens, 0, min_p, repeat_penalty, repeat_last_n, stops);
    return kovran_check_generation_options(&options) == 0 ? nullptr : java_string(env, kovran_last_error());
}

// OpenJDK's jni.h declares the name and signature as char*, the NDK's as const char*.
JNINativeMethod native_method(const char* name, const char* signature, void* function) {
    return JNINativeMethod{const_cast<char*>(name), const_cast<char*>(signature), function};
}

template <typename F>
void* function_of(F* f) {
    return reinterpret_cast<void*>(f);
}

}  // namespace

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;

    const JNINativeMethod methods[] = {
        native_method("nativeOpen", "([BIIFF)J", function_of(native_open)),
        native_method("nativeFree", "(J)V", function_of(native_free)),
        native_method("nativeRun", "(J[BZZLorg/kovran/PieceSink;[J[D)V", function_of(native_run)),
        native_method("nativeBreak", "(J)V", function_of(native_break)),
        native_method("nativeReset", "(J)V", function_of(native_reset)),
        native_method("nativeSetTemplate", "(J[B[B[B)V", function_of(native_set_template)),
        native_method("nativeSetOptions", "(JIIFFI[[B)V", function_of(native_set_options)),
        native_method("nativeContextUsage", "(J[I)V", function_of(native_context_usage)),
        native_method("nativeCheckParam", "(IIFF)Ljava/lang/String;", function_of(native_check_param)),
        native_method("nativeCheckOptions", "(IFFI[[B)Ljava/lang/String;", function_of(native_check_options)),
    };
    // A failure below leaves its exception pending (NoClassDefFoundError, NoSuchMethodError),
    // and the VM reports it from System.loadLibrary.
    jclass chat = env->FindClass("org/kovran/KovranChat");
    if (chat == nullptr) return JNI_ERR;
    const jint registered = env->RegisterNatives(chat, methods, sizeof methods / sizeof methods[0]);
    env->DeleteLocalRef(chat);
    if (registered != JNI_OK) return JNI_ERR;

    jclass sink = env->FindClass("org/kovran/PieceSink");
    if (sink == nullptr) return JNI_ERR;
    g_java.sink_piece = env->GetMethodID(sink, "piece", "(Ljava/lang/String;)Z");
    if (g_java.sink_piece != nullptr) g_java.sink_class = static_cast<jclass>(env->NewGlobalRef(sink));
    env->DeleteLocalRef(sink);
    if (g_java.sink_class == nullptr) return JNI_ERR;

    jclass failure = env->FindClass("org/kovran/KovranException");
    if (failure == nullptr) return JNI_ERR;
    g_java.failure_init = env->GetMethodID(failure, "<init>", "(ILjava/lang/String;)V");
    if (g_java.failure_init != nullptr) g_java.failure_class = static_cast<jclass>(env->NewGlobalRef(failure));
    env->DeleteLocalRef(failure);
    if (g_java.failure_class == nullptr) return JNI_ERR;
    return JNI_VERSION_1_6;
}
