// Host stand-in for the platform's system-property lookup. Served by libkovran_host.so.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define PROP_VALUE_MAX 92

// Copies the property's value (at most PROP_VALUE_MAX - 1 bytes and a NUL) into `value`
// and returns its length; 0 when the property is not set.
int __system_property_get(const char* name, char* value);

#ifdef __cplusplus
}
#endif
