/*
 * Kovran: on-device LLM chat for Android on 64-bit Arm.
 *
 * An application creates an instance from a model file, a sampling mode and a
 * streaming callback, then sends user turns one at a time. Kovran formats each
 * turn as the chat prompt of the model's family, drives the accelerator runtime
 * (libzelu.so, opened at run time by that bare name), chooses every token,
 * detects the end of the turn and streams the text to the callback.
 *
 * Threads: every function below runs on the caller's thread. One instance
 * serves one call at a time; the one exception is vyr_llm_break(), which may be
 * called during vyr_llm_run() from another thread or from inside the callback.
 * Different instances may be used on different threads at the same time.
 *
 * Results: functions returning int32_t give 0 for success and 1 for failure
 * unless their comment says otherwise. No C++ exception ever leaves the library.
 *
 * Logging: diagnostics go to the Android log under the tag "KOVRAN". The level
 * (0 error .. 3 debug, default 1) is read once from the system property
 * "vendor.KOVRAN_LOG_LEVEL" unless kovran_log_set_level() is called first.
 */
#ifndef KOVRAN_H
#define KOVRAN_H

#include <stdint.h>

#if defined(KOVRAN_BUILDING)
#define KOVRAN_API __attribute__((visibility("default")))
#else
#define KOVRAN_API
#endif

#define KOVRAN_VERSION_MAJOR 0
#define KOVRAN_VERSION_MINOR 1
#define KOVRAN_VERSION_PATCH 0
/* Also printed as "kovran_version: ..." on standard output by every vyr_llm_init(). */
#define KOVRAN_VERSION_STRING "0.1.0"

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/*-*************************************
 *  Records
 ***************************************/

/* Opaque handle of one instance: one loaded model and one running conversation. */
typedef struct vyr_llm_instance* vyr_llm_handle;

/* Sampling modes of vyr_llm_param.sampling_mode. */
enum {
    VYR_LLM_SAMPLING_ARG_MAX = 0, /* greedy: the largest logit */
    VYR_LLM_SAMPLING_TOP_P = 1,   /* nucleus sampling; reads top_p and temperature */
    VYR_LLM_SAMPLING_TOP_K = 2    /* top-k sampling; reads top_k and temperature */
};

/* Read by vyr_llm_init() during the call only; nothing keeps a reference into it. */
typedef struct vyr_llm_param {
    const char* model_path; /* model file, handed to the runtime; must not be NULL */
    int32_t sampling_mode;  /* VYR_LLM_SAMPLING_* */
    int32_t top_k;          /* candidates kept (top-k mode) */
    float top_p;            /* probability mass kept (top-p mode) */
    float temperature;      /* softmax temperature (top-k and top-p modes); <= 0: largest logit */
    float repeat_penalty;   /* stored and logged; token selection does not apply it */
} vyr_llm_param;

/* Input kinds of vyr_llm_input.input_type. */
enum { VYR_LLM_INPUT_TEXT = 0 /* the only kind accepted */ };

/* One user turn. */
typedef struct vyr_llm_input {
    int32_t input_type; /* VYR_LLM_INPUT_TEXT */
    const char* text;   /* the user's message, NUL-terminated UTF-8; copied during the call */
} vyr_llm_input;

/* Per-turn options. */
typedef struct vyr_llm_run_option {
    int32_t reserved;        /* not read */
    int32_t keep_history;    /* nonzero: the next run continues this conversation; 0: it starts afresh */
    int32_t enable_thinking; /* allow a thinking section (families that have one) */
} vyr_llm_run_option;

/* Passed by address to every callback of a run; valid only during that callback. The
 * final call repeats the last delivered token; in a turn that delivered none it carries
 * token_id 0 and whatever text the instance held before. */
typedef struct vyr_llm_result {
    const char* text;  /* text of the latest delivered token, NUL-terminated, at most 127 bytes
                          (longer texts are cut, possibly inside a UTF-8 sequence) */
    uint32_t token_id; /* the latest delivered token id (low 32 bits of the runtime's id) */
} vyr_llm_result;

/* Callback states. */
enum {
    VYR_LLM_STATE_RUNNING = 0,  /* one call per delivered token, in generation order */
    VYR_LLM_STATE_FINISHED = 1, /* last call of a turn that ended normally */
    VYR_LLM_STATE_ERROR = 2     /* last call of a turn whose generation failed after it started */
};

