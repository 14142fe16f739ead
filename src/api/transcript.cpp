/*
 * Stores the turns with a running total of their text bytes, so the bound is checked without
 * rescanning; every change to the deque here updates that total.
 */
#include "api/transcript.h"

#include <utility>

namespace kovran {
namespace {

size_t bytes_of(const RecordedTurn& turn) { return turn.user.size() + turn.reply.size(); }

}  // namespace

void Transcript::clear() {
    turns_.clear();
    bytes_ = 0;
}

int32_t Transcript::add(RecordedTurn turn) {
    // Counted before the move, which empties the turn's strings.
    bytes_ += bytes_of(turn);
    turns_.push_back(std::move(turn));
    int32_t forgotten = 0;
    while (turns_.size() > 1 && !within_bound(turns_.size(), bytes_)) {
        bytes_ -= bytes_of(turns_.front());
        turns_.pop_front();
        ++forgotten;
    }
    return forgotten;
}

void Transcript::assign(std::deque<RecordedTurn> turns) {
    turns_ = std::move(turns);
    bytes_ = 0;
    for (const RecordedTurn& turn : turns_) bytes_ += bytes_of(turn);
}

kovran_message Transcript::message(size_t i) const {
    // Two messages share a turn: message 5 is the reply of turn 2.
    const RecordedTurn& turn = turns_[i / 2];
    const std::string& text = i % 2 == 0 ? turn.user : turn.reply;
    return kovran_message{i % 2 == 0 ? KOVRAN_ROLE_USER : KOVRAN_ROLE_ASSISTANT, static_cast<int32_t>(text.size()),
                          text.c_str()};
}

}  // namespace kovran
