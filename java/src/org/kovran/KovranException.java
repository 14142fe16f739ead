package org.kovran;

/** A failure of the native library or of the accelerator runtime. */
public class KovranException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    public KovranException(String message) {
        super(message);
    }
}