/*
 * Streaming callback, given to vyr_llm_init().
 *
 * Runs on the thread that called vyr_llm_run(), between two waits for the
 * runtime. `result` and its text are valid only until the callback returns:
 * copy what you keep. `user_data` is the last argument of vyr_llm_run(),
 * passed through unchanged.
 *
 * The callback may call vyr_llm_break() on the same instance to end the turn
 * (the turn then finishes with VYR_LLM_STATE_FINISHED). It must not call
 * vyr_llm_run(), vyr_llm_reset(), vyr_llm_set_chat_template() or
 * vyr_llm_uninit() on that instance.
 *
 * A turn that fails before generation starts makes no call; a turn dropped
 * because the conversation outgrew the model makes no final call.
 */
typedef void (*vyr_llm_callback)(const vyr_llm_result* result, void* user_data, int32_t state);

/*-*************************************
 *  Chat
 ***************************************/

/*
 * Creates an instance: loads the runtime (once per process, retried after a
 * failure), creates a runtime context for param->model_path, gives the runtime
 * one output buffer per output tensor, and registers the token selection for
 * this instance. `param` is read during the call only; `callback` may be NULL
 * (no calls are made). Returns 0 and writes *handle, or 1 and leaves *handle
 * untouched with nothing left allocated (also when handle, param or
 * param->model_path is NULL, and when an output buffer cannot be allocated).
 * A model with more than 64 inputs or outputs keeps its first 64 of each.
 * Prints the version banner on standard output on every call.
 */
KOVRAN_API int32_t vyr_llm_init(vyr_llm_handle* handle, const vyr_llm_param* param,
                                vyr_llm_callback callback);

/*
 * Destroys an instance and frees everything it owns. Returns 0 when the
 * instance is gone (and for a NULL handle, which does nothing). Returns 1 when
 * the runtime refused to destroy its context: the handle then stays valid for
 * a further vyr_llm_uninit() and for nothing else. Must not overlap a run.
 */
KOVRAN_API int32_t vyr_llm_uninit(vyr_llm_handle handle);

/*
 * Runs one chat turn and blocks until it ends, streaming each token to the
 * callback on this thread. Not to be called from inside the callback, nor while
 * another call on this instance (other than vyr_llm_break()) is in progress.
 * `input` and its text are copied and `option` is read during the call;
 * `user_data` goes unchanged to every callback of this turn.
 *
 * The turn ends at an end token of the model's family, at the family's stop
 * text where it has one, or when the runtime stops generating; the callback
 * then gets VYR_LLM_STATE_FINISHED and the result is 0. With
 * option->keep_history 0 the conversation is cleared afterwards.
 *
 * Returns 1 for a failure: a runtime call failed, or the runtime reported a
 * token position outside output 0. A failure after generation started ends
 * with VYR_LLM_STATE_ERROR; every failure clears the conversation, except when
 * the input was rejected before a prompt was built. Also returns 0 for two
 * turns dropped because the conversation outgrew the model: it is cleared, and
 * the turn makes no final callback.
 * NULL handle, input, input text or option: returns 1 and does nothing.
 */
KOVRAN_API int32_t vyr_llm_run(vyr_llm_handle handle, const vyr_llm_input* input,
                               const vyr_llm_run_option* option, void* user_data);

/* Clears the conversation; the next turn opens a new one. Keeps the sampling
 * parameters, any custom template, and the last prompt and token text. Must not
 * overlap a run. Always returns 0 (NULL: does nothing). */
KOVRAN_API int32_t vyr_llm_reset(vyr_llm_handle handle);

/* Asks the runtime to end the current generation; the running vyr_llm_run()
 * then finishes its turn normally. Safe from another thread during a run and
 * from inside the callback. Always returns 0 (NULL: does nothing). */
KOVRAN_API int32_t vyr_llm_break(vyr_llm_handle handle);

/*
 * Installs a custom chat template for all later turns of this instance: the
 * system text opens each new conversation, prefix and suffix wrap every user
 * text. The texts are copied (at most 255 bytes each); NULL counts as empty.
 * A template cannot be removed, only replaced. Always returns 0. Must not
 * overlap a run.
 */
KOVRAN_API int32_t vyr_llm_set_chat_template(vyr_llm_handle handle, const char* system,
                                             const char* prefix, const char* suffix);

/*-*************************************
 *  Model catalogue
 ***************************************/

/* Model families: 0 "deepseek", 1 "gemma", 2 "gemma3", 3 "llama", 4 "qwen",
 * 5 "tiny_llama", 6 "tiny_llama_v0_4", 7 "phi_1_5", 8 "phi_2", 9 "minicpm4".
 * Tensor element types: 0 "u8", 1 "i8", 2 "u16", 3 "i16", 4 "u32", 5 "i32",
 * 6 "u64", 7 "i64", 8 "fp16", 9 "fp32". */

