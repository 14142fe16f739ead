// The native half of org.kovran.KovranChat: a thin layer over libkovran.so's chat functions.
//
// Texts cross as bytes: Java hands in NUL-terminated UTF-8 arrays, and pieces go out as
// strings built here from UTF-16 with NewString, so that a desktop JVM and Android see the
// same bytes (their NewStringUTF disagree). The C library is always asked for
// whole-character pieces, so no piece ends inside a character. Each piece goes out with its
// channel (kovran_piece_channel, read inside the callback), so that Java hands thinking and
// answer to different listener methods.
//
// After every call into Java an exception check comes first; a pending exception is
// taken off the thread, the reply is ended, and the exception is thrown again only when
// the C run has returned. Every local reference of the per-piece path is deleted there,
// so a reply of any length keeps the local reference table flat.
//
// A cancel from another thread can land after the C library has taken a token but before
// its piece reaches the listener. Such a piece is withheld, and so is every later one; the
// reply then reports KOVRAN_END_BREAK and leaves the withheld tokens out of its count, so
// that what Java reports is what the listener received.
//
// Everything here stands on kovran.h: why a call failed is the library's thread-local
// record, read right after the call and thrown as a KovranException.
#include <jni.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kovran.h"
#include "utf16.h"

// PieceSink.piece's answers.
constexpr jint kDelivered = 0;      // the listener has the piece
constexpr jint kDeliveredLast = 1;  // it has it, and the reply is to end
constexpr jint kWithheld = 2;       // a cancel came first: the listener did not get it

#if defined(KOVRAN_JNI_JAVA_HEADERS)
// Written by javac -h from this build's classes.
#include "org_kovran_HeaderValues.h"
#include "org_kovran_KovranChat.h"
#include "org_kovran_PieceSink.h"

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
KOVRAN_JNI_MIRRORS(KOVRAN_ERR_CONTEXT_FULL);
KOVRAN_JNI_MIRRORS(KOVRAN_ERR_OUT_OF_MEMORY);
KOVRAN_JNI_MIRRORS(KOVRAN_ERR_INTERNAL);
KOVRAN_JNI_MIRRORS(KOVRAN_ERR_INVALID_FORMAT);
KOVRAN_JNI_MIRRORS(KOVRAN_HISTORY_TURNS_MAX);
KOVRAN_JNI_MIRRORS(KOVRAN_HISTORY_BYTES_MAX);
KOVRAN_JNI_MIRRORS(KOVRAN_ROLE_USER);
KOVRAN_JNI_MIRRORS(KOVRAN_ROLE_ASSISTANT);
KOVRAN_JNI_MIRRORS(KOVRAN_CONTEXT_DROP);
KOVRAN_JNI_MIRRORS(KOVRAN_CONTEXT_KEEP_RECENT);
KOVRAN_JNI_MIRRORS(KOVRAN_THINKING_INLINE);
KOVRAN_JNI_MIRRORS(KOVRAN_THINKING_SEPARATE);
KOVRAN_JNI_MIRRORS(KOVRAN_THINKING_HIDE);
KOVRAN_JNI_MIRRORS(KOVRAN_CHANNEL_ANSWER);
KOVRAN_JNI_MIRRORS(KOVRAN_CHANNEL_THINKING);
KOVRAN_JNI_MIRRORS(KOVRAN_THINKING_MARKER_BYTES_MAX);
KOVRAN_JNI_MIRRORS(KOVRAN_FORMAT_TEXT);
KOVRAN_JNI_MIRRORS(KOVRAN_FORMAT_JSON);
KOVRAN_JNI_MIRRORS(KOVRAN_FORMAT_JSON_SCHEMA);
KOVRAN_JNI_MIRRORS(KOVRAN_FORMAT_GRAMMAR);
KOVRAN_JNI_MIRRORS(KOVRAN_WHITESPACE_COMPACT);
KOVRAN_JNI_MIRRORS(KOVRAN_WHITESPACE_FLEXIBLE);
KOVRAN_JNI_MIRRORS(KOVRAN_WHITESPACE_RUN_MAX);
KOVRAN_JNI_MIRRORS(KOVRAN_FORMAT_TEXT_BYTES_MAX);
KOVRAN_JNI_MIRRORS(KOVRAN_LOG_ERROR);
KOVRAN_JNI_MIRRORS(KOVRAN_LOG_WARN);
KOVRAN_JNI_MIRRORS(KOVRAN_LOG_INFO);
KOVRAN_JNI_MIRRORS(KOVRAN_LOG_DEBUG);
#undef KOVRAN_JNI_MIRRORS

