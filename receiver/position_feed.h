// SPDX-License-Identifier: MIT
// What every live receiver of the position datagrams shares: the senders
// heard, the one selected and the rules that choose it, each sender's newest
// position, datagrams per second and time since its last datagram, the rule
// that makes a sender stale, the datagrams that are not 16 bytes long, those
// from outside the receiving interface's subnets, and the kernel's count of
// datagrams it had to drop.
//
// No socket, no terminal and no clock inside: the caller feeds datagrams and
// the time (monotonic microseconds) and asks for views, so that posview, posweb
// and posmqtt agree on what "selected", "live" and "stale" mean. The receive
// loop over it is receiver/position_receiver.h.
//
// Beside its positions a sender tells what they mean in its status datagram
// (common/status_datagram.h); the feed keeps the latest one of each sender it
// knows, taken only from the source address of that sender's positions, in
// the same bounded table. Without one a display says "units unknown".
//
// The wire carries no authentication: anyone on the segment can send to port
// 1001. So the default selection follows a live sender (one stray datagram
// cannot pin it, and the sender followed before a switch is followed again
// once it is live again), a datagram from another subnet is never shown, and
// a table full of forged sources never gives up a sender heard steadily, the
// one shown or one the caller keeps (posmqtt's published senders): newcomers
// compete for the other places among themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/position_packet.h"
#include "common/status_datagram.h"
#include "platform/netstack.h"

enum class Liveness {
    waiting,  // nothing from the sender yet
    live,     // its last datagram is younger than feed_stale_after_us
    stale,    // nothing from it for feed_stale_after_us or longer
};

// "waiting", "live" or "stale", as displays and messages name a sender's liveness.
constexpr const char* liveness_name(Liveness liveness)
{
    return liveness == Liveness::live ? "live" : liveness == Liveness::stale ? "stale" : "waiting";
}

// A sender is stale when nothing came from it for this long.
inline constexpr std::uint64_t feed_stale_after_us = 500'000;
// Datagrams per second are counted over windows of this length.
inline constexpr std::uint64_t feed_rate_window_us = 1'000'000;
// A sender other than the selected one counts as heard for this long after its
// last datagram.
inline constexpr std::uint64_t feed_other_sender_memory_us = 2'000'000;
// Senders remembered at once; when full, a newcomer takes the place of the
// newcomer heard least in its last and current rate windows (the one heard
// longest ago among equals), never that of the selected one, of one kept (see
// keep) or of a steady one; when every place is held by those, the newcomer's
// datagram is counted (crowded_out) and passed over.
inline constexpr int feed_max_senders = 128;
// A sender is steady once a run of its datagrams (no gap of
// feed_stale_after_us) has lasted this long; it stays steady until it is
// forgotten.
inline constexpr std::uint64_t feed_steady_after_us = 1'000'000;
// What one small datagram costs in a kernel receive area, the kernel's
// bookkeeping included, rounded up (see may_hold).
inline constexpr std::uint64_t feed_datagram_cost_bytes = 1536;

// One sender as the feed knows it.
struct SenderView {
    std::uint32_t address = 0;  // IPv4, host byte order
    Liveness liveness = Liveness::waiting;
    PositionPacket position{};    // its newest datagram, as received; zeros while waiting
    std::uint64_t last_us = 0;    // when that came (0 while waiting)
    std::uint64_t age_us = 0;     // since its last datagram; while waiting, since the feed began
    std::uint32_t rate = 0;       // datagrams per second of the last whole window, rounded;
                                  // in its first window the count so far; 0 after a silent one
    std::uint64_t datagrams = 0;  // 16-byte datagrams taken from it in all
    std::uint64_t live_since_us = 0;  // when its current run of datagrams began (no gap of
                                      // feed_stale_after_us since); 0 while waiting
    bool has_status = false;  // a status came from it: `status` says what its numbers mean
    SenderStatus status{};    // its latest status
    std::uint64_t status_us = 0;  // when that came
};

