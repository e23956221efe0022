// SPDX-License-Identifier: MIT
// The Prometheus text exposition format (version 0.0.4), written once for
// every receiver tool that serves /metrics (posmtc, posweb, posmqtt):
//
//   # HELP posreadout_sender_live 1 while the sender is live, else 0.
//   # TYPE posreadout_sender_live gauge
//   posreadout_sender_live{sender="10.0.0.5"} 1
//
// Names and label names are the caller's constants; label values (a sender's
// address, a version) are escaped as the format asks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

// The Content-Type of the text.
inline constexpr const char* metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

// The version of this build ("0.1.0"), from the package's changelog.
const char* build_version();

using MetricLabels = std::initializer_list<std::pair<const char*, std::string>>;

class MetricsText {
public:
    // Starts a metric: its HELP and TYPE lines ("gauge", "counter").
    void family(const char* name, const char* help, const char* type);
    // One sample of the metric begun last.
    void sample(const char* name, MetricLabels labels, double value);
    void sample(const char* name, MetricLabels labels, std::uint64_t value);
    void sample(const char* name, double value) { sample(name, {}, value); }
    void sample(const char* name, std::uint64_t value) { sample(name, {}, value); }

    // A metric of one sample without labels.
    void gauge(const char* name, const char* help, double value);
    void counter(const char* name, const char* help, std::uint64_t value);

    // posreadout_build_info{tool="posmtc",version="0.1.0"} 1
    void build_info(const char* tool);

    const std::string& text() const { return text_; }

private:
    void labels(MetricLabels labels);
    std::string text_;
};
