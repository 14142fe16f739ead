package org.kovran;

import java.util.Arrays;

/**
 * What the binding adds per piece: a long scripted reply through the C API alone (a C
 * callback that appends the bytes) and through KovranChat.send (a native callback, a Java
 * string, a call into Java and a listener), timed over the whole run, through the runtime
 * emulator. The difference is the cost of the JNI layer; a native callback, NewString and
 * one Java call should stay well under a microsecond.
 *
 * Run with: cmake --build --preset host --target kovran-java-bench
 */
public final class PieceBenchmark {
    private static final int TOKENS = 20_000;
    private static final int ROUNDS = 11;

    private PieceBenchmark() {}

    public static void main(String[] args) {
        run("ASCII tokens, one piece each", new byte[][] {TestModel.bytes('t', 'h', 'e'), TestModel.bytes(' ', 's', 'e', 'a')});
        run("CJK split over two tokens, one piece per character",
                new byte[][] {TestModel.bytes(0xE6, 0xB5), TestModel.bytes(0xB7)});
    }

    private static void run(String name, byte[][] texts) {
        int[] script = new int[TOKENS + 1];
        for (int i = 0; i < TOKENS; ++i) script[i] = 2 + i % texts.length;
        script[TOKENS] = TestModel.END;
        // The generation thread may run the whole reply ahead, so that the runtime's steps
        // weigh as little as possible against the callbacks.
        TestModel model = TestModel.script(script).maxLen(TOKENS + 100).lookahead(TOKENS + 1);
        for (int i = 0; i < texts.length; ++i) model.text(2 + i, texts[i]);
        String path = model.write();
        byte[] pathBytes = path.getBytes(java.nio.charset.StandardCharsets.UTF_8);
        byte[] hi = {'h', 'i'};

        double[] cNanos = new double[ROUNDS];
        double[] javaNanos = new double[ROUNDS];
        int pieces = 0;
        final long[] sink = {0};
        TurnOptions fresh = TurnOptions.builder().keepHistory(false).build();
        try (KovranChat chat = KovranChat.open(KovranChat.Config.builder(path).sampling(Sampling.GREEDY).build())) {
            for (int round = -3; round < ROUNDS; ++round) { // three rounds to warm the JIT up
                long[] timing = new long[1];
                if (EmulatorControls.cReply(pathBytes, hi, timing) == null) throw new AssertionError("the C turn failed");
                final int[] count = {0};
                long start = System.nanoTime();
                Reply reply = chat.send("hi", fresh, piece -> {
                    sink[0] += piece.length();
                    ++count[0];
                });
                long took = System.nanoTime() - start;
                if (reply.deliveredTokens() != TOKENS) throw new AssertionError(reply.toString());
                if (round < 0) continue;
                pieces = count[0];
                cNanos[round] = (double) timing[0] / TOKENS;
                javaNanos[round] = (double) took / pieces;
            }
        }
        double c = median(cNanos);
        double java = median(javaNanos);
        System.out.printf("%s: %d tokens, %d pieces, median of %d rounds%n", name, TOKENS, pieces, ROUNDS);
        System.out.printf("  C API alone, per token:        %8.3f us%n", c / 1000);
        System.out.printf("  through KovranChat, per piece: %8.3f us%n", java / 1000);
        System.out.printf("  the JNI layer, per piece:      %8.3f us%n", (java - c * TOKENS / pieces) / 1000);
        if (sink[0] == 42) System.out.println(); // keeps the listener's work alive
    }

    private static double median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        return sorted[sorted.length / 2];
    }
}
