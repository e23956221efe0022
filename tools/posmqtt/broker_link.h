// SPDX-License-Identifier: MIT
// The connection to the MQTT broker, through libmosquitto, driven from
// posmqtt's own event loop: the caller waits on fd() (for writing too while
// wants_write()) together with its other descriptors and calls service() when
// it is ready. Nothing here blocks, except that the library looks a host name
// up with the system's resolver at each attempt (an address given as numbers
// costs nothing).
//
// The link never gives up: a failed attempt or a lost connection is followed
// by another attempt after a back-off of 1 s, doubling up to 30 s, and is told
// once per outage on standard error. The back-off starts again at 1 s only
// after a connection has stood for link_stable_us: a broker that accepts and
// drops at once (another client with the same id, most often) is not hammered,
// and that is told once. Every message is retained, QoS 0; the
// broker publishes the last will (the bridge's "offline") when the link dies
// without a clean end.
//
// Taking stock: on the first connection that stands, the link asks for the
// retained message of one topic (what the runs before left) by subscribing
// to it and to a mark topic, then publishing a mark of its own (not
// retained) there: the broker sends the retained message, when there is one,
// before the mark comes back. Without the mark within link_stock_timeout_us (a
// broker that refuses the subscription, say) the stock is taken as empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct mosquitto;

struct BrokerSettings {
    std::string host;
    int port = 1883;
    std::string client_id;
    std::string username;  // empty: none
    std::string password;  // with a username; wiped once handed to the library
    bool have_password = false;
    std::string cafile;      // empty: no TLS
    std::string will_topic;  // the bridge's status: the broker's last will sets it "offline"
    std::string will_payload;
    int will_qos = 0;
    bool will_retain = true;
};

// Taking stock ends after this long without the mark back.
inline constexpr std::uint64_t link_stock_timeout_us = 5'000'000;
// A retained message longer than this is not taken as the stock.
inline constexpr std::size_t link_stock_most_bytes = 16384;

// A connection that stands this long is a good one: the back-off starts again.
inline constexpr std::uint64_t link_stable_us = 30'000'000;
// This many connections in a row dropped before link_stable_us are told as a
// broker that keeps dropping the connection.
inline constexpr int link_short_drops_told = 3;

// Delays between connection attempts: 1 s after the first failure, doubling
// with each further one, at most 30 s; back to 1 s once a connection has
// stood for link_stable_us.
class Backoff {
public:
    static constexpr std::uint64_t first_us = 1'000'000;
    static constexpr std::uint64_t most_us = 30'000'000;
    // The delay before the next attempt; each call doubles the one after.
    std::uint64_t next_delay_us();
    void reset() { delay_us_ = first_us; }
    bool fresh() const { return delay_us_ == first_us; }

private:
    std::uint64_t delay_us_ = first_us;
};

class BrokerLink {
public:
    BrokerLink() = default;
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    // Sets the client up; nothing is sent yet. False, with a message, when
    // the library refuses a setting (a CA file that cannot be read, say).
    bool open(BrokerSettings& settings, std::string& error);

    // Starts a connection attempt when one is due and keeps the connection
    // alive (pings, timeouts); call in every pass of the loop.
    void tick(std::uint64_t now_us);
    // The broker's socket is readable, takes the bytes waiting, or hung up.
    void service(std::uint64_t now_us, bool hung_up = false);

    int fd() const;            // the socket to wait on; -1 while there is none
    bool wants_write() const;  // bytes wait to be written
    // The soonest time tick() has something to do; 0 when it has nothing.
    std::uint64_t next_timer_us() const;

    // The broker accepted the connection and it stands.
    bool connected() const { return state_ == State::connected; }
    // True once after every accepted connection: the broker may hold nothing
    // of ours, so the newest state goes out again.
    bool take_new_connection();
    // Bytes of earlier messages wait in the library: newer ones should wait
    // for them instead of piling up behind.
    bool busy() const;

    // Asks for the retained message on `topic` once connected, with the mark
    // published on `mark_topic` (see above); call before the first tick().
    void take_stock(const std::string& topic, const std::string& mark_topic);
    // True once the stock is taken (at once when none was asked for).
    bool stock_taken() const { return stock_ == Stock::none || stock_ == Stock::taken; }
    // The retained message found (empty: none, or too long).
    const std::string& stock() const { return stock_payload_; }

    // Publishes one retained QoS 0 message; nothing while not connected.
    void publish(const std::string& topic, std::string_view payload);
    // The same with the QoS and the retained flag given.
    void publish(const std::string& topic, std::string_view payload, int qos, bool retain);

    // Before every connection attempt the will's payload is made anew by
    // this (the will's topic, QoS and retained flag stay the settings').
    void make_will_with(std::function<std::string()> maker) { will_maker_ = std::move(maker); }
    // Subscribes to these at QoS 1 on every connection accepted, and hands
    // every message on them to `handler` (topic, payload) from service().
    void subscribe_on_connect(std::vector<std::string> topics,
                              std::function<void(std::string_view, std::string_view)> handler);

    // The clean end: while connected, publishes `last` retained on `topic` and
    // disconnects (the broker then drops the last will). closed() tells when
    // that has been written out; the caller keeps serving fd() until then.
    void close_cleanly(const std::string& topic, std::string_view last);
    void close_cleanly(const std::string& topic, std::string_view last, int qos, bool retain);
    bool closed() const { return state_ == State::closed; }

    // For the library's callbacks.
    void connack(int code);
    void disconnected(int code);
    void library_log(int level, const char* text);
    void message(const char* topic, const void* payload, int length, bool retained);

private:
    enum class State { idle, connecting, connected, closing, closed };
    enum class Stock { none, wanted, asked, taken };

    void ask_for_stock();
    void stock_done();

    void attempt(std::uint64_t now_us);
    void failed(const std::string& reason, std::uint64_t now_us);
    void check(int rc, std::uint64_t now_us);
    std::string reason_of(int rc, int error_number) const;
    std::string where() const;

    mosquitto* client_ = nullptr;
    std::string host_;
    int port_ = 0;
    std::string client_id_;
    std::string will_topic_;
    int will_qos_ = 0;
    bool will_retain_ = true;
    std::function<std::string()> will_maker_;
    std::vector<std::string> subscriptions_;
    std::function<void(std::string_view, std::string_view)> handler_;
    State state_ = State::idle;
    bool ever_started_ = false;  // a first attempt was made: later ones reconnect
    bool ever_connected_ = false;
    bool new_connection_ = false;
    std::uint64_t now_us_ = 0;  // the time of the call being served
    std::uint64_t next_attempt_us_ = 0;
    std::uint64_t attempt_started_us_ = 0;
    std::uint64_t next_keepalive_us_ = 0;
    Backoff backoff_;
    bool outage_ = false;  // told on standard error, not yet over
    std::string outage_reason_;
    std::uint64_t outage_since_us_ = 0;
    std::string last_error_log_;    // the library's last error line (TLS reasons)
    bool callback_failed_ = false;  // a callback saw the failure already
    std::uint64_t connected_since_us_ = 0;
    int short_drops_ = 0;          // connections in a row dropped before link_stable_us
    bool dropping_told_ = false;   // "keeps dropping" told, not yet over
    Stock stock_ = Stock::none;
    std::string stock_topic_, mark_topic_, mark_;
    std::string stock_payload_;
    std::uint64_t stock_asked_us_ = 0;
};
