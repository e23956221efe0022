// SPDX-License-Identifier: MIT
// Output that never holds back the program's loop: what the program writes to
// its terminal (or the pipe or file in its place) is queued, and a writer
// thread of its own hands it to the descriptor, waiting there as long as the
// terminal makes it wait.
//
// Why a thread and not O_NONBLOCK: the terminal's open file description is
// shared with the shell and every other program on it. A flag set on it would
// stay set after a crash or a SIGKILL, and the shell would find its terminal
// non-blocking. A thread that blocks in write() changes nothing shared.
//
// The queue is bounded for what may be left out (the logger's per-datagram
// lines, a receiver's frames): text that does not fit is not queued, and the
// caller is told. What must not be lost (messages, the control sequences that
// set the screen back) is always queued. A text written at a place on the
// screen replaces an earlier one for the same place that is still waiting:
// only the newest figure is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <string_view>

// What waits to be written, in order: a stream of text and a few texts for
// places on the screen, each standing at the point of the stream where it was
// queued. Not thread-safe; OutputQueue guards it.
class PendingOutput {
public:
    // Bytes of offered text the stream holds at most.
    static constexpr std::size_t capacity = 64 * 1024;
    // Places on the screen whose text replaces its waiting predecessor.
    static constexpr int places = 8;
    // The longest text of a place; longer ones join the stream.
    static constexpr std::size_t place_text_max = 240;

    // Queues text that may be left out: false (and nothing queued) when the
    // stream would hold more than `capacity` bytes with it.
    bool offer(std::string_view text);
    // Queues text that must be written, whatever the stream holds.
    void put(std::string_view text);
    // Queues text for a place (a column and row, or any other key): a text of
    // that place still waiting is dropped, and this one stands where the
    // stream is now. Never fails.
    void put_at(int place, std::string_view text);

    // Moves the next piece to write into `out` (replacing what it held), at
    // most `most` bytes of the stream; false when nothing waits.
    bool take(std::string& out, std::size_t most);

    // Drops the offered text that still waits, so that what must be written
    // goes next: whole lines, a line already begun (its start taken) kept to
    // its end. Returns how many line breaks the dropped text held.
    std::uint64_t drop_offered();

    bool empty() const { return stream_.size() == read_ && waiting_places() == 0; }
    // Bytes of the stream not yet taken.
    std::size_t stream_bytes() const { return stream_.size() - read_; }

private:
    struct Place {
        bool waiting = false;
        int key = 0;
        std::uint64_t at = 0;     // stream position (bytes ever queued) it follows
        std::uint64_t order = 0;  // among places at the same position
        std::size_t length = 0;
        char text[place_text_max];
    };

    int waiting_places() const;
    std::uint64_t queued() const { return taken_ + stream_.size() - read_; }

    std::string stream_;       // text from read_ on waits; the front is cut now and then
    std::size_t read_ = 0;     // taken bytes at the front of stream_
    std::uint64_t taken_ = 0;  // stream bytes ever taken
    std::uint64_t next_order_ = 0;
    Place places_[places];
    // The stretches of offered text not yet all taken, oldest first, as
    // [begin, end) in bytes ever queued.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> offered_;
};

// A PendingOutput and the thread that writes it to one descriptor.
class OutputQueue {
public:
    // The queue for fd, a descriptor open for the whole run (the same queue
    // every time); its thread starts at the first text queued. Lives until the
    // process ends (never destroyed: the thread may be blocked in a write when
    // the program exits).
    static OutputQueue& open(int fd);

    bool offer(std::string_view text);
    void put(std::string_view text);
    void put_at(int place, std::string_view text);
    // PendingOutput::drop_offered: what may be left out and still waits goes.
    std::uint64_t drop_offered();

    // True while queued text has not all been handed to the descriptor.
    bool pending() const;
    // True while the stream is at most a quarter full: the descriptor keeps up.
    bool keeping_up() const;
    // True once a write failed for good (EPIPE: the reader has gone; EIO: the
    // terminal hung up): nothing is written any more, and nothing is queued.
    // After any other error the piece being written is lost and the rest goes on.
    bool gone() const;

    // Waits until everything queued has been handed over, or most_us passed.
    // Returns true when everything was.
    bool drain(std::uint64_t most_us);

    // Microseconds drain() is given at the end of a program or at a stop: a
    // terminal that takes nothing for that long loses the rest.
    static constexpr std::uint64_t end_drain_us = 400'000;

private:
    explicit OutputQueue(int fd) : fd_(fd) {}
    struct State;
    void start_thread();
    void run();

    int fd_;
    State* state_ = nullptr;
    OutputQueue* next_ = nullptr;  // the queues of larger descriptors, in a list
};
