// SPDX-License-Identifier: MIT
// prometheus in a test namespace (see prometheus.h).
#include "tests/e2e/prometheus.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace e2e {

// Runs prometheus inside a test network namespace and reads numbers back from it. The constructor
// writes a one-job configuration and starts the server as a Program; value() then queries its HTTP
// API with curl, run through output_in() in the same namespace, and sender_rate() repeats such
// queries until the figures settle. sample_of() separately picks one series out of plain metrics
// text.
std::string output_in(const std::string& netns, const std::string& command)
{
    const std::string full = "ip netns exec " + netns + " " + command;
    std::string out;
    std::FILE* p = ::popen(full.c_str(), "r");
    if (p == nullptr) return out;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0)
        out.append(chunk, n);
    ::pclose(p);
    return out;
}

std::optional<double> sample_of(const std::string& text, const std::string& series)
{
    // The newline put before both strings lets the first line match too, and keeps a series from
    // matching the tail of a longer name. The offset drops one for it: "up 1" matches at 0, and
    // substr(3) gives "1".
    const std::string line_start = "\n" + series + " ";
    const std::size_t at = ("\n" + text).find(line_start);
    if (at == std::string::npos) return std::nullopt;
    try {
        return std::stod(text.substr(at + line_start.size() - 1));
    } catch (...) {
        return std::nullopt;
    }
}

PrometheusScraper::PrometheusScraper(const std::string& netns, const std::string& dir, const std::string& target,
                                     const std::string& listen)
    : netns_(netns), listen_(listen)
{
    ::mkdir(dir.c_str(), 0700);
    const std::string config = dir + "/prometheus.yml";
    std::FILE* f = std::fopen(config.c_str(), "w");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot write " << config;
        return;
    }
    std::fprintf(f,
                 "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                 "scrape_configs:\n  - job_name: posreadout\n    static_configs:\n"
                 "      - targets: ['%s']\n",
                 target.c_str());
    // Closing flushes the configuration, so it is complete on disk before prometheus starts.
    std::fclose(f);
    ProgramOptions o;
    o.path = "/usr/bin/prometheus";
    o.args = {"--config.file=" + config, "--storage.tsdb.path=" + dir + "/data", "--web.listen-address=" + listen,
              "--log.level=warn"};
    o.netns = netns;
    o.io = ProgramIo::null_input;
    program_ = std::make_unique<Program>(o);
}

// The query goes into the URL unencoded and inside single quotes, so it must already suit both.
// Only the first result is read; an empty one gives nullopt.
std::optional<double> PrometheusScraper::value(const std::string& query, std::string* answer) const
{
    // {"status":"success","data":{"resultType":"vector","result":[{"metric":{...},"value":[1798882065.123,"100"]}]}}
    const std::string text =
        output_in(netns_, "curl -sS --max-time 5 'http://" + listen_ + "/api/v1/query?query=" + query + "'");
    if (answer != nullptr) *answer = text;
    const std::size_t at = text.find("\"value\":[");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t comma = text.find(',', at);
    if (comma == std::string::npos || comma + 1 >= text.size() || text[comma + 1] != '"') return std::nullopt;
    try {
        // From 1798882065.123,"100" this starts after the quote; stod stops at the closing one,
        // giving 100.
        return std::stod(text.substr(comma + 2));
    } catch (...) {
        return std::nullopt;
    }
}

PrometheusScraper::SenderRate PrometheusScraper::sender_rate(double rate, double tolerance) const
{
    SenderRate r;
    // Sixty tries, 250 ms apart: about 15 s plus query time. If none matches, the last readings
    // are returned, so callers must check them.
    for (int i = 0; i < 60; ++i) {
        r.rate = value("posreadout_sender_datagrams_per_second", &r.answer);
        r.up = value("up");
        if (r.rate && r.up && *r.up == 1 && std::fabs(*r.rate - rate) <= tolerance) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // prometheus scrapes on its own clock
    }
    return r;
}

}  // namespace e2e
