package org.kovran;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import org.junit.Test;

/**
 * Conversations from Java: history read back and restored into another chat, the keep-recent
 * policy, token counts, and the library's refusals, checked against what the runtime emulator
 * received.
 */
public class ConversationTest {
    /** A reply whose text needs UTF-16 surrogates and bytes beyond ASCII on the way out. */
    private static final String WIDE = "é中\uD83D\uDE00";

    private static KovranChat open(String model) {
        return KovranChat.open(KovranChat.Config.builder(model).sampling(Sampling.GREEDY).build());
    }

    private static String last(String[] texts) {
        assertTrue("nothing reached the runtime", texts.length > 0);
        return texts[texts.length - 1];
    }

    /**
     * The history of a live conversation, restored into a second chat, makes that chat send
     * with the next turn exactly what the live one sent and received before it.
     */
    @Test
    public void aRestoredHistorySendsWhatTheLiveConversationDid() {
        TestModel model = TestModel.script(new int[] {2, 3, TestModel.END}, new int[] {4, TestModel.END},
                new int[] {5, 6, 7, TestModel.END}, new int[] {8, TestModel.END});
        String path = model.text(4, WIDE).write();
        String[] users = {"Hello there", "Ça va? 中文 \uD83C\uDF0D", "Tell me more", "And then?"};
        try (KovranChat live = open(path); KovranChat restored = open(path)) {
            EmulatorControls.clearCalls();
            StringBuilder expected = new StringBuilder();
            List<Message> lived = new ArrayList<Message>();
            for (int i = 0; i + 1 < users.length; ++i) {
                Reply reply = live.send(users[i], piece -> {});
                assertFalse(users[i], reply.rebuilt());
                expected.append(last(EmulatorControls.sentPrompts())).append(reply.text());
                lived.add(Message.user(users[i]));
                lived.add(Message.assistant(reply.text()));
            }
            assertEquals(WIDE, lived.get(3).text());
            List<Message> history = live.history();
            assertEquals(lived, history);
            live.send(users[3]);
            expected.append(last(EmulatorControls.sentPrompts()));

            restored.send("a conversation of its own");
            restored.restoreHistory(history);
            assertEquals(history, restored.history());
            EmulatorControls.clearCalls();
            Reply reply = restored.send(users[3]);
            assertArrayEquals(new String[] {expected.toString()}, EmulatorControls.sentPrompts());
            assertTrue(reply.rebuilt());
            assertEquals(3, reply.turnsKept());
            assertEquals(0, reply.turnsLeftOut());
            assertEquals(8, restored.history().size());
            // From here on the restored conversation goes on as a live one.
            assertFalse(restored.send("last").rebuilt());
        }
    }

    @Test
    public void anEmptyHistoryStartsANewConversation() {
        try (KovranChat chat = open(TestModel.script(new int[] {2, TestModel.END}).write())) {
            chat.send("one");
            assertEquals(2, chat.history().size());
            chat.restoreHistory(Collections.<Message>emptyList());
            assertEquals(Collections.emptyList(), chat.history());
            assertEquals(0, chat.contextUsage().used());
            try {
                chat.history().add(Message.user("x"));
                fail("the history is immutable");
            } catch (UnsupportedOperationException expected) {
                // as documented
            }
        }
    }

    /**
     * Under keepRecent, a turn that cannot fit even alone is refused: CONTEXT_FULL, no listener
     * call, the conversation and its history as they were. A turn that needs room leaves old
     * turns out, and the reply says how many.
     */
    @Test
    public void keepRecentRefusesATurnThatCannotFitAndMakesRoomForOneThatCan() {
        // The emulator's tokenizer takes a byte per token: turns of about 60 tokens in a window of 256.
        String path = TestModel.script(new int[] {2, 3, TestModel.END}).maxLen(256).write();
        try (KovranChat chat = open(path)) {
            chat.setContextPolicy(ContextPolicy.keepRecent(16));
            chat.send("first turn");
            chat.send("second turn");
            List<Message> before = chat.history();
            int used = chat.contextUsage().used();

            final List<String> heard = new ArrayList<String>();
            Reply refused = chat.send(text('x', 300), heard::add);
            assertEquals(EndReason.CONTEXT_FULL, refused.endReason());
            assertEquals("", refused.text());
            assertEquals(Collections.emptyList(), heard);
            assertEquals(before, chat.history());
            assertEquals(used, chat.contextUsage().used());
            assertEquals(used, refused.contextUsed());

            Reply next = null;
            for (int i = 0; i < 10 && (next == null || !next.rebuilt()); ++i) next = chat.send("turn number " + i);
            assertNotNull(next);
            assertTrue("no turn needed room", next.rebuilt());
            int turnsBefore = chat.history().size() / 2 - 1;
            assertEquals(turnsBefore, next.turnsKept() + next.turnsLeftOut());
            assertTrue(next.toString(), next.turnsLeftOut() > 0);
            assertEquals(EndReason.TOKEN, next.endReason());
        }
    }