// The slots of nativeRun's arrays, in the order native_run fills them.
static_assert(org_kovran_KovranChat_COUNT_END_REASON == 0 && org_kovran_KovranChat_COUNT_PROMPT_TOKENS == 1 &&
                  org_kovran_KovranChat_COUNT_GENERATED_TOKENS == 2 &&
                  org_kovran_KovranChat_COUNT_DELIVERED_TOKENS == 3 && org_kovran_KovranChat_COUNT_CONTEXT_USED == 4 &&
                  org_kovran_KovranChat_COUNT_CONTEXT_LIMIT == 5 && org_kovran_KovranChat_COUNT_REBUILT == 6 &&
                  org_kovran_KovranChat_COUNT_TURNS_KEPT == 7 && org_kovran_KovranChat_COUNT_TURNS_LEFT_OUT == 8 &&
                  org_kovran_KovranChat_COUNT_TURNS_FORGOTTEN == 9 &&
                  org_kovran_KovranChat_COUNT_THINKING_TOKENS == 10 && org_kovran_KovranChat_COUNT_ANSWER_TOKENS == 11 &&
                  org_kovran_KovranChat_COUNT_BUDGET_CLOSED == 12 &&
                  org_kovran_KovranChat_COUNT_FORMAT_COMPLETE == 13 && org_kovran_KovranChat_COUNTS == 14,
              "KovranChat.COUNT_* slots");
static_assert(org_kovran_KovranChat_TIME_FIRST_TOKEN_MS == 0 && org_kovran_KovranChat_TIME_TOKENS_PER_SECOND == 1 &&
                  org_kovran_KovranChat_TIMES == 2,
              "KovranChat.TIME_* slots");
static_assert(org_kovran_PieceSink_DELIVERED == kDelivered && org_kovran_PieceSink_DELIVERED_LAST == kDeliveredLast &&
                  org_kovran_PieceSink_WITHHELD == kWithheld,
              "PieceSink.piece's answers");
#endif

