/*
 * Turns a JSON model description into a checked Model, and gives that Model its tokenizing and
 * decoding. load_model reads the file and hands the text to parse_model, which fills one Model
 * section by section. The vocabulary has to come first, because the logits take their default row
 * width from its size and the generator checks its ids against it. A description that breaks a
 * rule is rejected with a runtime_error, and errors from the JSON library are converted to the
 * same type. The lookup table and match lengths built during parsing are what tokenize later
 * searches.
 */
#include "model.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace zelu_emu {

namespace {

using nlohmann::json;

// Throws a runtime_error, which is not a json::exception, so it passes through the handlers in
// parse_model without being wrapped twice. Being noreturn, it can end a function that must return
// a value, as in to_logit.
[[noreturn]] void invalid(const std::string& what) { throw std::runtime_error("model description: " + what); }

int32_t to_int32(const json& v, const std::string& what) {
    // A number written with a fraction fails this test even when it is whole: 3 is accepted, 3.0
    // is not.
    if (!v.is_number_integer()) invalid(what + " must be an integer");
    const int64_t x = v.get<int64_t>();
    if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) {
        invalid(what + " is out of range");
    }
    return static_cast<int32_t>(x);
}

// JSON object keys are strings, so ids used as keys are parsed here. An empty key or one too large
// for long long makes stoll throw.
int32_t id_from_key(const std::string& key, const std::string& what) {
    size_t used = 0;
    long long id = 0;
    try {
        id = std::stoll(key, &used);
    } catch (const std::exception&) {
        invalid(what + " key \"" + key + "\" is not a token id");
    }
    // stoll stops at the first character it cannot use, so the consumed length is compared with
    // the key: "12x" uses 2 of 3 characters and is refused.
    if (used != key.size() || id < 0 || id > std::numeric_limits<int32_t>::max()) {
        invalid(what + " key \"" + key + "\" is not a token id");
    }
    return static_cast<int32_t>(id);
}

// Numbers, or the words "nan", "inf" and "-inf", since JSON has no literals for them.
float to_logit(const json& v, const std::string& what) {
    if (v.is_number()) return v.get<float>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s == "nan") return std::numeric_limits<float>::quiet_NaN();
        if (s == "inf") return std::numeric_limits<float>::infinity();
        if (s == "-inf") return -std::numeric_limits<float>::infinity();
    }
    invalid(what + " must be a number, \"nan\", \"inf\" or \"-inf\"");
}

// A missing field makes at() throw a json::exception, which parse_model turns into the usual
// error. The label in what, such as inputs[0], tells the reader which tensor is at fault.
TensorSpec parse_tensor(const json& t, const std::string& what) {
    if (!t.is_object()) invalid(what + " must be an object");
    TensorSpec tensor;
    tensor.type = to_int32(t.at("type"), what + ".type");
    const json& shape = t.at("shape");
    if (!shape.is_array() || shape.size() != 4) invalid(what + ".shape must hold 4 integers");
    for (int i = 0; i < 4; ++i) tensor.shape[i] = to_int32(shape[i], what + ".shape");
    tensor.size = to_int32(t.at("size"), what + ".size");
    return tensor;
}

std::string from_hex(const std::string& hex, const std::string& what) {
    if (hex.size() % 2 != 0) invalid(what + " must have an even number of hex digits");
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const std::string byte = hex.substr(i, 2);
        // Checked before converting because stoi is too lenient: it would take "+1" or " 1", and
        // would read "1g" as 1.
        if (byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            invalid(what + " holds a character that is not a hex digit");
        }
        // Two digits cannot exceed 255, so the value fits one byte. "4869" becomes "Hi", and "00"
        // adds a zero byte without ending the string.
        out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
    }
    return out;
}

// Keeps the order of the list and any repeated ids. Ids are only checked to be 32-bit integers
// here; the callers test them against the vocabulary.
WeightedIds parse_weighted(const json& list, const std::string& what) {
    if (!list.is_array()) invalid(what + " must be a list of [id, weight]");
    WeightedIds out;
    for (const json& pair : list) {
        if (!pair.is_array() || pair.size() != 2 || !pair[1].is_number()) {
            invalid(what + " must be a list of [id, weight]");
        }
        out.emplace_back(to_int32(pair[0], what), pair[1].get<float>());
    }
    return out;
}

