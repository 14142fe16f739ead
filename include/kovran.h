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
 *  Limits
 ***************************************/

/* Bytes of text one callback carries at most (vyr_llm_result.text, without its NUL). */
#define VYR_LLM_TOKEN_TEXT_MAX 127
/* Bytes kept of each text given to vyr_llm_set_chat_template(). */
#define VYR_LLM_TEMPLATE_TEXT_MAX 255
/* Input and output tensors an instance keeps; a model with more keeps its first ones. */
#define VYR_LLM_MAX_TENSORS 64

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
    float repeat_penalty;   /* stored and logged only; kovran_generation_options.repeat_penalty
                               is the penalty that token selection applies */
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
    const char* text;  /* text of the latest delivered token, NUL-terminated, at most
                          VYR_LLM_TOKEN_TEXT_MAX bytes (longer texts are cut, possibly inside a
                          UTF-8 sequence, unless whole-character pieces are asked for: see
                          kovran_generation_options.utf8_whole) */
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
 * A model with more than VYR_LLM_MAX_TENSORS inputs or outputs keeps its first
 * VYR_LLM_MAX_TENSORS of each.
 * Prints the version banner on standard output on every call.
 */
KOVRAN_API int32_t vyr_llm_init(vyr_llm_handle* handle, const vyr_llm_param* param,
                                vyr_llm_callback callback);

/*
 * Destroys an instance and frees everything it owns. Returns 0 when the
 * instance is gone (and for a NULL handle, which does nothing). Returns 1 when
 * the runtime refused to destroy its context: the handle then stays valid for
 * a further vyr_llm_uninit() and for nothing else. Must not overlap a run: a call
 * during one (from its callback, say) returns 1 with KOVRAN_ERR_BUSY and leaves the
 * instance as it was.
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
 * NULL handle, input, input text or option: returns 1 and does nothing; so does a call
 * while a run of this instance is in progress (KOVRAN_ERR_BUSY), from its callback say.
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
 * text. The texts are copied (at most VYR_LLM_TEMPLATE_TEXT_MAX bytes each);
 * NULL counts as empty.
 * A template cannot be removed, only replaced. Always returns 0. Must not
 * overlap a run.
 */
KOVRAN_API int32_t vyr_llm_set_chat_template(vyr_llm_handle handle, const char* system,
                                             const char* prefix, const char* suffix);

/*-*************************************
 *  Failure reasons
 ***************************************/

/*
 * Every function above and below that can return 1 records why, for the calling thread
 * only (no handle exists yet when vyr_llm_init() fails): a code, and one line of plain
 * English that names what failed, for example "max_new_tokens: -1 is not allowed: 0 (no
 * cap) or more" or "the runtime libzelu.so is incomplete: it lacks ZeluBreakTransformer".
 * A call that succeeds leaves the record as it was, so read it right after the call
 * that returned 1. What the library writes on standard output or to the log stays as
 * described for each function; this record comes in addition.
 */

/* Bytes of a failure text at most, without its NUL. */
#define KOVRAN_ERROR_TEXT_MAX 255

/* Failure codes. Published values never change and are never reused; later versions add
 * codes after the last one, so treat an unknown code as a failure of its own kind. */
enum {
    KOVRAN_ERR_NONE = 0,               /* no Kovran call on this thread has failed yet */
    KOVRAN_ERR_INVALID_ARGUMENT = 1,   /* an argument or field: the text names it, its value, the allowed values */
    KOVRAN_ERR_BUSY = 2,               /* the call must not overlap a run of this instance, and one is running */
    KOVRAN_ERR_RUNTIME_NOT_FOUND = 3,  /* libzelu.so could not be opened: the dynamic loader's text */
    KOVRAN_ERR_RUNTIME_INCOMPLETE = 4, /* libzelu.so lacks entry points: every missing one by name */
    KOVRAN_ERR_MODEL_REJECTED = 5,     /* the runtime refused the model file: the entry point and its result */
    KOVRAN_ERR_RUNTIME_FAILED = 6,     /* a runtime call failed or answered out of range: its name and result */
    KOVRAN_ERR_CONTEXT_FULL = 7,       /* the prompt cannot fit any context window */
    KOVRAN_ERR_OUT_OF_MEMORY = 8,      /* memory ran out */
    KOVRAN_ERR_INTERNAL = 9,           /* an unexpected failure inside the library */
    KOVRAN_ERR_INVALID_FORMAT = 10     /* a schema or grammar that cannot be compiled: where and why */
};

