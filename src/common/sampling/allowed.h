// The tokens a response format allows at one step, as a view over the row: selection
// reads the row as if every id left out had a logit of minus infinity, without writing
// the runtime's buffer or copying the row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovran {

struct AllowedTokens {
    // Bit i % 64 of word i / 64 is set when id i may be chosen; ids from `width` up never
    // may. Never null when the view is in use.
    const uint64_t* bits = nullptr;
    size_t width = 0;
    // How many bits are set. Selection never sees 0: where nothing may come, the reply ends.
    size_t count = 0;
    // When not null: the `count` allowed ids in ascending order, for sparse sets.
    const int32_t* ids = nullptr;

    bool allows(size_t id) const { return id < width && ((bits[id >> 6] >> (id & 63)) & 1u) != 0; }
};

}  // namespace kovran