void parse_vocab(const json& root, Model& m) {
    const json vocab = root.value("vocab", json::object());
    if (!vocab.is_object()) invalid("vocab must be an object");
    const json tokens = vocab.value("tokens", json::array());
    const json special = vocab.value("special", json::object());
    if (!tokens.is_array() || !special.is_object()) invalid("vocab.tokens must be a list, vocab.special an object");

    int64_t size = static_cast<int64_t>(tokens.size());
    for (const auto& item : special.items()) {
        // Ids run from 0, so the vocabulary must reach one past the highest special id. Three
        // tokens and a special id 5 give size 6, with ids 3 and 4 left without text. The sum is
        // done in 64 bits, since the largest 32-bit id plus one would overflow.
        size = std::max<int64_t>(size, int64_t{to_int32(item.value(), "vocab.special")} + 1);
        if (item.value().get<int64_t>() < 0) invalid("vocab.special ids must not be negative");
    }
    // Optional fields are tested with contains first, because operator[] on a const json must not
    // be given a missing key. A declared size may add ids without text but may not cut off
    // existing ones.
    if (vocab.contains("size")) {
        const int32_t declared = to_int32(vocab["size"], "vocab.size");
        if (declared < size) invalid("vocab.size is smaller than the tokens and special ids it holds");
        size = declared;
    }
    if (size < 1) invalid("the vocabulary is empty");
    // Bounds the two arrays below, which get one element for each id, at 16777216 entries.
    if (size > (1 << 24)) invalid("vocab.size is too large");
    m.vocab_size = static_cast<int32_t>(size);
    m.declared_tokens = static_cast<int32_t>(tokens.size());
    m.texts.assign(static_cast<size_t>(size), std::string());
    m.has_text.assign(static_cast<size_t>(size), false);

    for (size_t id = 0; id < tokens.size(); ++id) {
        if (!tokens[id].is_string()) invalid("vocab.tokens must hold strings");
        m.texts[id] = tokens[id].get<std::string>();
        m.has_text[id] = true;
    }
    // Runs after the plain tokens, so a special token that shares an id with one of them replaces
    // its text.
    for (const auto& item : special.items()) {
        const int32_t id = item.value().get<int32_t>();
        m.texts[static_cast<size_t>(id)] = item.key();
        m.has_text[static_cast<size_t>(id)] = true;
    }
    // The lowest id wins when two tokens share a text.
    std::set<size_t> lengths;
    for (int32_t id = m.vocab_size - 1; id >= 0; --id) {
        const std::string& text = m.texts[static_cast<size_t>(id)];
        // Empty texts must stay out of the table: a match of length 0 would leave tokenize at the
        // same place forever.
        if (!m.has_text[static_cast<size_t>(id)] || text.empty()) continue;
        m.lookup[text] = id;
        lengths.insert(text.size());
    }
    // The set is sorted upwards without repeats, and copying it backwards puts the longest length
    // first, the order tokenize needs for its longest match.
    m.match_lengths.assign(lengths.rbegin(), lengths.rend());

    // Id 0 is a valid default because an empty vocabulary has already been refused.
    m.unknown = vocab.contains("unknown") ? to_int32(vocab["unknown"], "vocab.unknown") : 0;
    if (m.unknown < 0 || m.unknown >= m.vocab_size) invalid("vocab.unknown is not an id of the vocabulary");

    // These texts change only what decode returns. The lookup table is already built, so
    // tokenizing still uses the vocabulary's own text for the id.
    const json texts = root.value("texts", json::object());
    if (!texts.is_object()) invalid("texts must be an object");
    for (const auto& item : texts.items()) {
        const int32_t id = id_from_key(item.key(), "texts");
        if (id >= m.vocab_size) invalid("texts names an id outside the vocabulary");
        TokenText text;
        if (item.value().is_string()) {
            text.bytes = item.value().get<std::string>();
        } else if (item.value().is_object()) {
            // Hex allows bytes that are not valid UTF-8, such as part of a character, which a JSON
            // string cannot hold. Only this form can set terminated; a plain string keeps the
            // default of TokenText.
            text.bytes = from_hex(item.value().at("hex").get<std::string>(), "texts hex");
            text.terminated = item.value().value("terminated", true);
        } else {
            invalid("texts values must be strings or {\"hex\": ...} objects");
        }
        m.decoded[id] = text;
    }
}

void check_id(const Model& m, int32_t id, const std::string& what) {
    if (id < 0 || id >= m.vocab_size) invalid(what + " names id " + std::to_string(id) + " outside the vocabulary");
}

