package org.kovran;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import java.util.Arrays;
import java.util.Collections;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/** What reaches the runtime from Java, and what is refused before anything does. */
public class InputTest {
    private static String model;
    private static KovranChat chat;

    @BeforeClass
    public static void open() {
        model = TestModel.script(new int[] {2, TestModel.END}).write();
        chat = KovranChat.open(KovranChat.Config.builder(model).sampling(Sampling.GREEDY).build());
    }

    @AfterClass
    public static void close() {
        chat.close();
    }

    @Test
    public void userTextReachesTheRuntimeAsStandardUtf8() {
        String[][] rows = {
            // {name, sent, as the runtime must see it}
            {"CJK, accents and emoji", "héllo 中文 \uD83D\uDE00\uD83C\uDF0D", "héllo 中文 \uD83D\uDE00\uD83C\uDF0D"},
            {"unpaired surrogates become U+FFFD", "a\uD800b\uDC00", "a\uFFFDb\uFFFD"},
        };
        for (String[] row : rows) {
            EmulatorControls.clearCalls();
            chat.send(row[1], TurnOptions.builder().keepHistory(false).build());
            String[] texts = EmulatorControls.tokenizedTexts();
            assertEquals(row[0], 1, texts.length);
            // CESU-8 or Modified UTF-8 would arrive as invalid bytes, which the record shows as U+FFFD.
            assertTrue(row[0] + ": " + texts[0], texts[0].contains("user\n" + row[2] + "<end_of_turn>"));
        }
    }

    /** A call that must be refused before it reaches native code. */
    private interface Call {
        void run();
    }

    private static void refused(String name, Class<? extends RuntimeException> type, String message, Call call) {
        int tokenized = EmulatorControls.callCount("ZeluGetTransformerTokenizerTokensSize");
        try {
            call.run();
            fail(name + ": accepted");
        } catch (RuntimeException e) {
            assertEquals(name + ": " + e, type, e.getClass());
            assertTrue(name + ": '" + e.getMessage() + "' does not name '" + message + "'",
                    e.getMessage() != null && e.getMessage().contains(message));
        }
        assertEquals(name + ": reached the runtime", tokenized, EmulatorControls.callCount("ZeluGetTransformerTokenizerTokensSize"));
    }

    @Test
    public void nullsAreRefusedNamingTheArgument() {
        Class<NullPointerException> npe = NullPointerException.class;
        refused("send text", npe, "userText", () -> chat.send(null));
        refused("send options", npe, "options", () -> chat.send("x", (TurnOptions) null));
        refused("send listener", npe, "listener", () -> chat.send("x", (TextListener) null));
        refused("send options of three", npe, "options", () -> chat.send("x", null, piece -> {}));
        refused("send listener of three", npe, "listener", () -> chat.send("x", TurnOptions.DEFAULT, null));
        refused("open", npe, "config", () -> KovranChat.open(null));
        refused("model path", npe, "modelPath", () -> KovranChat.Config.builder(null));
        refused("sampling", npe, "sampling", () -> KovranChat.Config.builder(model).sampling(null));
        refused("generation options", npe, "options", () -> chat.setGenerationOptions(null));
        refused("system", npe, "system", () -> chat.setTemplate(null, "", ""));
        refused("prefix", npe, "prefix", () -> chat.setTemplate("", null, ""));
        refused("suffix", npe, "suffix", () -> chat.setTemplate("", "", null));
        refused("stop texts", npe, "texts", () -> GenerationOptions.builder().stopTexts((String[]) null));
        refused("stop list", npe, "texts", () -> GenerationOptions.builder().stopTexts((java.util.List<String>) null));
        refused("one stop text", npe, "texts[1]", () -> GenerationOptions.builder().stopTexts("a", null));
    }

