package org.kovran;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Random;
import java.util.concurrent.BrokenBarrierException;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import org.junit.Test;

/**
 * Cancels that race a reply from a second thread, thousands of times with random delays:
 * before the reply starts, at its very end, and in the shape of a Kotlin flow whose collector
 * cancels or whose screen closes the chat. A cancel is never lost, and a reply's text, token
 * count and end reason always agree with what the listener received.
 */
public class CancellationTest {
    /** Every token is one piece of one token, so a reply's delivered tokens are its pieces. */
    private static final int PIECES = 5;
    private static final String WHOLE = "<2><3><4><5><6>";
    private static final String MODEL = TestModel.script(new int[] {2, 3, 4, 5, 6, TestModel.END}).write();
    private static final TurnOptions FRESH = TurnOptions.builder().keepHistory(false).build();
    /** Each race runs this many times, or for this long, whichever comes first. */
    private static final int TRIES = 3000;
    private static final long BUDGET_NANOS = TimeUnit.SECONDS.toNanos(3);

    private static KovranChat open() {
        return KovranChat.open(KovranChat.Config.builder(MODEL).sampling(Sampling.GREEDY).build());
    }

    /**
     * The pieces of one reply, how many began after the canceller's cancel had returned, and
     * whether the next-to-last piece has arrived.
     */
    private static final class Heard implements TextListener {
        final List<String> pieces = Collections.synchronizedList(new ArrayList<String>());
        volatile boolean cancelReturned;
        volatile int afterCancel;
        volatile boolean nextToLast;
        volatile boolean returned;

        @Override
        public void onText(String piece) {
            if (cancelReturned) ++afterCancel;
            pieces.add(piece);
            if (pieces.size() == PIECES - 1) nextToLast = true;
        }

        String text() {
            StringBuilder out = new StringBuilder();
            synchronized (pieces) {
                for (String piece : pieces) out.append(piece);
            }
            return out.toString();
        }
    }

    /**
     * What every reply must show, however the cancel fell: the text and count are the
     * listener's, a reply that lost pieces says BREAK, and after the cancel returned at most
     * the one piece already on its way arrived.
     */
    private static void agrees(String name, Reply reply, Heard heard) {
        assertEquals(name, heard.text(), reply.text());
        assertEquals(name + ": " + reply, heard.pieces.size(), reply.deliveredTokens());
        assertTrue(name + ": " + reply.text(), WHOLE.startsWith(reply.text()));
        if (!reply.text().equals(WHOLE)) assertEquals(name + ": " + reply.text(), EndReason.BREAK, reply.endReason());
        if (reply.endReason() != EndReason.BREAK) assertEquals(name, EndReason.TOKEN, reply.endReason());
        assertTrue(name + ": " + heard.afterCancel + " pieces after the cancel", heard.afterCancel <= 1);
    }

    private static void spin(long nanos) {
        for (long start = System.nanoTime(); System.nanoTime() - start < nanos;) {
            // A busy wait: sleeping would not land within microseconds.
        }
    }

    private static void await(CyclicBarrier barrier) {
        try {
            barrier.await(10, TimeUnit.SECONDS);
        } catch (InterruptedException | BrokenBarrierException | TimeoutException e) {
            throw new AssertionError("the other thread did not come", e);
        }
    }

    /** A second thread that runs one action per round, in step with the sending thread. */
    private static final class Partner extends Thread {
        private final CyclicBarrier start = new CyclicBarrier(2);
        private final CyclicBarrier done = new CyclicBarrier(2);
        volatile Runnable action;
        volatile Throwable failure;
        volatile boolean stop;

        Partner() {
            setDaemon(true);
            start();
        }

        @Override
        public void run() {
            while (true) {
                await(start);
                if (stop) return;
                try {
                    action.run();
                } catch (Throwable t) {
                    failure = t;
                }
                await(done);
            }
        }

        /** Starts the round: from here the action and the caller's code run at once. */
        void go(Runnable roundAction) {
            action = roundAction;
            await(start);
        }

        /** Waits for the action to finish. */
        void finish() {
            await(done);
            if (failure != null) throw new AssertionError("the second thread threw", failure);
        }

