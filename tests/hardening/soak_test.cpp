// One instance, many short scripted turns with keep_history 0, so nothing may grow from
// one turn to the next: heap in use and open file descriptors are measured after the
// first 100 turns and again at the end. Label soak.
//
// The default is the short form of 1,000 turns, which the test command runs. The long
// form sets the count: KOVRAN_SOAK_TURNS=10000 ctest --preset host -L soak
//
// Heap figures come from mallinfo2 and mean nothing under a sanitizer's allocator, so
// sanitizer builds check only descriptors and leave the heap to LeakSanitizer at exit.
#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tiny_llama.h"
#include "support/platform_capture.h"
#include "zelu_emulator.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOVRAN_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOVRAN_SANITIZED_HEAP 1
#endif
#endif

namespace hardening {
namespace {

constexpr int kWarmUp = 100;
// Growth allowed between the two measurements: allocator bookkeeping, not a leak per turn
// (a leak of even 8 bytes a turn would pass 64 KiB within 10,000 turns).
constexpr long kHeapSlack = 64 * 1024;

int soak_turns() {
    const char* env = std::getenv("KOVRAN_SOAK_TURNS");
    const int n = env ? std::atoi(env) : 1000;
    return n > kWarmUp ? n : kWarmUp + 1;
}

long heap_in_use() { return static_cast<long>(mallinfo2().uordblks); }

int open_descriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    return n;
}

TEST(Soak, TurnsWithoutHistoryKeepHeapAndDescriptorsFlat) {
    fresh_start();
    const int turns = soak_turns();
    Chat chat(chat_model());
    ASSERT_EQ(chat.init_result(), 0);

    [[maybe_unused]] long heap_after_warm_up = 0;
    int fds_after_warm_up = 0;
    int failures = 0;
    for (int t = 0; t < turns; ++t) {
        if (t == kWarmUp) {
            heap_after_warm_up = heap_in_use();
            fds_after_warm_up = open_descriptors();
        }
        Turn turn;
        say(chat.handle(), "Hi", &turn, 0);
        if (turn.result != 0 || turn.pieces() != kScriptPieces || turn.states().size() != 4) ++failures;
        // The test's own records of the log and of runtime calls would grow otherwise.
        kovran_test::clear_log();
        zelu_emu_clear_calls();
    }
    [[maybe_unused]] const long heap_at_end = heap_in_use();
    const int fds_at_end = open_descriptors();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(chat.instance().history_len, 0);
    EXPECT_TRUE(chat.instance().first_turn);
    ASSERT_GT(fds_after_warm_up, 0);
    EXPECT_EQ(fds_at_end, fds_after_warm_up);
    std::printf("%d turns; open descriptors %d after %d turns, %d at the end\n", turns, fds_after_warm_up, kWarmUp,
                fds_at_end);
#ifndef KOVRAN_SANITIZED_HEAP
    EXPECT_LE(heap_at_end - heap_after_warm_up, kHeapSlack);
    std::printf("heap in use %ld bytes after %d turns, %ld at the end (%+ld)\n", heap_after_warm_up, kWarmUp,
                heap_at_end, heap_at_end - heap_after_warm_up);
#endif
}

}  // namespace
}  // namespace hardening
