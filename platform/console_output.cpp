// SPDX-License-Identifier: MIT
#include "platform/console_output.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// PendingOutput

int PendingOutput::waiting_places() const
{
    int n = 0;
    for (const Place& p : places_)
        n += p.waiting ? 1 : 0;
    return n;
}

bool PendingOutput::offer(std::string_view text)
{
    if (stream_bytes() + text.size() > capacity) return false;
    const std::uint64_t begin = queued();
    put(text);
    if (!offered_.empty() && offered_.back().second == begin)
        offered_.back().second = queued();
    else
        offered_.emplace_back(begin, queued());
    return true;
}

std::uint64_t PendingOutput::drop_offered()
{
    std::uint64_t lines = 0;
    // From the newest stretch back, so that cutting one moves none still to be cut.
    while (!offered_.empty()) {
        auto [begin, end] = offered_.back();
        offered_.pop_back();
        if (end <= taken_) break;  // every older one is taken too
        if (begin < taken_) {
            // Begun on the terminal: kept to the end of its line.
            const std::size_t at = stream_.find('\n', read_);
            const std::uint64_t line_end = at == std::string::npos ? queued() : taken_ + (at - read_) + 1;
            begin = line_end < end ? line_end : end;
        }
        if (begin >= end) continue;
        const std::size_t from = read_ + static_cast<std::size_t>(begin - taken_);
        const std::size_t count = static_cast<std::size_t>(end - begin);
        for (std::size_t i = from; i < from + count; ++i)
            lines += stream_[i] == '\n' ? 1 : 0;
        stream_.erase(from, count);
        for (Place& p : places_)
            if (p.waiting && p.at > begin) p.at = p.at >= end ? p.at - count : begin;
    }
    offered_.clear();
    return lines;
}

void PendingOutput::put(std::string_view text)
{
    // Cut the taken front once it is the larger part: appends stay cheap.
    if (read_ > 0 && read_ >= stream_.size() / 2) {
        stream_.erase(0, read_);
        read_ = 0;
    }
    stream_.append(text.data(), text.size());
}

void PendingOutput::put_at(int place, std::string_view text)
{
    if (text.size() > place_text_max) {
        put(text);
        return;
    }
    Place* slot = nullptr;
    for (Place& p : places_)
        if (p.waiting && p.key == place) slot = &p;
    for (Place& p : places_)
        if (slot == nullptr && !p.waiting) slot = &p;
    if (slot == nullptr) {  // every place busy: the text waits in the stream
        put(text);
        return;
    }
    slot->waiting = true;
    slot->key = place;
    slot->at = queued();
    slot->order = next_order_++;
    slot->length = text.size();
    std::memcpy(slot->text, text.data(), text.size());
}

bool PendingOutput::take(std::string& out, std::size_t most)
{
    out.clear();
    Place* first = nullptr;
    for (Place& p : places_)
        if (p.waiting &&
            (first == nullptr || p.at < first->at || (p.at == first->at && p.order < first->order)))
            first = &p;
    std::uint64_t stream_end = queued();
    if (first != nullptr && first->at <= taken_) {
        out.assign(first->text, first->length);
        first->waiting = false;
        return true;
    }
    if (first != nullptr) stream_end = first->at;
    std::size_t n = static_cast<std::size_t>(stream_end - taken_);
    if (n == 0) return false;
    if (n > most) n = most;
    out.assign(stream_, read_, n);
    read_ += n;
    taken_ += n;
    while (!offered_.empty() && offered_.front().second <= taken_)
        offered_.pop_front();
    if (read_ == stream_.size()) {
        stream_.clear();
        read_ = 0;
    }
    return true;
}

// ---------------------------------------------------------------------------
// OutputQueue

struct OutputQueue::State {
    mutable std::mutex mutex;
    std::condition_variable work;  // the thread waits here for text
    std::condition_variable idle;  // drain() waits here for the thread
    PendingOutput pending;
    bool writing = false;  // the thread holds a piece not yet written
    bool gone = false;
    bool thread_started = false;
};