void parse_generator(const json& root, Model& m) {
    // A description without a generator counts as a script with no turns.
    const json gen = root.value("generator", json{{"mode", "script"}, {"turns", json::array()}});
    if (!gen.is_object()) invalid("generator must be an object");
    const std::string mode = gen.value("mode", std::string("script"));
    if (gen.contains("lookahead")) m.lookahead = to_int32(gen["lookahead"], "generator.lookahead");
    if (m.lookahead < 0) invalid("generator.lookahead must not be negative");
    if (gen.contains("hold")) {
        const json& hold = gen["hold"];
        if (!hold.is_object()) invalid("generator.hold must be an object");
        HoldSpec hold_at;
        hold_at.step = to_int32(hold.at("step"), "generator.hold.step");
        // Steps for a hold are counted from 1, so 0 is refused. Leaving out the turn leaves it
        // unset in the HoldSpec.
        if (hold_at.step < 1) invalid("generator.hold.step must be 1 or more");
        if (hold.contains("turn")) hold_at.turn = to_int32(hold["turn"], "generator.hold.turn");
        m.hold = hold_at;
    }
    if (mode == "script") {
        m.mode = Model::Mode::script;
        const json turns = gen.value("turns", json::array());
        if (!turns.is_array()) invalid("generator.turns must be a list of lists of ids");
        for (const json& turn : turns) {
            if (!turn.is_array()) invalid("generator.turns must be a list of lists of ids");
            std::vector<int32_t> ids;
            for (const json& id : turn) {
                ids.push_back(to_int32(id, "generator.turns"));
                // Checked at load time, so a wrong id makes the creation of the context fail
                // instead of surfacing in the middle of a turn.
                check_id(m, ids.back(), "generator.turns");
            }
            m.turns.push_back(std::move(ids));
        }
    } else if (mode == "bigram") {
        m.mode = Model::Mode::bigram;
        // The end token is the one field bigram mode requires; max_tokens, next and start may be
        // left out.
        m.end_token = to_int32(gen.at("end"), "generator.end");
        check_id(m, m.end_token, "generator.end");
        if (gen.contains("max_tokens")) m.max_tokens = to_int32(gen["max_tokens"], "generator.max_tokens");
        const json next = gen.value("next", json::object());
        if (!next.is_object()) invalid("generator.next must be an object");
        for (const auto& item : next.items()) {
            const int32_t from = id_from_key(item.key(), "generator.next");
            check_id(m, from, "generator.next");
            WeightedIds successors = parse_weighted(item.value(), "generator.next");
            for (const auto& s : successors) check_id(m, s.first, "generator.next");
            m.next[from] = std::move(successors);
        }
        if (gen.contains("start")) m.start = parse_weighted(gen["start"], "generator.start");
        for (const auto& s : m.start) check_id(m, s.first, "generator.start");
    } else {
        invalid("generator.mode must be \"script\" or \"bigram\"");
    }
}

void parse_logits(const json& root, Model& m) {
    const json logits = root.value("logits", json::object());
    if (!logits.is_object()) invalid("logits must be an object");
    if (logits.contains("type")) {
        const json& type = logits["type"];
        if (type == "fp32") {
            m.logits_type = 9;
        } else if (type == "fp16") {
            m.logits_type = 8;
        } else if (type.is_number_integer()) {
            // A bare integer is stored as given, so a description can name an element type other
            // than the two with words.
            m.logits_type = to_int32(type, "logits.type");
        } else {
            invalid("logits.type must be \"fp32\", \"fp16\" or an element type code");
        }
    }
    if (logits.contains("rows")) m.rows = to_int32(logits["rows"], "logits.rows");
    if (m.rows < 0 || m.rows > 64) invalid("logits.rows must be 0 to 64");
    // The row width may differ from the vocabulary on purpose when logits.vocab_size is set. The
    // default reads m.vocab_size, so parse_vocab must have run.
    m.row_width = logits.contains("vocab_size") ? to_int32(logits["vocab_size"], "logits.vocab_size") : m.vocab_size;
    if (m.row_width > (1 << 24)) invalid("logits.vocab_size is too large");
    if (logits.contains("background")) {
        const json& bg = logits["background"];
        if (!bg.is_array() || bg.size() != 2) invalid("logits.background must be [low, high]");
        m.background_lo = to_logit(bg[0], "logits.background");
        m.background_hi = to_logit(bg[1], "logits.background");
    }
    if (logits.contains("padding")) m.padding = to_logit(logits["padding"], "logits.padding");
    if (logits.contains("read_only")) {
        if (!logits["read_only"].is_boolean()) invalid("logits.read_only must be true or false");
        m.read_only = logits["read_only"].get<bool>();
    }
    for (const json& o : logits.value("overrides", json::array())) {
        // Only step is required. A turn, row or fill that is left out stays unset in the override
        // and is not replaced by a number here.
        LogitOverride ov;
        if (o.contains("turn")) ov.turn = to_int32(o["turn"], "logits.overrides.turn");
        ov.step = to_int32(o.at("step"), "logits.overrides.step");
        if (o.contains("row")) ov.row = to_int32(o["row"], "logits.overrides.row");
        if (o.contains("fill")) ov.fill = to_logit(o["fill"], "logits.overrides.fill");
        const json values = o.value("values", json::object());
        for (const auto& item : values.items()) {
            ov.values.emplace_back(id_from_key(item.key(), "logits.overrides.values"),
                                   to_logit(item.value(), "logits.overrides.values"));
        }
        m.overrides.push_back(std::move(ov));
    }
}

