package org.kovran;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;

/**
 * A model description for the runtime emulator (docs/emulator-model.md), written to a
 * temporary file. By default a "gemma" model (end-of-turn id 107, so rows stay small) whose
 * script plays the given turns, and whose token texts are "<id>" unless set as bytes.
 */
final class TestModel {
    static final int GEMMA = 1;
    static final int TINY_LLAMA = 5;
    static final int DEEPSEEK = 0;
    /** gemma's end-of-turn token. */
    static final int END = 107;

    private int family = GEMMA;
    private int maxLen = 512;
    private int lookahead = 1;
    private String generator;
    private String hold;
    private final List<String> overrides = new ArrayList<String>();
    private final Map<Integer, byte[]> texts = new LinkedHashMap<Integer, byte[]>();
    private final Map<String, Integer> special = new LinkedHashMap<String, Integer>();
    private final Set<Integer> used = new TreeSet<Integer>();
    private int largestId = END;

    /** A script generator: the k-th generation plays turns[k % n]. */
    static TestModel script(int[]... turns) {
        TestModel model = new TestModel();
        StringBuilder json = new StringBuilder("\"mode\": \"script\", \"turns\": [");
        for (int t = 0; t < turns.length; ++t) {
            if (t > 0) json.append(", ");
            json.append('[');
            for (int i = 0; i < turns[t].length; ++i) {
                if (i > 0) json.append(',');
                json.append(turns[t][i]);
                model.use(turns[t][i]);
            }
            json.append(']');
        }
        model.generator = json.append("]").toString();
        return model;
    }

    /**
     * A bigram generator: every token in {@code tokens} is followed by each of them with
     * the given weights, and the reply ends after {@code maxTokens} steps.
     */
    static TestModel bigram(int[] tokens, double[] weights, int maxTokens) {
        TestModel model = new TestModel();
        StringBuilder successors = new StringBuilder("[");
        for (int i = 0; i < tokens.length; ++i) {
            if (i > 0) successors.append(", ");
            successors.append('[').append(tokens[i]).append(", ").append(weights[i]).append(']');
            model.use(tokens[i]);
        }
        successors.append(']');
        StringBuilder next = new StringBuilder("{");
        for (int i = 0; i < tokens.length; ++i) {
            if (i > 0) next.append(", ");
            next.append('"').append(tokens[i]).append("\": ").append(successors);
        }
        next.append('}');
        model.generator = "\"mode\": \"bigram\", \"next\": " + next + ", \"start\": " + successors + ", \"end\": " + END
                + ", \"max_tokens\": " + maxTokens;
        return model;
    }

    private void use(int id) {
        used.add(id);
        largestId = Math.max(largestId, id);
    }

    TestModel family(int code) {
        family = code;
        return this;
    }

    TestModel maxLen(int positions) {
        maxLen = positions;
        return this;
    }

    /** How far the generation thread may run ahead of the library's waits. */
    TestModel lookahead(int tokens) {
        lookahead = tokens;
        return this;
    }

    /** The first generation stops before its step {@code step} until a break ends it. */
    TestModel holdFirstReplyAt(int step) {
        hold = "{\"step\": " + step + ", \"turn\": 0}";
        return this;
    }

    /** At step {@code step} of every generation, {@code id} gets {@code logit} in the newest row. */
    TestModel logitAt(int step, int id, double logit) {
        overrides.add("{\"step\": " + step + ", \"values\": {\"" + id + "\": " + logit + "}}");
        largestId = Math.max(largestId, id);
        return this;
    }

    TestModel text(int id, byte[] bytes) {
        texts.put(id, bytes.clone());
        largestId = Math.max(largestId, id);
        return this;
    }

    TestModel text(int id, String text) {
        return text(id, text.getBytes(StandardCharsets.UTF_8));
    }

    /** A token the tokenizer also finds in prompts. */
    TestModel token(int id, String text) {
        special.put(text, id);
        largestId = Math.max(largestId, id);
        return this;
    }

    String json() {
        int positions = maxLen;
        StringBuilder json = new StringBuilder("{");
        json.append("\"model_type\": ").append(family).append(", \"max_len\": ").append(maxLen);
        json.append(", \"inputs\": [{\"type\": 5, \"shape\": [1, 1, 1, ").append(positions)
                .append("], \"size\": ").append(positions * 4).append("}]");
        json.append(", \"outputs\": [{\"type\": 7, \"shape\": [1, 1, 1, ").append(positions)
                .append("], \"size\": ").append(positions * 8).append("}]");
        json.append(", \"vocab\": {\"size\": ").append(largestId + 1).append(", \"special\": {");
        boolean first = true;
        for (Map.Entry<String, Integer> e : special.entrySet()) {
            if (!first) json.append(", ");
            first = false;
            json.append(quoted(e.getKey())).append(": ").append(e.getValue());
        }
        json.append("}}, \"texts\": {");
        Map<Integer, byte[]> all = new LinkedHashMap<Integer, byte[]>();
        for (int id : used) {
            if (!special.containsValue(id)) all.put(id, textOf(id).getBytes(StandardCharsets.UTF_8));
        }
        all.putAll(texts);
        first = true;
        for (Map.Entry<Integer, byte[]> e : all.entrySet()) {
            if (!first) json.append(", ");
            first = false;
            json.append('"').append(e.getKey()).append("\": {\"hex\": \"").append(hex(e.getValue()))
                    .append("\", \"terminated\": true}");
        }
        json.append("}, \"logits\": {\"overrides\": [").append(String.join(", ", overrides)).append("]}");
        json.append(", \"generator\": {").append(generator).append(", \"lookahead\": ").append(lookahead);
        if (hold != null) json.append(", \"hold\": ").append(hold);
        return json.append("}}").toString();
    }

    /** Writes the description to a new temporary file, removed when the JVM exits. */
    String write() {
        try {
            File file = File.createTempFile("kovran-java-", ".json");
            file.deleteOnExit();
            Files.write(file.toPath(), json().getBytes(StandardCharsets.UTF_8));
            return file.getPath();
        } catch (IOException e) {
            throw new AssertionError("cannot write a model file", e);
        }
    }

    /** The text the emulator gives a token without bytes of its own. */
    static String textOf(int id) {
        return "<" + id + ">";
    }

    static byte[] bytes(int... values) {
        byte[] out = new byte[values.length];
        for (int i = 0; i < values.length; ++i) out[i] = (byte) values[i];
        return out;
    }

    private static String hex(byte[] bytes) {
        StringBuilder out = new StringBuilder();
        for (byte b : bytes) out.append(String.format("%02x", b & 0xFF));
        return out.toString();
    }

    private static String quoted(String text) {
        StringBuilder out = new StringBuilder("\"");
        for (char c : text.toCharArray()) {
            if (c == '"' || c == '\\') out.append('\\').append(c);
            else if (c < 0x20) out.append(String.format("\\u%04x", (int) c));
            else out.append(c);
        }
        return out.append('"').toString();
    }
}
