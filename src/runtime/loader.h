// Loading the accelerator runtime into zelu_func.
#pragma once

namespace kovran {

// Opens "libzelu.so" and fills every slot of zelu_func, unless an earlier call in this
// process already did. Thread-safe; a failed load is retried in full by the next call.
// Returns true once the table is complete.
bool load_zelu_func();

}  // namespace kovran
