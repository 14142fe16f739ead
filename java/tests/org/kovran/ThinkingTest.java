package org.kovran;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.Test;

/**
 * The thinking section through the Java API: which listener method gets which piece in each
 * mode, what the reply and the history hold, the budget, custom markers, and the library's
 * refusals.
 */
public class ThinkingTest {
    /** deepseek's end-of-sentence token, its end of a reply. */
    private static final int END = 151643;
    private static final int THINK = 200;
    private static final int CLOSE = 201; // "</think>", one token of the vocabulary
    private static final int BREAKS = 202;
    private static final int ANSWER = 203;
    private static final int MORE = 204;
    private static final int STILL = 205;
    /** Thinking, the close marker, the line breaks after it, the answer. */
    private static final int[] THOUGHT_AND_ANSWER = {THINK, CLOSE, BREAKS, ANSWER, END};
    private static final TurnOptions THINKING = TurnOptions.builder().enableThinking(true).build();

    private static TestModel deepseek(int[]... turns) {
        return TestModel.script(turns).family(TestModel.DEEPSEEK).text(THINK, "Let me think").token(CLOSE, "</think>")
                .text(BREAKS, "\n\n").text(ANSWER, "Answer").text(MORE, " further").text(STILL, " still");
    }

    private static KovranChat open(String model) {
        return KovranChat.open(KovranChat.Config.builder(model).sampling(Sampling.GREEDY).build());
    }

    private static ThinkingOptions mode(ThinkingMode mode) {
        return ThinkingOptions.builder().mode(mode).build();
    }

    /** Every listener call in order, "T:" for onThinking, "A:" for onText. */
    private static class Recorder implements TextListener {
        final List<String> calls = new ArrayList<String>();

        @Override
        public void onText(String piece) {
            calls.add("A:" + piece);
        }

        @Override
        public void onThinking(String piece) {
            calls.add("T:" + piece);
        }

        String joined(String channel) {
            StringBuilder out = new StringBuilder();
            for (String call : calls) {
                if (call.startsWith(channel)) out.append(call.substring(2));
            }
            return out.toString();
        }

        /** True when no answer piece came before a thinking piece. */
        boolean thinkingFirst() {
            boolean answered = false;
            for (String call : calls) {
                if (call.startsWith("A:")) answered = true;
                else if (answered) return false;
            }
            return true;
        }
    }

    /**
     * SEPARATE hands the thinking to onThinking and the answer to onText, without markers or
     * the line breaks after the close marker; HIDE delivers the answer alone. Both keep the
     * answer alone in the history and count the section's tokens apart from the answer's.
     */
    @Test
    public void separateAndHideSplitTheReplyAtTheMarkers() {
        String model = deepseek(THOUGHT_AND_ANSWER).write();
        for (ThinkingMode mode : new ThinkingMode[] {ThinkingMode.SEPARATE, ThinkingMode.HIDE}) {
            String name = mode.toString();
            try (KovranChat chat = open(model)) {
                chat.setThinking(mode(mode));
                Recorder recorder = new Recorder();
                Reply reply = chat.send("Why?", THINKING, recorder);
                String thought = mode == ThinkingMode.SEPARATE ? "Let me think" : "";
                assertEquals(name, EndReason.TOKEN, reply.endReason());
                assertEquals(name, "Answer", reply.text());
                assertEquals(name, thought, reply.thinking());
                assertEquals(name, "Answer", recorder.joined("A:"));
                assertEquals(name, thought, recorder.joined("T:"));
                assertTrue(name + ": " + recorder.calls, recorder.thinkingFirst());
                assertEquals(name, 2, reply.thinkingTokens());
                assertEquals(name, 2, reply.answerTokens());
                assertFalse(name, reply.budgetClosed());
                assertEquals(name, Arrays.asList(Message.user("Why?"), Message.assistant("Answer")), chat.history());
            }
        }
    }

