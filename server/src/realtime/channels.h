// The channels of one WebSocket connection: joins, leaves, heartbeats and token updates of
// the channel protocol, and the view of them that delivery needs. Free of any socket: the
// connection feeds it the client's text frames and sends what it answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/pg.h"
#include "realtime/bindings.h"
#include "realtime/change.h"
#include "realtime/protocol.h"

namespace korvana::realtime {

// Whom a channel reads rows as.
struct Identity {
    db::Claims claims;
    // Role and subject: channels with equal keys see the same rows (row-level security
    // decides by the user, whichever of their tokens a channel holds), so a change is read
    // once for all of them.
    std::string key;
    std::string subject;     // the user's id; empty for the project key
    int64_t expires_at = 0;  // unix seconds; 0 for the project key (anonymous), which never expires
};

struct Credentials {
    std::string publishable_key;
    std::string jwt_secret;
};

struct IdentityResult {
    std::shared_ptr<const Identity> identity;
    std::string error;  // why the token was refused, when identity is empty
};

// An access token as a channel presents it: the project key (anonymous) or a user's JWT.
IdentityResult identify(std::string_view token, const Credentials& credentials, int64_t now);

// Channels open across all connections, capped per user and per client address, so that
// neither many connections nor many accounts from one place multiply the work of a change;
// and the connections that hold a user's channels, capped per user.
class ChannelQuota {
public:
    ChannelQuota(size_t per_user, size_t per_address, size_t sockets_per_user = SIZE_MAX)
        : per_user_(per_user), per_address_(per_address), sockets_per_user_(sockets_per_user) {}
    // Takes one channel for this address and subject (empty: anonymous, counted by address
    // only); `new_socket`: the first channel of this subject on its connection, which takes
    // one of the user's connections too. False when any is at its cap.
    bool take(const std::string& address, const std::string& subject, bool new_socket = false);
    // `last_on_socket`: the connection holds no other channel of this subject.
    void give_back(const std::string& address, const std::string& subject, bool last_on_socket = false);

private:
    size_t per_user_, per_address_, sockets_per_user_;
    std::mutex mutex_;
    std::map<std::string, size_t> users_, addresses_, sockets_;
};

// A joined channel as delivery sees it: who reads, and the listeners that want the change
// before their row filters are applied.
struct Target {
    std::string topic;
    std::shared_ptr<const Identity> identity;
    std::vector<std::pair<long long, Filter>> listeners;  // binding id, its filter
};

class ChannelSet {
public:
    // Joins above this count are refused.
    static constexpr size_t max_channels = 100;
    // Listeners of one channel above this count are refused (each change is checked against
    // every one of them).
    static constexpr size_t max_bindings = 100;

    // `quota` (may be null: no caps beyond this connection's) counts this connection's
    // channels under `address`.
    ChannelSet(Credentials credentials, std::atomic<long long>& ids, ChannelQuota* quota = nullptr,
               std::string address = "")
        : credentials_(std::move(credentials)), ids_(ids), quota_(quota), address_(std::move(address)) {}
    ~ChannelSet();
    ChannelSet(const ChannelSet&) = delete;
    ChannelSet& operator=(const ChannelSet&) = delete;

    struct Outcome {
        std::vector<std::string> frames;   // to send, in order
        std::optional<std::string> close;  // close the connection with this reason
    };

    // One text frame from the client.
    Outcome handle(std::string_view text, int64_t now);

    // Ends every channel whose token has expired (the client rejoins with a fresh one).
    Outcome expire(int64_t now);

    // Ends, with the reason, every channel that listens to any of these (schema, table): some
    // of their changes were lost. The client joins again and reads afresh.
    Outcome end_listening(const std::set<std::pair<std::string, std::string>>& tables,
                          const std::string& reason);

    // The channels that listen to this change, with a valid identity (thread-safe).
    std::vector<Target> targets(const Change& change, int64_t now) const;

    size_t size() const;

private:
    struct Channel {
        nlohmann::json join_ref;
        std::vector<std::pair<long long, Binding>> bindings;
        std::shared_ptr<const Identity> identity;
    };

    Outcome join(const Message& m, int64_t now);
    Outcome update_token(const Message& m, int64_t now);
    std::vector<std::string> end_channel(const std::string& topic, const std::string& reason);
    // Removes a channel and gives its place in the quota back.
    void erase(std::map<std::string, Channel>::iterator it);
    // A place in the quota for one more channel of `subject` on this connection, or false.
    bool claim(const std::string& subject);
    void release(const std::string& subject);

    Credentials credentials_;
    std::atomic<long long>& ids_;
    ChannelQuota* quota_;
    std::string address_;
    mutable std::mutex mutex_;  // channels_ is read by the delivery thread
    std::map<std::string, Channel> channels_;
    std::map<std::string, size_t> subjects_;  // channels per subject
};

}  // namespace korvana::realtime
