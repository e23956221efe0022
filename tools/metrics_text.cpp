// SPDX-License-Identifier: MIT
// The Prometheus text format (see metrics_text.h).
#include "tools/metrics_text.h"

#include <cmath>
#include <cstdio>

#ifndef POSREADOUT_BUILD_VERSION
#error "POSREADOUT_BUILD_VERSION comes from tools/CMakeLists.txt"
#endif

// Builds the Prometheus text by appending to one string, which the caller reads at the end. A
// metric's HELP and TYPE lines must come before its samples, and the caller keeps that order;
// gauge(), counter() and build_info() do both in one call. Only label values are escaped.
const char* build_version() { return POSREADOUT_BUILD_VERSION; }

void MetricsText::family(const char* name, const char* help, const char* type)
{
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;  // the caller's constant: no backslash, no newline
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

void MetricsText::labels(MetricLabels labels)
{
    // Without labels the braces are left out too.
    if (labels.size() == 0) return;
    text_ += '{';
    bool first = true;
    for (const auto& [label, value] : labels) {
        if (!first) text_ += ',';
        first = false;
        text_ += label;
        text_ += "=\"";
        // Escaping byte by byte in one pass keeps an added backslash from being escaped again: a"b
        // becomes a\"b.
        for (char c : value) {
            if (c == '\\')
                text_ += "\\\\";
            else if (c == '"')
                text_ += "\\\"";
            else if (c == '\n')
                text_ += "\\n";
            else
                text_ += c;
        }
        text_ += '"';
    }
    text_ += '}';
}

void MetricsText::sample(const char* name, MetricLabels l, double value)
{
    text_ += name;
    labels(l);
    char number[40];
    // NaN and the infinities are written by hand, as printf would give "nan" and "inf". Otherwise
    // 17 digits let a double read back exactly, so 0.1 appears as 0.10000000000000001.
    if (std::isnan(value))
        std::snprintf(number, sizeof number, "NaN");
    else if (std::isinf(value))
        std::snprintf(number, sizeof number, value > 0 ? "+Inf" : "-Inf");
    else
        std::snprintf(number, sizeof number, "%.17g", value);
    text_ += ' ';
    text_ += number;
    text_ += '\n';
}

// Integers have their own overload because a double would round counts above 2^53.
void MetricsText::sample(const char* name, MetricLabels l, std::uint64_t value)
{
    text_ += name;
    labels(l);
    text_ += ' ';
    text_ += std::to_string(value);
    text_ += '\n';
}

void MetricsText::gauge(const char* name, const char* help, double value)
{
    family(name, help, "gauge");
    sample(name, value);
}

void MetricsText::counter(const char* name, const char* help, std::uint64_t value)
{
    family(name, help, "counter");
    sample(name, value);
}

void MetricsText::build_info(const char* tool)
{
    family("posreadout_build_info", "The build of the program: its version, always 1.", "gauge");
    // The explicit type is needed: a plain 1 would fit the double and the integer overload equally
    // well and not compile.
    sample("posreadout_build_info", {{"tool", tool}, {"version", build_version()}}, std::uint64_t{1});
}