    @Test
    public void nulCharactersAndValuesOutOfRangeAreRefused() {
        Class<IllegalArgumentException> iae = IllegalArgumentException.class;
        refused("NUL in a user text", iae, "userText contains U+0000", () -> chat.send("a\0b"));
        refused("NUL in a model path", iae, "modelPath", () -> KovranChat.Config.builder(model + "\0x"));
        refused("NUL in a template", iae, "suffix", () -> chat.setTemplate("", "", "\0"));
        refused("NUL in a stop text", iae, "texts[0]", () -> GenerationOptions.builder().stopTexts("a\0"));
        refused("top-k 0", iae, "topK", () -> KovranChat.Config.builder(model).topK(0));
        refused("top-p above 1", iae, "topP", () -> KovranChat.Config.builder(model).topP(1.01f));
        refused("top-p NaN", iae, "topP", () -> KovranChat.Config.builder(model).topP(Float.NaN));
        refused("negative temperature", iae, "temperature", () -> KovranChat.Config.builder(model).temperature(-0.1f));
        refused("infinite temperature", iae, "temperature",
                () -> KovranChat.Config.builder(model).temperature(Float.POSITIVE_INFINITY));
        refused("seed 0", iae, "seed", () -> GenerationOptions.builder().seed(0));
        refused("seed past 32 bits", iae, "seed", () -> GenerationOptions.builder().seed(1L << 32));
        refused("negative seed", iae, "seed", () -> GenerationOptions.builder().seed(-1));
        refused("negative token cap", iae, "maxNewTokens", () -> GenerationOptions.builder().maxNewTokens(-1));
        refused("min-p 1", iae, "minP", () -> GenerationOptions.builder().minP(1.0f));
        refused("negative min-p", iae, "minP", () -> GenerationOptions.builder().minP(-0.01f));
        refused("min-p NaN", iae, "minP", () -> GenerationOptions.builder().minP(Float.NaN));
        refused("penalty below 1", iae, "repeatPenalty", () -> GenerationOptions.builder().repeatPenalty(0.5f));
        refused("penalty NaN", iae, "repeatPenalty", () -> GenerationOptions.builder().repeatPenalty(Float.NaN));
        refused("infinite penalty", iae, "repeatPenalty",
                () -> GenerationOptions.builder().repeatPenalty(Float.POSITIVE_INFINITY));
        refused("window 0", iae, "repeatLastN", () -> GenerationOptions.builder().repeatLastN(0));
        refused("window past 4096", iae, "repeatLastN", () -> GenerationOptions.builder().repeatLastN(4097));
        refused("nine stop texts", iae, "at most 8",
                () -> GenerationOptions.builder().stopTexts(Collections.nCopies(9, "x")));
        refused("empty stop text", iae, "texts[0]", () -> GenerationOptions.builder().stopTexts(""));
        refused("stop text of 65 bytes", iae, "texts[1]", () -> GenerationOptions.builder().stopTexts("x", text(65)));
        refused("stop text of 22 characters, 66 bytes", iae, "66",
                () -> GenerationOptions.builder().stopTexts(repeated("中", 22)));
        refused("template text of 256 bytes", iae, "system", () -> chat.setTemplate(text(256), "", ""));
    }

    /** A value out of range: the call, the argument as the message names it, and the library's text for the value. */
    private static final class RangeRow {
        final Call call;
        final String argument;
        final String field;
        final String libraryText;

        RangeRow(Call call, String argument, String field, String libraryText) {
            this.call = call;
            this.argument = argument;
            this.field = field;
            this.libraryText = libraryText;
        }
    }

