/*
 * Where no vector kernels are available, the floor is just the word-at-a-time loop.
 */
#include "common/sampling/arch.h"

#if !KOVRAN_HAVE_VECTOR_KERNELS

#include "floor.h"

namespace kovran_bench {

uint64_t read_bytes(const void* data, size_t bytes) {
    return read_bytes_plain(static_cast<const unsigned char*>(data), bytes);
}

}  // namespace kovran_bench

#endif