OutputQueue& OutputQueue::open(int fd)
{
    // Never destroyed: the exit handlers run while the thread may be blocked.
    // One queue a descriptor, kept here for the run.
    constexpr int most = 64;
    static OutputQueue* queues[most] = {};
    static OutputQueue* others = nullptr;  // a list through next_, for larger descriptors
    OutputQueue** slot = nullptr;
    if (fd >= 0 && fd < most) {
        slot = &queues[fd];
    } else {
        for (OutputQueue* q = others; q != nullptr; q = q->next_)
            if (q->fd_ == fd) return *q;
    }
    if (slot != nullptr && *slot != nullptr) return **slot;
    OutputQueue* queue = new OutputQueue(fd);
    queue->state_ = new State;
    if (slot != nullptr) {
        *slot = queue;
    } else {
        queue->next_ = others;
        others = queue;
    }
    return *queue;
}

void OutputQueue::start_thread()
{
    // Under state_->mutex. The thread takes no signal: they are the main
    // loop's, and a handler must never run in the middle of a blocked write.
    State& s = *state_;
    if (s.thread_started) return;
    s.thread_started = true;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread([this] { run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool OutputQueue::offer(std::string_view text)
{
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.gone) return false;
    if (!s.pending.offer(text)) return false;
    start_thread();
    s.work.notify_one();
    return true;
}

void OutputQueue::put(std::string_view text)
{
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.gone) return;
    s.pending.put(text);
    start_thread();
    s.work.notify_one();
}

void OutputQueue::put_at(int place, std::string_view text)
{
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.gone) return;
    s.pending.put_at(place, text);
    start_thread();
    s.work.notify_one();
}

std::uint64_t OutputQueue::drop_offered()
{
    std::lock_guard lock(state_->mutex);
    return state_->pending.drop_offered();
}

bool OutputQueue::pending() const
{
    std::lock_guard lock(state_->mutex);
    return !state_->gone && (state_->writing || !state_->pending.empty());
}

bool OutputQueue::keeping_up() const
{
    std::lock_guard lock(state_->mutex);
    return state_->pending.stream_bytes() <= PendingOutput::capacity / 4;
}

bool OutputQueue::gone() const
{
    std::lock_guard lock(state_->mutex);
    return state_->gone;
}

bool OutputQueue::drain(std::uint64_t most_us)
{
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    return s.idle.wait_for(lock, std::chrono::microseconds(most_us),
                           [&] { return s.gone || (!s.writing && s.pending.empty()); });
}

void OutputQueue::run()
{
    State& s = *state_;
    std::string piece;
    piece.reserve(16 * 1024);
    for (;;) {
        {
            std::unique_lock lock(s.mutex);
            s.writing = false;
            // Small pieces while the descriptor is behind: what must be
            // written after them (at the end, say) never waits long for a
            // piece already handed over.
            const std::size_t most = s.pending.stream_bytes() > PendingOutput::capacity / 4 ? 1024 : 16 * 1024;
            while (!s.pending.take(piece, most)) {
                s.idle.notify_all();
                s.work.wait(lock);
            }
            s.writing = true;
        }
        const char* data = piece.data();
        std::size_t left = piece.size();
        bool failed = false;
        while (left > 0 && !failed) {
            const ssize_t written = ::write(fd_, data, left);
            if (written > 0) {
                data += written;
                left -= static_cast<std::size_t>(written);
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else if (written < 0 && errno == EAGAIN) {
                // Someone sharing the description made it non-blocking.
                pollfd out{fd_, POLLOUT, 0};
                poll(&out, 1, -1);
            } else if (written < 0 && (errno == EPIPE || errno == EBADF || errno == EIO)) {
                // The reader has gone, or the terminal hung up: there is
                // nowhere left to write to.
                failed = true;
            } else {
                break;  // a full disk, say: this piece is lost, the next may go
            }
        }
        if (failed) {
            std::lock_guard lock(s.mutex);
            s.gone = true;
            s.writing = false;
            s.pending = PendingOutput{};
            s.idle.notify_all();
            return;
        }
    }
}