/* The code of the most recent failed Kovran call on this thread; KOVRAN_ERR_NONE before
 * any failure. */
KOVRAN_API int32_t kovran_last_error_code(void);

/* The text of the most recent failed Kovran call on this thread: one line without a
 * trailing newline, at most KOVRAN_ERROR_TEXT_MAX bytes of UTF-8 (a longer text is cut
 * between characters); "" before any failure. Never NULL. Owned by the library and valid
 * until the next Kovran call on this thread: copy what you keep. */
KOVRAN_API const char* kovran_last_error(void);

/*
 * Checks a parameter record against the values token selection gives a meaning to, and
 * loads nothing: model_path not NULL; sampling_mode one of VYR_LLM_SAMPLING_*; in top-k
 * mode top_k 1 or more; in top-p mode top_p from 0 to 1; in both, temperature finite and
 * 0 or more. Fields the mode does not read are not checked. Returns 0, or 1 with the
 * reason (KOVRAN_ERR_INVALID_ARGUMENT) for the first field out of range or a NULL param.
 * vyr_llm_init() itself takes any values, as it always has; call this first to refuse
 * what a user typed with the library's own words. Any thread, any time.
 */
KOVRAN_API int32_t kovran_check_param(const vyr_llm_param* param);

/*-*************************************
 *  Generation controls (opt-in)
 ***************************************/

/*
 * Records that may grow start with `struct_size`: set it to sizeof the record
 * as your header declares it. A record grows only by fields at its end, and every
 * size a version published stays accepted (kovran_turn_report names its sizes);
 * any other size is rejected with result 1.
 *
 * With no options set (or after kovran_set_generation_options(h, NULL)) every
 * turn behaves exactly as described for vyr_llm_run(): one callback per token,
 * its text cut at VYR_LLM_TOKEN_TEXT_MAX bytes.
 */

#define KOVRAN_STOP_TEXTS_MAX 8         /* stop texts per instance */
#define KOVRAN_STOP_TEXT_BYTES_MAX 64   /* bytes of one stop text (at least 1) */
#define KOVRAN_REPEAT_LAST_N_DEFAULT 64 /* window when repeat_last_n is 0 */
#define KOVRAN_REPEAT_LAST_N_MAX 4096
/* Largest piece a callback receives in any mode, in bytes, without the NUL. */
#define KOVRAN_PIECE_BYTES_MAX VYR_LLM_TOKEN_TEXT_MAX

