package org.kovran;

import java.lang.annotation.Native;

/**
 * The values of include/kovran.h that the Java side mirrors, named as the header names them.
 * javac writes each into a C header of its own (the {@code @Native} mark), and the JNI
 * library's build compares every one with the header's macro, so that a value changed on one
 * side only stops the build.
 */
final class HeaderValues {
    private HeaderValues() {}

    // Limits.
    @Native static final int VYR_LLM_TEMPLATE_TEXT_MAX = 255;
    @Native static final int KOVRAN_STOP_TEXTS_MAX = 8;
    @Native static final int KOVRAN_STOP_TEXT_BYTES_MAX = 64;
    @Native static final int KOVRAN_REPEAT_LAST_N_DEFAULT = 64;
    @Native static final int KOVRAN_REPEAT_LAST_N_MAX = 4096;

    // Sampling modes.
    @Native static final int VYR_LLM_SAMPLING_ARG_MAX = 0;
    @Native static final int VYR_LLM_SAMPLING_TOP_P = 1;
    @Native static final int VYR_LLM_SAMPLING_TOP_K = 2;

    // Why a turn ended.
    @Native static final int KOVRAN_END_NONE = 0;
    @Native static final int KOVRAN_END_TOKEN = 1;
    @Native static final int KOVRAN_END_STOP_SEQUENCE = 2;
    @Native static final int KOVRAN_END_STOP_TEXT = 3;
    @Native static final int KOVRAN_END_LENGTH = 4;
    @Native static final int KOVRAN_END_BREAK = 5;
    @Native static final int KOVRAN_END_RUNTIME = 6;
    @Native static final int KOVRAN_END_CONTEXT_FULL = 7;
    @Native static final int KOVRAN_END_ERROR = 8;

    // Why a call failed. KOVRAN_ERR_NONE never comes with a failure that the binding
    // throws; KOVRAN_ERR_CONTEXT_FULL only from countTokens, since a dropped turn is a Reply.
    @Native static final int KOVRAN_ERR_INVALID_ARGUMENT = 1;
    @Native static final int KOVRAN_ERR_BUSY = 2;
    @Native static final int KOVRAN_ERR_RUNTIME_NOT_FOUND = 3;
    @Native static final int KOVRAN_ERR_RUNTIME_INCOMPLETE = 4;
    @Native static final int KOVRAN_ERR_MODEL_REJECTED = 5;
    @Native static final int KOVRAN_ERR_RUNTIME_FAILED = 6;
    @Native static final int KOVRAN_ERR_CONTEXT_FULL = 7;
    @Native static final int KOVRAN_ERR_OUT_OF_MEMORY = 8;
    @Native static final int KOVRAN_ERR_INTERNAL = 9;
    @Native static final int KOVRAN_ERR_INVALID_FORMAT = 10;

    // Conversations.
    @Native static final int KOVRAN_HISTORY_TURNS_MAX = 4096;
    @Native static final int KOVRAN_HISTORY_BYTES_MAX = 8 * 1024 * 1024;
    @Native static final int KOVRAN_ROLE_USER = 0;
    @Native static final int KOVRAN_ROLE_ASSISTANT = 1;
    @Native static final int KOVRAN_CONTEXT_DROP = 0;
    @Native static final int KOVRAN_CONTEXT_KEEP_RECENT = 1;

    // The thinking section.
    @Native static final int KOVRAN_THINKING_INLINE = 0;
    @Native static final int KOVRAN_THINKING_SEPARATE = 1;
    @Native static final int KOVRAN_THINKING_HIDE = 2;
    @Native static final int KOVRAN_CHANNEL_ANSWER = 0;
    @Native static final int KOVRAN_CHANNEL_THINKING = 1;
    @Native static final int KOVRAN_THINKING_MARKER_BYTES_MAX = 64;

    // Response formats.
    @Native static final int KOVRAN_FORMAT_TEXT = 0;
    @Native static final int KOVRAN_FORMAT_JSON = 1;
    @Native static final int KOVRAN_FORMAT_JSON_SCHEMA = 2;
    @Native static final int KOVRAN_FORMAT_GRAMMAR = 3;
    @Native static final int KOVRAN_WHITESPACE_COMPACT = 0;
    @Native static final int KOVRAN_WHITESPACE_FLEXIBLE = 1;
    @Native static final int KOVRAN_WHITESPACE_RUN_MAX = 20;
    @Native static final int KOVRAN_FORMAT_TEXT_BYTES_MAX = 1024 * 1024;

    // Log levels.
    @Native static final int KOVRAN_LOG_ERROR = 0;
    @Native static final int KOVRAN_LOG_WARN = 1;
    @Native static final int KOVRAN_LOG_INFO = 2;
    @Native static final int KOVRAN_LOG_DEBUG = 3;
}
