// SPDX-License-Identifier: MIT
// posmqtt's connection to the broker over libmosquitto (see broker_link.h).

#include "tools/posmqtt/broker_link.h"

#include "base/failure.h"
#include "tools/posmqtt/system_io.h"

#include <mosquitto.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Seconds between the pings that tell the broker we are there; it publishes
// the last will after one and a half of them without a word from us.
constexpr int keepalive_s = 30;
// How often the library's keepalive bookkeeping runs while connected.
constexpr std::uint64_t keepalive_check_us = 1'000'000;
// An attempt the broker has not answered (TCP, TLS and MQTT) in this time fails.
constexpr std::uint64_t attempt_timeout_us = 10'000'000;
// The clean end waits this long at most for its last bytes to go out.
constexpr std::uint64_t close_timeout_us = 2'000'000;

bool library_started = false;

// The library calls these trampolines from inside its own functions, mostly mosquitto_loop() in
// service(), on the caller's thread. The link pointer is the `this` that open() gave to
// mosquitto_new(), so a BrokerLink has to stay at its address as long as its client exists.
extern "C" void on_connack(mosquitto*, void* link, int code)
{
    static_cast<BrokerLink*>(link)->connack(code);
}

extern "C" void on_disconnect(mosquitto*, void* link, int code)
{
    static_cast<BrokerLink*>(link)->disconnected(code);
}

extern "C" void on_message(mosquitto*, void* link, const mosquitto_message* m)
{
    static_cast<BrokerLink*>(link)->message(m->topic, m->payload, m->payloadlen, m->retain);
}

extern "C" void on_log(mosquitto*, void* link, int level, const char* text)
{
    static_cast<BrokerLink*>(link)->library_log(level, text);
}

}  // namespace

std::uint64_t Backoff::next_delay_us()
{
    // The current delay is handed out before it is doubled, so the waits run 1, 2, 4, 8, 16 and
    // then 30 s: 16 doubled is 32, over the cap, and from there on it stays at 30.
    const std::uint64_t delay = delay_us_;
    delay_us_ = delay_us_ * 2 < most_us ? delay_us_ * 2 : most_us;
    return delay;
}

BrokerLink::~BrokerLink()
{
    if (client_ != nullptr) mosquitto_destroy(client_);
    if (library_started) mosquitto_lib_cleanup();
    library_started = false;
}

bool BrokerLink::open(BrokerSettings& settings, std::string& error)
{
    // What later attempts and messages need is copied here, as the settings are not kept. The
    // will's payload is not copied: the client gets it below, and attempt() replaces it only when
    // a will maker is set.
    host_ = settings.host;
    port_ = settings.port;
    client_id_ = settings.client_id;
    will_topic_ = settings.will_topic;
    will_qos_ = settings.will_qos;
    will_retain_ = settings.will_retain;
    if (!library_started) {
        const int rc = mosquitto_lib_init();
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("cannot start the MQTT library: ") + mosquitto_strerror(rc);
            return false;
        }
        library_started = true;
    }
    // True asks for a clean session: the broker forgets this client's subscriptions when a
    // connection ends, which is why connack() subscribes anew each time.
    client_ = mosquitto_new(settings.client_id.c_str(), true, this);
    if (client_ == nullptr) {
        error = cannot("make an MQTT client", errno);
        return false;
    }
    mosquitto_connect_callback_set(client_, on_connack);
    mosquitto_disconnect_callback_set(client_, on_disconnect);
    mosquitto_log_callback_set(client_, on_log);
    mosquitto_message_callback_set(client_, on_message);

    // Small messages go out at once instead of being held back to be joined with later ones.
    int rc = mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_will_set(client_, settings.will_topic.c_str(),
                                static_cast<int>(settings.will_payload.size()), settings.will_payload.data(),
                                settings.will_qos, settings.will_retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("cannot set up the MQTT client: ") + mosquitto_strerror(rc);
        return false;
    }
    if (!settings.username.empty()) {
        rc = mosquitto_username_pw_set(client_, settings.username.c_str(),
                                       settings.have_password ? settings.password.c_str() : nullptr);
        wipe_secret(settings.password);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("cannot set the user name: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    if (!settings.cafile.empty()) {
        // The broker's certificate is checked against these authorities and
        // its name against the host given.
        rc = mosquitto_tls_set(client_, settings.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            // The library answers MOSQ_ERR_INVAL for a CA file it cannot read; its own text for
            // that speaks of invalid arguments, which would not help the user.
            error = "cannot use the CA file " + settings.cafile + ": " +
                    (rc == MOSQ_ERR_INVAL ? std::string("it cannot be read") : mosquitto_strerror(rc));
            return false;
        }
    }
    return true;
}

