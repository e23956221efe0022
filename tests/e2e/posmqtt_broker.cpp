// SPDX-License-Identifier: MIT
#include "tests/e2e/posmqtt_broker.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <fstream>
#include <ostream>
#include <sstream>

namespace e2e {

namespace {

// Starts a mosquitto on a config written for it, prepares its password file and certificates
// through shell commands, and records what it delivers. A watcher's constructor starts a thread
// that enters the namespace, connects and drives the library's loop; the callbacks run inside that
// loop and fill the state guarded by mutex_. Test threads hand over work through to_publish_ and
// sync_asked_ and sleep on changed_. Password file and certificates must exist before the Broker
// that names them is built.
constexpr const char* mosquitto_path = "/usr/sbin/mosquitto";

// Makes one shell word of any text: a single quote closes the quoting, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

Broker::Broker(const std::string& netns, const std::string& dir, BrokerOptions options)
{
    const std::string config = dir + "/mosquitto.conf";
    {
        // The enclosing block closes the stream before the broker starts, so mosquitto finds the
        // whole config in the file.
        std::ofstream out(config);
        // The test runs as root and its folder is its own: the broker stays root
        // to read it, and keeps nothing on disk.
        out << "user root\npersistence false\nper_listener_settings false\n";
        // The wait for " running" below reads this log, so the type of mosquitto's start-up line
        // has to stay switched on.
        out << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
        // With per_listener_settings false this choice holds for the plain and the TLS listener
        // alike.
        if (options.password_file.empty()) {
            out << "allow_anonymous true\n";
        } else {
            out << "allow_anonymous false\npassword_file " << options.password_file << "\n";
        }
        if (options.port != 0) out << "listener " << options.port << " " << options.address << "\n";
        if (options.tls_port != 0) {
            out << "listener " << options.tls_port << " " << options.address << "\n";
            // mosquitto applies these to the listener declared last, so they must follow the TLS
            // listener's line.
            out << "cafile " << options.cafile << "\ncertfile " << options.certfile << "\nkeyfile "
                << options.keyfile << "\n";
        }
    }
    ProgramOptions program;
    program.path = mosquitto_path;
    program.args = {"-c", config};
    program.netns = netns;
    program.io = ProgramIo::null_input;
    program_ = std::make_unique<Program>(program);
    if (!program_->started()) return;
    const ::testing::AssertionResult up = program_->wait_for_output(" running");
    if (!up) {
        ADD_FAILURE() << "the broker did not start: " << up.message();
        return;
    }
    running_ = true;
}

// Waits for the exit, so the port is free for a next broker by the return. program_ is kept, and
// log() still gives the output.
void Broker::kill()
{
    if (!program_) return;
    program_->signal(SIGKILL);
    program_->wait_exit();
    running_ = false;
}

// Stops at the first user that fails, leaving those before in the file. An empty list returns true
// and writes no file.
bool write_broker_passwords(const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& users)
{
    bool first = true;
    for (const auto& [user, password] : users) {
        // -c creates the file anew, so only the first user gets it; on the second it would drop
        // the first.
        const std::string command = std::string("mosquitto_passwd ") + (first ? "-c " : "") + "-b " +
                                    quoted(path) + " " + quoted(user) + " " + quoted(password) +
                                    " >/dev/null 2>&1";
        if (run_setup_command(command) != 0) {
            ADD_FAILURE() << "mosquitto_passwd failed for " << user;
            return false;
        }
        first = false;
    }
    return true;
}

bool make_certificates(const std::string& dir, const std::string& ip)
{
    const std::string d = quoted(dir);
    // Elliptic-curve keys: made in milliseconds.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The order matters: the last step signs server.csr with ca.pem and ca.key, which earlier
    // steps write.
    const std::vector<std::string> steps = {
        "openssl req -x509 " + key + " -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -days 2 -subj /CN=posmqtt-test-ca",
        "openssl req -x509 " + key + " -keyout " + d + "/other-ca.key -out " + d +
            "/other-ca.pem -days 2 -subj /CN=posmqtt-test-other-ca",
        "openssl req " + key + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=broker",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/server.ext",
    };
    // The temporary stream closes at the end of this statement, before openssl reads the file.
    // Clients connect by address, so the certificate has to name the IP.
    std::ofstream(dir + "/server.ext") << "subjectAltName=IP:" << ip << "\n";
    for (const std::string& step : steps) {
        if (run_setup_command(step + " >/dev/null 2>&1") != 0) {
            ADD_FAILURE() << "certificate step failed: " << step;
            return false;
        }
    }
    return true;
}

std::ostream& operator<<(std::ostream& out, const BrokerMessage& m)
{
    return out << m.topic << " " << m.payload << (m.retained ? " (retained)" : "");
}

// ---- the watcher --------------------------------------------------------------

namespace {

// w is the Watcher given to mosquitto_new as its user object, which is what makes the cast in
// these callbacks valid.
extern "C" void watcher_connected(mosquitto*, void* w, int code)
{
    static_cast<Watcher*>(w)->connected(code);
}
extern "C" void watcher_subscribed(mosquitto*, void* w, int, int, const int*)
{
    static_cast<Watcher*>(w)->subscribed();
}
extern "C" void watcher_message(mosquitto*, void* w, const mosquitto_message* m)
{
    static_cast<Watcher*>(w)->message(m);
}
extern "C" void watcher_disconnected(mosquitto*, void* w, int) { static_cast<Watcher*>(w)->disconnected(); }

struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};

}  // namespace

Watcher::Watcher(const std::string& netns, const std::string& host, int port, const std::string& filter,
                 WatcherLogin login)
    : filter_(filter)
{
    // Made with the first watcher and shared by the later ones; the library is cleaned up when the
    // process ends.
    static Library library;
    static int count = 0;
    // Process id and counter, as in "posmqtt-test/sync/4711-0", keep watchers on one broker from
    // counting each other's sentinels.
    sentinel_topic_ = "posmqtt-test/sync/" + std::to_string(getpid()) + "-" + std::to_string(count++);
    // Without an id the library makes up a random one, which it allows only with a clean session
    // (the true).
    client_ = mosquitto_new(nullptr, true, this);
    if (client_ == nullptr) {
        ADD_FAILURE() << "cannot make an MQTT client";
        return;
    }
    // "Retain as published", asked for in connected(), exists only from MQTT 5 on.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(client_, watcher_connected);
    mosquitto_subscribe_callback_set(client_, watcher_subscribed);
    mosquitto_message_callback_set(client_, watcher_message);
    mosquitto_disconnect_callback_set(client_, watcher_disconnected);
    // Started last, as the thread uses client_ and its callbacks at once. It gets copies of the
    // arguments, so the caller's strings need not outlive the constructor.
    thread_ = std::thread(&Watcher::run, this, netns, host, port, login);

    std::unique_lock lock(mutex_);
    // gone_ ends the wait early when the connection fails; subscribed_ is then looked at again to
    // tell the two outcomes apart.
    if (!changed_.wait_for(lock, default_timeout, [&] { return subscribed_ || gone_; }) || !subscribed_)
        ADD_FAILURE() << "the watcher could not subscribe at " << host << ":" << port;
}

Watcher::~Watcher()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // Joined without mutex_ held, since run() locks it to see stop_ and again at its end. The
    // client is destroyed only afterwards, because the thread uses it until then.
    if (thread_.joinable()) thread_.join();
    if (client_ != nullptr) mosquitto_destroy(client_);
}

