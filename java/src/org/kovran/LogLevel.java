package org.kovran;

/**
 * How much the native library logs (to logcat under the tag {@code KOVRAN} on a device, to
 * standard error elsewhere): the C library's {@code KOVRAN_LOG_*} levels, one for one. Each
 * level includes the ones above it. See {@link KovranChat#setLogLevel}.
 */
public enum LogLevel {
    ERROR(HeaderValues.KOVRAN_LOG_ERROR),
    /** The library's default, unless the system property {@code vendor.KOVRAN_LOG_LEVEL} says otherwise. */
    WARN(HeaderValues.KOVRAN_LOG_WARN),
    INFO(HeaderValues.KOVRAN_LOG_INFO),
    DEBUG(HeaderValues.KOVRAN_LOG_DEBUG);

    final int code;

    LogLevel(int code) {
        this.code = code;
    }

    static LogLevel of(int code) {
        for (LogLevel level : values()) {
            if (level.code == code) return level;
        }
        // The library clamps its level to these four.
        throw new KovranException("the library reported an unknown log level " + code);
    }
}
