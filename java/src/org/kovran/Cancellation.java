package org.kovran;

import java.util.ArrayList;
import java.util.List;

/**
 * A way to cancel a reply that cannot miss it: create one, hand it to
 * {@link KovranChat#send(String, TurnOptions, TextListener, Cancellation) send}, and call
 * {@link #cancel()} from any thread at any time, also before {@code send} has begun or while it
 * takes the chat. {@link KovranChat#cancel()} reaches only a reply that is already running; a
 * cancellation reaches the reply it was given to whenever that starts.
 *
 * <ul>
 *   <li>Cancelled before {@code send} got the chat: {@code send} sends nothing and returns at
 *       once a reply with {@link EndReason#BREAK}, no text and no tokens; the conversation is
 *       as it was.
 *   <li>Cancelled during the reply: it ends as by {@link KovranChat#cancel()}, with
 *       {@link EndReason#BREAK}.
 *   <li>Cancelled after the reply: nothing happens.
 * </ul>
 *
 * <p>Once cancelled it stays cancelled, and every later {@code send} given it returns at once:
 * use a new one for each reply that is to be cancelled on its own, as a Kotlin flow does for
 * each collection.
 */
public final class Cancellation {
    private final Object lock = new Object();
    private boolean cancelled;                                   // guarded by lock
    private final List<Target> targets = new ArrayList<Target>(1); // running replies, guarded by lock

    /** The reply of one send, and the chat that runs it. */
    private static final class Target {
        final KovranChat chat;
        final PieceSink reply;

        Target(KovranChat chat, PieceSink reply) {
            this.chat = chat;
            this.reply = reply;
        }
    }

    public Cancellation() {}

    /** Cancels the replies given this cancellation, now and later. Any thread; calls after the first do nothing. */
    public void cancel() {
        Target[] running;
        synchronized (lock) {
            if (cancelled) return;
            cancelled = true;
            running = targets.toArray(new Target[0]);
        }
        // Outside the lock: a chat's lock is never taken under this one, and a send that
        // registers after this point finds the flag set.
        for (Target target : running) target.chat.cancelReply(target.reply);
    }

    public boolean isCancelled() {
        synchronized (lock) {
            return cancelled;
        }
    }

    /** Registers a reply that send has just taken the chat for; false when it is already cancelled. */
    boolean attach(KovranChat chat, PieceSink reply) {
        synchronized (lock) {
            if (cancelled) return false;
            targets.add(new Target(chat, reply));
            return true;
        }
    }

    /** Forgets a reply that has ended, so that a cancellation used for many replies does not hold them. */
    void detach(PieceSink reply) {
        synchronized (lock) {
            for (int i = 0; i < targets.size(); ++i) {
                if (targets.get(i).reply == reply) {
                    targets.remove(i);
                    return;
                }
            }
        }
    }
}
