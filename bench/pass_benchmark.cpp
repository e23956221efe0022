// SPDX-License-Identifier: MIT
// What one pass of possend's readout loop costs, apart from the send, against
// the send itself.
//
//   pass/rest     read_axes (four channel reads through the simulated card,
//                 four dead-band steps) and the key check, encoders standing
//   pass/moving   the same with every encoder moved before every pass, so that
//                 every axis leaves its dead band and its position is recomputed
//   send          one udp_write of the 16 position bytes
//   pass_and_send/moving   the whole pass as possend runs it
//   pass_with_status/moving   pass/moving with the status datagram's step of
//                 the pass: its own cost, apart from the noise of the send
//   pass_and_send_with_status/moving   the whole pass with the status datagram's
//                 step of the pass (status_pass: a status once a second on
//                 port 1002, the clock read every status_clock_passes passes)
//   pass/moving_compensated   pass/moving with comp.cfg giving every axis a
//                 linear correction and a table of 1000 points over the
//                 travel the moving encoders cover
//
// The send needs the network stack: run inside a network namespace made for
// the benchmark, with NETSTACK_CFG naming its interface (scripts/bench does).
// Without one the send benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/netstack.h"
#include "platform/sim_card.h"
#include "sender/axis_tracker.h"
#include "sender/broadcast.h"
#include "sender/compensation.h"
#include "sender/counter_card.h"
#include "sender/readout_loop.h"
#include "sender/setup_file.h"
#include "sender/status_broadcast.h"
#include "tests/support/array_encoders.h"

namespace {

// The sender's world for the whole run, as possend's main builds it.
struct Sender {
    ArrayEncoders encoders;
    SimCard bus{encoders, true};
    CounterCard card{bus};
    Readout readout{card};
    Readout compensated{card};
    TerminalConsole console;
    UdpEndpoint endpoint;
    StatusBroadcast status;
    MonotonicClock clock;
    bool can_send = false;
    std::string why_not;

    void start()
    {
        console.start();
        const CardTestResult test = card.card_init_and_test();
        readout.four_axes = test.first_pair == 0 && test.second_pair == 0;
        setup_trackers(readout, SetupResult{});  // default scales, dead band 0
        read_axes(readout);
        readout.first_pass = false;
        set_up_compensated();

        const NetstackStart checked = netstack_check(read_netstack_config());
        if (!netstack_start_from(checked)) {
            why_not = "network stack not started";
            for (const std::string& line : checked.lines)
                why_not += "; " + line;
            return;
        }
        if (const int error = udp_open(endpoint, position_port, 0, position_port); error != 0) {
            why_not = udp_open_failure(endpoint, error);
            return;
        }
        if (const int error = udp_set_mode(endpoint, udp_mode_no_checksum); error != 0) {
            why_not = std::string("cannot send without checksum: ") + std::strerror(-error);
            return;
        }
        if (const std::string line = open_status_socket(status, status_port_default, position_port);
            !line.empty() || status.endpoint.fd < 0) {
            why_not = "status: " + line;
            return;
        }
        setup_status(status, readout, "PASS BENCHMARK", CompSetup{}, 0, new_run_identity());
        can_send = true;
    }

    // Every axis: -30 ppm and 1000 points of up to 6e-5 of its travel (counts: a
    // correction under a count is refused), unevenly spaced, over more than the
    // travel of move() (X 100 inches at 1000 counts an inch; W some 8000 units).
    void set_up_compensated()
    {
        char folder[] = "/tmp/pass_benchmark.XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            std::perror("pass_benchmark: mkdtemp");
            std::exit(1);
        }
        std::string text;
        const char axes[] = {'x', 'y', 'z', 'w'};
        const double travel[] = {110, 110, 110, 8000};
        for (int a = 0; a < 4; ++a) {
            const std::string table = std::string(folder) + "/" + axes[a] + ".txt";
            std::FILE* out = std::fopen(table.c_str(), "w");
            for (int i = 0; out != nullptr && i < 1000; ++i)
                std::fprintf(out, "%.6f %.6f\n", -travel[a] + 2 * travel[a] * (i + 0.3 * (i % 3)) / 1000.0,
                             travel[a] * 1e-5 * (i % 7));
            if (out != nullptr) std::fclose(out);
            text += std::string(1, axes[a]) + ".linear_ppm = -30\n";
            text += std::string(1, axes[a]) + ".table_file = " + table + "\n";
        }
        SetupResult setup;
        const CompSetup comp = setup_compensation(read_comp_text(text, ""), setup, true);
        for (const char axis : axes)
            std::remove((std::string(folder) + "/" + axis + ".txt").c_str());
        rmdir(folder);
        if (comp.errors != 0) {
            std::fprintf(stderr, "pass_benchmark: comp.cfg: %s\n", comp.lines[0].c_str());
            std::exit(1);
        }
        compensated.four_axes = readout.four_axes;
        setup_trackers(compensated, setup, comp);
        read_axes(compensated);
        compensated.first_pass = false;
    }