    /**
     * A reply that reaches the window: under the default policy it ends as the runtime stops
     * and the conversation is cleared; under keepRecent it ends with CONTEXT_FULL and stays in
     * the history. The listener has the pieces either way.
     */
    @Test
    public void aReplyThatFillsTheWindow() {
        int[] script = new int[200];
        for (int i = 0; i < script.length; ++i) script[i] = 2;
        String path = TestModel.script(script).maxLen(96).write();
        ContextPolicy[] policies = {ContextPolicy.drop(), ContextPolicy.keepRecent(0)};
        for (ContextPolicy policy : policies) {
            try (KovranChat chat = open(path)) {
                chat.setContextPolicy(policy);
                final StringBuilder heard = new StringBuilder();
                Reply reply = chat.send("hi", heard::append);
                String name = policy.toString();
                assertEquals(name, policy.keepsRecent() ? EndReason.CONTEXT_FULL : EndReason.RUNTIME, reply.endReason());
                assertTrue(name, reply.text().startsWith(TestModel.textOf(2)));
                assertEquals(name, heard.toString(), reply.text());
                if (policy.keepsRecent()) {
                    assertEquals(name, Arrays.asList(Message.user("hi"), Message.assistant(reply.text())), chat.history());
                    assertTrue(name, chat.send("again").rebuilt());
                } else {
                    assertEquals(name, Collections.emptyList(), chat.history());
                    assertEquals(name, 0, reply.contextUsed());
                }
            }
        }
    }

    @Test
    public void countTokensIsTheRuntimesCount() {
        // A special token makes the count differ from the byte count.
        String path = TestModel.script(new int[] {2, TestModel.END}).token(200, "<tag>").write();
        try (KovranChat chat = open(path)) {
            String[] texts = {"", "héllo <tag> 中 \uD83D\uDE00", "a\uD800b"};
            String[] asTokenized = {"", "héllo <tag> 中 \uD83D\uDE00", "a\uFFFDb"};
            for (int i = 0; i < texts.length; ++i) {
                EmulatorControls.clearCalls();
                int count = chat.countTokens(texts[i]);
                assertArrayEquals(texts[i], new String[] {asTokenized[i]}, EmulatorControls.tokenizedTexts());
                assertArrayEquals(texts[i], new int[] {count}, EmulatorControls.tokenizedCounts());
            }
            assertEquals("héllo <tag>".getBytes(java.nio.charset.StandardCharsets.UTF_8).length - 4,
                    chat.countTokens("héllo <tag>"));

            EmulatorControls.injectFault("ZeluGetTransformerTokenizerTokensSize", 1, 5);
            try {
                chat.countTokens("x");
                fail("a failing runtime counted");
            } catch (KovranException e) {
                assertEquals(KovranException.Reason.RUNTIME_FAILED, e.reason());
                assertEquals("ZeluGetTransformerTokenizerTokensSize returned 5", e.libraryText());
            }
            try {
                chat.countTokens("a\0b");
                fail("a NUL was counted");
            } catch (IllegalArgumentException e) {
                assertEquals("text contains U+0000", e.getMessage());
            }
        }
    }