    /**
     * INLINE delivers and records the reply as a chat without thinking options does, and so
     * does none() after another mode; only INLINE's counts tell the section apart.
     */
    @Test
    public void inlineAndNoneDeliverAsWithoutOptions() {
        String model = deepseek(THOUGHT_AND_ANSWER).write();
        String whole = "<think>\nLet me think</think>\n\nAnswer";
        try (KovranChat plain = open(model); KovranChat inline = open(model); KovranChat undone = open(model)) {
            inline.setThinking(mode(ThinkingMode.INLINE));
            undone.setThinking(mode(ThinkingMode.SEPARATE));
            undone.setThinking(ThinkingOptions.none());
            KovranChat[] chats = {plain, inline, undone};
            String[] names = {"no options", "INLINE", "none() after SEPARATE"};
            for (int i = 0; i < chats.length; ++i) {
                Recorder recorder = new Recorder();
                Reply reply = chats[i].send("Why?", THINKING, recorder);
                assertEquals(names[i], whole, reply.text());
                assertEquals(names[i], whole, recorder.joined("A:"));
                assertEquals(names[i], "", reply.thinking());
                assertEquals(names[i], "", recorder.joined("T:"));
                assertEquals(names[i], whole, chats[i].history().get(1).text());
                boolean counted = chats[i] == inline;
                assertEquals(names[i], counted ? 2 : 0, reply.thinkingTokens());
                assertEquals(names[i], counted ? 2 : 0, reply.answerTokens());
            }
        }
    }

    /**
     * A budget closes a section the model goes on with: the close marker takes the next step
     * and the reply goes on with the answer. A section the model closes in time is its own.
     */
    @Test
    public void theBudgetClosesTheSection() {
        // Left alone, the model never closes the section: all it writes is thinking.
        String model = deepseek(new int[] {THINK, MORE, STILL, ANSWER, END}).write();
        int[] budgets = {2, 0};
        String[] thoughts = {"Let me think further", "Let me think further stillAnswer"};
        String[] answers = {"Answer", ""};
        int[] thinkingTokens = {3, 4}; // the close marker the budget wrote counts as the section's
        for (int i = 0; i < budgets.length; ++i) {
            String name = "budget " + budgets[i];
            try (KovranChat chat = open(model)) {
                chat.setThinking(ThinkingOptions.builder().mode(ThinkingMode.SEPARATE).budgetTokens(budgets[i]).build());
                Recorder recorder = new Recorder();
                Reply reply = chat.send("Why?", THINKING, recorder);
                assertEquals(name, thoughts[i], reply.thinking());
                assertEquals(name, thoughts[i], recorder.joined("T:"));
                assertEquals(name, answers[i], reply.text());
                assertEquals(name, budgets[i] > 0, reply.budgetClosed());
                assertEquals(name, thinkingTokens[i], reply.thinkingTokens());
                assertEquals(name, EndReason.TOKEN, reply.endReason());
            }
        }
        try (KovranChat chat = open(deepseek(THOUGHT_AND_ANSWER).write())) {
            chat.setThinking(ThinkingOptions.builder().mode(ThinkingMode.SEPARATE).budgetTokens(3).build());
            Reply reply = chat.send("Why?", THINKING, new Recorder());
            assertEquals("Let me think", reply.thinking());
            assertEquals("Answer", reply.text());
            assertFalse(reply.budgetClosed());
        }
    }

    /**
     * A family without a section takes markers of the caller's, beyond ASCII, found where the
     * reply opens with them.
     */
    @Test
    public void markersOfTheCallersReachTheLibrary() {
        String model = TestModel.script(new int[] {2, 3, 4, 5, TestModel.END}).text(2, "«t»").text(3, "plan")
                .text(4, "«/t»").text(5, "go").write();
        try (KovranChat chat = open(model)) {
            chat.setThinking(ThinkingOptions.builder().mode(ThinkingMode.SEPARATE).markers("«t»", "«/t»").build());
            Recorder recorder = new Recorder();
            Reply reply = chat.send("hi", recorder);
            assertEquals("plan", reply.thinking());
            assertEquals("go", reply.text());
            assertEquals(Arrays.asList("T:plan", "A:go"), recorder.calls);
        }
    }

