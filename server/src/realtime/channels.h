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
    std::string key;         // the claims as JSON text: channels with equal keys read alike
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

    ChannelSet(Credentials credentials, std::atomic<long long>& ids)
        : credentials_(std::move(credentials)), ids_(ids) {}

    struct Outcome {
        std::vector<std::string> frames;   // to send, in order
        std::optional<std::string> close;  // close the connection with this reason
    };

    // One text frame from the client.
    Outcome handle(std::string_view text, int64_t now);

    // Ends every channel whose token has expired (the client rejoins with a fresh one).
    Outcome expire(int64_t now);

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

    Credentials credentials_;
    std::atomic<long long>& ids_;
    mutable std::mutex mutex_;  // channels_ is read by the delivery thread
    std::map<std::string, Channel> channels_;
};

}  // namespace korvana::realtime
