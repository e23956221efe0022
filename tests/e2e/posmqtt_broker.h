// SPDX-License-Identifier: MIT
// A real MQTT broker for the end-to-end tests of posmqtt: Debian's mosquitto,
// started by the test inside one of its network namespaces with a config file
// of its own (listeners on the namespace's addresses only, no persistence) and
// killed when the test ends, pass or fail. And a watcher: a libmosquitto client
// in the test that records every message the broker delivers, with its
// retained flag as published.
#pragma once

#include "tests/e2e/harness.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace e2e {

struct BrokerOptions {
    std::string address;        // the plain listener's address in the namespace
    int port = 1883;            // 0: no plain listener
    std::string password_file;  // empty: anonymous clients welcome
    // TLS listener on `address`, when tls_port is not 0.
    int tls_port = 0;
    std::string cafile, certfile, keyfile;
};

class Broker {
public:
    // Starts mosquitto in `netns` with a config written into `dir`, and waits
    // until it says it runs.
    Broker(const std::string& netns, const std::string& dir, BrokerOptions options);
    bool running() const { return running_; }
    // Ends it at once (SIGKILL), as a crash or a power cut would.
    void kill();
    // What it logged (connections, disconnections, errors).
    std::string log() const { return program_ ? program_->output() : std::string(); }
    ::testing::AssertionResult wait_for_log(std::string_view text, std::size_t from = 0) const
    {
        return program_->wait_for_output(text, default_timeout, from);
    }

private:
    std::unique_ptr<Program> program_;
    bool running_ = false;
};

// Writes a password file for the broker (mosquitto_passwd) with these users.
bool write_broker_passwords(const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& users);

// A certificate authority, a server certificate it signs for `ip` (subject
// alternative name) with its key, and an unrelated second authority, made with
// openssl in `dir`: ca.pem, server.pem, server.key, other-ca.pem.
bool make_certificates(const std::string& dir, const std::string& ip);

struct BrokerMessage {
    std::string topic;
    std::string payload;
    bool retained = false;  // as published (MQTT 5 "retain as published")
    std::chrono::steady_clock::time_point at;
};
std::ostream& operator<<(std::ostream& out, const BrokerMessage& m);

struct WatcherLogin {
    std::string username, password;  // empty: none
};

// Subscribes to `filter` on the broker at host:port from inside `netns` and
// records what comes. Its own thread lives in the namespace; it never
// reconnects: after the broker goes, it records nothing more.
class Watcher {
public:
    Watcher(const std::string& netns, const std::string& host, int port, const std::string& filter = "dro/#",
            WatcherLogin login = {});
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Connected and subscribed (a test failure was added otherwise).
    bool ok() const { return subscribed_; }

    // Waits until a message recorded at or after index `from` satisfies `done`;
    // stores it in *found. The failure message lists what came.
    ::testing::AssertionResult wait_for(const std::function<bool(const BrokerMessage&)>& done,
                                        std::string_view what, BrokerMessage* found = nullptr,
                                        std::size_t from = 0, Timeout timeout = default_timeout);
    ::testing::AssertionResult wait_for_message(const std::string& topic, const std::string& payload,
                                                BrokerMessage* found = nullptr, std::size_t from = 0);

    // Sends a message of its own round the broker and waits for it: everything
    // the broker delivered to it before is recorded by then.
    ::testing::AssertionResult sync();
    // Publishes a message of its own (QoS 0, not retained) from its thread;
    // a sync() after it returns once the broker has taken it.
    void publish(const std::string& topic, const std::string& payload);

    std::vector<BrokerMessage> messages() const;
    std::size_t count() const;
    // The messages recorded on one topic.
    std::vector<BrokerMessage> on(const std::string& topic) const;

    // For the library's callbacks.
    void connected(int code);
    void subscribed();
    void message(const mosquitto_message* m);
    void disconnected();

private:
    void run(std::string netns, std::string host, int port, WatcherLogin login);
    std::string listing() const;  // under mutex_

    mosquitto* client_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BrokerMessage> messages_;
    bool subscribed_ = false;
    bool gone_ = false;  // the thread ended (or the broker went)
    bool stop_ = false;
    int sync_asked_ = 0;     // sentinels asked for
    int sync_sent_ = 0;      // sentinels published by the thread
    int sync_received_ = 0;  // sentinels back from the broker
    int subacks_ = 0;
    std::vector<std::pair<std::string, std::string>> to_publish_;
    std::string filter_;
    std::string sentinel_topic_;
    std::thread thread_;
};

}  // namespace e2e
