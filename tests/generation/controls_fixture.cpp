/*
 * Builds the option records, reports and scripted models the generation tests run on, and converts
 * or checks raw bytes. Records start zeroed, with struct_size filled in before the library sees
 * them. Byte texts travel into a model as hex, so they may be invalid UTF-8.
 */
#include "controls_fixture.h"

namespace generation_test {

kovran_generation_options no_options() {
    kovran_generation_options o{};
    o.struct_size = sizeof o;
    return o;
}

// The pointers are taken from the member after the move, so a later change to texts would leave
// them stale. An empty list gives num_stop 0 and a null stop.
Options& Options::stops(std::vector<std::string> stop_texts) {
    texts = std::move(stop_texts);
    pointers.clear();
    for (const std::string& t : texts) pointers.push_back(t.c_str());
    record.num_stop = static_cast<int32_t>(pointers.size());
    record.stop = pointers.empty() ? nullptr : pointers.data();
    return *this;
}

kovran_turn_report report_of(vyr_llm_handle handle) {
    kovran_turn_report r{};
    r.struct_size = sizeof r;
    EXPECT_EQ(kovran_get_turn_report(handle, &r), 0);
    return r;
}

bool valid_utf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = s[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        // Indexed by sequence length: c0 af decodes to 0x2f, below the 0x80 that two bytes need,
        // so it is overlong.
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

std::string bytes_of(const std::string& hex) {
    std::string out;
    // An odd last digit is dropped: "e4b" gives the single byte e4.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

json model_with_texts(const std::vector<std::string>& texts) {
    std::vector<int64_t> script;
    // Ids count up from 11, and the loop below must number the texts the same way.
    for (size_t i = 0; i < texts.size(); ++i) script.push_back(11 + static_cast<int64_t>(i));
    script.push_back(kovran::family_traits(Family::qwen).eot_token);
    json model = chat_model(Family::qwen, {script});
    for (size_t i = 0; i < texts.size(); ++i) {
        model["texts"][std::to_string(11 + i)] = json{{"hex", hex_of(texts[i])}, {"terminated", true}};
    }
    return model;
}

}  // namespace generation_test
