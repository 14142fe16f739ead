package org.kovran;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import java.lang.reflect.Field;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.junit.Test;

/**
 * cancel and close from other threads and from inside the listener, one reply at a time,
 * use after close and collection: every send ends in exactly one outcome, and no piece
 * arrives after it.
 */
public class LifecycleTest {
    private static final int[] SCRIPT = {2, 3, 4, 5, 6, TestModel.END};
    private static final String WHOLE = "<2><3><4><5><6>";
    private static final String FIRST_THREE = "<2><3><4>";

    /** The first reply of each chat stops after three pieces until it is broken; later ones run through. */
    private static final String HELD = TestModel.script(SCRIPT).holdFirstReplyAt(4).write();
    private static final String FREE = TestModel.script(SCRIPT).write();

    private static KovranChat open(String model) {
        return KovranChat.open(KovranChat.Config.builder(model).sampling(Sampling.GREEDY).build());
    }

    /** Records the pieces, and any that arrive after send has returned. */
    private static class Recorder implements TextListener {
        final List<String> pieces = Collections.synchronizedList(new ArrayList<String>());
        final CountDownLatch threePieces = new CountDownLatch(3);
        volatile boolean returned;
        volatile boolean late;

        @Override
        public void onText(String piece) {
            if (returned) late = true;
            pieces.add(piece);
            threePieces.countDown();
        }

        void awaitThreePieces() throws InterruptedException {
            assertTrue("three pieces did not arrive", threePieces.await(10, TimeUnit.SECONDS));
        }

        String text() {
            StringBuilder out = new StringBuilder();
            synchronized (pieces) {
                for (String piece : pieces) out.append(piece);
            }
            return out.toString();
        }
    }

    /** One send on a thread of its own; its one outcome is a reply or a throwable. */
    private static final class Sender extends Thread {
        private final KovranChat chat;
        private final Recorder recorder;
        volatile Reply reply;
        volatile Throwable thrown;

        private final TurnOptions options;

        Sender(KovranChat chat, Recorder recorder) {
            this(chat, recorder, TurnOptions.DEFAULT);
        }

        Sender(KovranChat chat, Recorder recorder, TurnOptions options) {
            this.chat = chat;
            this.recorder = recorder;
            this.options = options;
            start();
        }

        @Override
        public void run() {
            try {
                reply = chat.send("hi", options, recorder);
            } catch (Throwable t) {
                thrown = t;
            } finally {
                recorder.returned = true;
            }
        }

        Reply finish() throws InterruptedException {
            join(10_000);
            assertFalse("send did not return", isAlive());
            assertFalse("a piece arrived after send returned", recorder.late);
            if (thrown != null) throw new AssertionError("send threw", thrown);
            assertNotNull(reply);
            return reply;
        }
    }

    @Test
    public void cancelFromAnotherThreadEndsTheReplyAndTheChatGoesOn() throws Exception {
        try (KovranChat chat = open(HELD)) {
            Recorder recorder = new Recorder();
            Sender sender = new Sender(chat, recorder);
            recorder.awaitThreePieces();
            chat.cancel();
            Reply reply = sender.finish();
            assertEquals(EndReason.BREAK, reply.endReason());
            assertEquals(FIRST_THREE, reply.text());
            assertEquals(FIRST_THREE, recorder.text());

            Reply next = chat.send("again");
            assertEquals(EndReason.TOKEN, next.endReason());
            assertEquals(WHOLE, next.text());
        }
    }

    @Test
    public void closeFromAnotherThreadWaitsForTheReplyThenFrees() throws Exception {
        KovranChat chat = open(HELD);
        Recorder recorder = new Recorder();
        Sender sender = new Sender(chat, recorder);
        recorder.awaitThreePieces();
        int live = EmulatorControls.liveContexts();
        chat.close();
        assertEquals("close returned before the instance was freed", live - 1, EmulatorControls.liveContexts());
        Reply reply = sender.finish();
        assertEquals(EndReason.BREAK, reply.endReason());
        assertEquals(FIRST_THREE, reply.text());
        chat.close();
        assertEquals(live - 1, EmulatorControls.liveContexts());
    }

    @Test
    public void cancelAndCloseFromInsideTheListener() throws Exception {
        String[] actions = {"cancel", "close"};
        for (final String action : actions) {
            final KovranChat chat = open(FREE);
            final int live = EmulatorControls.liveContexts();
            final List<String> pieces = new ArrayList<String>();
            final int[] liveInListener = {-1};
            Reply reply = chat.send("hi", piece -> {
                pieces.add(piece);
                if (pieces.size() != 2) return;
                if (action.equals("cancel")) {
                    chat.cancel();
                } else {
                    chat.close();
                    liveInListener[0] = EmulatorControls.liveContexts();
                }
            });
            assertEquals(action, EndReason.BREAK, reply.endReason());
            assertEquals(action, "<2><3>", reply.text());
            assertEquals(action + ": pieces after the listener ended the reply", 2, pieces.size());
            if (action.equals("close")) {
                assertEquals("freed inside the listener", live, liveInListener[0]);
                assertEquals("not freed as send returned", live - 1, EmulatorControls.liveContexts());
                try {
                    chat.send("hi");
                    fail("send after close");
                } catch (IllegalStateException expected) {
                    // closed
                }
            } else {
                assertEquals(action, WHOLE, chat.send("again").text());
                chat.close();
            }
        }
    }

