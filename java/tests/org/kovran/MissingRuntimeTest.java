package org.kovran;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import org.junit.Test;

/**
 * Opening without a usable runtime, run once per situation by ctest: with no libzelu.so on
 * the library path (kovran.test.runtime=absent), and with the emulator build that lacks
 * ZeluBreakTransformer (incomplete).
 */
public class MissingRuntimeTest {
    @Test
    public void theMessageNamesWhatIsWrongWithTheRuntime() {
        String situation = System.getProperty("kovran.test.runtime", "");
        String expected;
        if (situation.equals("absent")) {
            expected = "the runtime libzelu.so was not found";
        } else if (situation.equals("incomplete")) {
            expected = "the runtime libzelu.so is incomplete: it lacks ZeluBreakTransformer";
        } else {
            throw new AssertionError("set kovran.test.runtime to absent or incomplete, not '" + situation + "'");
        }
        String model = TestModel.script(new int[] {2, TestModel.END}).write();
        // Twice: the library retries the runtime on every open, and the message must not change.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                KovranChat.open(KovranChat.Config.builder(model).build()).close();
                fail("open succeeded without a usable runtime");
            } catch (KovranException e) {
                assertTrue(e.getMessage(), e.getMessage().startsWith(expected));
                assertFalse(e.getMessage(), e.getMessage().contains("rejected"));
            }
        }
    }

    @Test
    public void theReasonAndTextAreTheLibrarys() {
        String situation = System.getProperty("kovran.test.runtime", "");
        KovranException.Reason expected = situation.equals("absent") ? KovranException.Reason.RUNTIME_NOT_FOUND
                : KovranException.Reason.RUNTIME_INCOMPLETE;
        try {
            KovranChat.open(KovranChat.Config.builder(TestModel.script(new int[] {2, TestModel.END}).write()).build())
                    .close();
            fail("open succeeded without a usable runtime");
        } catch (KovranException e) {
            assertEquals(expected, e.reason());
            assertEquals(e.libraryText(), e.getMessage());
            if (expected == KovranException.Reason.RUNTIME_INCOMPLETE) {
                // The emulator build that lacks one entry point: the text names it and no other.
                assertEquals("the runtime libzelu.so is incomplete: it lacks ZeluBreakTransformer", e.libraryText());
            } else {
                // The dynamic loader's own words follow.
                assertTrue(e.libraryText(),
                        e.libraryText().matches("the runtime libzelu\\.so was not found: .*libzelu\\.so.*"));
            }
        }
    }
}