typedef struct kovran_generation_options {
    uint32_t struct_size; /* sizeof(kovran_generation_options) */

    /* Nonzero: every piece ends on a UTF-8 character boundary. Bytes of a character
     * that a token leaves incomplete wait for the next token; bytes that can never
     * form a valid character (a stray continuation byte, an invalid lead byte, an
     * overlong form, a surrogate, a sequence cut short by a new lead byte) arrive
     * as U+FFFD, one per maximal invalid subpart; an incomplete character left at
     * the end of the turn arrives as U+FFFD before the final call. A piece may
     * then hold the bytes of several tokens, and a long token text comes as
     * several pieces of at most KOVRAN_PIECE_BYTES_MAX bytes, cut between
     * characters; no byte is dropped. token_id names the newest token whose
     * bytes the piece ends with. 0 (default): pieces as described above. */
    int32_t utf8_whole;

    /* > 0: the reply ends after this many tokens (the family's end tokens are not
     * counted, as they are never delivered): the library ends the generation and
     * the turn finishes normally (VYR_LLM_STATE_FINISHED, result 0,
     * KOVRAN_END_LENGTH). 0 (default): no cap. Negative: invalid. */
    int32_t max_new_tokens;

    /* Nonzero: the instance draws from one MT19937 generator of its own, seeded
     * with this value (the standard single-value seeding) when the options are
     * set and again at the start of every new conversation (the first turn
     * after vyr_llm_init() or vyr_llm_reset(), after a turn with keep_history 0,
     * and after a dropped or failed turn). The same model, options and turns then
     * give the same replies in any process on any architecture. 0 (default): each
     * runtime thread draws from generators seeded from the system's random device. */
    uint32_t seed;

    /* In (0, 1): in the top-k and top-p modes, candidates whose weight is below
     * min_p times the largest candidate's weight are left out before the draw (in
     * top-p before the nucleus cut); the order of the rest is unchanged.
     * 0 (default): off. NaN, negative or >= 1: invalid. */
    float min_p;

    /* > 1 (finite): for every token choice, in every sampling mode, the logit of
     * each distinct token among the last repeat_last_n tokens of the conversation
     * (prompt and reply tokens of every kept turn) is divided by this value when
     * positive and multiplied by it otherwise, and the choice runs on those
     * values. The runtime's logits are not written. 0 or 1 (default): off. Below
     * 1 (but not 0), NaN or infinite: invalid. vyr_llm_param.repeat_penalty plays
     * no part: it is stored and logged only. */
    float repeat_penalty;
    /* The window of repeat_penalty: 0 (default) means KOVRAN_REPEAT_LAST_N_DEFAULT;
     * at most KOVRAN_REPEAT_LAST_N_MAX. Negative: invalid. */
    int32_t repeat_last_n;

    /* Stop texts: the reply ends at the first occurrence of any of them in its
     * bytes, wherever it falls across tokens. The text before it is delivered; the
     * stop text and whatever follows are not (KOVRAN_END_STOP_TEXT). A tail that
     * could still become a stop text is held back until it is decided; held-back
     * text that does not become one is delivered before the final call. The
     * family's own end tokens and stop sequence act first. With utf8_whole the
     * repaired text is searched, and a stop text that begins inside a character
     * ends the reply before that character. num_stop: 0 (default) to
     * KOVRAN_STOP_TEXTS_MAX; stop: num_stop NUL-terminated texts of 1 to
     * KOVRAN_STOP_TEXT_BYTES_MAX bytes, copied by the call (NULL when num_stop is 0). */
    int32_t num_stop;
    const char* const* stop;
} kovran_generation_options;

/*
 * Sets the generation options of an instance from the next turn on; they last
 * until set again and survive vyr_llm_reset(). The record and its texts are
 * copied. NULL `options` restores the defaults. Returns 0, or 1 for a NULL
 * handle, a wrong struct_size or any value outside its range, and also when
 * called during a run of this instance (from the callback, say): nothing then
 * changes. Must not overlap a run.
 */
KOVRAN_API int32_t kovran_set_generation_options(vyr_llm_handle handle, const kovran_generation_options* options);

/*
 * Checks options as kovran_set_generation_options() would, without an instance: 0 when
 * every field is in range (NULL counts as the defaults), otherwise 1 with the reason of
 * the first field out of range (KOVRAN_ERR_INVALID_ARGUMENT). Any thread, any time.
 */
KOVRAN_API int32_t kovran_check_generation_options(const kovran_generation_options* options);

/* Why the last turn ended: kovran_turn_report.end_reason. */
enum {
    KOVRAN_END_NONE = 0,          /* no turn yet */
    KOVRAN_END_TOKEN = 1,         /* the model wrote an end token of its family */
    KOVRAN_END_STOP_SEQUENCE = 2, /* the family's fixed stop sequence ("tiny_llama") */
    KOVRAN_END_STOP_TEXT = 3,     /* one of the caller's stop texts */
    KOVRAN_END_LENGTH = 4,        /* max_new_tokens reached */
    KOVRAN_END_BREAK = 5,         /* vyr_llm_break() from the caller */
    KOVRAN_END_RUNTIME = 6,       /* the runtime stopped by itself, the input length reached included */
    KOVRAN_END_CONTEXT_FULL = 7,  /* the conversation outgrew the window: the turn was dropped and the
                                     conversation cleared, or, under KOVRAN_CONTEXT_KEEP_RECENT, refused or
                                     its reply ended at the window with the conversation kept */
    KOVRAN_END_ERROR = 8          /* the turn failed (vyr_llm_run() returned 1) */
};