void parse_faults(const json& root, Model& m) {
    for (const json& f : root.value("faults", json::array())) {
        FaultSpec fault;
        fault.fn = f.at("fn").get<std::string>();
        fault.call = to_int32(f.at("call"), "faults.call");
        fault.result = to_int32(f.at("result"), "faults.result");
        // The extras are optional: ZeluWaitTransformer uses position and token, and the token size
        // call uses count. The token is kept in 64 bits, so it can lie outside the 32-bit range of
        // real ids.
        if (f.contains("position")) fault.position = to_int32(f["position"], "faults.position");
        if (f.contains("token")) fault.token = f["token"].get<int64_t>();
        if (f.contains("count")) fault.count = f["count"].get<uint32_t>();
        m.faults.push_back(std::move(fault));
    }
}

}  // namespace

// The smaller of the two limits that are above zero; 0 means there is none. An input length of 128
// with max_len 100 gives 100, and without max_len it gives 128.
int32_t Model::conversation_limit() const {
    int32_t limit = 0;
    for (int32_t candidate : {input_length(), max_len.value_or(0)}) {
        if (candidate > 0 && (limit == 0 || candidate < limit)) limit = candidate;
    }
    return limit;
}

// An entry from texts wins over the vocabulary. An id outside the vocabulary is no error and
// yields empty bytes.
TokenText Model::decode(int32_t id) const {
    auto it = decoded.find(id);
    if (it != decoded.end()) return it->second;
    TokenText text;
    if (id >= 0 && id < vocab_size) text.bytes = texts[static_cast<size_t>(id)];
    return text;
}

// Greedy, byte by byte: at each place the longest known text wins. With "a" and "ab" known, "abd"
// gives the id of "ab" and then unknown for "d".
std::vector<int32_t> Model::tokenize(const char* text, size_t length) const {
    std::vector<int32_t> ids;
    size_t at = 0;
    while (at < length) {
        bool matched = false;
        for (size_t len : match_lengths) {
            // Skips lengths that would read past the end. The subtraction cannot wrap, as the loop
            // runs only while at is below length.
            if (len > length - at) continue;
            auto it = lookup.find(std::string(text + at, len));
            if (it != lookup.end()) {
                ids.push_back(it->second);
                at += len;
                matched = true;
                break;
            }
        }
        if (!matched) {
            ids.push_back(unknown);
            // Moves on by one byte, not one character, so an unmatched two-byte UTF-8 character
            // gives two unknown ids.
            ++at;
        }
    }
    return ids;
}

Model parse_model(const std::string& json_text) {
    json root;
    try {
        root = json::parse(json_text);
    } catch (const json::exception& e) {
        invalid(std::string("not valid JSON: ") + e.what());
    }
    if (!root.is_object()) invalid("the top level must be an object");
    Model m;
    try {
        if (root.contains("model_type")) m.model_type = to_int32(root["model_type"], "model_type");
        if (root.contains("max_len")) m.max_len = to_int32(root["max_len"], "max_len");
        m.metadata = root.value("metadata", true);
        int index = 0;
        for (const json& t : root.value("inputs", json::array())) {
            m.inputs.push_back(parse_tensor(t, "inputs[" + std::to_string(index++) + "]"));
        }
        index = 0;
        for (const json& t : root.value("outputs", json::array())) {
            m.outputs.push_back(parse_tensor(t, "outputs[" + std::to_string(index++) + "]"));
        }
        // Changes only the counts that are reported; the tensor lists keep their real length.
        if (root.contains("counts")) {
            const json& counts = root["counts"];
            if (counts.contains("inputs")) m.reported_inputs = to_int32(counts["inputs"], "counts.inputs");
            if (counts.contains("outputs")) m.reported_outputs = to_int32(counts["outputs"], "counts.outputs");
        }
        parse_vocab(root, m);
        parse_logits(root, m);
        parse_generator(root, m);
        parse_faults(root, m);
    } catch (const json::exception& e) {
        invalid(e.what());
    }
    return m;
}

Model load_model(const std::string& path) {
    // Binary mode keeps the bytes as they are. An empty file opens without error and is then
    // refused by parse_model as invalid JSON.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read model description " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return parse_model(text.str());
}

}  // namespace zelu_emu
