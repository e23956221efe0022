// SPDX-License-Identifier: MIT
// Debian's prometheus in a test namespace, scraping one target every second,
// and its HTTP API asked with curl in the same namespace; and the helpers
// that read a Prometheus text. It stops with the object.
#pragma once

#include "tests/e2e/harness.h"

#include <memory>
#include <optional>
#include <string>

namespace e2e {

// The standard output of a command run inside the namespace.
std::string output_in(const std::string& netns, const std::string& command);

// The value of the sample `series` (a name with its labels, as written:
// posreadout_sender_live{sender="10.0.0.5"}) in a Prometheus text, or nullopt.
std::optional<double> sample_of(const std::string& text, const std::string& series);

class PrometheusScraper {
public:
    // Scrapes http://target/metrics (ADDRESS:PORT) every second, its files
    // under dir, its API at listen (ADDRESS:PORT), all inside netns.
    PrometheusScraper(const std::string& netns, const std::string& dir, const std::string& target,
                      const std::string& listen);
    // The value of the first series of an instant query's answer, or nullopt
    // (no answer yet, no series yet).
    std::optional<double> value(const std::string& query, std::string* answer = nullptr) const;

    // What `up` and the sender's datagrams a second read once the scrapes show
    // the target up at about `rate` (within `tolerance`), or as they last read
    // after a bounded number of queries: prometheus scrapes on its own clock.
    struct SenderRate {
        std::optional<double> rate, up;
        std::string answer;  // the rate query's last answer, for a failure's message
    };
    SenderRate sender_rate(double rate, double tolerance) const;

private:
    std::string netns_;
    std::string listen_;
    std::unique_ptr<Program> program_;
};

}  // namespace e2e