    /**
     * Values the library does not take throw IllegalArgumentException in its words with the
     * Java names, caused by its KovranException, and leave the chat's options as they were.
     */
    @Test
    public void theLibraryRefusesOptionsInItsOwnWords() {
        StringBuilder wide = new StringBuilder();
        for (int i = 0; i < 22; ++i) wide.append('中'); // 66 UTF-8 bytes in 22 characters
        ThinkingOptions.Builder separate = ThinkingOptions.builder().mode(ThinkingMode.SEPARATE);
        Object[][] rows = {
            {ThinkingOptions.builder().budgetTokens(-1).build(), "budgetTokens: -1 is not allowed: 0 (none) or more"},
            {separate.markers("<t>", "").build(), "close: \"\" is not allowed: a marker of 1 to 64 bytes"},
            {separate.markers(wide.toString(), "</t>").build(),
                "open (66 UTF-8 bytes): a text of more than 64 bytes is not allowed: a marker of 1 to 64 bytes"},
        };
        try (KovranChat chat = open(deepseek(THOUGHT_AND_ANSWER, THOUGHT_AND_ANSWER).write())) {
            chat.setThinking(mode(ThinkingMode.SEPARATE));
            for (Object[] row : rows) {
                try {
                    chat.setThinking((ThinkingOptions) row[0]);
                    fail(row[1] + ": taken");
                } catch (IllegalArgumentException e) {
                    assertEquals(row[1], e.getMessage());
                    KovranException cause = (KovranException) e.getCause();
                    assertEquals(KovranException.Reason.INVALID_ARGUMENT, cause.reason());
                }
            }
            Reply reply = chat.send("Why?", THINKING, new Recorder());
            assertEquals("the refused options replaced SEPARATE", "Let me think", reply.thinking());
        }
        // The family's markers, on a family that has none.
        try (KovranChat chat = open(TestModel.script(new int[] {2, TestModel.END}).write())) {
            chat.setThinking(mode(ThinkingMode.SEPARATE));
            fail("the family's markers on a family without a section");
        } catch (IllegalArgumentException e) {
            assertEquals("open: NULL is not allowed: a marker of 1 to 64 bytes, which a family without a thinking "
                    + "section needs", e.getMessage());
        }
        // What Java refuses before anything reaches the library.
        try {
            ThinkingOptions.builder().markers(null, "</t>");
            fail("a null marker");
        } catch (NullPointerException e) {
            assertEquals("open", e.getMessage());
        }
        try {
            ThinkingOptions.builder().markers("<t>", "</t\0>");
            fail("a marker holding U+0000");
        } catch (IllegalArgumentException e) {
            assertEquals("close contains U+0000", e.getMessage());
        }
    }

    /**
     * From inside onThinking, setThinking reaches the library, which refuses it as busy; the
     * reply goes on as it was set. A cancel there ends the reply after that thinking piece.
     */
    @Test
    public void callsFromOnThinking() {
        String model = deepseek(THOUGHT_AND_ANSWER).write();
        try (final KovranChat chat = open(model)) {
            chat.setThinking(mode(ThinkingMode.SEPARATE));
            final List<IllegalStateException> refused = new ArrayList<IllegalStateException>();
            Reply reply = chat.send("Why?", THINKING, new Recorder() {
                @Override
                public void onThinking(String piece) {
                    super.onThinking(piece);
                    try {
                        chat.setThinking(ThinkingOptions.none());
                    } catch (IllegalStateException e) {
                        refused.add(e);
                    }
                }
            });
            assertEquals(1, refused.size());
            KovranException cause = (KovranException) refused.get(0).getCause();
            assertEquals(KovranException.Reason.BUSY, cause.reason());
            assertEquals("kovran_set_thinking: not allowed while a turn runs on this instance", cause.libraryText());
            assertEquals("Let me think", reply.thinking());
            assertEquals("Answer", reply.text());

            final Recorder recorder = new Recorder() {
                @Override
                public void onThinking(String piece) {
                    super.onThinking(piece);
                    chat.cancel();
                }
            };
            Reply cancelled = chat.send("Again?", THINKING, recorder);
            assertEquals(EndReason.BREAK, cancelled.endReason());
            assertEquals(Arrays.asList("T:Let me think"), recorder.calls);
            assertEquals("Let me think", cancelled.thinking());
            assertEquals("", cancelled.text());
        }
    }

    /** An exception thrown by onThinking comes out of send, as one thrown by onText does. */
    @Test
    public void aThrowingOnThinkingEndsTheReply() {
        final RuntimeException failure = new IllegalStateException("from onThinking");
        try (KovranChat chat = open(deepseek(THOUGHT_AND_ANSWER, THOUGHT_AND_ANSWER).write())) {
            chat.setThinking(mode(ThinkingMode.SEPARATE));
            try {
                chat.send("Why?", THINKING, new Recorder() {
                    @Override
                    public void onThinking(String piece) {
                        throw failure;
                    }

                    @Override
                    public void onText(String piece) {
                        fail("an answer piece after the throw: " + piece);
                    }
                });
                fail("send returned");
            } catch (IllegalStateException e) {
                assertSame(failure, e);
            }
            assertEquals("Answer", chat.send("Again?", THINKING, new Recorder()).text());
        }
    }
}
