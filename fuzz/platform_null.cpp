// Platform functions that discard everything: fuzzing measures the library, not stderr.
#include <cstddef>

extern "C" __attribute__((visibility("default"))) int __android_log_write(int, const char*, const char*) {
    return 1;
}

extern "C" __attribute__((visibility("default"))) int __android_log_print(int, const char*, const char*, ...) {
    return 1;
}

extern "C" __attribute__((visibility("default"))) int __system_property_get(const char*, char* value) {
    value[0] = '\0';
    return 0;
}
