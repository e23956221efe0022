// SPDX-License-Identifier: MIT
// The calls to the system that posmqtt makes besides the network stack's and
// the broker library's: the stop signals, the one wait of its event loop, the
// wall clock and the password file (the host's name: platform/host_name.h).
#pragma once

#include <cstdint>
#include <string>

// SIGINT, SIGTERM and SIGHUP only note the request and wake the wait;
// SIGPIPE is ignored (a broker that went away shows as a write error). False,
// with errno, when the pipe cannot be made.
bool catch_stop_signals();
// True once a stop signal has arrived; the count of them so far.
int stop_signals_seen();

struct WaitFor {
    int datagram_fd = -1;            // the UDP endpoint
    bool wake_for_datagrams = true;  // false: they wait in the receive area
    int broker_fd = -1;              // -1: none
    bool broker_write = false;       // wait until the broker socket takes bytes too
    int sparkplug_fd = -1;           // the Sparkplug connection's socket; -1: none
    bool sparkplug_write = false;
    int metrics_fd = -1;             // the metrics server's listening socket; -1: none
};

struct Woken {
    bool datagrams = false;
    bool stop = false;
    bool broker_read = false;  // readable, hung up or in error: the library finds out which
    bool broker_write = false;
    bool broker_hung_up = false;  // the connection is gone (refused, reset): see socket_error()
    bool sparkplug_read = false;  // the same of the Sparkplug connection
    bool sparkplug_write = false;
    bool sparkplug_hung_up = false;
    bool metrics = false;         // a connection waits at the metrics server
};

// Waits at most timeout_ms (-1: no limit) for any of them, or a stop signal.
// A signal ending the wait early is no error. Returns false, with errno, when
// the wait itself fails.
bool wait_for_events(const WaitFor& what, int timeout_ms, Woken& woken);

// Why a socket's connection failed (its pending error), or ECONNRESET when
// it has none to tell.
int socket_error(int fd);

// Microseconds since 1970-01-01 00:00 UTC.
std::int64_t wall_clock_us();

// Reads the first line of a file holding a secret (its line break dropped)
// into `secret`. False, with a message naming the file, when it cannot be read
// or holds no line. `others_may_read` tells whether users other than the
// owner and the group may read it.
bool read_secret_file(const std::string& path, std::string& secret, bool& others_may_read,
                      std::string& error);

// Overwrites the characters of a string holding a secret before it goes.
void wipe_secret(std::string& secret);