    @Test
    public void oneReplyAtATime() throws Exception {
        try (final KovranChat chat = open(HELD)) {
            Recorder recorder = new Recorder();
            Sender sender = new Sender(chat, recorder);
            recorder.awaitThreePieces();
            int tokenized = EmulatorControls.callCount("ZeluGetTransformerTokenizerTokensSize");
            for (Call call : busyCalls(chat)) {
                try {
                    call.run();
                    fail(call + " while a reply runs on another thread");
                } catch (IllegalStateException expected) {
                    // one reply at a time
                }
            }
            assertEquals("a refused call reached the runtime", tokenized,
                    EmulatorControls.callCount("ZeluGetTransformerTokenizerTokensSize"));
            chat.cancel();
            assertEquals(EndReason.BREAK, sender.finish().endReason());

            // The same calls from inside the listener; the reply itself goes on.
            final List<String> refused = new ArrayList<String>();
            Reply reply = chat.send("again", piece -> {
                for (Call call : busyCalls(chat)) {
                    try {
                        call.run();
                    } catch (IllegalStateException expected) {
                        refused.add(call.toString());
                    }
                }
            });
            assertEquals(EndReason.TOKEN, reply.endReason());
            assertEquals(WHOLE, reply.text());
            assertEquals(5 * busyCalls(chat).size(), refused.size());
        }
    }

    /**
     * setGenerationOptions and contextUsage from inside the listener reach the library, whose
     * refusal is the cause of the IllegalStateException; the reply goes on with the options it
     * had.
     */
    @Test
    public void theLibraryRefusesCallsFromTheListenerAsBusy() {
        try (final KovranChat chat = open(FREE)) {
            final List<Throwable> thrown = new ArrayList<Throwable>();
            Reply reply = chat.send("hi", piece -> {
                if (!thrown.isEmpty()) return;
                try {
                    chat.setGenerationOptions(GenerationOptions.builder().maxNewTokens(1).build());
                } catch (IllegalStateException e) {
                    thrown.add(e);
                }
                try {
                    chat.contextUsage();
                } catch (IllegalStateException e) {
                    thrown.add(e);
                }
            });
            assertEquals(EndReason.TOKEN, reply.endReason());
            assertEquals(WHOLE, reply.text());
            String[] functions = {"kovran_set_generation_options", "kovran_get_context_usage"};
            assertEquals(functions.length, thrown.size());
            for (int i = 0; i < functions.length; ++i) {
                KovranException cause = (KovranException) thrown.get(i).getCause();
                assertEquals(functions[i], KovranException.Reason.BUSY, cause.reason());
                assertEquals(functions[i] + ": not allowed while a turn runs on this instance", cause.libraryText());
            }
            assertEquals("the refused options were not applied", WHOLE, chat.send("again").text());
        }
    }

    /**
     * cancel after close does nothing, as a screen that closes its chat before the reply's
     * collector cancels needs; every other method but close throws.
     */
    @Test
    public void afterCloseEveryMethodButCloseAndCancelThrows() {
        KovranChat chat = open(FREE);
        int live = EmulatorControls.liveContexts();
        chat.close();
        chat.close();
        chat.cancel();
        assertEquals(live - 1, EmulatorControls.liveContexts());
        for (Call call : busyCalls(chat)) {
            try {
                call.run();
                fail(call + " after close");
            } catch (IllegalStateException e) {
                assertEquals(call.toString(), "the chat is closed", e.getMessage());
            }
        }
    }

    @Test
    public void cancelWithoutAReplyDoesNothing() {
        try (KovranChat chat = open(FREE)) {
            chat.cancel();
            Reply reply = chat.send("hi");
            assertEquals(EndReason.TOKEN, reply.endReason());
            assertEquals(WHOLE, reply.text());
        }
    }