namespace {

static_assert(sizeof(jchar) == sizeof(char16_t), "jchar holds one UTF-16 unit");

// Method ids of the Java side, found once in JNI_OnLoad and only read afterwards.
struct JavaSide {
    jclass sink_class = nullptr;      // a global reference, so the class and its ids stay valid
    jmethodID sink_piece = nullptr;   // int PieceSink.piece(String, int channel)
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
// length of one native call; a null array reads as a NULL text. Empty when the VM could not
// provide the bytes; an OutOfMemoryError is then pending.
class JavaText {
public:
    JavaText(JNIEnv* env, jbyteArray array)
        : env_(env), array_(array), bytes_(array != nullptr ? env->GetByteArrayElements(array, nullptr) : nullptr) {}
    ~JavaText() {
        // Allowed with an exception pending; JNI_ABORT: nothing to copy back.
        if (bytes_ != nullptr) env_->ReleaseByteArrayElements(array_, bytes_, JNI_ABORT);
    }
    JavaText(const JavaText&) = delete;
    JavaText& operator=(const JavaText&) = delete;
    explicit operator bool() const { return array_ == nullptr || bytes_ != nullptr; }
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
    bool cancelled = false;        // a cancel ended the reply (not a failure in Java)
    bool withheld = false;         // a piece the library streamed never reached the listener
    int32_t withheld_tokens = 0;   // the tokens of the withheld pieces, for the reply's count
    // The piece before the current one, to tell a long token's later pieces from new tokens.
    uint32_t previous_token = 0;
    size_t previous_bytes = 0;
    bool any_piece = false;
};

// Whole-character pieces of one long token are cut at KOVRAN_PIECE_BYTES_MAX bytes between
// characters, so every piece of it but the last has at least this many bytes.
constexpr size_t kCutPieceBytesMin = KOVRAN_PIECE_BYTES_MAX - 3;

// Counts a piece the listener does not get. The library counted its token when it took the
// token's text; a later piece of a long token, after a piece of it that was counted either
// way, adds no token.
void withhold(ReplyRun& run, uint32_t token_id) {
    const bool continues_token =
        run.any_piece && token_id == run.previous_token && run.previous_bytes >= kCutPieceBytesMin;
    run.withheld = true;
    if (!continues_token) ++run.withheld_tokens;
}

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

// Hands one piece of `channel` (KOVRAN_CHANNEL_*) to Java, unless the reply has ended.
void hand_on(ReplyRun& run, const vyr_llm_result& result, size_t bytes, int32_t channel) {
    if (run.ended) {
        // A piece of a token the runtime had generated before it heard of the end.
        if (run.cancelled) withhold(run, result.token_id);
        return;
    }
    char16_t units[KOVRAN_PIECE_BYTES_MAX];
    const size_t count = kovran_jni::utf8_to_utf16(reinterpret_cast<const unsigned char*>(result.text), bytes, units);

    JNIEnv* env = run.env;
    jstring piece = env->NewString(reinterpret_cast<const jchar*>(units), static_cast<jsize>(count));
    if (piece == nullptr) {
        take_failure(run);  // OutOfMemoryError
        return;
    }
    const jint answer = env->CallIntMethod(run.sink, g_java.sink_piece, piece, static_cast<jint>(channel));
    if (env->ExceptionCheck()) {
        take_failure(run);
    } else if (answer != kDelivered) {
        // Cancelled or closed, before the listener had this piece or while it had it.
        run.cancelled = true;
        if (answer == kWithheld) withhold(run, result.token_id);
        end_reply(run);
    }
    env->DeleteLocalRef(piece);
}

// The C callback of every instance: runs on the thread of nativeRun, once per piece.
void on_piece(const vyr_llm_result* result, void* user_data, int32_t state) {
    if (state != VYR_LLM_STATE_RUNNING || user_data == nullptr) return;
    ReplyRun& run = *static_cast<ReplyRun*>(user_data);
    const size_t bytes = strnlen(result->text, KOVRAN_PIECE_BYTES_MAX);
    if (bytes == 0) return;  // an empty piece tells the listener nothing
    // The channel belongs to the piece being delivered: it is read here, during the callback.
    hand_on(run, *result, bytes, kovran_piece_channel(run.chat));
    run.previous_token = result->token_id;
    run.previous_bytes = bytes;
    run.any_piece = true;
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

    static_assert(sizeof(kovran_turn_report) >= KOVRAN_TURN_REPORT_SIZE_0_4, "the report's format field");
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
    if (run.withheld) {
        // The listener's reply is shorter than the library's: it ended by the cancel, whatever
        // the library saw next. A failure and a full window say more, and stay.
        if (report.end_reason != KOVRAN_END_ERROR && report.end_reason != KOVRAN_END_CONTEXT_FULL) {
            report.end_reason = KOVRAN_END_BREAK;
        }
        report.delivered_tokens =
            report.delivered_tokens > run.withheld_tokens ? report.delivered_tokens - run.withheld_tokens : 0;
    }
    // The slot order of KovranChat's COUNT_* and TIME_* constants.
    const jlong count_values[] = {report.end_reason, report.prompt_tokens, report.generated_tokens,
                                  report.delivered_tokens, used, limit, report.rebuilt, report.turns_kept,
                                  report.turns_left_out, report.turns_forgotten, report.thinking_tokens,
                                  report.answer_tokens, report.budget_closed, report.format_complete};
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

// ---- Conversations ----

jint native_history_size(JNIEnv* env, jclass, jlong handle) {
    int32_t count = 0;
    if (kovran_get_history(chat_of(handle), nullptr, 0, &count) != 0) {
        throw_failure(env);
        return 0;
    }
    return count;
}

// The first roles.length messages of the transcript; Java sized both arrays with
// nativeHistorySize under the chat's lock, so the transcript has not changed since.
void native_history(JNIEnv* env, jclass, jlong handle, jintArray roles, jobjectArray texts) {
    const jsize capacity = env->GetArrayLength(roles);
    std::vector<kovran_message> messages(static_cast<size_t>(capacity));
    int32_t count = 0;
    if (kovran_get_history(chat_of(handle), messages.data(), capacity, &count) != 0) {
        throw_failure(env);
        return;
    }
    const jsize written = count < capacity ? count : capacity;
    std::vector<jint> role_codes(static_cast<size_t>(written));
    std::vector<char16_t> units;
    for (jsize i = 0; i < written; ++i) {
        const kovran_message& m = messages[static_cast<size_t>(i)];
        role_codes[static_cast<size_t>(i)] = m.role;
        const size_t bytes = m.text_bytes > 0 ? static_cast<size_t>(m.text_bytes) : 0;
        units.resize(bytes > 0 ? bytes : 1);
        const size_t length = kovran_jni::utf8_to_utf16(reinterpret_cast<const unsigned char*>(m.text), bytes, units.data());
        jstring text = env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(length));
        if (text == nullptr) return;  // OutOfMemoryError
        env->SetObjectArrayElement(texts, i, text);
        env->DeleteLocalRef(text);
        if (env->ExceptionCheck()) return;
    }
    if (written > 0) env->SetIntArrayRegion(roles, 0, written, role_codes.data());
}

// `texts` holds the messages' texts one after another, each followed by a NUL; lengths[i]
// is the bytes of text i without it. The library checks every message and copies the texts.
void native_restore_history(JNIEnv* env, jclass, jlong handle, jintArray roles, jbyteArray texts, jintArray lengths) {
    const jsize count = env->GetArrayLength(roles);
    const jsize total = env->GetArrayLength(texts);
    std::vector<jint> role_codes(static_cast<size_t>(count));
    std::vector<jint> text_bytes(static_cast<size_t>(count));
    if (count > 0) {
        env->GetIntArrayRegion(roles, 0, count, role_codes.data());
        env->GetIntArrayRegion(lengths, 0, count, text_bytes.data());
        if (env->ExceptionCheck()) return;
    }
    // An empty array has no elements to pin, and the library reads no text for count 0.
    jbyte empty = 0;
    jbyte* bytes = total > 0 ? env->GetByteArrayElements(texts, nullptr) : &empty;
    if (bytes == nullptr) return;  // OutOfMemoryError
    std::vector<kovran_message> messages(static_cast<size_t>(count));
    int64_t at = 0;
    for (jsize i = 0; i < count; ++i) {
        kovran_message& m = messages[static_cast<size_t>(i)];
        m.role = role_codes[static_cast<size_t>(i)];
        m.text_bytes = text_bytes[static_cast<size_t>(i)];
        // Java lays the texts out so; a text outside the array would be read as NULL.
        const bool inside = m.text_bytes >= 0 && at + m.text_bytes < total;
        m.text = inside ? reinterpret_cast<const char*>(bytes + at) : nullptr;
        at += static_cast<int64_t>(m.text_bytes) + 1;
    }
    const int32_t failed = kovran_restore_history(chat_of(handle), messages.data(), count);
    if (total > 0) env->ReleaseByteArrayElements(texts, bytes, JNI_ABORT);
    if (failed != 0) throw_failure(env);
}

jint native_count_tokens(JNIEnv* env, jclass, jlong handle, jbyteArray text) {
    JavaText t(env, text);
    if (!t) return 0;
    int32_t count = 0;
    if (kovran_count_tokens(chat_of(handle), t.c_str(), &count) != 0) {
        throw_failure(env);
        return 0;
    }
    return count;
}

void native_set_context_policy(JNIEnv* env, jclass, jlong handle, jint mode, jint reserve_tokens) {
    kovran_context_policy policy{};
    policy.struct_size = sizeof policy;
    policy.mode = mode;
    policy.reserve_tokens = reserve_tokens;
    if (kovran_set_context_policy(chat_of(handle), &policy) != 0) throw_failure(env);
}

// `none`: no options, which the library takes as INLINE without a budget. A null marker is
// the family's. The library checks every value against the instance's family and template.
void native_set_thinking(JNIEnv* env, jclass, jlong handle, jboolean none, jint mode, jint budget_tokens,
                         jbyteArray open, jbyteArray close) {
    JavaText o(env, open);
    if (!o) return;
    JavaText c(env, close);
    if (!c) return;
    kovran_thinking_options options{};
    options.struct_size = sizeof options;
    options.mode = mode;
    options.budget_tokens = budget_tokens;
    options.open = o.c_str();
    options.close = c.c_str();
    if (kovran_set_thinking(chat_of(handle), none ? nullptr : &options) != 0) throw_failure(env);
}

// The schema or grammar is compiled, and copied, by the library here; `definition` is null
// for the kinds without one, which the library then gets as NULL.
void native_set_response_format(JNIEnv* env, jclass, jlong handle, jint kind, jbyteArray definition,
                                jint whitespace) {
    JavaText text(env, definition);
    if (!text) return;
    kovran_response_format format{};
    format.struct_size = sizeof format;
    format.kind = kind;
    format.text = text.c_str();
    format.whitespace = whitespace;
    if (kovran_set_response_format(chat_of(handle), &format) != 0) throw_failure(env);
}

// ---- Logging, for the whole process ----

void native_set_log_level(JNIEnv*, jclass, jint level) { kovran_log_set_level(level); }

jint native_log_level(JNIEnv*, jclass) { return kovran_log_get_level(); }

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
        native_method("nativeHistorySize", "(J)I", function_of(native_history_size)),
        native_method("nativeHistory", "(J[I[Ljava/lang/String;)V", function_of(native_history)),
        native_method("nativeRestoreHistory", "(J[I[B[I)V", function_of(native_restore_history)),
        native_method("nativeCountTokens", "(J[B)I", function_of(native_count_tokens)),
        native_method("nativeSetContextPolicy", "(JII)V", function_of(native_set_context_policy)),
        native_method("nativeSetThinking", "(JZII[B[B)V", function_of(native_set_thinking)),
        native_method("nativeSetResponseFormat", "(JI[BI)V", function_of(native_set_response_format)),
        native_method("nativeSetLogLevel", "(I)V", function_of(native_set_log_level)),
        native_method("nativeLogLevel", "()I", function_of(native_log_level)),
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
    g_java.sink_piece = env->GetMethodID(sink, "piece", "(Ljava/lang/String;I)I");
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