typedef struct kovran_turn_report {
    uint32_t struct_size;     /* set by the caller: sizeof(kovran_turn_report) */
    int32_t end_reason;       /* KOVRAN_END_* */
    int32_t prompt_tokens;    /* tokens of this turn's prompt */
    int32_t generated_tokens; /* tokens the runtime generated and reported, end tokens included */
    int32_t delivered_tokens; /* tokens whose text went into the reply (cut ones included) */
    int32_t reserved;         /* 0 */
    int64_t delivered_bytes;  /* bytes handed to the callback in state VYR_LLM_STATE_RUNNING */
    /* Times in milliseconds on the monotonic clock that the run's log lines use. */
    double time_to_first_token_ms;   /* from the call of vyr_llm_run() to the first token's arrival */
    double prefill_ms;               /* the first token's pass: the prompt's processing and its first step */
    double decode_ms;                /* every later token's pass */
    double decode_tokens_per_second; /* later tokens per second of decode_ms; 0 without any */

    /* Added in 0.2 (KOVRAN_TURN_REPORT_SIZE_0_2): the conversation's window. */
    int32_t rebuilt;               /* 1: this turn started a new runtime conversation from the
                                      transcript (after kovran_restore_history(), or by
                                      KOVRAN_CONTEXT_KEEP_RECENT); 0 otherwise */
    int32_t turns_kept;            /* with rebuilt: the transcript's turns its prompt holds */
    int32_t turns_left_out;        /* with rebuilt: the older turns left out to make room */
    int32_t rebuilt_prompt_tokens; /* with rebuilt: tokens of the rebuilt prompt (= prompt_tokens) */
    int32_t turns_forgotten;       /* oldest turns the transcript let go of after this turn, to
                                      stay within its bound */
    int32_t reserved2;             /* 0 */

    /* Added in 0.3 (KOVRAN_TURN_REPORT_SIZE_0_3): the thinking section, counted when
     * thinking options are set (kovran_set_thinking()); 0 otherwise. */
    int32_t thinking_tokens; /* tokens of the thinking section, its markers included */
    int32_t answer_tokens;   /* tokens after it (the whole reply without a section), end tokens not counted */
    int32_t budget_closed;   /* 1: budget_tokens ran out and the library closed the section */
    int32_t reserved3;       /* 0 */

    /* Added in 0.4 (KOVRAN_TURN_REPORT_SIZE_0_4): the response format. */
    int32_t format_complete; /* 1: a format is set and the reply is a whole string of it; 0 otherwise */
    int32_t reserved4;       /* 0 */
} kovran_turn_report;

/* Every size of kovran_turn_report ever published; each stays accepted and gets the
 * fields it holds. */
#define KOVRAN_TURN_REPORT_SIZE_0_1 64
#define KOVRAN_TURN_REPORT_SIZE_0_2 88
#define KOVRAN_TURN_REPORT_SIZE_0_3 104
#define KOVRAN_TURN_REPORT_SIZE_0_4 112

/*
 * Copies the report of the last turn of this instance into *report, whose
 * struct_size the caller sets to one of the published sizes (sizeof of the record
 * the caller was built with); only the fields that size holds are written. Before
 * the first turn: KOVRAN_END_NONE and zeros. A turn rejected before its prompt was
 * built reports KOVRAN_END_ERROR with zero counts. Returns 0, or 1 for NULL
 * arguments, another struct_size, or a call during a run of this instance. Must not
 * overlap a run.
 */
KOVRAN_API int32_t kovran_get_turn_report(vyr_llm_handle handle, kovran_turn_report* report);

/*
 * The positions the conversation holds now (*used) and the most the model
 * allows (*limit), so that an app can warn or reset before a turn is dropped:
 * a turn whose prompt brings used to limit or beyond is dropped. Returns 0, or
 * 1 for NULL arguments or a call during a run (nothing written then). Must not
 * overlap a run.
 */
KOVRAN_API int32_t kovran_get_context_usage(vyr_llm_handle handle, int32_t* used, int32_t* limit);

/*-*************************************
 *  Conversations (opt-in)
 ***************************************/

/*
 * The transcript. Every instance records its current conversation as turns: the
 * user's text as given to vyr_llm_run(), and the reply as the callback received it
 * (after whole-character repair and the stop-text cut, a thinking prefix included
 * when it was delivered). A turn that ends normally (an end token, a break, the cap,
 * a stop text, the runtime) adds what was delivered; a turn that failed or was
 * dropped adds nothing. A new conversation empties it: init, vyr_llm_reset(), a turn
 * with keep_history 0, and a failed or dropped turn that clears the conversation.
 * The transcript holds at most KOVRAN_HISTORY_TURNS_MAX turns and
 * KOVRAN_HISTORY_BYTES_MAX bytes of text; beyond that the oldest turns are let go
 * (kovran_turn_report.turns_forgotten says how many).
 */
