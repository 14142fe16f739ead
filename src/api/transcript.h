// The conversation as turns of text: what the user said and what the callback received in
// reply, kept so that an app can read it back, restore it in another instance or process,
// and so that a conversation can be rebuilt when it outgrows the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "kovran.h"

namespace kovran {

struct RecordedTurn {
    std::string user;
    std::string reply;
    bool thinking = false;  // the turn allowed a thinking section: its prompt said so
    // Positions the turn takes in a rebuilt prompt, as far as known: what it took in the live
    // conversation, or what the runtime counted for it once. -1: not known yet.
    int32_t tokens = -1;
};

class Transcript {
public:
    void clear();
    // Adds a turn at the end, then lets go of the oldest turns beyond the bound (never the
    // newest). Returns how many it let go. Throws std::bad_alloc.
    int32_t add(RecordedTurn turn);
    // Replaces every turn; the caller has checked the bound.
    void assign(std::deque<RecordedTurn> turns);

    size_t size() const { return turns_.size(); }
    RecordedTurn& operator[](size_t i) { return turns_[i]; }
    const RecordedTurn& operator[](size_t i) const { return turns_[i]; }

    // Messages of the whole transcript, two per turn, or -1 when that is above INT32_MAX.
    int64_t message_count() const { return 2 * static_cast<int64_t>(turns_.size()); }
    // Message i (user messages at even i), pointing into the transcript.
    kovran_message message(size_t i) const;

    // Whether `turns` turns of `bytes` bytes of text fit the bound.
    static bool within_bound(size_t turns, size_t bytes) {
        return turns <= KOVRAN_HISTORY_TURNS_MAX && bytes <= static_cast<size_t>(KOVRAN_HISTORY_BYTES_MAX);
    }

private:
    std::deque<RecordedTurn> turns_;
    size_t bytes_ = 0;
};

}  // namespace kovran
