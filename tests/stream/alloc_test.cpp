// A turn in the steady state allocates nothing: begin() keeps the buffers of earlier
// turns. This executable replaces the global operator new to see every allocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/text_stream.h"

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void sink(void* context, const char*, size_t length, uint32_t) { *static_cast<size_t*>(context) += length; }

TEST(TextStreamAllocation, NoneOnceTheBuffersHaveGrown) {
    kovran::TextStreamOptions options;
    options.utf8_whole = true;
    options.max_tokens = 1000;
    for (int i = 0; i < KOVRAN_STOP_TEXTS_MAX; ++i) options.stops.push_back(std::string(40 + i, 'a') + "#");
    // Held prefixes of the stop texts, split characters and invalid bytes, a long text.
    std::vector<std::string> tokens = {std::string(30, 'a'), "\xE4\xBD", "\xA0\xE5", "\xA5\xBD",
                                       std::string(60, 'a'), "\xF0\x9F", "\x98\x80", "\xFF\x80",
                                       std::string(2000, 'x'), " end\xE2"};
    kovran::TextStream stream;
    for (int turn = 0; turn < 3; ++turn) {
        size_t bytes = 0;
        counting = turn > 0;
        stream.begin(options, sink, &bytes);
        for (const std::string& t : tokens) stream.push(t.data(), t.size(), 1);
        stream.finish();
        counting = false;
        EXPECT_GT(bytes, 2000u);
    }
    EXPECT_EQ(allocations, 0);
}

}  // namespace
