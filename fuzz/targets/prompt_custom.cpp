// common_build_prompt_use_customer with any user text, template texts (each may be
// null), model type and flag byte. The custom prompt is fully determined: the system
// text on a first turn or the family's joiner on a later one, then prefix, user text
// and suffix; the flag is clear afterwards; the result is always 0.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "kovran.h"

namespace {

const char* joiner(int32_t type) {
    switch (type) {
        case 1:
        case 2: return "<end_of_turn>\n";
        case 3: return "<|end_header_id|>\n\n";
        case 4:
        case 5:
        case 6: return "<|im_end|>\n";
        case 9: return "<im_end>\n";
        default: return "";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kovran_fuzz::Input in(data, size);
    const uint8_t type_pick = in.byte();
    const int32_t type = type_pick < 200 ? type_pick % 12 : in.pod<int32_t>();
    unsigned char flag = in.byte();
    const uint8_t nulls = in.byte();
    // The instance passes its 256-byte fields; the builder itself takes any C string.
    const std::string system = in.text(1024);
    const std::string prefix = in.text(1024);
    const std::string suffix = in.text(1024);
    const std::string old_prompt = in.bytes(256);
    const std::string user = in.rest();

    const char* system_ptr = (nulls & 1) ? nullptr : system.c_str();
    const char* prefix_ptr = (nulls & 2) ? nullptr : prefix.c_str();
    const char* suffix_ptr = (nulls & 4) ? nullptr : suffix.c_str();
    const bool first = flag != 0;

    std::string prompt = old_prompt;
    const int32_t result = common_build_prompt_use_customer(user, system_ptr, prefix_ptr, suffix_ptr,
                                                            reinterpret_cast<bool*>(&flag), &prompt, type);
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(flag == 0);

    std::string expected = first ? (system_ptr ? system : "") : joiner(type);
    if (prefix_ptr) expected += prefix;
    expected += user;
    if (suffix_ptr) expected += suffix;
    FUZZ_CHECK(prompt == expected);
    return 0;
}
