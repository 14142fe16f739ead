package org.kovran;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import org.junit.Test;

/** Generation options, turn options, templates, context usage and every end reason, through the Java API. */
public class OptionsTest {
    private static final int END = TestModel.END;

    private static KovranChat open(String model) {
        return KovranChat.open(KovranChat.Config.builder(model).sampling(Sampling.GREEDY).build());
    }

    private static KovranChat openSampling(String model, GenerationOptions options) {
        KovranChat chat = KovranChat.open(
                KovranChat.Config.builder(model).sampling(Sampling.TOP_K).topK(20).temperature(1.0f).build());
        chat.setGenerationOptions(options);
        return chat;
    }

    private static final class EndRow {
        final String name;
        final TestModel model;
        final GenerationOptions options;
        final String userText;
        final boolean cancelAtFirstPiece;
        final String faultyEntryPoint;
        final EndReason expected;
        final String text;

        EndRow(String name, TestModel model, GenerationOptions options, String userText, boolean cancelAtFirstPiece,
                String faultyEntryPoint, EndReason expected, String text) {
            this.name = name;
            this.model = model;
            this.options = options;
            this.userText = userText;
            this.cancelAtFirstPiece = cancelAtFirstPiece;
            this.faultyEntryPoint = faultyEntryPoint;
            this.expected = expected;
            this.text = text;
        }
    }

    @Test
    public void everyEndReason() {
        GenerationOptions none = GenerationOptions.DEFAULTS;
        EndRow[] rows = {
            new EndRow("end token", TestModel.script(new int[] {2, 3, END}), none, "hi", false, null, EndReason.TOKEN,
                    "<2><3>"),
            new EndRow("the family's stop sequence",
                    TestModel.script(new int[] {9, 29966, 29989, 326, 29918, 355, 29989, 29958, 9})
                            .family(TestModel.TINY_LLAMA),
                    none, "hi", false, null, EndReason.STOP_SEQUENCE, "<9><29966><29989><326><29918><355><29989>"),
            new EndRow("a stop text across tokens", TestModel.script(new int[] {2, 3, 4, END}),
                    GenerationOptions.builder().stopTexts("zz", "3><").build(), "hi", false, null, EndReason.STOP_TEXT,
                    "<2><"),
            new EndRow("the token cap", TestModel.script(new int[] {2, 3, 4, 5, END}),
                    GenerationOptions.builder().maxNewTokens(2).build(), "hi", false, null, EndReason.LENGTH, "<2><3>"),
            new EndRow("a cancel", TestModel.script(new int[] {2, 3, 4, END}), none, "hi", true, null, EndReason.BREAK,
                    "<2>"),
            new EndRow("the runtime's own end", TestModel.script(new int[] {2, 3}), none, "hi", false, null,
                    EndReason.RUNTIME, "<2><3>"),
            new EndRow("a prompt past the context", TestModel.script(new int[] {2, END}).maxLen(40), none,
                    "a user text long enough to fill the whole of a small context", false, null,
                    EndReason.CONTEXT_FULL, ""),
            new EndRow("a failing runtime", TestModel.script(new int[] {2, 3, 4, END}), none, "hi", false,
                    "ZeluWaitTransformer", EndReason.ERROR, "<2>"),
        };
        for (EndRow row : rows) {
            try (final KovranChat chat = open(row.model.write())) {
                chat.setGenerationOptions(row.options);
                if (row.faultyEntryPoint != null) EmulatorControls.injectFault(row.faultyEntryPoint, 2, 7);
                Reply reply = chat.send(row.userText, piece -> {
                    if (row.cancelAtFirstPiece) chat.cancel();
                });
                assertEquals(row.name, row.expected, reply.endReason());
                assertEquals(row.name, row.text, reply.text());
            }
        }
    }

    @Test
    public void theTokenCapCountsTokensAndSurvivesResetUntilReplaced() {
        try (KovranChat chat = open(TestModel.script(new int[] {2, 3, 4, 5, END}).write())) {
            for (int cap = 1; cap <= 3; ++cap) {
                chat.setGenerationOptions(GenerationOptions.builder().maxNewTokens(cap).build());
                chat.reset();
                Reply reply = chat.send("hi");
                assertEquals(EndReason.LENGTH, reply.endReason());
                assertEquals(cap, reply.deliveredTokens());
            }
            chat.setGenerationOptions(GenerationOptions.DEFAULTS);
            Reply whole = chat.send("hi");
            assertEquals(EndReason.TOKEN, whole.endReason());
            assertEquals("<2><3><4><5>", whole.text());
        }
    }

