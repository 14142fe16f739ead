package org.kovran;

import java.lang.ref.PhantomReference;
import java.lang.ref.ReferenceQueue;
import java.util.Collections;
import java.util.HashSet;
import java.util.Set;

/**
 * Frees a chat's C instance exactly once: when the chat is closed, or after the chat was
 * collected without a close. java.lang.ref.Cleaner would do this but needs Android API 33,
 * so the binding keeps its own reference queue and one daemon thread that drains it.
 */
final class NativeHandle extends PhantomReference<KovranChat> {
    private static final ReferenceQueue<KovranChat> QUEUE = new ReferenceQueue<KovranChat>();
    // A phantom reference that is itself unreachable is never enqueued: each stays here until freed.
    private static final Set<NativeHandle> PENDING = Collections.synchronizedSet(new HashSet<NativeHandle>());

    private long address; // guarded by this; 0 once freed

    NativeHandle(KovranChat chat, long address) {
        super(chat, QUEUE);
        this.address = address;
        PENDING.add(this);
        Reaper.ensureStarted();
    }

    /** Frees the instance unless that happened already. The caller ensures no reply runs. */
    synchronized void free() {
        if (address == 0) return;
        KovranChat.nativeFree(address);
        address = 0;
        PENDING.remove(this);
    }

    /** The daemon thread that frees the instances of collected chats, started with the first chat. */
    private static final class Reaper extends Thread {
        private static final Reaper INSTANCE = new Reaper();

        static {
            INSTANCE.start();
        }

        private Reaper() {
            super("kovran-reaper");
            setDaemon(true);
        }

        /** Does nothing itself: the first call initialises the class, which starts the thread. */
        static void ensureStarted() {}

        @Override
        public void run() {
            for (;;) {
                try {
                    ((NativeHandle) QUEUE.remove()).free();
                } catch (InterruptedException e) {
                    // Nobody else owns this thread: keep draining.
                }
            }
        }
    }
}
