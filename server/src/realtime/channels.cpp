/*
 * Answers the channel protocol for one connection and keeps what delivery needs to know about it.
 * A client frame enters through handle(), which answers heartbeats, leaves and token updates
 * itself and passes joins to join(); both turn a token into an Identity through identify(). An
 * open channel holds a place in the ChannelQuota shared between connections, taken by claim() and
 * returned by erase() or release(). The private helpers expect mutex_ to be held already, while
 * handle(), join(), expire(), end_listening() and targets() lock it themselves.
 */
#include "realtime/channels.h"

#include "auth/apikey.h"
#include "auth/jwt.h"

namespace korvana::realtime {

namespace {

constexpr std::string_view topic_prefix = "realtime:";

// The search is pinned to position 0, so the prefix is cut only from the front: "realtime:room"
// gives "room", and a topic without it comes back whole. Only system frames use the short form;
// channels_ is keyed by the full topic.
std::string subtopic(const std::string& topic) {
    return topic.rfind(topic_prefix, 0) == 0 ? topic.substr(topic_prefix.size()) : topic;
}

nlohmann::json reason(std::string_view text) {
    return {{"reason", std::string(text)}};
}

}  // namespace

// The project key is compared first and leaves subject empty and expires_at 0; anything else has
// to verify as a JWT. A refusal returns a null identity with the text for the client.
IdentityResult identify(std::string_view token, const Credentials& credentials, int64_t now) {
    if (token.empty()) return {nullptr, "access token required"};
    auto identity = std::make_shared<Identity>();
    if (apikey::matches(token, credentials.publishable_key)) {
        identity->key = "anon";
        return {std::move(identity), {}};
    }
    auto verified = jwt::verify(token, credentials.jwt_secret, now);
    if (auto* e = std::get_if<jwt::Error>(&verified))
        return {nullptr, *e == jwt::Error::expired ? "Token has expired" : "Invalid token"};
    auto& claims = std::get<nlohmann::json>(verified);
    // A missing role reads as JSON null, which equals none of the three names and is refused like
    // an unknown one.
    auto role = claims.value("role", nlohmann::json());
    if (role != "authenticated" && role != "anon" && role != "service_role")
        return {nullptr, "Invalid token: unknown role"};
    auto exp = claims.value("exp", nlohmann::json());
    // Without this check expires_at would stay 0, which expire() and targets() take as never
    // expiring.
    if (!exp.is_number_integer()) return {nullptr, "Invalid token: no expiry"};
    auto sub = claims.value("sub", nlohmann::json());
    identity->subject = sub.is_string() ? sub.get<std::string>() : "";
    identity->expires_at = exp.get<int64_t>();
    // The claims are moved away here, so exp and sub must be read before this line; role is a copy
    // of its own.
    identity->claims = db::Claims::make(role.get<std::string>(), std::move(claims));
    identity->key = identity->claims.role + " " + identity->subject;
    return {std::move(identity), {}};
}

namespace {

// Looks up without operator[], so that asking about an unknown key adds no zero entry to the map.
size_t count_of(const std::map<std::string, size_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

// An entry is erased when its count reaches zero, so the maps grow only with what is open now. An
// unknown key is ignored rather than wrapped below zero.
void drop(std::map<std::string, size_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

// Every cap is checked before any count is raised, so a refusal leaves nothing to undo. With a
// per-user cap of 2, a user holding 2 channels is refused the third, since 2 >= 2.
bool ChannelQuota::take(const std::string& address, const std::string& subject, bool new_socket) {
    std::lock_guard lock(mutex_);
    if (count_of(addresses_, address) >= per_address_) return false;
    if (!subject.empty()) {
        if (count_of(users_, subject) >= per_user_) return false;
        if (new_socket && count_of(sockets_, subject) >= sockets_per_user_) return false;
        ++users_[subject];
        if (new_socket) ++sockets_[subject];
    }
    ++addresses_[address];
    return true;
}

// Mirrors take(): last_on_socket has to be true for the channel that ends what new_socket began,
// or the user's connection count drifts.
void ChannelQuota::give_back(const std::string& address, const std::string& subject, bool last_on_socket) {
    std::lock_guard lock(mutex_);
    drop(addresses_, address);
    if (subject.empty()) return;
    drop(users_, subject);
    if (last_on_socket) drop(sockets_, subject);
}

// The quota outlives this connection, so channels still open must hand their places back here.
ChannelSet::~ChannelSet() {
    std::lock_guard lock(mutex_);
    while (!channels_.empty()) erase(channels_.begin());
}

// Releasing comes first because the subject passed is a reference into the channel that the next
// line destroys.
void ChannelSet::erase(std::map<std::string, Channel>::iterator it) {
    release(it->second.identity->subject);
    channels_.erase(it);
}

// The first channel of a subject here also takes one of the user's connections. subjects_ is
// raised only after the quota agrees, so a refusal changes neither.
bool ChannelSet::claim(const std::string& subject) {
    const bool first = subjects_.find(subject) == subjects_.end();
    if (quota_ && !quota_->take(address_, subject, first)) return false;
    ++subjects_[subject];
    return true;
}

// The subject must not be a reference to the key inside subjects_: it is still used after that
// entry is erased.
void ChannelSet::release(const std::string& subject) {
    auto it = subjects_.find(subject);
    if (it == subjects_.end()) return;
    const bool last = --it->second == 0;
    if (last) subjects_.erase(it);
    if (quota_) quota_->give_back(address_, subject, last);
}

ChannelSet::Outcome ChannelSet::handle(std::string_view text, int64_t now) {
    auto parsed = parse_message(text);
    // A frame that cannot be parsed is the one case that asks for the connection to be closed;
    // other refusals leave it open.
    if (!parsed.message) return {{}, "invalid message: " + parsed.error};
    const Message& m = *parsed.message;
    Outcome out;
    if (m.topic == "phoenix") {
        if (m.event != "heartbeat") {
            out.frames.push_back(reply(m, "error", reason("unknown event")));
            return out;
        }
        out.frames.push_back(reply(m, "ok", nlohmann::json::object()));
        // A heartbeat also sweeps out expired channels, their frames following the reply. The lock
        // is not held yet, because expire() takes it and the mutex is not recursive.
        auto expired = expire(now);
        for (auto& f : expired.frames) out.frames.push_back(std::move(f));
        return out;
    }
    if (m.event == "phx_join") return join(m, now);

    std::lock_guard lock(mutex_);
    auto channel = channels_.find(m.topic);
    if (channel == channels_.end()) {
        // A leave for a channel that is already gone has still succeeded.
        if (m.event == "phx_leave")
            out.frames.push_back(reply(m, "ok", nlohmann::json::object()));
        else if (!m.ref.is_null())
            out.frames.push_back(reply(m, "error", reason("unmatched topic")));
        return out;
    }
    if (m.event == "phx_leave") {
        erase(channel);
        out.frames.push_back(reply(m, "ok", nlohmann::json::object()));
    } else if (m.event == "access_token") {
        auto token = m.payload.value("access_token", nlohmann::json());
        auto result =
            identify(token.is_string() ? token.get<std::string>() : "", credentials_, now);
        // A refreshed token of the same user keeps its place in the quota; only a change of
        // subject needs a new one.
        const bool moves = result.identity && result.identity->subject != channel->second.identity->subject;
        // The new place is claimed while the channel still has its old identity, so if that fails,
        // end_channel() releases the old subject and the counts stay right.
        if (moves && !claim(result.identity->subject)) {
            out.frames = end_channel(m.topic, "too many channels or connections for this user or address");
        } else if (result.identity) {
            // The old subject is read from the identity that the next line replaces, so it is
            // released first. A successful update sends no reply.
            if (moves) release(channel->second.identity->subject);
            channel->second.identity = std::move(result.identity);
        } else
            out.frames = end_channel(m.topic, result.error);
    } else if (!m.ref.is_null()) {
        out.frames.push_back(reply(m, "error", reason("unsupported event " + m.event)));
    }
    return out;
}

ChannelSet::Outcome ChannelSet::join(const Message& m, int64_t now) {
    Outcome out;
    // Bindings and token are checked before the lock and before any change, so a join refused for
    // either leaves an existing channel of that topic untouched.
    auto parsed = parse_bindings(m.payload);
    if (parsed.error.empty() && parsed.bindings.size() > max_bindings)
        parsed.error = "too many postgres_changes listeners on one channel";
    if (!parsed.error.empty()) {
        out.frames.push_back(reply(m, "error", reason(parsed.error)));
        return out;
    }
    // A join without a token comes from a page whose session was not read yet; refusing it
    // makes the library join again, with the token, a second later.
    auto token = m.payload.value("access_token", nlohmann::json());
    auto who = identify(token.is_string() ? token.get<std::string>() : "", credentials_, now);
    if (!who.identity) {
        out.frames.push_back(reply(m, "error", reason(who.error)));
        return out;
    }
    std::lock_guard lock(mutex_);
    auto existing = channels_.find(m.topic);
    // A rejoin passes even with 100 channels open, as it adds none.
    if (existing == channels_.end() && channels_.size() >= max_channels) {
        out.frames.push_back(reply(m, "error", reason("too many channels on one connection")));
        return out;
    }
    // A rejoin gives its old place back before taking one.
    if (existing != channels_.end()) erase(existing);
    // By now the earlier channel of this topic is gone, so a refusal here leaves the topic without
    // one.
    if (!claim(who.identity->subject)) {
        out.frames.push_back(reply(m, "error", reason("too many channels or connections for this user or address")));
        return out;
    }
    Channel channel{m.join_ref, {}, std::move(who.identity)};
    auto response = nlohmann::json::array();
    for (auto& b : parsed.bindings) {
        // The counter is shared by reference with whoever else was given it, so an id is not
        // reused among them: from 7, two listeners get 8 and 9. The echo is copied into the reply
        // before the binding is moved into the channel.
        long long id = ++ids_;
        nlohmann::json entry = {{"id", id}};
        entry.update(b.echo);
        response.push_back(std::move(entry));
        channel.bindings.emplace_back(id, std::move(b));
    }
    // Has to be read before the channel is moved into the map.
    bool listens = !channel.bindings.empty();
    channels_[m.topic] = std::move(channel);  // a rejoin replaces the channel
    out.frames.push_back(reply(m, "ok", {{"postgres_changes", std::move(response)}}));
    if (listens)
        out.frames.push_back(encode(m.join_ref, nullptr, m.topic, "system",
                                    {{"message", "Subscribed to PostgreSQL"},
                                     {"status", "ok"},
                                     {"extension", "postgres_changes"},
                                     {"channel", subtopic(m.topic)}}));
    return out;
}

// Tells the client why, then errors the channel: the library joins it again with the token it
// holds by then (a refreshed one, or the project key after sign-out).
std::vector<std::string> ChannelSet::end_channel(const std::string& topic, const std::string& why) {
    auto it = channels_.find(topic);
    if (it == channels_.end()) return {};
    // Copied because erase() destroys the channel, while both frames still need its join_ref. For
    // the same reason topic must not refer to the key in channels_.
    auto join_ref = it->second.join_ref;
    erase(it);
    return {encode(join_ref, nullptr, topic, "system",
                   {{"message", why},
                    {"status", "error"},
                    {"extension", "system"},
                    {"channel", subtopic(topic)}}),
            encode(join_ref, nullptr, topic, "phx_error", nlohmann::json::object())};
}

ChannelSet::Outcome ChannelSet::expire(int64_t now) {
    Outcome out;
    std::lock_guard lock(mutex_);
    // Topics are collected first, as end_channel() erases from the map being walked and needs a
    // topic that outlives the entry. A token with expiry 1000 ends at now = 1000, not a second
    // later.
    std::vector<std::string> expired;
    for (const auto& [topic, ch] : channels_)
        if (ch.identity->expires_at && ch.identity->expires_at <= now) expired.push_back(topic);
    for (const auto& topic : expired)
        for (auto& f : end_channel(topic, "Token has expired")) out.frames.push_back(std::move(f));
    return out;
}

ChannelSet::Outcome ChannelSet::end_listening(const std::set<std::pair<std::string, std::string>>& tables,
                                              const std::string& why) {
    Outcome out;
    std::lock_guard lock(mutex_);
    // Row filters are not considered: a lost change can no longer be tested against them, so
    // covering one of the tables with any operation is enough.
    std::vector<std::string> affected;
    for (const auto& [topic, ch] : channels_) {
        bool listens = false;
        for (const auto& [id, b] : ch.bindings)
            for (const auto& [schema, table] : tables)
                for (auto op : {Operation::insert, Operation::update, Operation::del})
                    listens = listens || binding_covers(b, schema, table, op);
        if (listens) affected.push_back(topic);
    }
    for (const auto& topic : affected)
        for (auto& f : end_channel(topic, why)) out.frames.push_back(std::move(f));
    return out;
}

std::vector<Target> ChannelSet::targets(const Change& change, int64_t now) const {
    std::vector<Target> out;
    std::lock_guard lock(mutex_);
    for (const auto& [topic, ch] : channels_) {
        // An expired channel may remain in the map until the next sweep; skipping it stops its
        // changes at once.
        if (ch.identity->expires_at && ch.identity->expires_at <= now) continue;
        // The target shares the identity and copies the filters, so delivery can go on using it
        // after the lock is gone, even if the channel ends or changes its token meanwhile.
        Target t{topic, ch.identity, {}};
        for (const auto& [id, b] : ch.bindings)
            if (binding_covers(b, change.schema, change.table, change.operation))
                t.listeners.emplace_back(id, b.filter);
        if (!t.listeners.empty()) out.push_back(std::move(t));
    }
    return out;
}

size_t ChannelSet::size() const {
    std::lock_guard lock(mutex_);
    return channels_.size();
}

}  // namespace korvana::realtime
