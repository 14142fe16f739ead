package org.kovran;

/**
 * Receives a reply piece by piece while {@link KovranChat#send} runs.
 *
 * <p>{@link #onText} runs on the thread that called {@code send}, once per piece, in order.
 * Every piece holds whole characters: a character whose bytes the model spreads over
 * several tokens arrives in one piece, a supplementary character as its surrogate pair,
 * and bytes that form no character as U+FFFD. The pieces joined are {@link Reply#text()}.
 *
 * <p>The listener may call {@link KovranChat#cancel()}, {@link KovranChat#close()} and
 * {@link Cancellation#cancel()} for its chat; every other method of that chat throws
 * {@link IllegalStateException} while the reply runs. An exception thrown here ends the reply, and {@code send} rethrows it once the
 * native run has returned.
 */
@FunctionalInterface
public interface TextListener {
    void onText(String piece);
}