void Watcher::run(std::string netns, std::string host, int port, WatcherLogin login)
{
    // Every socket of this client is made by this thread, inside the namespace.
    const int previous = enter_netns(netns);
    // If the namespace was not entered, no connection is tried and the code falls through to
    // gone_, which wakes the constructor.
    if (previous >= 0) {
        if (!login.username.empty())
            mosquitto_username_pw_set(client_, login.username.c_str(), login.password.c_str());
        if (mosquitto_connect(client_, host.c_str(), port, 30) == MOSQ_ERR_SUCCESS) {
            for (;;) {
                bool send_sentinel = false;
                std::vector<std::pair<std::string, std::string>> publish;
                {
                    std::lock_guard lock(mutex_);
                    if (stop_) break;
                    // The queue is taken over under the lock and sent after it is released, so
                    // callers of publish() do not wait for the network.
                    publish.swap(to_publish_);
                    // One sentinel a pass: with 2 asked for and 0 sent, this pass sends one and
                    // the next the other.
                    if (sync_sent_ < sync_asked_) {
                        ++sync_sent_;
                        send_sentinel = true;
                    }
                }
                for (const auto& [topic, payload] : publish)
                    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), 0, false);
                // Goes out after the queued messages on the same connection, so a sync() called
                // after publish() covers them.
                if (send_sentinel)
                    mosquitto_publish(client_, nullptr, sentinel_topic_.c_str(), 4, "sync", 0, false);
                // Must run without mutex_, because the callbacks it calls lock it. The 20 ms limit
                // its wait for traffic, and so how long a new request or stop_ goes unnoticed.
                if (mosquitto_loop(client_, 20, 1) != MOSQ_ERR_SUCCESS) break;
            }
            mosquitto_disconnect(client_);
        }
        leave_netns(previous);
    }
    std::lock_guard lock(mutex_);
    // Reached on every way out of the loop, so waiting tests wake up instead of sitting out their
    // timeout.
    gone_ = true;
    changed_.notify_all();
}

