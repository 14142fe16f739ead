// common_build_prompt with any user text, model type, flag byte and thinking flag.
// Beyond not crashing, checks what every caller relies on: a type in the catalogue
// builds, any other is refused without touching prompt or flag; the user text goes in
// unchanged at one place that does not depend on it; any nonzero flag byte counts as
// the first turn; the old prompt never leaks into the new one.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "kovran.h"

namespace {

// The bool is handed over as a byte, as it lives in the instance record.
struct Flag {
    unsigned char byte;
    bool* ptr() { return reinterpret_cast<bool*>(&byte); }
};

int32_t build(const std::string& user, unsigned char flag_byte, std::string* prompt, int32_t type,
              int32_t thinking, unsigned char* flag_after) {
    Flag flag{flag_byte};
    const int32_t result = common_build_prompt(user, flag.ptr(), prompt, type, thinking);
    *flag_after = flag.byte;
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kovran_fuzz::Input in(data, size);
    const uint8_t type_pick = in.byte();
    // Mostly the ten families; sometimes any 32-bit code, negative ones included.
    const int32_t type = type_pick < 200 ? type_pick % 10 : in.pod<int32_t>();
    const unsigned char flag_byte = in.byte();
    const int32_t thinking = in.pod<int32_t>();
    const std::string old_prompt = in.bytes(512);
    const std::string user = in.rest();

    std::string prompt = old_prompt;
    unsigned char flag_after = 0;
    const int32_t result = build(user, flag_byte, &prompt, type, thinking, &flag_after);

    if (static_cast<uint32_t>(type) >= 10) {
        FUZZ_CHECK(result == 1);
        FUZZ_CHECK(prompt == old_prompt);
        FUZZ_CHECK(flag_after == flag_byte);
        return 0;
    }
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(flag_after == 0);

    // The same turn without user text, and with a one-byte marker that no layout uses,
    // shows where the user text belongs: the prompt must be the bare layout with the
    // user text inserted there, byte for byte.
    std::string bare;
    std::string marked;
    unsigned char ignored = 0;
    FUZZ_CHECK(build("", flag_byte, &bare, type, thinking, &ignored) == 0);
    FUZZ_CHECK(build("\x01", flag_byte, &marked, type, thinking, &ignored) == 0);
    const size_t at = marked.find('\x01');
    FUZZ_CHECK(at != std::string::npos && marked.size() == bare.size() + 1);
    FUZZ_CHECK(prompt.size() == bare.size() + user.size());
    FUZZ_CHECK(prompt.compare(0, at, bare, 0, at) == 0);
    FUZZ_CHECK(prompt.compare(at, user.size(), user) == 0);
    FUZZ_CHECK(prompt.compare(at + user.size(), std::string::npos, bare, at, std::string::npos) == 0);

    // Any nonzero byte is the first turn; the phi families look the same on every turn.
    std::string canonical;
    FUZZ_CHECK(build(user, flag_byte ? 1 : 0, &canonical, type, thinking, &ignored) == 0);
    FUZZ_CHECK(canonical == prompt);
    if (type == 7 || type == 8) {
        std::string other;
        FUZZ_CHECK(build(user, flag_byte ? 0 : 1, &other, type, thinking, &ignored) == 0);
        FUZZ_CHECK(other == prompt);
    }
    // Only deepseek reads the thinking flag, and only as zero or nonzero.
    if (type != 0) {
        std::string other;
        FUZZ_CHECK(build(user, flag_byte, &other, type, thinking ? 0 : 1, &ignored) == 0);
        FUZZ_CHECK(other == prompt);
    }
    return 0;
}
