package org.kovran;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.fail;

import org.junit.Test;

/**
 * A listener that throws: the reply is broken off, send rethrows that same object once the
 * C run has returned, and the chat goes on. Under -Xcheck:jni any JNI call made while the
 * exception was pending fails the test run.
 */
public class ListenerFailureTest {
    private static final class ListenerError extends Error {
        private static final long serialVersionUID = 1L;
    }

    private static final class CheckedFailure extends Exception {
        private static final long serialVersionUID = 1L;
    }

    /** Throws a checked exception from a method that does not declare it, as Kotlin code can. */
    @SuppressWarnings("unchecked")
    private static <T extends Throwable> void sneakyThrow(Throwable t) throws T {
        throw (T) t;
    }

    @Test
    public void theSameThrowableComesOutOfSendAndTheChatGoesOn() {
        Throwable[] thrown = {new IllegalStateException("from the listener"), new ListenerError(), new CheckedFailure()};
        String model = TestModel.script(new int[] {2, 3, 4, 5, TestModel.END}).write();
        try (KovranChat chat = KovranChat.open(KovranChat.Config.builder(model).sampling(Sampling.GREEDY).build())) {
            for (final Throwable failure : thrown) {
                final int[] calls = {0};
                try {
                    chat.send("hi", piece -> {
                        if (++calls[0] == 2) ListenerFailureTest.<RuntimeException>sneakyThrow(failure);
                    });
                    fail(failure + ": send returned");
                } catch (Throwable t) {
                    assertSame(t, failure);
                }
                assertEquals(failure + ": calls after the throw", 2, calls[0]);
                // The run is over: calls that a running reply refuses work again.
                assertEquals(failure.toString(), 512, chat.contextUsage().limit());
                Reply next = chat.send("again");
                assertEquals(failure.toString(), EndReason.TOKEN, next.endReason());
                assertEquals(failure.toString(), "<2><3><4><5>", next.text());
            }
        }
    }
}
