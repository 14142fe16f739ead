package org.kovran;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.fail;

import java.util.Arrays;
import org.junit.Test;

/**
 * The library's log level from Java: what each level lets through to standard error, where
 * the host build writes the records ("E/KOVRAN: ..."), for calls that log at every level.
 */
public class LogLevelTest {
    private static final String[] LETTERS = {"E", "W", "I", "D"};

    @Test
    public void eachLevelLetsThroughItselfAndTheLevelsAbove() {
        String model = TestModel.script(new int[] {2, 3, 4, TestModel.END}).write();
        LogLevel initial = KovranChat.logLevel();
        if (System.getenv("vendor_KOVRAN_LOG_LEVEL") == null) {
            // The host build answers the property from this variable.
            assertEquals("the library's default without the property", LogLevel.WARN, initial);
        }
        try (final KovranChat chat = KovranChat.open(KovranChat.Config.builder(model).sampling(Sampling.GREEDY).build())) {
            for (LogLevel level : LogLevel.values()) {
                KovranChat.setLogLevel(level);
                assertEquals(level, KovranChat.logLevel());
                EmulatorControls.beginCapture();
                String log;
                try {
                    try {
                        // Refused with an error record.
                        chat.restoreHistory(Arrays.asList(Message.assistant("a"), Message.user("u")));
                        fail("a history that starts with a reply was restored");
                    } catch (IllegalArgumentException expected) {
                        // as the library says
                    }
                    // A turn logs its prompt (info) and its steps (debug); a cancelled one warns
                    // that the runtime stopped.
                    chat.send("hi", piece -> chat.cancel());
                } finally {
                    log = EmulatorControls.endCapture();
                }
                for (int i = 0; i < LETTERS.length; ++i) {
                    boolean shown = i <= level.ordinal();
                    assertEquals(level + " and " + LETTERS[i] + " records:\n" + log, shown,
                            log.contains(LETTERS[i] + "/KOVRAN: "));
                }
            }
        } finally {
            KovranChat.setLogLevel(initial);
        }
        try {
            KovranChat.setLogLevel(null);
            fail("a null level was set");
        } catch (NullPointerException e) {
            assertEquals("level", e.getMessage());
        }
    }
}
