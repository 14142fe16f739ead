// A conversation saved as a file, so that a chat can go on in a later process.
//
// The file is JSON, UTF-8:
//   {"format": "kovran-history", "version": 1,
//    "messages": [{"role": "user", "text": "..."}, {"role": "assistant", "text": "..."}, ...]}
// Messages come oldest first, a user message and then its reply, turn by turn; fields this
// version does not know are ignored when reading. Bytes of a text that are not UTF-8 are
// saved as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovran_chat {

struct Message {
    int32_t role;  // KOVRAN_ROLE_*
    std::string text;
};

enum class HistoryRead {
    loaded,  // *messages holds the file's messages
    absent,  // no file yet: a new conversation, saved there after its first turn
    failed,  // *error says why, naming the file
};

// Reads the messages of `path`. Their order is left to the library to judge.
HistoryRead read_history(const std::string& path, std::vector<Message>* messages, std::string* error);

// Whether a history could be saved at `path`, which does not exist yet; false with a reason.
bool can_create_history(const std::string& path, std::string* error);

// Saves `messages` to `path` by writing a new file beside it and renaming it over the old
// one, so that a crash leaves either the old history or the new one, never half of one.
// False with a reason, the old file untouched.
bool write_history(const std::string& path, const std::vector<Message>& messages, std::string* error);

}  // namespace kovran_chat
