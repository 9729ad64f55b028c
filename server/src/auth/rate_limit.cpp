/*
 * Decides whether a key may try again, using one korvana.attempts row per key. count_attempt
 * applies a fixed window, while try_attempt applies a growing delay and forget clears it after
 * success. RefusalCache holds refusals in this process under a mutex.
 */
#include "auth/rate_limit.h"

#include <algorithm>

namespace korvana::auth {

Verdict count_attempt(db::Connection& c, const std::string& key, int limit, int window_seconds) {
    // One statement: concurrent attempts of a key take turns on its row.
    auto r = c.exec(
        "insert into korvana.attempts as a (key, window_start, hits, last_at) values ($1, now(), 1, now()) "
        "on conflict (key) do update set "
        "  window_start = case when a.window_start <= now() - make_interval(secs => $2::int) "
        "                      then now() else a.window_start end, "
        "  hits = case when a.window_start <= now() - make_interval(secs => $2::int) "
        "              then 1 else least(a.hits, 1000000000) + 1 end, "
        "  last_at = now() "
        "returning hits, ceil(extract(epoch from window_start + make_interval(secs => $2::int) - now()))::int",
        {key, std::to_string(window_seconds)});
    Verdict v;
    // hits includes this attempt: with limit 3, the third passes and the fourth is refused.
    v.allowed = std::stoll(r.get(0, 0)) <= limit;
    if (!v.allowed) v.retry_after = std::max(1, std::stoi(r.get(0, 1)));
    return v;
}

int GrowingDelay::wait_after(int failures) const {
    if (failures < free_failures) return 0;
    int step = std::min(failures - free_failures, 20);
    // With the defaults, 5 failures wait 1 second, 8 wait 8, and 15 would wait 1024 but are capped
    // at 900. Limiting step to 20 keeps the shift in range.
    return static_cast<int>(std::min<long long>(1LL << step, max_wait_seconds));
}

Verdict try_attempt(db::Connection& c, const std::string& key, const GrowingDelay& delay) {
    // A row with zero hits gives the select below something to lock, so first attempts of a new
    // key take turns too.
    c.exec("insert into korvana.attempts (key, window_start, hits, last_at) values ($1, now(), 0, now()) "
           "on conflict (key) do nothing",
           {key});
    auto r = c.exec(
        "select case when last_at < now() - interval '1 day' then 0 else hits end, "
        "  extract(epoch from now() - last_at) "
        "from korvana.attempts where key = $1 for update",
        {key});
    int failures = r.rows() == 1 ? std::stoi(r.get(0, 0)) : 0;
    double since_last = r.rows() == 1 ? std::stod(r.get(0, 1)) : 0;
    int wait = delay.wait_after(failures);
    Verdict v;
    if (wait > since_last) {
        v.allowed = false;
        // Rounds up: a wait of 4 with 1.5 seconds gone gives 3. Refusals leave last_at alone, so
        // retrying early does not prolong the wait.
        v.retry_after = std::max(1, static_cast<int>(wait - since_last + 0.999));
        return v;
    }
    c.exec("update korvana.attempts set hits = least($2::int + 1, 1000000), "
           "window_start = case when $2::int = 0 then now() else window_start end, last_at = now() "
           "where key = $1",
           {key, std::to_string(failures)});
    return v;
}

void forget(db::Connection& c, const std::string& key) {
    c.exec("delete from korvana.attempts where key = $1", {key});
}

void prune_attempts(db::Connection& c) {
    c.exec("delete from korvana.attempts where last_at < now() - interval '1 day'");
}

int RefusalCache::refused_for(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = until_.find(key);
    if (it == until_.end()) return 0;
    if (it->second <= now) {
        until_.erase(it);
        return 0;
    }
    // Rounding down could return 0, which means not refused.
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(it->second - now).count());
}

void RefusalCache::refuse(const std::string& key, int seconds, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (until_.size() > 100000) {
        std::erase_if(until_, [&](const auto& entry) { return entry.second <= now; });
    }
    auto until = now + std::chrono::seconds(seconds);
    auto& slot = until_[key];
    // A shorter refusal does not cut a longer one short.
    slot = std::max(slot, until);
}

}  // namespace korvana::auth