// The text displays show for the unit of X, Y and Z: "in", "mm", or
// "units unknown" without a status.
constexpr const char* unit_text(const SenderView& v)
{
    return v.has_status ? status_unit_name(v.status) : "units unknown";
}

// What a display shows: the selected sender and the rest.
struct FeedView {
    bool have_selected = false;    // a sender is selected (heard, or asked for)
    bool selection_fixed = false;  // asked for (--from): shown even while waiting
    SenderView selected;           // valid when have_selected; waiting otherwise
    std::uint32_t others = 0;      // other senders heard within feed_other_sender_memory_us
    std::uint32_t other_address[feed_max_senders] = {};  // their addresses, in the order first heard
    std::uint64_t odd_sized = 0;                         // datagrams not 16 bytes long: counted, never shown
    std::uint64_t kernel_drops = 0;  // datagrams the kernel dropped for want of room, in all
    std::uint64_t outside_subnet = 0;  // datagrams from outside the interface's subnets: counted, never shown
    std::uint32_t last_outside = 0;    // the source of the latest of them (host byte order); 0: none
    std::uint64_t statuses_refused = 0;    // status datagrams not in their form: counted, never used
    std::uint64_t statuses_unmatched = 0;  // statuses from a source no position came from
    char link_problem[64] = "";        // what is wrong with the receiving interface ("interface eth0
                                       // is gone"); empty while it is usable (filled by the receiver)
};

class PositionFeed {
public:
    // start_us: when the receiver began listening (the age of a sender waited for).
    explicit PositionFeed(std::uint64_t start_us = 0);

    // Shows only this sender from now on (host byte order); the others are
    // counted. Without it the selection follows the live sender: the first
    // heard is shown; when the one shown is stale and another is live, the
    // one live for longest of those is shown instead; when the one shown
    // before that switch is live again, it is shown again, unless the one
    // shown now has been shown for longer than it was (a forger that took the
    // view during a pause of the machine gives it back; a stray sender shown
    // first does not take it back from the machine). A sender asked for is
    // never switched.
    void select(std::uint32_t address);

    // The senders the caller keeps (host byte order; at most feed_max_senders
    // are taken), in place of those given before: while remembered they never
    // give up their place to a newcomer, and a sender kept that is heard anew
    // takes the place of one neither kept nor shown when the table is full.
    void keep(const std::uint32_t* addresses, int count);

    // The subnets of the receiving interface: from now on a datagram whose
    // source lies in none of them is counted (outside_subnet) and otherwise
    // passed over. With none given (count 0), every source is taken.
    void set_subnets(const Ipv4Subnet* subnets, int count);

    // Takes one datagram of `length` bytes (data holds min(length, 16) of them)
    // from `source` at now_us. Returns true when it changes what the selected
    // view shows (a new position of the selected sender, an odd-sized count,
    // one more other sender).
    bool take(const unsigned char* data, std::size_t length, std::uint32_t source, std::uint64_t now_us);

    // Takes one status datagram (`length` bytes in `text`) from `source` at
    // now_us: read strictly (read_status) and kept for the sender of that
    // source when the feed knows it from its positions; otherwise counted.
    // Returns true when it changes what the selected view shows.
    bool take_status(const char* text, std::size_t length, std::uint32_t source, std::uint64_t now_us);

    // The kernel's running total of dropped datagrams, as the socket reports it.
    void note_kernel_drops(std::uint64_t total);

    // The selected sender and the others, as of now_us.
    FeedView view(std::uint64_t now_us);

    // The view of the sender `address` (as a browser's ?from= asks), whichever
    // is selected: its own state, or waiting (age 0) when the feed does not
    // know it; the others are every other sender heard within
    // feed_other_sender_memory_us. The feed forgets a sender it does not show
    // a while after its last datagram: given the view shown before of the
    // same address (`before`, may be null), a sender shown then and forgotten
    // since stays stale with its last position instead of going back to
    // waiting. selection_fixed is true.
    FeedView view_of(std::uint32_t address, std::uint64_t now_us, const SenderView* before = nullptr);