    /** Histories the library refuses, with its text; the chat's conversation stays as it was. */
    @Test
    public void anInvalidHistoryThrowsTheLibrarysTextAndChangesNothing() {
        String path = TestModel.script(new int[] {2, TestModel.END}).write();
        Message u = Message.user("u");
        Message a = Message.assistant("a");
        List<Message> tooManyTurns = new ArrayList<Message>();
        for (int i = 0; i <= KovranChat.MAX_HISTORY_TURNS; ++i) {
            tooManyTurns.add(u);
            tooManyTurns.add(a);
        }
        Object[][] rows = {
            {"an odd count", Arrays.asList(u, a, u)},
            {"a reply first", Arrays.asList(a, u)},
            {"two user messages", Arrays.asList(u, u)},
            {"a reply, then its user message", Arrays.asList(u, a, a, u)},
            {"more turns than a history holds", tooManyTurns},
            {"more text than a history holds", Arrays.asList(Message.user(text('b', KovranChat.MAX_HISTORY_BYTES)), a)},
        };
        try (KovranChat chat = open(path)) {
            chat.send("kept");
            List<Message> before = chat.history();
            for (Object[] row : rows) {
                String name = (String) row[0];
                @SuppressWarnings("unchecked")
                List<Message> history = (List<Message>) row[1];
                String libraryText = EmulatorControls.cRestoreText(path, history);
                assertNotNull(name + ": the C library took it", libraryText);
                try {
                    chat.restoreHistory(history);
                    fail(name + ": restored");
                } catch (IllegalArgumentException e) {
                    assertEquals(name, libraryText, e.getMessage());
                    assertEquals(name, KovranException.Reason.INVALID_ARGUMENT, ((KovranException) e.getCause()).reason());
                }
                assertEquals(name, before, chat.history());
            }
            refused(chat, IllegalArgumentException.class, "history[1] contains U+0000", Arrays.asList(u, Message.assistant("a\0")));
            refused(chat, NullPointerException.class, "history", null);
            refused(chat, NullPointerException.class, "history[2]", Arrays.asList(u, a, null, a));
            assertEquals(before, chat.history());
            assertEquals("<2>", chat.send("still the same conversation").text());
            assertEquals(4, chat.history().size());
        }
    }

    private static void refused(KovranChat chat, Class<? extends RuntimeException> type, String message,
            List<Message> history) {
        try {
            chat.restoreHistory(history);
            fail(message + ": restored");
        } catch (RuntimeException e) {
            assertEquals(message, type, e.getClass());
            assertEquals(message, e.getMessage());
        }
    }

    @Test
    public void aReserveTheWindowCannotTakeIsRefusedInTheLibrarysWords() {
        try (KovranChat chat = open(TestModel.script(new int[] {2, TestModel.END}).maxLen(512).write())) {
            try {
                chat.setContextPolicy(ContextPolicy.keepRecent(512));
                fail("a reserve of the whole window was taken");
            } catch (IllegalArgumentException e) {
                assertEquals("reserveTokens: 512 is not allowed: 0 (the smaller of 256 and a quarter of the window) "
                        + "to 511, below the window of 512", e.getMessage());
            }
            chat.setContextPolicy(ContextPolicy.keepRecent(511));
            try {
                ContextPolicy.keepRecent(-1);
                fail("a negative reserve was taken");
            } catch (IllegalArgumentException e) {
                assertTrue(e.getMessage(), e.getMessage().startsWith("reserveTokens: -1 is not allowed: "));
            }
        }
    }

    /**
     * The conversation methods from inside the listener reach the library, which refuses them
     * as busy; the reply goes on.
     */
    @Test
    public void theLibraryRefusesConversationCallsFromTheListener() {
        try (final KovranChat chat = open(TestModel.script(new int[] {2, 3, TestModel.END}).write())) {
            final List<Throwable> thrown = new ArrayList<Throwable>();
            final Runnable[] calls = {
                chat::history,
                () -> chat.restoreHistory(Collections.<Message>emptyList()),
                () -> chat.countTokens("x"),
                () -> chat.setContextPolicy(ContextPolicy.keepRecent(0)),
            };
            Reply reply = chat.send("hi", piece -> {
                if (!thrown.isEmpty()) return;
                for (Runnable call : calls) {
                    try {
                        call.run();
                    } catch (IllegalStateException e) {
                        thrown.add(e);
                    }
                }
            });
            assertEquals(EndReason.TOKEN, reply.endReason());
            assertEquals("<2><3>", reply.text());
            String[] functions = {"kovran_get_history", "kovran_restore_history", "kovran_count_tokens",
                "kovran_set_context_policy"};
            assertEquals(functions.length, thrown.size());
            for (int i = 0; i < functions.length; ++i) {
                KovranException cause = (KovranException) thrown.get(i).getCause();
                assertEquals(functions[i], KovranException.Reason.BUSY, cause.reason());
                assertEquals(functions[i] + ": not allowed while a turn runs on this instance", cause.libraryText());
            }
            assertEquals(2, chat.history().size());
        }
    }

    private static String text(char c, int n) {
        char[] out = new char[n];
        Arrays.fill(out, c);
        return new String(out);
    }
}
