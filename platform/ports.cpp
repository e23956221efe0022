// SPDX-License-Identifier: MIT
#include "platform/ports.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/failure.h"
#include "platform/ls7266.h"
#include "platform/sim_card.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define PORTS_HAVE_X86_IO 1
#else
#define PORTS_HAVE_X86_IO 0
#endif

namespace {

#if PORTS_HAVE_X86_IO

// The real ISA bus through the x86 in and out instructions. Only the card's
// eight ports are granted, so anything else reads 0xFF without touching the bus.
class IsaBus : public PortBus {
public:
    std::uint8_t in(std::uint16_t port) override
    {
        // The range check comes before the instruction because ioperm grants only the card's
        // ports; an in on any other port would fault and end the program.
        if (ls7266_channel_of(port) == 0) return open_bus_byte;
        std::uint8_t value;
        // volatile keeps each read in place even if its value goes unused, since a data read also
        // moves the card's byte pointer. The port goes in DX: 0x220 is too large for the one-byte
        // immediate that N allows.
        __asm__ __volatile__("inb %1, %0" : "=a"(value) : "Nd"(port));
        return value;
    }

    void out(std::uint16_t port, std::uint8_t value) override
    {
        if (ls7266_channel_of(port) == 0) return;
        __asm__ __volatile__("outb %0, %1" : : "a"(value), "Nd"(port));
    }
};

std::unique_ptr<PortBus> open_isa_bus()
{
    // Linux grants ports per thread, and threads started later inherit the grant, so open the bus
    // before starting the threads that use it.
    if (ioperm(LS7266_BASE, LS7266_PORTS, 1) != 0) {
        // Taken first, as the formatting and printing below may change errno.
        const int error = errno;
        char what[64];
        std::snprintf(what, sizeof what, "reach the counter card's ports 0x%03X-0x%03X", LS7266_BASE,
                      LS7266_BASE + LS7266_PORTS - 1);
        std::printf("%s (needs root or CAP_SYS_RAWIO)\n", cannot(what, error).c_str());
        std::fflush(stdout);
        return std::make_unique<EmptyBus>();
    }
    return std::make_unique<IsaBus>();
}

#else

std::unique_ptr<PortBus> open_isa_bus()
{
    std::printf("cannot reach the counter card's ports 0x%03X-0x%03X: this machine has no x86 I/O ports\n",
                LS7266_BASE, LS7266_BASE + LS7266_PORTS - 1);
    std::fflush(stdout);
    return std::make_unique<EmptyBus>();
}

#endif

std::unique_ptr<PortBus> open_sim_bus(const char* path, bool second_device_present)
{
    auto encoders = std::make_unique<FileEncoders>();
    // A missing file is created, so this fails for such things as a missing directory or denied
    // access.
    if (int error = encoders->open(path); error != 0) {
        std::printf("%s\n", cannot(std::string("open encoder file ") + path, error).c_str());
        std::fflush(stdout);
        return std::make_unique<EmptyBus>();
    }
    // With second_device_present false, channels 3 and 4 read 0xFF.
    return std::make_unique<SimCard>(std::move(encoders), second_device_present);
}

}  // namespace

std::unique_ptr<PortBus> open_port_bus() { return open_port_bus(std::getenv("COUNTER_CARD")); }

std::unique_ptr<PortBus> open_port_bus(const char* setting)
{
    if (setting == nullptr) return open_isa_bus();
    std::string_view s = setting;
    if (s == "isa") return open_isa_bus();
    // The path is cut from setting, not from the view, so it stays null-terminated: "sim:/tmp/e"
    // gives "/tmp/e". A bare "sim:" gives an empty path, which fails to open and ends in an empty
    // bus.
    if (s.starts_with("sim:")) return open_sim_bus(setting + 4, true);
    if (s.starts_with("sim2:")) return open_sim_bus(setting + 5, false);
    if (s == "demo") return std::make_unique<SimCard>(std::make_unique<DemoEncoders>(), true);
    if (s == "none") return std::make_unique<EmptyBus>();
    std::printf(
        "COUNTER_CARD=%s is not a known counter card "
        "(isa, sim:PATH, sim2:PATH, demo, none); using none\n",
        setting);
    std::fflush(stdout);
    return std::make_unique<EmptyBus>();
}
