// SPDX-License-Identifier: MIT
// posmtc at work (see adapter.h).
#include "tools/posmtc/adapter.h"

#include "base/exit_status.h"
#include "base/failure.h"
#include "platform/clock.h"
#include "platform/ipv4_text.h"
#include "tools/metrics_text.h"
#include "tools/receiver_metrics.h"

#include <chrono>
#include <cstdio>

namespace {

// Turns what the receiver knows of each device's sender into SHDR lines for the agents. update()
// does the work, called by start(), after a drain reported by intake_, and by timer_. It takes
// each device's view, lets the device's DeviceLines decide whether a line goes out now, broadcasts
// the lines as one text and sets the timer for the earliest moment something may change. listen()
// has to succeed before start(); a receive error stops everything and leaves exit_failure in
// status().
constexpr std::uint64_t hold_most_us = 20'000;
// How long a live sender may be without a status before posmtc says its unit is not known.
constexpr std::uint64_t status_wait_us = 2'500'000;

// What the sender's status says of its units: null while none came.
const StatusUnits* status_units(const SenderView& view, StatusUnits& units)
{
    // The pointer returned below leads into the caller's units, which must outlive its use.
    if (!view.has_status) return nullptr;
    units.millimetres = view.status.millimetres;
    units.y_diameter = view.status.diameter;
    units.four_axes = view.status.four_axes;
    return &units;
}

}  // namespace

Adapter::Adapter(boost::asio::io_context& loop, PositionReceiver& receiver, const PosmtcOptions& options)
    : loop_(loop),
      receiver_(receiver),
      options_(options),
      intake_(loop, receiver, hold_most_us, "posmtc", [this](const Drained& d, std::uint64_t) { on_drained(d); }),
      agents_(loop, agents_most_default, [this] { return welcome(); }),
      timer_(loop)
{
    // The least time between two lines of one device: a rate of 10 gives 100000 us. The rate must
    // not be 0.
    const std::uint64_t interval = 1'000'000u / static_cast<unsigned>(options.rate);
    for (const DeviceChoice& choice : options.devices)
        devices_.push_back(Device{choice, DeviceLines(options.several ? choice.name + ":" : "", interval), {}});
}

bool Adapter::listen(std::string& reason) { return agents_.listen(options_.listen, reason); }

bool Adapter::start()
{
    if (!intake_.start()) {
        status_ = exit_failure;
        return false;
    }
    // Has to come before agents_.start(): welcome() has nothing to give a new agent until each
    // device has had an update.
    update();  // every device's first line: UNAVAILABLE until heard
    agents_.start();
    return true;
}

void Adapter::stop()
{
    if (stopped_) return;
    stopped_ = true;
    intake_.stop();
    agents_.stop();
    timer_.cancel();
}

void Adapter::on_drained(const Drained& drained)
{
    if (drained.error != 0) {
        status_ = exit_failure;
        stop();
        loop_.stop();
        return;
    }
    update();
}

SenderView Adapter::view_of(Device& d, std::uint64_t now_us)
{
    if (!options_.several) return receiver_.view(now_us).selected;
    // The view last shown goes along once there is one; on the device's first update it is null.
    const FeedView v = receiver_.view_of(d.choice.address, now_us, d.shown_any ? &d.shown : nullptr);
    return v.selected;
}

AxisScale Adapter::scale_of(const SenderView& view)
{
    StatusUnits units;
    return axis_scale(options_.units, status_units(view, units));
}

void Adapter::tell_unknown_unit(Device& d, const SenderView& view, const AxisScale& scale)
{
    // The sender's status comes once a second: only a sender live for longer
    // without one is told of (its positions are UNAVAILABLE meanwhile all the same).
    if (view.liveness != Liveness::live || scale.known[axis_x] || d.told_unknown == view.address) return;
    // A sender live since 1000000 us is told of from 3500000 us on, at the next update.
    if (monotonic_microseconds() < view.live_since_us + status_wait_us) return;
    d.told_unknown = view.address;
    std::fprintf(stderr,
                 "posmtc: %s: the unit of %s is not known (no status from it, no --unit): its positions are "
                 "UNAVAILABLE\n",
                 d.choice.name.c_str(), ipv4_text(view.address).c_str());
}

void Adapter::update()
{
    if (stopped_) return;
    // One reading of the clocks serves all devices, so their views and lines belong to the same
    // moment.
    const std::uint64_t now = monotonic_microseconds();
    const std::int64_t wall = static_cast<std::int64_t>(wall_clock_nanoseconds() / 1000);
    std::string lines;
    std::uint64_t soonest = receiver_.next_change_us(now);
    for (Device& d : devices_) {
        const SenderView view = view_of(d, now);
        const AxisScale scale = scale_of(view);
        tell_unknown_unit(d, view, scale);
        std::uint64_t due = 0;
        lines += d.lines.update(view, scale, now, wall, due);
        d.shown = view;
        d.shown_any = true;
        // 0 stands for nothing due and must not win as the smaller number: soonest 0 and due 700
        // give 700.
        if (due != 0 && (soonest == 0 || due < soonest)) soonest = due;
    }
    agents_.broadcast(lines);
    schedule(soonest, now);
}

void Adapter::schedule(std::uint64_t due_us, std::uint64_t now_us)
{
    // A timer that is still ahead and no later than due_us stays, as its own update() schedules
    // again. At 500 with the timer set for 900, a due time of 1200 changes nothing, while 700 sets
    // it anew.
    if (due_us == 0 || (timer_due_us_ != 0 && timer_due_us_ <= due_us && timer_due_us_ > now_us)) return;
    timer_due_us_ = due_us;
    // Setting the expiry cancels a wait still pending, whose handler then gets an error and
    // returns without touching timer_due_us_. A time already past waits 0.
    timer_.expires_after(std::chrono::microseconds(due_us > now_us ? due_us - now_us : 0));
    timer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        // Cleared before the calls below, so that schedule() sees no timer pending and sets it
        // again.
        timer_due_us_ = 0;
        // Due: a line held back by the rate cap, a sender going stale, or the
        // next look at the interface (which a drain takes).
        intake_.catch_up();
        update();
    });
}

std::string Adapter::welcome() const
{
    // This is what the agents were last told, not the newest view: a change held back by the rate
    // cap reaches the new agent with the broadcast that sends it to the others.
    std::string lines;
    for (const Device& d : devices_)
        lines += d.lines.current_line();
    return lines;
}

std::string Adapter::metrics()
{
    intake_.catch_up();
    MetricsText out;
    const std::uint64_t now = monotonic_microseconds();
    std::vector<SenderView> shown;
    for (Device& d : devices_)
        shown.push_back(view_of(d, now));
    append_receiver_metrics(out, receiver_, now, shown.data(), static_cast<int>(shown.size()));
    const AgentCounts& c = agents_.counts();
    out.gauge("posmtc_agents", "MTConnect agents connected now.", c.connected);
    out.counter("posmtc_agents_accepted_total", "Agent connections taken.", c.accepted);
    // The 8 in this text is agents_most_default written out, so the two have to change together.
    out.counter("posmtc_agents_refused_total", "Agent connections closed at once: 8 were connected.", c.refused);
    out.counter("posmtc_agents_dropped_total", "Agents dropped for not reading, or for a line too long.", c.dropped);
    out.counter("posmtc_lines_sent_total", "Writes of SHDR lines to agents, every agent counted.", c.lines);
    out.build_info("posmtc");
    return out.text();
}