    /**
     * cancel or close at a random moment of a reply, many times over: each send returns a
     * reply or, when close came first, throws IllegalStateException; no piece comes late, no
     * instance is left behind.
     */
    @Test
    public void cancelAndCloseRacingTheReply() throws Exception {
        int before = EmulatorControls.liveContexts();
        Random random = new Random(13);
        for (int i = 0; i < 100; ++i) {
            KovranChat chat = open(FREE);
            Recorder recorder = new Recorder();
            Sender sender = new Sender(chat, recorder);
            long pause = random.nextInt(300_000);
            for (long start = System.nanoTime(); System.nanoTime() - start < pause;) {
                Thread.yield();
            }
            if (i % 2 == 0) chat.cancel();
            chat.close();
            sender.join(10_000);
            assertFalse("send did not return", sender.isAlive());
            assertFalse("a piece arrived after send returned", recorder.late);
            if (sender.thrown != null) {
                assertEquals(IllegalStateException.class, sender.thrown.getClass());
                assertNull(sender.reply);
                assertEquals("", recorder.text());
            } else {
                EndReason end = sender.reply.endReason();
                assertTrue(end.toString(), end == EndReason.BREAK || end == EndReason.TOKEN);
                assertEquals(recorder.text(), sender.reply.text());
                assertTrue(sender.reply.text(), WHOLE.startsWith(sender.reply.text()));
            }
        }
        assertEquals(before, EmulatorControls.liveContexts());
    }

    /**
     * A cancel that lands between send taking the chat and the runtime starting to generate
     * (where the library's own break would have nothing to stop yet) still ends the reply.
     */
    @Test
    public void aCancelRightAfterSendBeganIsNeverLost() throws Exception {
        int[] script = new int[2001];
        Arrays.fill(script, 2);
        script[2000] = TestModel.END;
        String longReply = TestModel.script(script).maxLen(2100).write();
        Random random = new Random(29);
        try (KovranChat chat = open(longReply)) {
            Field lock = KovranChat.class.getDeclaredField("lock");
            Field reply = KovranChat.class.getDeclaredField("reply");
            lock.setAccessible(true);
            reply.setAccessible(true);
            for (int i = 0; i < 100; ++i) {
                Recorder recorder = new Recorder();
                Sender sender = new Sender(chat, recorder, TurnOptions.builder().keepHistory(false).build());
                for (boolean running = false; !running;) {
                    synchronized (lock.get(chat)) {
                        running = reply.get(chat) != null;
                    }
                }
                long pause = random.nextInt(100_000);
                for (long start = System.nanoTime(); System.nanoTime() - start < pause;) {
                    Thread.yield();
                }
                chat.cancel();
                Reply ended = sender.finish();
                assertEquals("after a pause of " + pause + " ns", EndReason.BREAK, ended.endReason());
            }
        }
    }

    @Test
    public void aChatThatIsNeverClosedIsFreedWhenCollected() throws Exception {
        int before = EmulatorControls.liveContexts();
        openAndDrop();
        assertEquals(before + 1, EmulatorControls.liveContexts());
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        while (EmulatorControls.liveContexts() > before && System.nanoTime() < deadline) {
            System.gc();
            Thread.sleep(10);
        }
        assertEquals(before, EmulatorControls.liveContexts());
    }

    private static void openAndDrop() {
        assertEquals(WHOLE, open(FREE).send("hi").text());
    }

    /** A method call, named for the failure messages. */
    private abstract static class Call {
        private final String name;

        Call(String name) {
            this.name = name;
        }

        abstract void run();

        @Override
        public String toString() {
            return name;
        }
    }

    /** Every method that a running reply refuses. */
    private static List<Call> busyCalls(final KovranChat chat) {
        List<Call> calls = new ArrayList<Call>();
        calls.add(new Call("send") {
            @Override
            void run() {
                chat.send("x");
            }
        });
        calls.add(new Call("send with a listener") {
            @Override
            void run() {
                chat.send("x", piece -> {});
            }
        });
        calls.add(new Call("send with options") {
            @Override
            void run() {
                chat.send("x", TurnOptions.DEFAULT);
            }
        });
        calls.add(new Call("send with options and a listener") {
            @Override
            void run() {
                chat.send("x", TurnOptions.DEFAULT, piece -> {});
            }
        });
        calls.add(new Call("reset") {
            @Override
            void run() {
                chat.reset();
            }
        });
        calls.add(new Call("setTemplate") {
            @Override
            void run() {
                chat.setTemplate("", "", "");
            }
        });
        calls.add(new Call("setGenerationOptions") {
            @Override
            void run() {
                chat.setGenerationOptions(GenerationOptions.DEFAULTS);
            }
        });
        calls.add(new Call("contextUsage") {
            @Override
            void run() {
                chat.contextUsage();
            }
        });
        calls.add(new Call("send with a cancellation") {
            @Override
            void run() {
                chat.send("x", piece -> {}, new Cancellation());
            }
        });
        calls.add(new Call("history") {
            @Override
            void run() {
                chat.history();
            }
        });
        calls.add(new Call("restoreHistory") {
            @Override
            void run() {
                chat.restoreHistory(Collections.<Message>emptyList());
            }
        });
        calls.add(new Call("countTokens") {
            @Override
            void run() {
                chat.countTokens("x");
            }
        });
        calls.add(new Call("setContextPolicy") {
            @Override
            void run() {
                chat.setContextPolicy(ContextPolicy.drop());
            }
        });
        calls.add(new Call("setThinking") {
            @Override
            void run() {
                chat.setThinking(ThinkingOptions.none());
            }
        });
        return calls;
    }
}