    // Every sender remembered (at most max), in the order first heard; returns
    // how many were written. A sender asked for by select() and not heard yet
    // is among them, waiting. The others are forgotten
    // feed_other_sender_memory_us after their last datagram.
    int senders(SenderView* out, int max, std::uint64_t now_us);

    // The soonest time after now_us at which a view changes by itself (a live
    // sender going stale, another sender forgotten); 0 when nothing will change
    // without a datagram. Ages and rates move on with time and are not counted.
    std::uint64_t next_change_us(std::uint64_t now_us) const;

    // True when datagrams arriving for the next wait_us can wait in a kernel
    // receive area of area_bytes without risk of loss (filling at most half of
    // it), at the rate of every sender heard: a display that has a frame to
    // draw anyway need not wake for them. In a sender's first second its rate
    // is what came so far over the time so far (at least 10 ms).
    bool may_hold(std::uint64_t wait_us, std::uint64_t area_bytes) const;

    // Datagrams from outside the subnets so far (see set_subnets).
    std::uint64_t outside_subnet() const { return outside_subnet_; }
    // Datagrams of newcomers passed over for want of a place so far.
    std::uint64_t crowded_out() const { return crowded_out_; }
    // The subnets given to set_subnets.
    const Ipv4Subnet* subnets() const { return subnets_; }
    int subnet_count() const { return subnet_count_; }

private:
    struct Sender {
        bool in_use = false;
        bool heard = false;  // a 16-byte datagram came from it
        std::uint32_t address = 0;
        std::uint64_t order = 0;  // running number: when it was first heard
        PositionPacket position{};
        std::uint64_t last_us = 0;
        std::uint64_t window_start_us = 0;
        std::uint32_t window_count = 0;
        std::uint32_t rate = 0;  // of the last whole window
        bool first_window = true;
        std::uint64_t datagrams = 0;
        std::uint32_t last_window_count = 0;  // datagrams of the last whole window
        std::uint64_t live_since_us = 0;
        bool has_status = false;
        SenderStatus status{};
        std::uint64_t status_us = 0;
        bool steady = false;  // a run of feed_steady_after_us since it was last forgotten
    };

    // Which places a newcomer may take when the table is full.
    enum class Claim {
        newcomer,  // a newcomer's
        kept,      // any but the shown one's and the kept ones'
        any,       // any but the shown one's
    };

    Sender* find(std::uint32_t address);
    Sender* add(std::uint32_t address, Claim claim);
    bool kept(std::uint32_t address) const;
    void follow(int index, std::uint64_t now_us);
    void forget_quiet(std::uint64_t now_us);
    void note_time(std::uint64_t now_us);
    SenderView view_of(Sender& s, std::uint64_t now_us) const;
    bool reselect(std::uint64_t now_us, Sender* heard = nullptr);
    FeedView counts(std::uint64_t now_us);
    void list_others(FeedView& v, const Sender* shown, std::uint64_t now_us);

    Sender table_[feed_max_senders];
    int selected_ = -1;  // index into table_, or -1
    bool selection_fixed_ = false;
    std::uint64_t followed_since_us_ = 0;  // the one selected is shown since (less its time before)
    bool have_previous_ = false;           // a sender was shown before the last switch
    std::uint32_t previous_ = 0;           // its address
    std::uint64_t previous_followed_us_ = 0;  // how long it had been shown
    std::uint32_t kept_[feed_max_senders] = {};  // sorted
    int kept_count_ = 0;
    std::uint64_t crowded_out_ = 0;
    std::uint64_t start_us_ = 0;
    std::uint64_t latest_us_ = 0;  // the latest time the caller gave
    std::uint64_t next_order_ = 0;
    std::uint64_t odd_sized_ = 0;
    std::uint64_t kernel_drops_ = 0;
    Ipv4Subnet subnets_[udp_most_subnets];
    int subnet_count_ = 0;
    std::uint64_t outside_subnet_ = 0;
    std::uint32_t last_outside_ = 0;
    std::uint64_t statuses_refused_ = 0;
    std::uint64_t statuses_unmatched_ = 0;
};
