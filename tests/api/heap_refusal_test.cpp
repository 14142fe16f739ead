// An output buffer that the heap refuses fails vyr_llm_init cleanly. The heap is made to
// refuse an allocation of 2 GiB: by the sanitizer allocator's own limit in sanitizer
// builds, by an address-space limit otherwise. Its own executable, since both settings
// hold for the whole process.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "script_model.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOVRAN_TEST_SANITIZED 1
#else
#define KOVRAN_TEST_SANITIZED 0
#endif

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=1024"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=1024"; }

namespace api_test {
namespace {

constexpr size_t kRefused = size_t{2147487744};  // the buffer for a descriptor of INT32_MAX bytes

// Lowers the address-space limit to what the process uses plus 512 MiB until destroyed.
class AddressSpaceLimit {
public:
    AddressSpaceLimit() {
        if (KOVRAN_TEST_SANITIZED) return;
        getrlimit(RLIMIT_AS, &saved_);
        unsigned long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        rlimit limited = saved_;
        limited.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (rlim_t{512} << 20);
        active_ = pages > 0 && setrlimit(RLIMIT_AS, &limited) == 0;
    }
    ~AddressSpaceLimit() {
        if (active_) setrlimit(RLIMIT_AS, &saved_);
    }

private:
    rlimit saved_{};
    bool active_ = false;
};

class HeapRefusalTest : public FreshStart {};

TEST_F(HeapRefusalTest, RefusedOutputBufferFailsTheInitCleanly) {
    json model = chat_model(Family::qwen, {{}});
    model["outputs"].push_back({{"type", code_of(ZeluDataType::i64)}, {"shape", {1, 1, 1, 1}}, {"size", INT32_MAX}});
    ModelFile file(model);
    const int32_t live = zelu_emu_live_contexts();
    vyr_llm_param param{file.path().c_str(), 0, 0, 0, 0, 1};
    vyr_llm_handle const untouched = reinterpret_cast<vyr_llm_handle>(0x1234);
    vyr_llm_handle handle = untouched;
    int32_t result;
    {
        AddressSpaceLimit limit;
        void* probe = std::malloc(kRefused);
        if (probe != nullptr) {
            std::free(probe);
            GTEST_SKIP() << "this environment does not let the heap refuse 2 GiB";
        }
        result = vyr_llm_init(&handle, &param, record_turn);
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(handle, untouched);
    EXPECT_EQ(zelu_emu_live_contexts(), live);
    EXPECT_EQ(count_of("ZeluSetOutput"), 1);
    EXPECT_EQ(count_of("ZeluDestroyContext"), 1);
    EXPECT_EQ(lines_of("vyr_llm_init").back(), "E output[1] buffer of 2147487744 bytes could not be allocated!\n");
}

}  // namespace
}  // namespace api_test
