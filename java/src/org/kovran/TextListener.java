package org.kovran;

/**
 * Receives a reply piece by piece while {@link KovranChat#send} runs.
 *
 * <p>{@link #onText} runs on the thread that called {@code send}, once per piece of the
 * answer, in order. Every piece holds whole characters: a character whose bytes the model
 * spreads over several tokens arrives in one piece, a supplementary character as its
 * surrogate pair, and bytes that form no character as U+FFFD. The pieces joined are
 * {@link Reply#text()}.
 *
 * <p>{@link #onThinking} gets the pieces of the thinking section instead, on the same terms,
 * when the chat's {@link ThinkingOptions} say {@link ThinkingMode#SEPARATE}; joined they are
 * {@link Reply#thinking()}. Without those options it is never called: the section, if any,
 * comes through {@code onText} like the rest of the reply.
 *
 * <p>The listener may call {@link KovranChat#cancel()}, {@link KovranChat#close()} and
 * {@link Cancellation#cancel()} for its chat; every other method of that chat throws
 * {@link IllegalStateException} while the reply runs. An exception thrown here ends the reply, and {@code send} rethrows it once the
 * native run has returned.
 */
@FunctionalInterface
public interface TextListener {
    void onText(String piece);

    /** One piece of the thinking section, in {@link ThinkingMode#SEPARATE}; by default dropped. */
    default void onThinking(String piece) {}
}