    @Test
    public void outOfRangeValuesAreRefusedInTheLibrarysWords() {
        final GenerationOptions.Builder options = GenerationOptions.builder();
        final KovranChat.Config.Builder config = KovranChat.Config.builder(model);
        float nan = Float.NaN;
        float inf = Float.POSITIVE_INFINITY;
        RangeRow[] rows = {
            new RangeRow(() -> options.maxNewTokens(-1), "maxNewTokens", "max_new_tokens",
                    EmulatorControls.cOptionsText(-1, 0, 1, null)),
            new RangeRow(() -> options.minP(1), "minP", "min_p", EmulatorControls.cOptionsText(0, 1, 1, null)),
            new RangeRow(() -> options.minP(nan), "minP", "min_p", EmulatorControls.cOptionsText(0, nan, 1, null)),
            new RangeRow(() -> options.repeatPenalty(0.5f), "repeatPenalty", "repeat_penalty",
                    EmulatorControls.cOptionsText(0, 0, 0.5f, null)),
            new RangeRow(() -> options.repeatPenalty(nan), "repeatPenalty", "repeat_penalty",
                    EmulatorControls.cOptionsText(0, 0, nan, null)),
            new RangeRow(() -> options.repeatPenalty(inf), "repeatPenalty", "repeat_penalty",
                    EmulatorControls.cOptionsText(0, 0, inf, null)),
            new RangeRow(() -> options.stopTexts("x", text(65)), "texts[1] (65 UTF-8 bytes)", "stop[0]",
                    EmulatorControls.cOptionsText(0, 0, 1, text(65))),
            new RangeRow(() -> options.stopTexts(""), "texts[0]", "stop[0]",
                    EmulatorControls.cOptionsText(0, 0, 1, "")),
            new RangeRow(() -> config.topK(0), "topK", "top_k",
                    EmulatorControls.cParamText(Sampling.TOP_K, 0, 0.9f, 0.8f)),
            new RangeRow(() -> config.topP(1.5f), "topP", "top_p",
                    EmulatorControls.cParamText(Sampling.TOP_P, 40, 1.5f, 0.8f)),
            new RangeRow(() -> config.temperature(-1), "temperature", "temperature",
                    EmulatorControls.cParamText(Sampling.TOP_K, 40, 0.9f, -1)),
            new RangeRow(() -> config.temperature(inf), "temperature", "temperature",
                    EmulatorControls.cParamText(Sampling.TOP_P, 40, 0.9f, inf)),
        };
        for (RangeRow row : rows) {
            String name = row.argument + " (" + row.libraryText + ")";
            assertTrue(name + ": not the library's complaint about " + row.field,
                    row.libraryText != null && row.libraryText.startsWith(row.field + ": "));
            try {
                row.call.run();
                fail(name + ": accepted");
            } catch (IllegalArgumentException e) {
                assertEquals(name, IllegalArgumentException.class, e.getClass());
                assertEquals(name, row.argument + row.libraryText.substring(row.field.length()), e.getMessage());
            }
        }
        // The library's own "off" of the repetition penalty, which Java refused before it took the library's range.
        assertNull(EmulatorControls.cOptionsText(0, 0, 0, null));
        chat.setGenerationOptions(GenerationOptions.builder().repeatPenalty(0).build());
        chat.setGenerationOptions(GenerationOptions.DEFAULTS);
    }

    @Test
    public void valuesAtTheEdgesOfTheirRangesAreTaken() {
        GenerationOptions options = GenerationOptions.builder()
                .seed(0xFFFFFFFFL).maxNewTokens(Integer.MAX_VALUE).minP(0.999f).repeatPenalty(Float.MAX_VALUE)
                .repeatLastN(GenerationOptions.MAX_REPEAT_LAST_N)
                .stopTexts(Arrays.asList(text(64), "#1", "#2", "#3", "#4", "#5", "#6", repeated("中", 21)))
                .build();
        try (KovranChat edges = KovranChat.open(KovranChat.Config.builder(model).topK(1).topP(0).topP(1).temperature(0).build())) {
            edges.setGenerationOptions(options);
            edges.setTemplate(text(255), "", "");
            assertEquals(EndReason.TOKEN, edges.send("x").endReason());
        }
    }

    private static String text(int bytes) {
        return repeated("a", bytes);
    }

    private static String repeated(String s, int n) {
        StringBuilder out = new StringBuilder();
        for (int i = 0; i < n; ++i) out.append(s);
        return out.toString();
    }
}
