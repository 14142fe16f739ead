/*
 * Turns a conversation into JSON text on disk and back. Reading checks the path, then the parsed
 * root with its format and version, then the messages one by one, and stops at the first failure
 * with a reason in *error. Writing builds the whole text in memory, puts it in a temporary file
 * and renames that over the target. Reasons for failed system calls come from errno, so they are
 * built before another call can change it.
 */
#include "history_file.h"

#include <kovran.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kovran_chat {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kFormat = "kovran-history";
constexpr int kVersion = 1;

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The parser's reason without its exception tag ("[json.exception.parse_error.101] ").
std::string parse_reason(const std::exception& e) {
    const std::string what = e.what();
    const size_t tag = what.find("] ");
    return tag == std::string::npos ? what : what.substr(tag + 2);
}

bool read_file(const std::string& path, std::string* text, std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = system_error("history file " + path);
        return false;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text->append(buf, n);
    // fread returns 0 both at the end of the file and on an error, so ferror has to tell them
    // apart.
    const bool failed = std::ferror(file) != 0;
    if (failed) *error = system_error("history file " + path);
    std::fclose(file);
    return !failed;
}

// write may take fewer bytes than asked: if the first call takes 6 of 10, done becomes 6 and the
// next call offers the last 4. An empty text succeeds without a call.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// "a/b.json" gives "a", "/b.json" gives "/" and a bare "b.json" gives ".".
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

HistoryRead read_history(const std::string& path, std::vector<Message>* messages, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return HistoryRead::absent;
        *error = system_error("history file " + path);
        return HistoryRead::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "history file " + path + " is not a regular file";
        return HistoryRead::failed;
    }
    std::string text;
    if (!read_file(path, &text, error)) return HistoryRead::failed;

    const std::string name = "history file " + path;
    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::exception& e) {
        *error = name + " is not JSON: " + parse_reason(e);
        return HistoryRead::failed;
    }
    // is_object comes first because value throws on other types. A missing field yields null,
    // which fails the comparison like a wrong one.
    if (!root.is_object() || root.value("format", Json()) != kFormat) {
        *error = name + " is not a saved conversation: it needs \"format\": \"kovran-history\"";
        return HistoryRead::failed;
    }
    const Json version = root.value("version", Json());
    if (version != kVersion) {
        *error = name + " has version " + version.dump() + "; this kovran-chat reads version 1";
        return HistoryRead::failed;
    }
    const Json list = root.value("messages", Json());
    if (!list.is_array()) {
        *error = name + ": \"messages\" must be a list of {\"role\": ..., \"text\": ...}";
        return HistoryRead::failed;
    }
    // Cleared only once the outer structure has passed. A bad entry further on leaves the earlier
    // ones in the list, so it is complete only when loaded is returned.
    messages->clear();
    for (size_t i = 0; i < list.size(); ++i) {
        const Json& m = list[i];
        const std::string at = name + ": messages[" + std::to_string(i) + "]";
        // An entry that is not an object gets a null role and fails the next check, so the text
        // lookup below runs only on objects.
        const Json role = m.is_object() ? m.value("role", Json()) : Json();
        if (role != "user" && role != "assistant") {
            *error = at + ": \"role\" must be \"user\" or \"assistant\"";
            return HistoryRead::failed;
        }
        const Json text_field = m.value("text", Json());
        if (!text_field.is_string()) {
            *error = at + ": \"text\" must be a text";
            return HistoryRead::failed;
        }
        messages->push_back({role == "user" ? KOVRAN_ROLE_USER : KOVRAN_ROLE_ASSISTANT,
                             text_field.get<std::string>()});
    }
    return HistoryRead::loaded;
}

bool can_create_history(const std::string& path, std::string* error) {
    const std::string folder = folder_of(path);
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        *error = system_error("history file " + path + " cannot be created in " + folder);
        return false;
    }
    return true;
}

bool write_history(const std::string& path, const std::vector<Message>& messages, std::string* error) {
    Json list = Json::array();
    for (const Message& m : messages) {
        list.push_back({{"role", m.role == KOVRAN_ROLE_USER ? "user" : "assistant"}, {"text", m.text}});
    }
    const Json root = {{"format", kFormat}, {"version", kVersion}, {"messages", std::move(list)}};
    // The default error handler would throw on bytes that are not UTF-8; replace lets the save go
    // on.
    const std::string text = root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";

    // Beside the old file, so that the rename stays within one file system.
    std::string temporary = path + ".XXXXXX";
    // mkstemp overwrites the six X's in place, so the rename and unlink below use the name of the
    // file it made.
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        *error = system_error("cannot save the conversation to " + path);
        return false;
    }
    // The data is synced before the rename, so that the new name does not point to content still
    // waiting to be written.
    const bool written = write_all(fd, text) && fsync(fd) == 0;
    // close runs even after a failed write and may change errno, so the write's or fsync's error
    // is kept for the message.
    const int saved = errno;
    const bool closed = close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        if (!written) errno = saved;
        *error = system_error("cannot save the conversation to " + path);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace kovran_chat
