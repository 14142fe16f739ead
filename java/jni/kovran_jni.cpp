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
#include <dlfcn.h>
#include <jni.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "kovran.h"
#include "runtime/zelu.h"  // the runtime's entry-point list, for telling what a runtime lacks
#include "utf16.h"

namespace {

static_assert(sizeof(jchar) == sizeof(char16_t), "jchar holds one UTF-16 unit");

// Method ids of the Java side, found once in JNI_OnLoad and only read afterwards.
struct JavaSide {
    jclass sink_class = nullptr;      // a global reference, so the class and its ids stay valid
    jmethodID sink_piece = nullptr;   // boolean PieceSink.piece(String)
};
JavaSide g_java;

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
// texts until the library has copied them.
class StopTexts {
public:
    StopTexts(JNIEnv* env, jobjectArray array) : env_(env) {
        const jsize count = env->GetArrayLength(array);
        if (count > KOVRAN_STOP_TEXTS_MAX) return;  // Java checks the count; refused here all the same
        for (jsize i = 0; i < count; ++i) {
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
    bool complete() const { return complete_; }
    int32_t count() const { return held_; }
    const char* const* texts() const { return held_ > 0 ? texts_ : nullptr; }

private:
    JNIEnv* env_;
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

// Why vyr_llm_init failed, when the runtime is to blame: libzelu.so cannot be opened or
// lacks entry points. Empty when the runtime looks complete, so the model was refused.
std::string runtime_problem() {
    dlerror();
    void* runtime = dlopen("libzelu.so", RTLD_LAZY);
    if (runtime == nullptr) {
        const char* why = dlerror();
        return std::string("the runtime libzelu.so was not found: ") + (why != nullptr ? why : "no reason given");
    }
    std::string missing;
#define KOVRAN_JNI_LOOK_UP(name, params)                  \
    if (dlsym(runtime, #name) == nullptr) {               \
        missing += missing.empty() ? "" : ", ";           \
        missing += #name;                                 \
    }
    ZELU_ENTRY_POINTS(KOVRAN_JNI_LOOK_UP)
#undef KOVRAN_JNI_LOOK_UP
    // Balances this dlopen only: the library keeps a handle of its own once loaded.
    dlclose(runtime);
    return missing.empty() ? std::string() : "the runtime libzelu.so is incomplete: it lacks " + missing;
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
    if (vyr_llm_init(&chat, &param, on_piece) != 0) return 0;
    return static_cast<jlong>(reinterpret_cast<intptr_t>(chat));
}

jstring native_runtime_problem(JNIEnv* env, jclass) {
    try {
        const std::string problem = runtime_problem();
        if (problem.empty()) return nullptr;
        std::u16string units(problem.size(), u'\0');
        units.resize(kovran_jni::utf8_to_utf16(reinterpret_cast<const unsigned char*>(problem.data()), problem.size(),
                                               &units[0]));
        return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
    } catch (const std::bad_alloc&) {
        return nullptr;  // then the message blames the model; the library's log tells the rest
    }
}

void native_free(JNIEnv*, jclass, jlong handle) {
    // A runtime that refuses to destroy its context leaves the instance behind; the
    // library logs that, and nothing here could do better.
    vyr_llm_uninit(chat_of(handle));
}

jint native_run(JNIEnv* env, jobject, jlong handle, jbyteArray text, jboolean keep_history,
                jboolean enable_thinking, jobject sink, jlongArray counts, jdoubleArray times) {
    JavaText user_text(env, text);
    if (!user_text) return 0;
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
    const bool reported =
        kovran_get_turn_report(chat, &report) == 0 && kovran_get_context_usage(chat, &used, &limit) == 0;
    if (run.failure != nullptr) {
        env->Throw(run.failure);
        return 0;
    }
    if (!reported) return 1;
    // The slot order of KovranChat's COUNT_* and TIME_* constants.
    const jlong count_values[] = {report.end_reason, report.prompt_tokens, report.generated_tokens,
                                  report.delivered_tokens, used, limit};
    env->SetLongArrayRegion(counts, 0, sizeof count_values / sizeof count_values[0], count_values);
    if (env->ExceptionCheck()) return 0;
    const jdouble time_values[] = {report.time_to_first_token_ms, report.decode_tokens_per_second};
    env->SetDoubleArrayRegion(times, 0, sizeof time_values / sizeof time_values[0], time_values);
    return 0;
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

jint native_set_options(JNIEnv* env, jclass, jlong handle, jint max_new_tokens, jint seed, jfloat min_p,
                        jfloat repeat_penalty, jint repeat_last_n, jobjectArray stop_texts) {
    StopTexts stops(env, stop_texts);
    if (!stops.complete()) return 1;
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
    return kovran_set_generation_options(chat_of(handle), &options) == 0 ? 0 : 1;
}

jint native_context_usage(JNIEnv* env, jclass, jlong handle, jintArray usage) {
    int32_t values[2] = {0, 0};
    if (kovran_get_context_usage(chat_of(handle), &values[0], &values[1]) != 0) return 1;
    const jint out[2] = {values[0], values[1]};
    env->SetIntArrayRegion(usage, 0, 2, out);
    return 0;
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
        native_method("nativeRuntimeProblem", "()Ljava/lang/String;", function_of(native_runtime_problem)),
        native_method("nativeFree", "(J)V", function_of(native_free)),
        native_method("nativeRun", "(J[BZZLorg/kovran/PieceSink;[J[D)I", function_of(native_run)),
        native_method("nativeBreak", "(J)V", function_of(native_break)),
        native_method("nativeReset", "(J)V", function_of(native_reset)),
        native_method("nativeSetTemplate", "(J[B[B[B)V", function_of(native_set_template)),
        native_method("nativeSetOptions", "(JIIFFI[[B)I", function_of(native_set_options)),
        native_method("nativeContextUsage", "(J[I)I", function_of(native_context_usage)),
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
    return JNI_VERSION_1_6;
}
