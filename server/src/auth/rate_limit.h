// Attempt counters kept in the database (korvana.attempts), so that every server on one
// database sees the same counts: a limit cannot be escaped by switching servers.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/pg.h"

namespace korvana::auth {

struct Verdict {
    bool allowed = true;
    int retry_after = 0;  // seconds until the attempt would be allowed, when refused
};

// Counts one attempt of key in a fixed window; refused once more than `limit` attempts
// fell into the window. Run as service_role.
Verdict count_attempt(db::Connection& c, const std::string& key, int limit, int window_seconds);

// Failures of a key that slow it down step by step instead of blocking it: the first
// `free_failures` cost nothing, then each further attempt waits 1, 2, 4, ... seconds after
// the last one, at most max_wait_seconds. Failures are forgotten a day after the last one.
struct GrowingDelay {
    int free_failures = 5;
    int max_wait_seconds = 900;

    // Seconds to wait before the next attempt after `failures` failures (0: none).
    int wait_after(int failures) const;
};

// Reserves an attempt: when the key need not wait, counts it as a failure in advance (so
// that parallel attempts are counted too) and allows it; forget() undoes that on success.
// Must run inside a transaction: the key's row stays locked until it ends.
Verdict try_attempt(db::Connection& c, const std::string& key, const GrowingDelay& delay);
void forget(db::Connection& c, const std::string& key);

// Drops counters idle for a day; cheap, called now and then.
void prune_attempts(db::Connection& c);

// What this process knows of keys the database has refused, so that a refused key costs
// no database round trip until its window ends. Only a shortcut: the database decides.
class RefusalCache {
public:
    using Clock = std::chrono::steady_clock;

    // Seconds the key is still refused, or 0.
    int refused_for(const std::string& key, Clock::time_point now);
    void refuse(const std::string& key, int seconds, Clock::time_point now);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, Clock::time_point> until_;
};

}  // namespace korvana::auth