        void end() {
            stop = true;
            await(start);
        }
    }

    @Test
    public void aCancellationCancelledFirstSendsNothing() {
        try (KovranChat chat = open()) {
            chat.send("kept");
            int used = chat.contextUsage().used();
            Cancellation cancellation = new Cancellation();
            cancellation.cancel();
            assertTrue(cancellation.isCancelled());
            EmulatorControls.clearCalls();
            Heard heard = new Heard();
            for (int i = 0; i < 2; ++i) { // it stays cancelled
                Reply reply = chat.send("not sent", FRESH, heard, cancellation);
                assertEquals(EndReason.BREAK, reply.endReason());
                assertEquals("", reply.text());
                assertEquals(0, reply.promptTokens());
                assertEquals(0, reply.deliveredTokens());
                assertEquals(used, reply.contextUsed());
            }
            assertEquals(Collections.emptyList(), heard.pieces);
            assertEquals("reached the runtime", 0, EmulatorControls.callCount("ZeluGetTransformerTokenizerTokensSize"));
            assertEquals(2, chat.history().size());
            // The chat is free at once, and a cancellation that was never cancelled changes nothing.
            assertEquals(WHOLE, chat.send("next", heard, new Cancellation()).text());
        }
    }

    /** A Cancellation cancelled from inside the listener, and after its reply: as chat.cancel() is. */
    @Test
    public void aCancellationDuringAndAfterItsReply() {
        try (KovranChat chat = open()) {
            final Cancellation during = new Cancellation();
            final List<String> pieces = new ArrayList<String>();
            Reply reply = chat.send("hi", FRESH, piece -> {
                pieces.add(piece);
                if (pieces.size() == 2) during.cancel();
            }, during);
            assertEquals(EndReason.BREAK, reply.endReason());
            assertEquals("<2><3>", reply.text());
            assertEquals(2, pieces.size());

            Cancellation after = new Cancellation();
            assertEquals(WHOLE, chat.send("hi", FRESH, piece -> {}, after).text());
            after.cancel();
            assertEquals(WHOLE, chat.send("hi", FRESH).text());
        }
    }

    /**
     * A cancellation made before send, cancelled from a second thread after a random delay of
     * up to a whole reply: before send takes the chat, while the library builds the prompt,
     * during the first step, between pieces, after the end. None is lost.
     */
    @Test
    public void aCancelAroundTheStartOfTheReplyIsNeverLost() throws Exception {
        Random random = new Random(41);
        int[] outcomes = new int[3]; // not sent, cut short, whole
        Partner canceller = new Partner();
        try (final KovranChat chat = open()) {
            // A whole reply's length, to spread the delays over.
            long replyNanos = System.nanoTime();
            chat.send("hi", FRESH);
            replyNanos = System.nanoTime() - replyNanos;
            long deadline = System.nanoTime() + BUDGET_NANOS;
            for (int i = 0; i < TRIES && System.nanoTime() < deadline; ++i) {
                final Cancellation cancellation = new Cancellation();
                final Heard heard = new Heard();
                final long delay = (long) (random.nextDouble() * random.nextDouble() * replyNanos);
                canceller.go(() -> {
                    spin(delay);
                    cancellation.cancel();
                    heard.cancelReturned = true;
                });
                Reply reply = chat.send("hi", FRESH, heard, cancellation);
                canceller.finish();
                String name = "try " + i + ", " + delay + " ns";
                agrees(name, reply, heard);
                if (reply.promptTokens() == 0) {
                    assertEquals(name, "", reply.text());
                    ++outcomes[0];
                } else {
                    ++outcomes[reply.text().equals(WHOLE) ? 2 : 1];
                }
            }
        } finally {
            canceller.end();
        }
        System.out.printf("around the start: %d not sent, %d cut short, %d whole%n", outcomes[0], outcomes[1],
                outcomes[2]);
        assertTrue("no cancel ended a reply", outcomes[0] + outcomes[1] > 0);
    }