// Runs on the broker's CONNACK. A code other than 0 is a refusal: nothing is subscribed, and
// subscribed_ stays false.
void Watcher::connected(int code)
{
    if (code != 0) return;
    // Without this option the broker clears the retained flag on messages it passes on to an
    // existing subscription.
    mosquitto_subscribe_v5(client_, nullptr, filter_.c_str(), 0, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    mosquitto_subscribe_v5(client_, nullptr, sentinel_topic_.c_str(), 0, 0, nullptr);
}

void Watcher::subscribed()
{
    std::lock_guard lock(mutex_);
    // Two subscriptions: the positions' and the sentinel's.
    if (++subacks_ == 2) subscribed_ = true;
    changed_.notify_all();
}

void Watcher::message(const mosquitto_message* m)
{
    BrokerMessage message;
    message.topic = m->topic;
    // Copied by length, since the library frees the message after the callback. An empty payload,
    // which clears a retained topic, is recorded as an empty string.
    message.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    message.retained = m->retain;
    // Taken before the lock, so waiting for a test thread does not make the message look later
    // than it came.
    message.at = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // Sentinels are only counted, so count() and the indexes into messages_ do not move with a
    // sync().
    if (message.topic == sentinel_topic_)
        ++sync_received_;
    else
        messages_.push_back(std::move(message));
    changed_.notify_all();
}

void Watcher::disconnected()
{
    std::lock_guard lock(mutex_);
    gone_ = true;
    changed_.notify_all();
}

// Takes no lock itself: wait_for() calls it with mutex_ held, and locking that twice would hang.
std::string Watcher::listing() const
{
    std::ostringstream out;
    for (const BrokerMessage& m : messages_)
        out << "  " << m << "\n";
    if (messages_.empty()) out << "  (nothing)\n";
    return out.str();
}

::testing::AssertionResult Watcher::wait_for(const std::function<bool(const BrokerMessage&)>& done,
                                             std::string_view what, BrokerMessage* found, std::size_t from,
                                             Timeout timeout)
{
    // Held while done() runs, so done() must not call the watcher's locking methods, such as
    // count().
    std::unique_lock lock(mutex_);
    std::size_t looked = from;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; looked < messages_.size(); ++looked) {
            if (done(messages_[looked])) {
                if (found) *found = messages_[looked];
                return ::testing::AssertionSuccess();
            }
        }
        // Checked after the scan, so a message that came before the broker was lost still counts.
        if (gone_) break;
        // A message that arrives just as time runs out gets one more scan: with looked at 5 and 6
        // messages recorded, the loop goes round again.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && looked == messages_.size())
            break;
    }
    return ::testing::AssertionFailure()
           << "no " << what << (gone_ ? " (the watcher lost the broker)" : "") << "; the broker delivered:\n"
           << listing();
}

::testing::AssertionResult Watcher::wait_for_message(const std::string& topic, const std::string& payload,
                                                     BrokerMessage* found, std::size_t from)
{
    return wait_for([&](const BrokerMessage& m) { return m.topic == topic && m.payload == payload; },
                    "'" + topic + " " + payload + "'", found, from);
}

::testing::AssertionResult Watcher::sync()
{
    std::unique_lock lock(mutex_);
    // Each call takes a number: after two earlier calls want is 3, and only the third sentinel
    // back satisfies it. The thread publishes it on its next pass.
    const int want = ++sync_asked_;
    if (changed_.wait_for(lock, default_timeout, [&] { return sync_received_ >= want || gone_; }) &&
        sync_received_ >= want)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the watcher's own message did not come back";
}

// Only queues the message; the thread sends it, so client_ is not used from the test's thread
// here.
void Watcher::publish(const std::string& topic, const std::string& payload)
{
    std::lock_guard lock(mutex_);
    to_publish_.emplace_back(topic, payload);
}

// Returns a copy, as the thread may append to messages_ as soon as the lock is released.
std::vector<BrokerMessage> Watcher::messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

// Serves as a later wait's `from`: messages_ only grows, so the index keeps pointing at the first
// message recorded after this call.
std::size_t Watcher::count() const
{
    std::lock_guard lock(mutex_);
    return messages_.size();
}

std::vector<BrokerMessage> Watcher::on(const std::string& topic) const
{
    std::lock_guard lock(mutex_);
    std::vector<BrokerMessage> picked;
    for (const BrokerMessage& m : messages_)
        if (m.topic == topic) picked.push_back(m);
    return picked;
}

}  // namespace e2e