/* Last component of a file path (after the last '/', or, in a path without
 * any '/', after the last '\\'). The caller frees the result with free();
 * NULL only when memory runs out. `path` must not be NULL. */
KOVRAN_API char* common_get_model_name(const char* path);

/* Printable names of the codes above; "Unknown" for any other code. Static text. */
KOVRAN_API const char* common_get_data_type_string(int32_t data_type);
KOVRAN_API const char* common_get_model_type_string(int32_t model_type);
KOVRAN_API const char* common_get_sampling_mode_string(int32_t sampling_mode);

/* Writes the family's end-of-sequence and end-of-turn token ids. For a code
 * outside the catalogue it writes neither and prints a notice on standard output. */
KOVRAN_API void common_get_EOS_EOT(int32_t model_type, uint32_t* eos_token, uint32_t* eot_token);

/*-*************************************
 *  Token selection
 ***************************************/

/* The per-step record of the runtime (see the runtime boundary). */
struct ZeluOutputPrediction;

/*
 * The runtime's per-step callback, registered by vyr_llm_init() with the
 * instance as `user_data`; applications do not call it. Chooses the next token
 * from the newest logits row, sets the record's stop flag on an end token, and
 * always returns a token id. Runs on the runtime's thread; each thread keeps its
 * own candidate lists and random generators, so threads may call it at once.
 * The sampling parameters are read from `user_data` on every call.
 * A record without a readable row (no positions, NULL logits) or a NULL
 * `user_data` ends the turn: stop is set and the result is the instance's
 * end-of-turn token (0 without an instance). A NULL `prediction` returns 0.
 */
KOVRAN_API int32_t common_transformer_output_prediction_handler(struct ZeluOutputPrediction* prediction,
                                                                void* user_data);

/*-*************************************
 *  Logging
 ***************************************/

enum {
    KOVRAN_LOG_ERROR = 0,
    KOVRAN_LOG_WARN = 1,
    KOVRAN_LOG_INFO = 2,
    KOVRAN_LOG_DEBUG = 3
};

/* The current level, 0 to 3. The first call reads "vendor.KOVRAN_LOG_LEVEL"
 * (a digit, or error/warn/warning/info/debug) unless a level was set before. */
KOVRAN_API int32_t kovran_log_get_level(void);

/* Sets the level, clamped to 0..3; the property is not consulted afterwards. */
KOVRAN_API void kovran_log_set_level(int32_t level);

/* Writes one record "[func:line] message" when `level` <= the current level.
 * `func` may be NULL ("?"); a NULL `fmt` writes nothing. At most 1023 bytes. */
KOVRAN_API void kovran_log_print(int32_t level, const char* func, int32_t line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Appends free text to a line buffer shared by the process; each '\n' writes
 * the pending line as one info record (empty lines are dropped), and a line
 * reaching 4096 bytes is written out in pieces. */
KOVRAN_API void kovran_log_raw_print(int32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
} /* extern "C" */

/*-*************************************
 *  Prompt builders (C++ callers)
 ***************************************/
extern "C" {
/*
 * Replaces *prompt with the chat prompt of `model_type` for one user turn: the
 * family's opening text when *first_turn is nonzero (any nonzero byte), its
 * later-turn joiner otherwise, then the user turn and the assistant header.
 * Sets *first_turn to 0. Returns 0, or 1 for a model type outside the catalogue
 * (a notice on standard output), a NULL first_turn or prompt, or exhausted memory;
 * prompt and flag are then untouched. `enable_thinking` matters for "deepseek" only.
 * A "llama" opening carries today's local date; when the clock or the local-time
 * conversion fails, its "Today Date" line is left out.
 */
KOVRAN_API int32_t common_build_prompt(std::string user_text, bool* first_turn, std::string* prompt,
                                       int32_t model_type, int32_t enable_thinking);

/*
 * Same for a custom template: the system text on the first turn (then clears
 * *first_turn), the family's later-turn joiner on later turns, then prefix,
 * user text and suffix. NULL texts count as empty. Returns 0; 1 only for a NULL
 * first_turn or prompt, or exhausted memory (prompt and flag then untouched).
 */
KOVRAN_API int32_t common_build_prompt_use_customer(std::string user_text, const char* system,
                                                    const char* prefix, const char* suffix,
                                                    bool* first_turn, std::string* prompt,
                                                    int32_t model_type);
}
#endif /* __cplusplus */

#endif /* KOVRAN_H */
