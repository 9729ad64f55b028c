#include "auth/rate_limit.h"

namespace korvana {

bool RateLimiter::allow(const std::string& key, Clock::time_point now, int* retry_after) {
    std::lock_guard lock(mutex_);
    if (windows_.size() > 100000) {
        // Forget finished windows so that many distinct keys cannot grow the table forever.
        for (auto it = windows_.begin(); it != windows_.end();) {
            it = now - it->second.start >= window_ ? windows_.erase(it) : std::next(it);
        }
    }
    auto& w = windows_[key];
    if (w.count == 0 || now - w.start >= window_) {
        w.start = now;
        w.count = 0;
    }
    if (w.count >= limit_) {
        if (retry_after) {
            auto left = std::chrono::duration_cast<std::chrono::seconds>(w.start + window_ - now);
            *retry_after = static_cast<int>(left.count()) + 1;
        }
        return false;
    }
    ++w.count;
    return true;
}

}  // namespace korvana
