package org.kovran;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.fail;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import org.junit.Test;

/**
 * A model that the runtime rejects, with the emulator as the runtime. (A missing or
 * incomplete runtime: MissingRuntimeTest, run by ctest in processes of their own.)
 */
public class OpenFailureTest {
    @Test
    public void aRejectedModelIsToldFromAMissingRuntime() throws Exception {
        File broken = File.createTempFile("kovran-java-", ".json");
        broken.deleteOnExit();
        Files.write(broken.toPath(), "{ not json".getBytes(StandardCharsets.UTF_8));
        String[] paths = {broken.getPath(), broken.getPath() + ".missing", "/tmp/kovran-模型-\uD83D\uDE00.json"};
        int live = EmulatorControls.liveContexts();
        for (String path : paths) {
            try {
                KovranChat.open(KovranChat.Config.builder(path).build()).close();
                fail(path + " was accepted");
            } catch (KovranException e) {
                assertEquals("the runtime libzelu.so rejected the model " + path, e.getMessage());
            }
        }
        assertEquals(live, EmulatorControls.liveContexts());
        // A valid model opens after the failures.
        KovranChat.open(KovranChat.Config.builder(TestModel.script(new int[] {2, TestModel.END}).write()).build()).close();
    }

    @Test
    public void aRejectedModelKeepsTheRuntimesResultInTheLibraryText() {
        String path = TestModel.script(new int[] {2, TestModel.END}).write();
        EmulatorControls.injectFault("ZeluCreateContext", 1, 7);
        try {
            KovranChat.open(KovranChat.Config.builder(path).build()).close();
            fail("a model that the runtime refused was accepted");
        } catch (KovranException e) {
            assertEquals(KovranException.Reason.MODEL_REJECTED, e.reason());
            assertEquals("the runtime libzelu.so rejected the model " + path, e.getMessage());
            assertEquals("the runtime libzelu.so rejected the model " + path + ": ZeluCreateContext returned 7",
                    e.libraryText());
        }
    }
}