    /**
     * cancel() or a Cancellation from a second thread as the last piece arrives, where the end
     * token is already generated: a reply whose last piece the cancel withheld says BREAK and
     * counts only what the listener had.
     */
    @Test
    public void aCancelAtTheVeryEndOfTheReply() throws Exception {
        Random random = new Random(43);
        int cutShort = 0;
        int tries = 0;
        Partner canceller = new Partner();
        try (final KovranChat chat = open()) {
            long deadline = System.nanoTime() + BUDGET_NANOS;
            for (int i = 0; i < TRIES && System.nanoTime() < deadline; ++i, ++tries) {
                final Cancellation cancellation = new Cancellation();
                final boolean byChat = i % 2 == 0;
                final Heard heard = new Heard();
                final long delay = random.nextInt(40_000);
                canceller.go(() -> {
                    while (!heard.nextToLast && !heard.returned) Thread.yield();
                    spin(delay);
                    if (byChat) chat.cancel();
                    else cancellation.cancel();
                    heard.cancelReturned = true;
                });
                Reply reply = chat.send("hi", FRESH, heard, cancellation);
                heard.returned = true;
                canceller.finish();
                agrees((byChat ? "cancel()" : "a Cancellation") + ", try " + i + ", " + delay + " ns", reply, heard);
                if (!reply.text().equals(WHOLE)) ++cutShort;
            }
        } finally {
            canceller.end();
        }
        System.out.printf("at the very end: %d of %d cut short%n", cutShort, tries);
    }

    /**
     * The Kotlin wrapper's shape, from Java threads: a producer sends with a listener that
     * offers each piece to a channel; the consumer takes a random number of pieces and then,
     * as a cancelled collector and a closing screen do, cancels the cancellation, closes the
     * chat, or both in either order. The producer always returns, cancel after close does
     * nothing, and the consumer got a prefix of the reply's text.
     */
    @Test
    public void aFlowWhoseCollectorCancelsOrWhoseScreenCloses() throws Exception {
        final Object end = new Object();
        Random random = new Random(47);
        int before = EmulatorControls.liveContexts();
        long deadline = System.nanoTime() + BUDGET_NANOS;
        Partner producer = new Partner();
        try {
            for (int i = 0; i < TRIES / 3 && System.nanoTime() < deadline; ++i) {
                final KovranChat chat = open();
                final Cancellation cancellation = new Cancellation();
                final LinkedBlockingQueue<Object> channel = new LinkedBlockingQueue<Object>();
                final Heard heard = new Heard();
                final Reply[] reply = new Reply[1];
                final Throwable[] thrown = new Throwable[1];
                producer.go(() -> {
                    try {
                        reply[0] = chat.send("hi", FRESH, piece -> {
                            heard.onText(piece);
                            channel.offer(piece);
                        }, cancellation);
                    } catch (Throwable t) {
                        thrown[0] = t;
                    } finally {
                        channel.offer(end);
                    }
                });
                int take = random.nextInt(PIECES + 1);
                StringBuilder consumed = new StringBuilder();
                boolean ended = false;
                for (int k = 0; k < take && !ended; ++k) {
                    Object item = channel.poll(10, TimeUnit.SECONDS);
                    if (item == end) ended = true;
                    else consumed.append((String) item);
                }
                int action = random.nextInt(3);
                if (action == 0) {
                    cancellation.cancel(); // awaitClose { cancellation.cancel() }
                } else if (action == 1) {
                    chat.close(); // onCleared closes the chat, then the flow's awaitClose cancels
                    cancellation.cancel();
                } else {
                    cancellation.cancel();
                    chat.close();
                }
                chat.cancel();
                producer.finish();
                chat.close();
                String name = "try " + i + ", action " + action + " after " + take + " pieces";
                if (thrown[0] != null) {
                    // Only a close before the producer took the chat may refuse it.
                    assertTrue(name + ": " + thrown[0], action != 0 && thrown[0] instanceof IllegalStateException
                            && "the chat is closed".equals(thrown[0].getMessage()));
                    assertEquals(name, "", heard.text());
                    assertNull(name, reply[0]);
                } else {
                    agrees(name, reply[0], heard);
                    assertTrue(name, reply[0].text().startsWith(consumed.toString()));
                }
            }
        } finally {
            producer.end();
        }
        assertEquals("an instance was left behind", before, EmulatorControls.liveContexts());
        assertFalse(Thread.currentThread().isInterrupted());
    }
}
