package org.kovran;

import java.nio.charset.StandardCharsets;
import java.util.List;

/** The runtime emulator's test controls and a reply from the C library alone (libkovran_jni_test.so). */
final class EmulatorControls {
    static {
        System.loadLibrary("kovran_jni_test");
    }

    private EmulatorControls() {}

    static native void clearCalls();

    /** Runtime contexts created and not yet destroyed, over the whole process. */
    static native int liveContexts();

    static int callCount(String entryPoint) {
        return callCount(entryPoint.getBytes(StandardCharsets.UTF_8));
    }

    /** Makes the nth call of the entry point from now return {@code result}, once. */
    static void injectFault(String entryPoint, int nthCall, int result) {
        injectFault(entryPoint.getBytes(StandardCharsets.UTF_8), nthCall, result);
    }

    /** The texts the library asked the runtime to tokenize since the last clear, in call order. */
    static String[] tokenizedTexts() {
        return strings(tokenizedTextBytes());
    }

    private static String[] strings(byte[][] texts) {
        String[] out = new String[texts.length];
        for (int i = 0; i < texts.length; ++i) out[i] = new String(texts[i], StandardCharsets.UTF_8);
        return out;
    }

    /** The runtime's answers to those tokenizer calls, in the same order (-1 where one failed). */
    static native int[] tokenizedCounts();

    /** Every prompt the runtime received as a turn's input since the last clear, in order. */
    static String[] sentPrompts() {
        return strings(sentPromptBytes());
    }

    /**
     * The C library's own text for restoring this history into a new instance of the model,
     * through the C API alone; null when it takes it.
     */
    static String cRestoreText(String modelPath, List<Message> history) {
        int[] roles = new int[history.size()];
        byte[][] texts = new byte[history.size()][];
        for (int i = 0; i < roles.length; ++i) {
            roles[i] = history.get(i).role().code;
            texts[i] = history.get(i).text().getBytes(StandardCharsets.UTF_8);
        }
        return text(restoreText(modelPath.getBytes(StandardCharsets.UTF_8), roles, texts));
    }

    /** Sends the process's standard error, where the host build logs, to a buffer until {@link #endCapture}. */
    static native void beginCapture();

    /** What standard error received since {@link #beginCapture}; it is written to the real one as well. */
    static String endCapture() {
        return new String(endCaptureBytes(), StandardCharsets.UTF_8);
    }

    /** The text of a greedy turn through the C API alone, with whole-character pieces. */
    static String cReply(String modelPath, String userText) {
        byte[] reply = cReply(modelPath.getBytes(StandardCharsets.UTF_8), userText.getBytes(StandardCharsets.UTF_8), null);
        if (reply == null) throw new AssertionError("the C turn failed on " + modelPath);
        return new String(reply, StandardCharsets.UTF_8);
    }

    /** The same turn; timing[0] receives the nanoseconds the C run took. */
    static native byte[] cReply(byte[] modelPath, byte[] userText, long[] timing);

    /**
     * The C library's own text for generation options with these values and at most one stop
     * text (null for none), the rest at their defaults; null when it takes them.
     */
    static String cOptionsText(int maxNewTokens, float minP, float repeatPenalty, String stopText) {
        return text(optionsText(maxNewTokens, minP, repeatPenalty,
                stopText == null ? null : stopText.getBytes(StandardCharsets.UTF_8)));
    }

    /** The C library's own text for these sampling parameters in this mode; null when it takes them. */
    static String cParamText(Sampling mode, int topK, float topP, float temperature) {
        return text(paramText(mode.code, topK, topP, temperature));
    }

    private static String text(byte[] utf8) {
        return utf8 == null ? null : new String(utf8, StandardCharsets.UTF_8);
    }

    private static native byte[] optionsText(int maxNewTokens, float minP, float repeatPenalty, byte[] stopText);

    private static native byte[] paramText(int samplingMode, int topK, float topP, float temperature);

    /** The binding's UTF-8 decoder. */
    static native String decode(byte[] utf8);

    private static native int callCount(byte[] entryPoint);

    private static native void injectFault(byte[] entryPoint, int nthCall, int result);

    private static native byte[][] tokenizedTextBytes();

    private static native byte[][] sentPromptBytes();

    private static native byte[] restoreText(byte[] modelPath, int[] roles, byte[][] texts);

    private static native byte[] endCaptureBytes();
}