#define KOVRAN_HISTORY_TURNS_MAX 4096
#define KOVRAN_HISTORY_BYTES_MAX (8 * 1024 * 1024)

/* Roles of kovran_message.role. */
enum { KOVRAN_ROLE_USER = 0, KOVRAN_ROLE_ASSISTANT = 1 };

/* One message of a conversation: a user turn or the reply to it. */
typedef struct kovran_message {
    int32_t role;       /* KOVRAN_ROLE_* */
    int32_t text_bytes; /* bytes of text, without its NUL */
    const char* text;   /* UTF-8, NUL-terminated */
} kovran_message;

/*
 * Writes the first min(capacity, total) messages of the transcript, oldest first (a
 * user message, then its reply, turn by turn), and sets *count to the total, so
 * that capacity 0 sizes the array (messages may then be NULL). The texts point into
 * the instance and stay valid until the next call that changes the conversation: a
 * run, vyr_llm_reset(), kovran_restore_history(), vyr_llm_uninit(). Returns 0, or 1
 * for a NULL handle or count, a negative capacity, NULL messages with capacity
 * above 0, or a call during a run. Must not overlap a run.
 */
KOVRAN_API int32_t kovran_get_history(vyr_llm_handle handle, kovran_message* messages, int32_t capacity,
                                      int32_t* count);

/*
 * Replaces the conversation with `count` messages (user and assistant alternating,
 * starting with a user message and ending with a reply; texts copied) and clears the
 * runtime's conversation; count 0 gives an empty new conversation. The next
 * vyr_llm_run() sends one prompt that holds the restored turns and its own, rendered
 * as the live conversation's prompts and replies were: the family's opening (or the
 * custom template's system text), then for each turn the text before the user's
 * text, the user's text, the text after it, the reply and the family's later-turn
 * joiner; then the new turn. Turns that do not fit the window together with the new
 * turn and the reserve of the context policy are left out, oldest first, whatever
 * the policy (the turn report says how many). Returns 0, or 1 with nothing changed
 * for a NULL handle, a negative or odd count, NULL messages with count above 0, a
 * role out of order, a NULL text, a text_bytes that is not the text's length (the
 * reason names the message's index), more than the transcript's bound, or a call
 * during a run. Must not overlap a run.
 */
KOVRAN_API int32_t kovran_restore_history(vyr_llm_handle handle, const kovran_message* messages, int32_t count);

/* What a turn does when the conversation would outgrow the window: kovran_context_policy.mode. */
enum {
    KOVRAN_CONTEXT_DROP = 0,       /* the turn is dropped and the conversation cleared (the default) */
    KOVRAN_CONTEXT_KEEP_RECENT = 1 /* old turns make room, the opening and the new turn stay */
};

typedef struct kovran_context_policy {
    uint32_t struct_size;   /* sizeof(kovran_context_policy) */
    int32_t mode;           /* KOVRAN_CONTEXT_* */
    /* Positions kept free for the reply when choosing what fits: 0 means the smaller
     * of 256 and a quarter of the window; otherwise 1 to the window less one. */
    int32_t reserve_tokens;
} kovran_context_policy;

/*
 * Sets what the next turns do when the conversation would outgrow the window. The
 * window is the model's maximum length, or its input length where that is smaller.
 *
 * KOVRAN_CONTEXT_KEEP_RECENT: before a turn whose prompt would bring the conversation
 * plus the reserve to the window, the library starts a new runtime conversation and
 * sends a rebuilt prompt: the opening, the most recent whole turns of the transcript
 * that fit with the new turn and the reserve, then the new turn (never half a turn;
 * the new user text is never cut). A new turn that does not fit even alone is refused
 * as a dropped turn is (result 0, no callback, KOVRAN_END_CONTEXT_FULL), but the
 * conversation and the transcript stay, and the last error (KOVRAN_ERR_CONTEXT_FULL)
 * says by how many tokens it is over. A reply that reaches the window while it is
 * generated ends with a final call of state VYR_LLM_STATE_FINISHED and
 * KOVRAN_END_CONTEXT_FULL; its text stays in the transcript and the next turn is
 * rebuilt.
 *
 * NULL `policy` restores KOVRAN_CONTEXT_DROP. The policy lasts until set again and
 * survives vyr_llm_reset(). Returns 0, or 1 for a NULL handle, a wrong struct_size, a
 * mode or reserve out of range, or a call during a run. Must not overlap a run.
 */