    @Test
    public void aSeedReplaysTheSameRepliesAndAnotherSeedDiffers() {
        int[] tokens = new int[20];
        double[] weights = new double[20];
        for (int i = 0; i < tokens.length; ++i) {
            tokens[i] = 2 + i;
            weights[i] = 1.0;
        }
        String model = TestModel.bigram(tokens, weights, 30).write();
        GenerationOptions seed42 = GenerationOptions.builder().seed(42).build();
        try (KovranChat a = openSampling(model, seed42);
                KovranChat b = openSampling(model, seed42);
                KovranChat c = openSampling(model, GenerationOptions.builder().seed(43).build())) {
            String first = a.send("hi").text();
            String second = a.send("more").text();
            assertEquals(first, b.send("hi").text());
            assertEquals(second, b.send("more").text());
            assertNotEquals(first, c.send("hi").text());
            assertNotEquals(first, second);
            a.reset();
            assertEquals("a new conversation starts the draws afresh", first, a.send("hi").text());
        }
    }

    @Test
    public void minPLeavesOutTheUnlikelyCandidate() {
        // Token 3 weighs 0.3 of token 2: a min-p of 0.5 leaves it out, top-k 20 alone keeps it.
        String model = TestModel.bigram(new int[] {2, 3}, new double[] {1.0, 0.3}, 60).write();
        GenerationOptions.Builder options = GenerationOptions.builder().seed(7);
        try (KovranChat with = openSampling(model, options.minP(0.5f).build());
                KovranChat without = openSampling(model, options.minP(0).build())) {
            String cut = with.send("hi").text();
            String kept = without.send("hi").text();
            assertFalse(cut, cut.contains("<3>"));
            assertTrue(kept, kept.contains("<3>"));
        }
    }

    @Test
    public void theRepeatPenaltyAndItsWindowChangeTheGreedyChoice() {
        // "Zebra" is in the prompt and scripted with logit 10; "Yak" has 9. Halving Zebra's
        // logit lets Yak win, but only when the window reaches back to the prompt's Zebra.
        String model = TestModel.script(new int[] {20, END}).token(20, "Zebra").token(21, "Yak").logitAt(1, 21, 9.0)
                .write();
        Object[][] rows = {
            {"no penalty", GenerationOptions.DEFAULTS, "Zebra"},
            {"penalty over the whole conversation", GenerationOptions.builder().repeatPenalty(2).repeatLastN(4096).build(),
                "Yak"},
            {"penalty over the last token only", GenerationOptions.builder().repeatPenalty(2).repeatLastN(1).build(),
                "Zebra"},
        };
        for (Object[] row : rows) {
            try (KovranChat chat = open(model)) {
                chat.setGenerationOptions((GenerationOptions) row[1]);
                assertEquals((String) row[0], row[2], chat.send("Zebra").text());
            }
        }
    }

    @Test
    public void contextUsageFollowsTheConversation() {
        try (KovranChat chat = open(TestModel.script(new int[] {2, 3, END}).write())) {
            assertEquals(0, chat.contextUsage().used());
            assertEquals(512, chat.contextUsage().limit());
            Reply first = chat.send("hi");
            assertTrue(first.toString(), first.contextUsed() > first.promptTokens());
            assertEquals(first.contextUsed(), chat.contextUsage().used());
            assertEquals(512, first.contextLimit());
            Reply second = chat.send("more");
            assertTrue(second.toString(), second.contextUsed() > first.contextUsed() + second.promptTokens());
            chat.reset();
            assertEquals(0, chat.contextUsage().used());
            Reply forgotten = chat.send("hi", TurnOptions.builder().keepHistory(false).build());
            assertEquals("<2><3>", forgotten.text());
            assertEquals(0, forgotten.contextUsed());
            assertEquals(0, chat.contextUsage().used());
        }
    }

    @Test
    public void aTemplateAndThinkingReachThePrompt() {
        try (KovranChat chat = open(TestModel.script(new int[] {2, END}).write())) {
            chat.setTemplate("Sys \uD83D\uDE42", "[", "]");
            EmulatorControls.clearCalls();
            chat.send("hi");
            assertEquals("Sys \uD83D\uDE42[hi]", EmulatorControls.tokenizedTexts()[0]);
        }
        String model = TestModel.script(new int[] {5, 151643}).family(TestModel.DEEPSEEK).write();
        try (KovranChat chat = open(model)) {
            assertEquals("<5>", chat.send("hi", TurnOptions.builder().keepHistory(false).build()).text());
            assertEquals("<think>\n<5>", chat.send("hi", TurnOptions.builder().enableThinking(true).build()).text());
        }
    }
}