    void move()
    {
        encoders.count[0] += 7;
        encoders.count[1] -= 5;
        encoders.count[2] += 3;
        encoders.count[3] += 11;
        if (encoders.count[0] > 100000) {
            for (std::int32_t& c : encoders.count)
                c = 0;
        }
    }
};

Sender sender;

void pass_rest(benchmark::State& state)
{
    for (auto _ : state) {
        read_axes(sender.readout);
        benchmark::DoNotOptimize(sender.console.key_waiting());
        benchmark::DoNotOptimize(sender.readout.packet);
    }
}

void pass_moving(benchmark::State& state)
{
    for (auto _ : state) {
        sender.move();
        read_axes(sender.readout);
        benchmark::DoNotOptimize(sender.console.key_waiting());
        benchmark::DoNotOptimize(sender.readout.packet);
    }
}

void pass_moving_compensated(benchmark::State& state)
{
    for (auto _ : state) {
        sender.move();
        read_axes(sender.compensated);
        benchmark::DoNotOptimize(sender.console.key_waiting());
        benchmark::DoNotOptimize(sender.compensated.packet);
    }
}

void send(benchmark::State& state)
{
    if (!sender.can_send) {
        state.SkipWithError(sender.why_not.c_str());
        return;
    }
    int failed = 0;
    for (auto _ : state) {
        if (udp_write(sender.endpoint, &sender.readout.packet, sizeof sender.readout.packet) != 0) ++failed;
    }
    if (failed > 0) state.SetLabel(std::to_string(failed) + " sends failed");
}

void pass_and_send_moving(benchmark::State& state)
{
    if (!sender.can_send) {
        state.SkipWithError(sender.why_not.c_str());
        return;
    }
    for (auto _ : state) {
        sender.move();
        read_axes(sender.readout);
        send_positions(sender.endpoint, sender.readout.packet);
        benchmark::DoNotOptimize(sender.console.key_waiting());
    }
}

void pass_with_status_moving(benchmark::State& state)
{
    if (!sender.can_send) {
        state.SkipWithError(sender.why_not.c_str());
        return;
    }
    for (auto _ : state) {
        sender.move();
        read_axes(sender.readout);
        benchmark::DoNotOptimize(sender.console.key_waiting());
        benchmark::DoNotOptimize(sender.readout.packet);
        status_pass(sender.status, sender.readout, sender.clock, false);
    }
}

void pass_and_send_with_status_moving(benchmark::State& state)
{
    if (!sender.can_send) {
        state.SkipWithError(sender.why_not.c_str());
        return;
    }
    const std::uint64_t sent_before = sender.status.sent;
    for (auto _ : state) {
        sender.move();
        read_axes(sender.readout);
        send_positions(sender.endpoint, sender.readout.packet);
        benchmark::DoNotOptimize(sender.console.key_waiting());
        status_pass(sender.status, sender.readout, sender.clock, false);
    }
    state.SetLabel(std::to_string(sender.status.sent - sent_before) + " statuses sent");
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    sender.start();
    if (!sender.can_send) std::fprintf(stderr, "pass_benchmark: %s\n", sender.why_not.c_str());
    benchmark::RegisterBenchmark("pass/rest", pass_rest);
    benchmark::RegisterBenchmark("pass/moving", pass_moving);
    benchmark::RegisterBenchmark("pass/moving_compensated", pass_moving_compensated);
    benchmark::RegisterBenchmark("send", send);
    benchmark::RegisterBenchmark("pass_and_send/moving", pass_and_send_moving);
    benchmark::RegisterBenchmark("pass_with_status/moving", pass_with_status_moving);
    benchmark::RegisterBenchmark("pass_and_send_with_status/moving", pass_and_send_with_status_moving);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
