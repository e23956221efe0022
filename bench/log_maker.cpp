// SPDX-License-Identifier: MIT
// Writes a large position log and its times file for posdump's figures:
// N records (default 10 million) 6 µs apart (about a minute at full rate), X
// and Y on a circle, Z stepping, W still, with a lost signal of 0.8 s every
// 10 s.
//
//   log_maker FOLDER [RECORDS] [STEP_US]    writes FOLDER/fout and FOLDER/fout.time
//
// STEP_US (default 6) is the time between two records; with a step past half
// a second every record follows a gap (the log with the most gaps there is).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: log_maker FOLDER [RECORDS] [STEP_US]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::uint64_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000'000ull;
    const std::uint64_t step_ns = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 6ull) * 1000;
    std::FILE* log = std::fopen((folder + "/fout").c_str(), "wb");
    std::FILE* times = std::fopen((folder + "/fout.time").c_str(), "wb");
    if (log == nullptr || times == nullptr) {
        std::perror("log_maker");
        return 1;
    }
    const std::uint64_t start = 1'766'676'000ull * 1'000'000'000ull;
    std::uint64_t t = start;
    std::vector<unsigned char> rb, tb;
    rb.reserve(1 << 20);
    tb.reserve(1 << 19);
    for (std::uint64_t i = 0; i < records; ++i) {
        const double a = static_cast<double>(i) * 2e-6;
        const float v[4] = {static_cast<float>(10 * std::cos(a)), static_cast<float>(10 * std::sin(a)),
                            static_cast<float>(i / 1'000'000) * 0.5f, 1.25f};
        const unsigned char* p = reinterpret_cast<const unsigned char*>(v);
        rb.insert(rb.end(), p, p + 16);
        for (int b = 0; b < 8; ++b)
            tb.push_back(static_cast<unsigned char>(t >> (8 * b)));
        t += step_ns;
        if ((t - start) % 10'000'000'000ull < step_ns) t += 800'000'000;  // the signal lost for 0.8 s
        if (rb.size() >= (1 << 20)) {
            if (std::fwrite(rb.data(), 1, rb.size(), log) != rb.size() ||
                std::fwrite(tb.data(), 1, tb.size(), times) != tb.size())
                return 1;
            rb.clear();
            tb.clear();
        }
    }
    if (std::fwrite(rb.data(), 1, rb.size(), log) != rb.size() ||
        std::fwrite(tb.data(), 1, tb.size(), times) != tb.size() || std::fclose(log) != 0 ||
        std::fclose(times) != 0)
        return 1;
    return 0;
}