KOVRAN_API int32_t kovran_set_context_policy(vyr_llm_handle handle, const kovran_context_policy* policy);

/*
 * The runtime's token count of `text` tokenized as a turn's prompt is (the family's
 * tokenizer settings), into *count. Returns 0, or 1 for NULL arguments, a failing
 * runtime (KOVRAN_ERR_RUNTIME_FAILED), or a call during a run (KOVRAN_ERR_BUSY).
 * Must not overlap a run.
 */
KOVRAN_API int32_t kovran_count_tokens(vyr_llm_handle handle, const char* text, int32_t* count);

/*-*************************************
 *  The thinking section (opt-in)
 ***************************************/

/*
 * Reasoning models write a thinking section before the answer. It starts where the prompt
 * opened it ("deepseek" with thinking allowed: the reply begins inside it; a custom
 * template whose text before the reply ends with the open marker), or where the open
 * marker stands at the reply's start (after blanks), and ends at the close marker, found
 * across tokens as stop texts are. A reply has at most one section.
 */

/* How the section reaches the callback: kovran_thinking_options.mode. */
enum {
    KOVRAN_THINKING_INLINE = 0,   /* as every reply streams without options (the default) */
    KOVRAN_THINKING_SEPARATE = 1, /* thinking and answer in separate pieces; see kovran_piece_channel() */
    KOVRAN_THINKING_HIDE = 2      /* only the answer is delivered */
};

/* The channel of a piece: kovran_piece_channel(). */
enum { KOVRAN_CHANNEL_ANSWER = 0, KOVRAN_CHANNEL_THINKING = 1 };

/* Bytes of a marker at most. */
#define KOVRAN_THINKING_MARKER_BYTES_MAX 64

typedef struct kovran_thinking_options {
    uint32_t struct_size; /* sizeof(kovran_thinking_options) */
    int32_t mode;         /* KOVRAN_THINKING_* */
    /* > 0: once the section has taken this many tokens without closing, the library
     * chooses the close marker's tokens (tokenized once through the runtime) as the next
     * tokens, and the reply goes on with the answer. Where the model has begun the close
     * marker's tokens, the library finishes them instead. 0: no budget. */
    int32_t budget_tokens;
    int32_t reserved; /* 0 */
    /* The markers, 1 to KOVRAN_THINKING_MARKER_BYTES_MAX bytes each, copied. NULL: the
     * family's ("<think>" and "</think>" for "deepseek"); a custom template and a family
     * without a section need both. */
    const char* open;
    const char* close;
} kovran_thinking_options;

/*
 * Sets how the next turns deliver the thinking section. SEPARATE: thinking and answer
 * come in separate pieces, never one piece holding both; the markers are not delivered
 * (nor the "<think>\n" put in front of a "deepseek" reply), nor the line breaks right after
 * the close marker. HIDE: as SEPARATE, but only the answer's pieces are delivered. In
 * both, stop texts are matched in the answer only, max_new_tokens counts every token, and
 * the transcript keeps the answer only (what a history sent back should hold). INLINE
 * delivers and records everything as without options; a budget applies in every mode.
 *
 * NULL `options` restores INLINE without a budget. The options last until set again and
 * survive vyr_llm_reset(). Returns 0, or 1 for a NULL handle, a wrong struct_size, a mode
 * or budget out of range, a marker that is empty or too long, a NULL marker where neither
 * the family nor the template has one, or a call during a run. A template installed later
 * without markers makes each turn fail (KOVRAN_ERR_INVALID_ARGUMENT) until markers are
 * set. Must not overlap a run.
 */
KOVRAN_API int32_t kovran_set_thinking(vyr_llm_handle handle, const kovran_thinking_options* options);

/* Inside the callback: the channel of the piece being delivered (KOVRAN_CHANNEL_THINKING
 * in SEPARATE mode for thinking pieces); KOVRAN_CHANNEL_ANSWER otherwise and for a NULL
 * handle. */
KOVRAN_API int32_t kovran_piece_channel(vyr_llm_handle handle);

