// Fixed-window attempt counters per key (a client address or an e-mail address).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvana {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(int limit, std::chrono::seconds window) : limit_(limit), window_(window) {}

    // Counts an attempt for key; false when the key has used up its window. When refused,
    // retry_after holds the seconds until the window ends.
    bool allow(const std::string& key, Clock::time_point now, int* retry_after = nullptr);
    bool allow(const std::string& key) { return allow(key, Clock::now()); }

private:
    struct Window {
        Clock::time_point start;
        int count = 0;
    };
    int limit_;
    std::chrono::seconds window_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
};

}  // namespace korvana