std::string BrokerLink::where() const
{
    // A host name cannot hold a colon, so one means an IPv6 address; the brackets keep its last
    // group apart from the port.
    const bool literal_v6 = host_.find(':') != std::string::npos;
    return (literal_v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

// Turns a library result into words. error_number is errno as the failing call left it, so callers
// read it before anything else can change it.
std::string BrokerLink::reason_of(int rc, int error_number) const
{
    // A failed TLS handshake can come back as a bare EPROTO; the line caught by library_log() says
    // what was wrong, such as the certificate.
    if ((rc == MOSQ_ERR_TLS || (rc == MOSQ_ERR_ERRNO && error_number == EPROTO)) && !last_error_log_.empty())
        return last_error_log_;
    if (rc == MOSQ_ERR_ERRNO && error_number != 0) return std::strerror(error_number);
    // With this result the library leaves the resolver's code in errno, which strerror() would
    // misread.
    if (rc == MOSQ_ERR_EAI) return std::string("cannot look the host up: ") + gai_strerror(error_number);
    return mosquitto_strerror(rc);
}

void BrokerLink::attempt(std::uint64_t now_us)
{
    // An error line from an earlier attempt must not be given as the reason for this one.
    last_error_log_.clear();
    if (will_maker_) {
        const std::string will = will_maker_();
        // The will travels in the CONNECT packet, so it has to be set before the connection is
        // started; a change made later would wait for the next one.
        mosquitto_will_set(client_, will_topic_.c_str(), static_cast<int>(will.size()), will.data(), will_qos_,
                           will_retain_);
    }
    // Cleared so that reason_of() does not report an errno left by some earlier call.
    errno = 0;
    const int rc = ever_started_ ? mosquitto_reconnect_async(client_)
                                 : mosquitto_connect_async(client_, host_.c_str(), port_, keepalive_s);
    ever_started_ = true;
    if (rc != MOSQ_ERR_SUCCESS) {
        // The state is still idle here, so failed() does not count this as a short drop.
        failed(reason_of(rc, errno), now_us);
        return;
    }
    state_ = State::connecting;
    attempt_started_us_ = now_us;
}

void BrokerLink::failed(const std::string& reason, std::uint64_t now_us)
{
    // Tested before the state changes, since only a connection that was accepted can be a short
    // drop. Failed attempts in between neither add to the count nor clear it; tick() clears it
    // once a connection has lasted.
    if (state_ == State::connected && now_us - connected_since_us_ < link_stable_us) ++short_drops_;
    state_ = State::idle;
    // A connection lost before the caller asked about it is no longer news.
    new_connection_ = false;
    next_attempt_us_ = now_us + backoff_.next_delay_us();
    if (short_drops_ >= link_short_drops_told && !dropping_told_) {
        dropping_told_ = true;
        std::fprintf(stderr,
                     "posmqtt: the broker at %s keeps dropping the connection soon after accepting it "
                     "(%d times in a row): another client with the client id %s is the usual cause; "
                     "trying again (every 1 s to 30 s)\n",
                     where().c_str(), short_drops_, client_id_.c_str());
    }
    if (outage_ || dropping_told_) return;  // told once for the whole outage
    outage_ = true;
    outage_reason_ = reason;
    outage_since_us_ = now_us;
    if (ever_connected_)
        std::fprintf(stderr, "posmqtt: lost the broker at %s: %s; reconnecting (every 1 s to 30 s)\n",
                     where().c_str(), reason.c_str());
    else
        std::fprintf(stderr,
                     "posmqtt: cannot connect to the broker at %s: %s; trying again (every 1 s to 30 s)\n",
                     where().c_str(), reason.c_str());
}

void BrokerLink::check(int rc, std::uint64_t now_us)
{
    // Results of library calls go through here. A callback may have handled the same loss while
    // the call ran; the state is then idle already and the result is ignored, so one loss
    // lengthens the back-off once. Callers that go on afterwards must look at state_ again.
    if (rc == MOSQ_ERR_SUCCESS) return;
    if (state_ == State::connecting || state_ == State::connected)
        failed(reason_of(rc, errno), now_us);
    else if (state_ == State::closing)
        state_ = State::closed;
}

void BrokerLink::connack(int code)
{
    // An answer that comes after the attempt was given up must not bring the link back to
    // connected.
    if (state_ != State::connecting) return;
    if (code != 0) {
        failed(std::string("the broker refused the connection: ") + mosquitto_connack_string(code), now_us_);
        return;
    }
    // Set before subscribing, because check() reports a failed call only in a live state.
    state_ = State::connected;
    new_connection_ = true;
    connected_since_us_ = now_us_;
    next_keepalive_us_ = now_us_ + keepalive_check_us;
    if (outage_) {
        outage_ = false;
        if (dropping_told_) return;  // told as a broker that keeps dropping
        // Adding half a second rounds to the nearest second: 2.6 s is told as 3, 2.4 s as 2.
        std::fprintf(stderr, "posmqtt: connected to the broker at %s again after %llu s\n", where().c_str(),
                     static_cast<unsigned long long>((now_us_ - outage_since_us_ + 500'000) / 1'000'000));
    } else if (!ever_connected_) {
        std::printf("posmqtt: connected to the broker at %s as %s\n", where().c_str(), client_id_.c_str());
        std::fflush(stdout);
    }
    ever_connected_ = true;
    if (!subscriptions_.empty()) {
        // The library wants an array of plain char pointers; these point into subscriptions_,
        // which does not change during the call.
        std::vector<char*> topics;
        for (std::string& t : subscriptions_)
            topics.push_back(t.data());
        check(mosquitto_subscribe_multiple(client_, nullptr, static_cast<int>(topics.size()), topics.data(), 1, 0,
                                           nullptr),
              now_us_);
        // The subscription may have failed and put the link back to idle.
        if (state_ != State::connected) return;
    }
    // Asked means that an earlier connection was lost before the mark came back, so the question
    // is put again. Once taken, the stock is not asked for on later connections.
    if (stock_ == Stock::wanted || stock_ == Stock::asked) ask_for_stock();
}

void BrokerLink::take_stock(const std::string& topic, const std::string& mark_topic)
{
    stock_topic_ = topic;
    mark_topic_ = mark_topic;
    // Ours alone: this client and this process.
    mark_ = client_id_ + " " + std::to_string(getpid());
    stock_ = Stock::wanted;
}

// Subscribes to the stock's topic and the mark's, and sends the mark after
// them; again after a connection lost before the mark came back.
void BrokerLink::ask_for_stock()
{
    stock_ = Stock::asked;
    stock_asked_us_ = now_us_;
    // A payload received on a connection that was then lost may no longer be what the broker
    // holds.
    stock_payload_.clear();
    char* topics[] = {stock_topic_.data(), mark_topic_.data()};
    check(mosquitto_subscribe_multiple(client_, nullptr, 2, topics, 0, 0, nullptr), now_us_);
    if (state_ != State::connected) return;
    // Sent after the subscription, so that the mark's return shows the retained message, if any,
    // has already been delivered. It is not retained itself, so it leaves nothing behind on the
    // broker.
    check(mosquitto_publish(client_, nullptr, mark_topic_.c_str(), static_cast<int>(mark_.size()), mark_.data(), 0,
                            false),
          now_us_);
}

void BrokerLink::stock_done()
{
    // Reached from message() when the mark is back and from tick() when it stayed away; either way
    // stock() holds what came until then.
    stock_ = Stock::taken;
    if (state_ != State::connected) return;
    char* topics[] = {stock_topic_.data(), mark_topic_.data()};
    check(mosquitto_unsubscribe_multiple(client_, nullptr, 2, topics, nullptr), now_us_);
}

void BrokerLink::subscribe_on_connect(std::vector<std::string> topics,
                                      std::function<void(std::string_view, std::string_view)> handler)
{
    subscriptions_ = std::move(topics);
    handler_ = std::move(handler);
}

void BrokerLink::message(const char* topic, const void* payload, int length, bool retained)
{
    if (topic == nullptr || length < 0) return;
    const std::string_view text(static_cast<const char*>(payload), payload != nullptr ? length : 0);
    // Topics are compared in full, without wildcard matching. A message taken by the handler does
    // not reach the stock below.
    if (handler_ && std::find(subscriptions_.begin(), subscriptions_.end(), topic) != subscriptions_.end()) {
        handler_(topic, text);
        return;
    }
    if (stock_ != Stock::asked) return;
    // The broker sets the retained flag on what it had stored before the subscription, not on
    // messages published while it stands, so a live message on this topic is not mistaken for the
    // stock.
    if (retained && stock_topic_ == topic) {
        // Too long counts as nothing found: 16384 bytes are kept, 16385 give an empty stock rather
        // than a cut one.
        stock_payload_ = text.size() <= link_stock_most_bytes ? std::string(text) : std::string();
    } else if (mark_topic_ == topic && text == mark_) {
        stock_done();
    }
}

void BrokerLink::disconnected(int code)
{
    // The end that was asked for, not a loss: no back-off and no message.
    if (state_ == State::closing) {
        state_ = State::closed;
        return;
    }
    if (state_ == State::connecting || state_ == State::connected)
        failed(reason_of(code == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : code, errno), now_us_);
}

void BrokerLink::library_log(int level, const char* text)
{
    // Only the latest error line is kept, for reason_of().
    if (level == MOSQ_LOG_ERR && text != nullptr) last_error_log_ = text;
}

void BrokerLink::tick(std::uint64_t now_us)
{
    // Callbacks bring no time of their own, so they use this one.
    now_us_ = now_us;
    switch (state_) {
    case State::idle:
        // next_attempt_us_ starts at 0, so the first tick() connects at once.
        if (now_us >= next_attempt_us_) attempt(now_us);
        break;
    case State::connecting:
        if (now_us - attempt_started_us_ >= attempt_timeout_us)
            failed("no answer within " + std::to_string(attempt_timeout_us / 1'000'000) + " s", now_us);
        break;
    case State::connected:
        // The last three conditions skip the reset when there is nothing to reset.
        if (now_us - connected_since_us_ >= link_stable_us && (short_drops_ > 0 || dropping_told_ || !backoff_.fresh())) {
            // The connection stands: a later loss starts the back-off again.
            short_drops_ = 0;
            dropping_told_ = false;
            backoff_.reset();
        }
        if (stock_ == Stock::asked && now_us - stock_asked_us_ >= link_stock_timeout_us) {
            std::fprintf(stderr,
                         "posmqtt: the broker at %s did not send the bridge's mark back on %s within %llu s: "
                         "what earlier runs left retained is not cleared\n",
                         where().c_str(), mark_topic_.c_str(),
                         static_cast<unsigned long long>(link_stock_timeout_us / 1'000'000));
            stock_done();
        }
        // The library sends pings only when its loop runs, so a quiet socket still needs a turn
        // every second.
        if (now_us >= next_keepalive_us_) {
            next_keepalive_us_ = now_us + keepalive_check_us;
            service(now_us);
        }
        break;
    case State::closing:
        if (now_us - attempt_started_us_ >= close_timeout_us) state_ = State::closed;
        break;
    case State::closed:
        break;
    }
}

// One non-blocking turn of the library's own loop: what the socket is ready
// for, found with a zero timeout, then the keepalive. It is the library's
// only entry that carries a TLS handshake through to its end or its error
// when the caller runs the event loop.
void BrokerLink::service(std::uint64_t now_us, bool hung_up)
{
    // Set before the loop runs, as connack() and disconnected() read it from inside.
    now_us_ = now_us;
    const int socket = fd();
    if (socket < 0) return;
    check(mosquitto_loop(client_, 0, 1), now_us);
    // A connection refused or reset under a TLS handshake is one the library
    // would go on trying to write to: the socket's own error ends it.
    if (hung_up && fd() == socket && (state_ == State::connecting || state_ == State::connected))
        failed(std::strerror(socket_error(socket)), now_us);
}

int BrokerLink::fd() const
{
    // Idle and closed give -1 even if the library still holds a socket, so the caller stops
    // waiting on it.
    if (state_ == State::connecting || state_ == State::connected || state_ == State::closing)
        return mosquitto_socket(client_);
    return -1;
}

bool BrokerLink::wants_write() const { return fd() >= 0 && mosquitto_want_write(client_); }

bool BrokerLink::busy() const { return mosquitto_want_write(client_); }

std::uint64_t BrokerLink::next_timer_us() const
{
    switch (state_) {
    case State::idle:
        // 0 would tell the caller that there is no timer, so a first attempt due at 0 is given as
        // 1.
        return next_attempt_us_ > 0 ? next_attempt_us_ : 1;
    case State::connecting:
        return attempt_started_us_ + attempt_timeout_us;
    case State::connected:
        // The stock's timeout and the stability test have no timer of their own; this wakeup, at
        // most a second away, brings tick() to them.
        return next_keepalive_us_;
    case State::closing:
        return attempt_started_us_ + close_timeout_us;
    case State::closed:
        break;
    }
    return 0;
}

bool BrokerLink::take_new_connection()
{
    // Reading clears it, so each accepted connection is reported once.
    const bool fresh = new_connection_;
    new_connection_ = false;
    return fresh;
}

void BrokerLink::publish(const std::string& topic, std::string_view payload) { publish(topic, payload, 0, true); }

void BrokerLink::publish(const std::string& topic, std::string_view payload, int qos, bool retain)
{
    // Dropped, not queued: the caller sends its state again after take_new_connection().
    if (state_ != State::connected) return;
    check(mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                            qos, retain),
          now_us_);
}

void BrokerLink::close_cleanly(const std::string& topic, std::string_view last)
{
    close_cleanly(topic, last, 0, true);
}

void BrokerLink::close_cleanly(const std::string& topic, std::string_view last, int qos, bool retain)
{
    if (state_ != State::connected) {
        // Closed, not idle, so that tick() starts no further attempt.
        state_ = State::closed;
        return;
    }
    publish(topic, last, qos, retain);
    // If the last message failed, check() has put the link back to idle, and tick() would
    // reconnect during the shutdown.
    if (state_ != State::connected) {
        state_ = State::closed;
        return;
    }
    // Set before the call below, so that a disconnected() arriving from inside it ends the link
    // instead of counting a failure.
    state_ = State::closing;
    // The attempt's start time is used again here as the start of the 2 s that closing may take.
    attempt_started_us_ = now_us_;
    if (mosquitto_disconnect(client_) != MOSQ_ERR_SUCCESS) state_ = State::closed;
}