/*
 * Replies in a format. Every token the library chooses keeps the reply a prefix of some
 * string the format accepts; the family's end tokens are allowed only where the reply is
 * a whole string of it, and a whole reply that nothing can extend ends there as if an end
 * token came (KOVRAN_END_TOKEN). Selection acts on the row as if every token the format
 * does not allow had a logit of minus infinity: greedy, top-k, top-p, temperature, the
 * repeat penalty, min_p and the seed give what they would give on such a row. A cap or a
 * break can still end a reply early; kovran_turn_report.format_complete tells.
 */

/* kovran_response_format.kind */
enum {
    KOVRAN_FORMAT_TEXT = 0,        /* no format (the default) */
    KOVRAN_FORMAT_JSON = 1,        /* any JSON object */
    KOVRAN_FORMAT_JSON_SCHEMA = 2, /* JSON that a JSON Schema (draft-07 or 2020-12) accepts */
    KOVRAN_FORMAT_GRAMMAR = 3      /* a grammar in Kovran's notation (docs/formats.md) */
};

/* kovran_response_format.whitespace, for the JSON kinds */
enum {
    KOVRAN_WHITESPACE_COMPACT = 0, /* no whitespace outside strings */
    KOVRAN_WHITESPACE_FLEXIBLE = 1 /* JSON whitespace where JSON allows it, at most
                                      KOVRAN_WHITESPACE_RUN_MAX characters in a row */
};

#define KOVRAN_WHITESPACE_RUN_MAX 20
/* Bytes of a schema or grammar at most. */
#define KOVRAN_FORMAT_TEXT_BYTES_MAX (1024 * 1024)

typedef struct kovran_response_format {
    uint32_t struct_size; /* sizeof(kovran_response_format) */
    int32_t kind;         /* KOVRAN_FORMAT_* */
    /* The schema as JSON text (KOVRAN_FORMAT_JSON_SCHEMA) or the grammar
     * (KOVRAN_FORMAT_GRAMMAR), NUL-terminated, copied; NULL for the other kinds. */
    const char* text;
    int32_t whitespace; /* KOVRAN_WHITESPACE_*; 0 for the grammar kind */
    int32_t reserved;   /* 0 */
} kovran_response_format;

/*
 * Sets the format of the following replies. The schema or grammar is compiled here; it
 * applies to every turn until the format is set back to KOVRAN_FORMAT_TEXT (or NULL
 * `format`), and survives vyr_llm_reset(). The first turn with a format reads every
 * token's text through the runtime once, before its generation starts. Returns 0, or 1
 * with nothing changed for a NULL handle, a wrong struct_size, a kind or whitespace out
 * of range, a text where none belongs or none where one does, a call during a run
 * (KOVRAN_ERR_BUSY), or a schema or grammar that cannot be compiled
 * (KOVRAN_ERR_INVALID_FORMAT, whose text says where and why: "schema /properties/age:
 * keyword 'if' is not supported", "grammar line 3, column 7: rule 'value' is not
 * defined"). Must not overlap a run.
 */
KOVRAN_API int32_t kovran_set_response_format(vyr_llm_handle handle, const kovran_response_format* format);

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
 * Rows are read for fp16 and fp32 logits only. For any other element type the
 * handler writes "TODO\n" to standard error, sets stop and returns the
 * end-of-turn token; for a type it cannot even size (u8, u16, u32, u64, or a
 * code outside the catalogue) it writes "TODO\n" twice. That text is part of
 * the contract. A record without a readable row (no positions, NULL logits) or
 * a NULL `user_data` also ends the turn: stop is set and the result is the
 * instance's end-of-turn token (0 without an instance). A NULL `prediction`
 * returns 0.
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

/* Bytes of one record's text at most (longer records are cut). */
#define KOVRAN_LOG_RECORD_MAX 1023
/* Bytes at which a raw line is written out even without its '\n'. */
#define KOVRAN_LOG_RAW_LINE_MAX 4096

/* Writes one record "[func:line] message" when `level` <= the current level.
 * `func` may be NULL ("?"); a NULL `fmt` writes nothing. At most
 * KOVRAN_LOG_RECORD_MAX bytes. */
KOVRAN_API void kovran_log_print(int32_t level, const char* func, int32_t line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Appends free text to a line buffer shared by the process; each '\n' writes
 * the pending line as one info record (empty lines are dropped), and a line
 * reaching KOVRAN_LOG_RAW_LINE_MAX bytes is written out in pieces. */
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
