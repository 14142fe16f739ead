package org.kovran;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * A chat with a model on the device's accelerator: one loaded model and one running
 * conversation.
 *
 * <p>{@link #open} loads the model and {@link #send} blocks until the reply ends: call both
 * off the main thread. One reply runs at a time per chat: a second {@code send} while one runs
 * throws {@link IllegalStateException}, as do {@link #reset}, {@link #setTemplate},
 * {@link #setGenerationOptions}, {@link #contextUsage}, {@link #history},
 * {@link #restoreHistory}, {@link #countTokens}, {@link #setContextPolicy},
 * {@link #setThinking} and {@link #setResponseFormat}. {@link #cancel},
 * {@link #close} and {@link Cancellation#cancel} may be called from any thread at any time,
 * also from inside the listener. Different chats may run on different threads at once.
 *
 * <p>After {@link #close} every method but {@code close} and {@code cancel} (which then do
 * nothing) throws {@link IllegalStateException}. A chat that is never closed is freed some time
 * after it is collected.
 *
 * <p>Null arguments throw {@link NullPointerException} naming the argument; texts that hold
 * U+0000 and values out of range throw {@link IllegalArgumentException}. Nothing of such a
 * call reaches the chat's native instance. The ranges of {@link GenerationOptions} and
 * {@link Config} values are the library's, checked by it where each value is set (those of
 * {@link ThinkingOptions} by {@link #setThinking}, which then leaves the instance as it
 * was), and the message is the library's text with the Java argument's name in front.
 *
 * <p>A failure of the library or of the runtime throws {@link KovranException}, whose
 * {@link KovranException#reason() reason} and {@link KovranException#libraryText() text} are
 * the library's. A failure during a reply is no exception: the reply ends with
 * {@link EndReason#ERROR}.
 */
public final class KovranChat implements AutoCloseable {
    static {
        System.loadLibrary("kovran_jni");
    }

    /** UTF-8 bytes of one template text at most. */
    public static final int MAX_TEMPLATE_TEXT_BYTES = HeaderValues.VYR_LLM_TEMPLATE_TEXT_MAX;
    /** Turns a history holds at most; beyond that the oldest are let go. */
    public static final int MAX_HISTORY_TURNS = HeaderValues.KOVRAN_HISTORY_TURNS_MAX;
    /** UTF-8 bytes of text a history holds at most; beyond that the oldest turns are let go. */
    public static final int MAX_HISTORY_BYTES = HeaderValues.KOVRAN_HISTORY_BYTES_MAX;
    private static final String BUSY = "not allowed while a reply is running";

    // Slots of the arrays that nativeRun fills; the JNI library's build checks its order against them.
    private static final int COUNT_END_REASON = 0;
    private static final int COUNT_PROMPT_TOKENS = 1;
    private static final int COUNT_GENERATED_TOKENS = 2;
    private static final int COUNT_DELIVERED_TOKENS = 3;
    private static final int COUNT_CONTEXT_USED = 4;
    private static final int COUNT_CONTEXT_LIMIT = 5;
    private static final int COUNT_REBUILT = 6;
    private static final int COUNT_TURNS_KEPT = 7;
    private static final int COUNT_TURNS_LEFT_OUT = 8;
    private static final int COUNT_TURNS_FORGOTTEN = 9;
    private static final int COUNT_THINKING_TOKENS = 10;
    private static final int COUNT_ANSWER_TOKENS = 11;
    private static final int COUNT_BUDGET_CLOSED = 12;
    private static final int COUNT_FORMAT_COMPLETE = 13;
    private static final int COUNTS = 14;
    private static final int TIME_FIRST_TOKEN_MS = 0;
    private static final int TIME_TOKENS_PER_SECOND = 1;
    private static final int TIMES = 2;

    private final long handle;
    private final NativeHandle owner;
    private final Object lock = new Object();
    private boolean closed;   // guarded by lock
    private PieceSink reply;  // the reply in progress, guarded by lock
    private Thread replyThread; // the thread running it, guarded by lock

    private KovranChat(long handle) {
        this.handle = handle;
        this.owner = new NativeHandle(this, handle);
    }

    /**
     * Loads the model and blocks until the runtime has it, which on a device takes seconds:
     * keep it off the main thread. Throws {@link KovranException} when the library cannot: the runtime
     * {@code libzelu.so} is missing ({@link KovranException.Reason#RUNTIME_NOT_FOUND}) or
     * incomplete ({@link KovranException.Reason#RUNTIME_INCOMPLETE}), it rejected the model
     * ({@link KovranException.Reason#MODEL_REJECTED}: the message is "the runtime libzelu.so
     * rejected the model " and the path, the library text adds the runtime's result), or
     * another reason of the library's.
     */
    public static KovranChat open(Config config) {
        if (config == null) throw new NullPointerException("config");
        long handle;
        try {
            handle = nativeOpen(config.path, config.sampling.code, config.topK, config.topP, config.temperature);
        } catch (KovranException e) {
            if (e.reason() != KovranException.Reason.MODEL_REJECTED) throw e;
            // The binding's established words, with the path as the caller wrote it: the
            // library's text carries the path as bytes and may be cut.
            throw new KovranException(e.reason(), "the runtime libzelu.so rejected the model " + config.modelPath,
                    e.libraryText());
        }
        KovranChat chat = new KovranChat(handle);
        try {
            chat.setGenerationOptions(GenerationOptions.DEFAULTS);
        } catch (RuntimeException e) {
            chat.close();
            throw e;
        }
        return chat;
    }

    public Reply send(String userText) {
        return run(userText, TurnOptions.DEFAULT, null, null);
    }

    public Reply send(String userText, TextListener listener) {
        if (listener == null) throw new NullPointerException("listener");
        return run(userText, TurnOptions.DEFAULT, listener, null);
    }

    public Reply send(String userText, TurnOptions options) {
        if (options == null) throw new NullPointerException("options");
        return run(userText, options, null, null);
    }

    /**
     * Sends one user turn and blocks until the reply ends, handing each piece to
     * {@code listener} on this thread. A runtime failure during the turn is no exception:
     * the reply then ends with {@link EndReason#ERROR}. An exception thrown by the listener
     * ends the reply and is rethrown here, once the native run has returned; the chat stays
     * usable.
     */
    public Reply send(String userText, TurnOptions options, TextListener listener) {
        if (options == null) throw new NullPointerException("options");
        if (listener == null) throw new NullPointerException("listener");
        return run(userText, options, listener, null);
    }

    public Reply send(String userText, TextListener listener, Cancellation cancellation) {
        return send(userText, TurnOptions.DEFAULT, listener, cancellation);
    }

    /**
     * As {@link #send(String, TurnOptions, TextListener)}, and {@code cancellation} ends the
     * reply whenever it is cancelled: before this call has taken the chat (nothing is then
     * sent, and the reply with {@link EndReason#BREAK} comes back at once), during the reply,
     * from any thread. See {@link Cancellation}.
     */
    public Reply send(String userText, TurnOptions options, TextListener listener, Cancellation cancellation) {
        if (options == null) throw new NullPointerException("options");
        if (listener == null) throw new NullPointerException("listener");
        if (cancellation == null) throw new NullPointerException("cancellation");
        return run(userText, options, listener, cancellation);
    }

    private Reply run(String userText, TurnOptions options, TextListener listener, Cancellation cancellation) {
        byte[] text = Utf8.terminated(userText, "userText");
        PieceSink sink = new PieceSink(listener);
        synchronized (lock) {
            checkOpen();
            if (reply != null) throw new IllegalStateException("a reply is already running on this chat");
            reply = sink;
            replyThread = Thread.currentThread();
        }
        long[] counts = new long[COUNTS];
        double[] times = new double[TIMES];
        try {
            // Attached only once the chat is taken: a cancel from then on reaches this reply
            // through cancelReply, and one from before is seen here.
            if (cancellation != null && !cancellation.attach(this, sink)) return notSent();
            try {
                nativeRun(handle, text, options.keepHistory(), options.enableThinking(), sink, counts, times);
            } finally {
                if (cancellation != null) cancellation.detach(sink);
            }
        } finally {
            synchronized (lock) {
                reply = null;
                replyThread = null;
                // A close during the reply left the freeing to whoever saw the reply end.
                if (closed) owner.free();
                lock.notifyAll();
            }
        }
        return new Reply(sink.text(), sink.thinking(), EndReason.of((int) counts[COUNT_END_REASON]),
                (int) counts[COUNT_PROMPT_TOKENS], (int) counts[COUNT_GENERATED_TOKENS],
                (int) counts[COUNT_DELIVERED_TOKENS], times[TIME_FIRST_TOKEN_MS], times[TIME_TOKENS_PER_SECOND],
                (int) counts[COUNT_CONTEXT_USED], (int) counts[COUNT_CONTEXT_LIMIT], counts[COUNT_REBUILT] != 0,
                (int) counts[COUNT_TURNS_KEPT], (int) counts[COUNT_TURNS_LEFT_OUT],
                (int) counts[COUNT_TURNS_FORGOTTEN], (int) counts[COUNT_THINKING_TOKENS],
                (int) counts[COUNT_ANSWER_TOKENS], counts[COUNT_BUDGET_CLOSED] != 0,
                counts[COUNT_FORMAT_COMPLETE] != 0);
    }

    /** The reply of a send whose cancellation came first: nothing reached the library's turn. Runs holding the chat. */
    private Reply notSent() {
        int[] usage = new int[2];
        nativeContextUsage(handle, usage);
        return new Reply("", "", EndReason.BREAK, 0, 0, 0, 0.0, 0.0, usage[0], usage[1], false, 0, 0, 0, 0, 0, false,
                false);
    }

    /** Ends {@code sink}'s reply if it is still the one running; a Cancellation's way in. */
    void cancelReply(PieceSink sink) {
        synchronized (lock) {
            // Once the reply is over the handle may be freed: only a running reply is broken.
            if (reply == sink) breakReply();
        }
    }

    /**
     * Sets how replies are generated from the next turn on; the options survive {@link #reset}.
     * During a reply it throws {@link IllegalStateException}; from inside the listener the
     * library itself refuses, and the exception's cause is its {@link KovranException} with
     * {@link KovranException.Reason#BUSY}.
     */
    public void setGenerationOptions(GenerationOptions options) {
        if (options == null) throw new NullPointerException("options");
        Long seed = options.seed();
        synchronized (lock) {
            checkIdleOrListener();
            try {
                nativeSetOptions(handle, options.maxNewTokens(), seed == null ? 0 : (int) seed.longValue(),
                        options.minP(), options.repeatPenalty(), options.repeatLastN(), options.stopBytes);
            } catch (KovranException e) {
                throw busyOr(e);
            }
        }
    }

    /**
     * How full the conversation is now. During a reply it throws
     * {@link IllegalStateException}, as {@link #setGenerationOptions} does.
     */
    public ContextUsage contextUsage() {
        int[] usage = new int[2];
        synchronized (lock) {
            checkIdleOrListener();
            try {
                nativeContextUsage(handle, usage);
            } catch (KovranException e) {
                throw busyOr(e);
            }
        }
        return new ContextUsage(usage[0], usage[1]);
    }

    /**
     * The conversation so far, oldest first: each user text as it was sent (an unpaired
     * surrogate as U+FFFD) and its reply as {@link TextListener#onText} received it (the answer
     * alone when {@link ThinkingOptions} split the thinking section off). Empty after
     * {@link #reset}, after a turn sent with {@link TurnOptions#keepHistory()} false, and after
     * a turn that failed or was dropped, which also clear the conversation. A reply a cancel
     * ended holds what the library streamed: when the cancel withheld a piece from the
     * listener, that piece too. During a reply it throws {@link IllegalStateException}, as
     * {@link #setGenerationOptions} does. The list is immutable.
     */
    public List<Message> history() {
        synchronized (lock) {
            checkIdleOrListener();
            try {
                int total = nativeHistorySize(handle);
                int[] roles = new int[total];
                String[] texts = new String[total];
                nativeHistory(handle, roles, texts);
                List<Message> out = new ArrayList<Message>(total);
                for (int i = 0; i < total; ++i) {
                    out.add(new Message(roles[i] == Message.Role.USER.code ? Message.Role.USER : Message.Role.ASSISTANT,
                            texts[i]));
                }
                return Collections.unmodifiableList(out);
            } catch (KovranException e) {
                throw busyOr(e);
            }
        }
    }

    /**
     * Replaces the conversation with {@code history}: user messages and replies alternating,
     * starting with a user message and ending with a reply, as {@link #history()} gives them,
     * from this chat or another, in this process or a later one. The next turn sends the whole
     * history with its own text in one prompt, rendered as the live conversation's prompts and
     * replies were (its reply says {@link Reply#rebuilt()}); turns that do not fit the window
     * are left out, oldest first. An empty list starts a new conversation. A history the
     * library does not take throws {@link IllegalArgumentException} with the library's text
     * ("messages[1]: is not a reply (KOVRAN_ROLE_ASSISTANT), as every odd index must be"), a
     * text holding U+0000 one naming {@code history[i]}; the conversation then stays as it was.
     */
    public void restoreHistory(List<Message> history) {
        if (history == null) throw new NullPointerException("history");
        Message[] messages = history.toArray(new Message[0]);
        int[] roles = new int[messages.length];
        byte[][] encoded = new byte[messages.length][];
        int[] lengths = new int[messages.length];
        long total = 0;
        for (int i = 0; i < messages.length; ++i) {
            String name = "history[" + i + "]";
            if (messages[i] == null) throw new NullPointerException(name);
            roles[i] = messages[i].role().code;
            encoded[i] = Utf8.terminated(messages[i].text(), name);
            lengths[i] = Utf8.length(encoded[i]);
            total += encoded[i].length;
        }
        if (total > Integer.MAX_VALUE) {
            // Far beyond the library's bound, and beyond one Java array: the library's words for it.
            throw new IllegalArgumentException("messages: more than the transcript holds, " + MAX_HISTORY_BYTES
                    + " bytes of text at most");
        }
        // One array of NUL-terminated texts: a single pin in native code, whatever the count.
        byte[] texts = new byte[(int) total];
        int at = 0;
        for (byte[] text : encoded) {
            System.arraycopy(text, 0, texts, at, text.length);
            at += text.length;
        }
        synchronized (lock) {
            checkIdleOrListener();
            try {
                nativeRestoreHistory(handle, roles, texts, lengths);
            } catch (KovranException e) {
                if (e.reason() == KovranException.Reason.INVALID_ARGUMENT) {
                    IllegalArgumentException refused = new IllegalArgumentException(e.libraryText());
                    refused.initCause(e);
                    throw refused;
                }
                throw busyOr(e);
            }
        }
    }

    /**
     * The runtime's token count of {@code text}, tokenized as a turn's prompt is: to warn before
     * a message outgrows the window, or to trim a history. Texts that hold U+0000 throw
     * {@link IllegalArgumentException}; during a reply it throws {@link IllegalStateException},
     * as {@link #setGenerationOptions} does; a failing runtime throws {@link KovranException}
     * with {@link KovranException.Reason#RUNTIME_FAILED}.
     */
    public int countTokens(String text) {
        byte[] bytes = Utf8.terminated(text, "text");
        synchronized (lock) {
            checkIdleOrListener();
            try {
                return nativeCountTokens(handle, bytes);
            } catch (KovranException e) {
                throw busyOr(e);
            }
        }
    }

    /**
     * Sets what later turns do when the conversation would outgrow the window (see
     * {@link ContextPolicy}); the policy survives {@link #reset}. A reserve the window cannot
     * take throws {@link IllegalArgumentException} in the library's words with the Java
     * argument's name: "reserveTokens: 600 is not allowed: 0 (the smaller of 256 and a quarter
     * of the window) to 511, below the window of 512". During a reply it throws
     * {@link IllegalStateException}, as {@link #setGenerationOptions} does.
     */
    public void setContextPolicy(ContextPolicy policy) {
        if (policy == null) throw new NullPointerException("policy");
        synchronized (lock) {
            checkIdleOrListener();
            try {
                nativeSetContextPolicy(handle, policy.mode, policy.reserveTokens());
            } catch (KovranException e) {
                if (e.reason() == KovranException.Reason.INVALID_ARGUMENT) {
                    IllegalArgumentException refused = Ranges.renamed(e.libraryText(), "reserve_tokens", "reserveTokens");
                    refused.initCause(e);
                    throw refused;
                }
                throw busyOr(e);
            }
        }
    }

    /**
     * Sets how later turns deliver the thinking section of a reply (see {@link ThinkingOptions});
     * the options survive {@link #reset}. {@link ThinkingOptions#none()} goes back to a new
     * chat's behaviour; null is refused, as everywhere. In {@link ThinkingMode#SEPARATE} and
     * {@link ThinkingMode#HIDE}, stop texts act on the answer only,
     * {@link GenerationOptions#maxNewTokens()} counts every token, and {@link #history()} keeps
     * the answer alone, which is what a history sent back should hold.
     *
     * <p>The library checks the options against this chat's family and template: a value it
     * does not take throws {@link IllegalArgumentException} in its words with the Java
     * argument's name ("budgetTokens: -1 is not allowed: 0 (none) or more"; "close: "" is not
     * allowed: a marker of 1 to 64 bytes"; the family's markers on a family without a section:
     * "open: NULL is not allowed: a marker of 1 to 64 bytes, which a family without a thinking
     * section needs"), and nothing changes. A custom template set later without markers makes
     * each turn end with {@link EndReason#ERROR} until markers are set. During a reply it throws
     * {@link IllegalStateException}, as {@link #setGenerationOptions} does.
     */
    public void setThinking(ThinkingOptions options) {
        if (options == null) throw new NullPointerException("options");
        synchronized (lock) {
            checkIdleOrListener();
            try {
                nativeSetThinking(handle, options.none, options.mode().code, options.budgetTokens(),
                        options.openBytes, options.closeBytes);
            } catch (KovranException e) {
                if (e.reason() == KovranException.Reason.INVALID_ARGUMENT) {
                    IllegalArgumentException refused = thinkingRefused(e.libraryText(), options);
                    refused.initCause(e);
                    throw refused;
                }
                throw busyOr(e);
            }
        }
    }

    /**
     * The library's complaint about a thinking option with the Java argument's name, and for a
     * marker too long its length in UTF-8 bytes, which a Java caller, who counts characters,
     * does not see.
     */
    private static IllegalArgumentException thinkingRefused(String libraryText, ThinkingOptions options) {
        if (libraryText.startsWith("budget_tokens: ")) return Ranges.renamed(libraryText, "budget_tokens", "budgetTokens");
        String[] names = {"open", "close"};
        byte[][] markers = {options.openBytes, options.closeBytes};
        for (int i = 0; i < names.length; ++i) {
            int length = markers[i] == null ? 0 : Utf8.length(markers[i]);
            if (length > ThinkingOptions.MAX_MARKER_BYTES) {
                return Ranges.renamed(libraryText, names[i], names[i] + " (" + length + " UTF-8 bytes)");
            }
        }
        return new IllegalArgumentException(libraryText);
    }

    /**
     * Sets what the replies of later turns must be (see {@link ResponseFormat}); the format
     * survives {@link #reset} and stays until another is set, {@link ResponseFormat#text()} to
     * go back to free text. The schema or grammar is compiled here: one the library cannot
     * compile throws {@link IllegalArgumentException} whose message is the library's text,
     * which says where and why ("schema /properties/age: keyword 'if' is not supported",
     * "grammar line 3, column 7: rule 'value' is not defined"), and whose cause is its
     * {@link KovranException} with {@link KovranException.Reason#INVALID_FORMAT}; a text longer
     * than {@value ResponseFormat#MAX_TEXT_BYTES} UTF-8 bytes is refused with the library's text
     * too. A refused format leaves the chat's format as it was. The first turn with a format
     * reads the model's vocabulary once, before its reply starts. During a reply it throws
     * {@link IllegalStateException}, as {@link #setGenerationOptions} does.
     */
    public void setResponseFormat(ResponseFormat format) {
        if (format == null) throw new NullPointerException("format");
        synchronized (lock) {
            checkIdleOrListener();
            try {
                nativeSetResponseFormat(handle, format.kind().code, format.definitionBytes, format.whitespaceCode());
            } catch (KovranException e) {
                if (e.reason() == KovranException.Reason.INVALID_FORMAT
                        || e.reason() == KovranException.Reason.INVALID_ARGUMENT) {
                    IllegalArgumentException refused = new IllegalArgumentException(e.libraryText());
                    refused.initCause(e);
                    throw refused;
                }
                throw busyOr(e);
            }
        }
    }

    /**
     * Sets how much the native library logs, for every chat of the process, from now on (the
     * system property {@code vendor.KOVRAN_LOG_LEVEL} is then no longer read). Any thread,
     * any time; needs no chat.
     */
    public static void setLogLevel(LogLevel level) {
        if (level == null) throw new NullPointerException("level");
        nativeSetLogLevel(level.code);
    }

    /**
     * The native library's log level: the last one set, or else the system property
     * {@code vendor.KOVRAN_LOG_LEVEL}, or {@link LogLevel#WARN}.
     */
    public static LogLevel logLevel() {
        return LogLevel.of(nativeLogLevel());
    }

    /** Clears the conversation; the next turn opens a new one. Keeps the options and the template. */
    public void reset() {
        synchronized (lock) {
            checkIdle();
            nativeReset(handle);
        }
    }

    /**
     * Replaces the model family's chat template for all later turns: {@code system} opens
     * every new conversation, {@code prefix} and {@code suffix} wrap every user text. Each is
     * at most {@value #MAX_TEMPLATE_TEXT_BYTES} UTF-8 bytes; empty texts are allowed.
     */
    public void setTemplate(String system, String prefix, String suffix) {
        byte[] s = templateText(system, "system");
        byte[] p = templateText(prefix, "prefix");
        byte[] x = templateText(suffix, "suffix");
        synchronized (lock) {
            checkIdle();
            nativeSetTemplate(handle, s, p, x);
        }
    }

    /**
     * Ends the reply in progress, which then returns with {@link EndReason#BREAK}. A piece
     * that was already being handed to the listener still arrives; no later one does, and
     * none after {@code send} has returned. Does nothing when no reply runs, also when the
     * chat is closed. A reply that has not started yet is not reached: to cancel a reply
     * whenever the cancel comes, give {@code send} a {@link Cancellation}.
     */
    public void cancel() {
        synchronized (lock) {
            if (closed) return; // closing has ended any reply already
            breakReply();
        }
    }

    /**
     * Frees the chat; later calls do nothing. During a reply it cancels the reply first: from
     * another thread it waits until {@code send} has returned, from inside the listener it
     * returns at once and the chat is freed as {@code send} returns.
     */
    @Override
    public void close() {
        synchronized (lock) {
            if (!closed) {
                closed = true;
                breakReply();
            }
            if (replyThread == Thread.currentThread()) return;
            boolean interrupted = false;
            while (reply != null) {
                try {
                    lock.wait();
                } catch (InterruptedException e) {
                    // Freeing under a running reply would pull the instance from under it: wait on.
                    interrupted = true;
                }
            }
            owner.free();
            if (interrupted) Thread.currentThread().interrupt();
        }
    }

    private void breakReply() {
        if (reply == null) return;
        reply.cancel();
        nativeBreak(handle);
    }

    private void checkOpen() {
        if (closed) throw new IllegalStateException("the chat is closed");
    }

    private void checkIdle() {
        checkOpen();
        if (reply != null) throw new IllegalStateException(BUSY);
    }

    /**
     * As checkIdle, but a call from inside the listener goes on to the library, whose contract
     * allows it from the callback and refuses it with its own reason. From any other thread a
     * call must not reach the library while a reply runs.
     */
    private void checkIdleOrListener() {
        checkOpen();
        if (reply != null && replyThread != Thread.currentThread()) throw new IllegalStateException(BUSY);
    }

    /** A refusal of the library's for a running reply as the IllegalStateException that Java callers expect. */
    private static RuntimeException busyOr(KovranException e) {
        if (e.reason() != KovranException.Reason.BUSY) return e;
        return new IllegalStateException(BUSY, e);
    }

    private static byte[] templateText(String text, String name) {
        byte[] bytes = Utf8.terminated(text, name);
        if (Utf8.length(bytes) > MAX_TEMPLATE_TEXT_BYTES) {
            throw new IllegalArgumentException(name + " must be at most " + MAX_TEMPLATE_TEXT_BYTES
                    + " UTF-8 bytes, not " + Utf8.length(bytes));
        }
        return bytes;
    }

    // Bound by RegisterNatives in JNI_OnLoad. Texts are NUL-terminated UTF-8 (Utf8.terminated).
    // A library call that fails throws KovranException with the library's code and text, read
    // on this thread right after the call.
    private static native long nativeOpen(byte[] modelPath, int sampling, int topK, float topP, float temperature);
    static native void nativeFree(long handle);
    // An instance method, so that the chat stays reachable, and is not freed, while a reply runs.
    private native void nativeRun(long handle, byte[] text, boolean keepHistory, boolean enableThinking,
            PieceSink sink, long[] counts, double[] times);
    private static native void nativeBreak(long handle);
    private static native void nativeReset(long handle);
    private static native void nativeSetTemplate(long handle, byte[] system, byte[] prefix, byte[] suffix);
    private static native void nativeSetOptions(long handle, int maxNewTokens, int seed, float minP,
            float repeatPenalty, int repeatLastN, byte[][] stopTexts);
    private static native void nativeContextUsage(long handle, int[] usage);
    private static native int nativeHistorySize(long handle);
    // Fills the first roles.length messages; texts has the same length.
    private static native void nativeHistory(long handle, int[] roles, String[] texts);
    // texts holds every message's text, each followed by a NUL; lengths gives their bytes without it.
    private static native void nativeRestoreHistory(long handle, int[] roles, byte[] texts, int[] lengths);
    private static native int nativeCountTokens(long handle, byte[] text);
    private static native void nativeSetContextPolicy(long handle, int mode, int reserveTokens);
    // none: the library gets no options (NULL); a null marker is the family's (NULL too).
    private static native void nativeSetThinking(long handle, boolean none, int mode, int budgetTokens, byte[] open,
            byte[] close);
    // definition: the schema or grammar, NUL-terminated; null for the kinds without one.
    private static native void nativeSetResponseFormat(long handle, int kind, byte[] definition, int whitespace);
    private static native void nativeSetLogLevel(int level);
    private static native int nativeLogLevel();
    // The library's checks, which need no instance: null when the values are in range,
    // otherwise the library's text for the first one that is not.
    static native String nativeCheckParam(int sampling, int topK, float topP, float temperature);
    static native String nativeCheckOptions(int maxNewTokens, float minP, float repeatPenalty, int repeatLastN,
            byte[][] stopTexts);

    /**
     * What {@link #open} loads and how the chat chooses tokens. Immutable; built with
     * {@link #builder}, whose setters check their values at once, as
     * {@link GenerationOptions.Builder}'s do: "topK: 0 is not allowed: 1 or more".
     */
    public static final class Config {
        final byte[] path;
        private final String modelPath;
        private final Sampling sampling;
        private final int topK;
        private final float topP;
        private final float temperature;

        private Config(Builder builder) {
            path = builder.path;
            modelPath = builder.modelPath;
            sampling = builder.sampling;
            topK = builder.topK;
            topP = builder.topP;
            temperature = builder.temperature;
        }

        /** A configuration for the model file at {@code modelPath}, handed to the runtime as it is. */
        public static Builder builder(String modelPath) {
            return new Builder(modelPath);
        }

        public String modelPath() {
            return modelPath;
        }

        public Sampling sampling() {
            return sampling;
        }

        public int topK() {
            return topK;
        }

        public float topP() {
            return topP;
        }

        public float temperature() {
            return temperature;
        }

        public static final class Builder {
            private final byte[] path;
            private final String modelPath;
            private Sampling sampling = Sampling.TOP_P;
            private int topK = 40;
            private float topP = 0.9f;
            private float temperature = 0.8f;

            private Builder(String modelPath) {
                this.path = Utf8.terminated(modelPath, "modelPath");
                this.modelPath = modelPath;
            }

            /** Default {@link Sampling#TOP_P}. */
            public Builder sampling(Sampling sampling) {
                if (sampling == null) throw new NullPointerException("sampling");
                this.sampling = sampling;
                return this;
            }

            /**
             * Candidates kept in {@link Sampling#TOP_K} mode: 1 or more, default 40. Checked
             * as that mode reads it, whatever the mode, which may be chosen later.
             */
            public Builder topK(int topK) {
                Ranges.checkParam("top_k", "topK", Sampling.TOP_K, topK, 0.0f, 0.0f);
                this.topK = topK;
                return this;
            }

            /**
             * Probability mass kept in {@link Sampling#TOP_P} mode: 0 to 1, default 0.9. Checked
             * as that mode reads it.
             */
            public Builder topP(float topP) {
                Ranges.checkParam("top_p", "topP", Sampling.TOP_P, 1, topP, 0.0f);
                this.topP = topP;
                return this;
            }

            /** Softmax temperature of the top-k and top-p modes: 0 or more and finite, 0 picks the likeliest; default 0.8. */
            public Builder temperature(float temperature) {
                Ranges.checkParam("temperature", "temperature", Sampling.TOP_P, 1, 0.0f, temperature);
                this.temperature = temperature;
                return this;
            }

            public Config build() {
                return new Config(this);
            }
        }
    }
}
