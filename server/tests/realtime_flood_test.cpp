// What keeps change delivery bounded under a flood: the merging, bounded queue, reads grouped
// by user, channel caps across connections, and notifications that are not ours.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/jwt.h"
#include "realtime/channels.h"
#include "realtime/queue.h"

using namespace korvana;
using namespace korvana::realtime;
using nlohmann::json;

namespace {

// A fixed clock in Unix seconds. Tokens are built around it and it is passed to the code under
// test, so expiry does not depend on the machine's time.
constexpr int64_t now = 1'800'000'000;
// token() signs with this same secret, which is why the signatures made here verify when a
// ChannelSet or identify checks them.
const Credentials creds{"sb_publishable_abcdefghijklmnopqrstuvwxyz01234", "test-secret"};

// The key is always the single column id in schema public, so two calls describe the same row
// exactly when table and key agree. The timestamp is not part of that identity.
Notification change(const std::string& table, const std::string& key, Operation op = Operation::update,
                    const std::string& at = "t") {
    return Notification{Change{"public", table, op, {{"id", key}}, at}, false};
}

// The issue time is an hour before expiry. With exp = now + 60 the token was issued 3540 seconds
// ago and has a minute left, so it is already valid at now.
std::string token(const std::string& sub, int64_t exp) {
    return jwt::sign({{"sub", sub}, {"role", "authenticated"}, {"exp", exp}, {"iat", exp - 3600}}, creds.jwt_secret);
}

// A frame is the array join_ref, ref, topic, event, payload. The binding is fixed to public.notes,
// so a test that needs another table has to build its own payload.
std::string join(const std::string& topic, const std::string& tok) {
    json payload = {{"config", {{"postgres_changes", json::array({{{"event", "*"}, {"schema", "public"}, {"table", "notes"}}})}}},
                    {"access_token", tok}};
    return json::array({"1", "1", topic, "phx_join", payload}).dump();
}

// Looks at the first frame only, whose element 4 is the payload. If the outcome holds no frame,
// at(0) throws and the test fails there.
std::string status_of(const ChannelSet::Outcome& out) { return json::parse(out.frames.at(0))[4]["status"]; }

}  // namespace

TEST(ChangeQueue, MergesRepeatsOfOneRowKeepsOrderAndBoundsTheRest) {
    ChangeQueue q(3);
    EXPECT_EQ(q.push(change("notes", "1", Operation::update, "t1")), ChangeQueue::Pushed::queued);
    EXPECT_EQ(q.push(change("notes", "2")), ChangeQueue::Pushed::queued);
    // Row 2 is the newest entry by now, so merging has to find row 1 further ahead in the queue,
    // not just compare with the last entry.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(q.push(change("notes", "1", Operation::update, "t" + std::to_string(i))), ChangeQueue::Pushed::merged);
    // This takes the third and last place: update of 1, update of 2, delete of 1. The next row
    // change therefore finds the queue full.
    EXPECT_EQ(q.push(change("notes", "1", Operation::del)), ChangeQueue::Pushed::queued);  // another operation
    EXPECT_EQ(q.push(change("other", "9")), ChangeQueue::Pushed::dropped);
    // A schema notification goes in past the limit, which is why the size reaches 4 with a
    // capacity of 3.
    EXPECT_EQ(q.push(Notification{std::nullopt, true}), ChangeQueue::Pushed::queued);  // never dropped
    EXPECT_EQ(q.size(), 4u);

    auto first = q.pop();
    EXPECT_EQ(first->change->key[0].second, "1");
    EXPECT_EQ(first->change->commit_timestamp, "t99");  // the newest time of the merged changes
    // Row 2 still comes second, so the hundred merges left row 1 at the place of its first push.
    EXPECT_EQ(q.pop()->change->key[0].second, "2");
    EXPECT_EQ(q.pop()->change->operation, Operation::del);
    EXPECT_TRUE(q.pop()->ddl);
    EXPECT_FALSE(q.pop());

    // What was lost is reported per table, as schema and name without the row. Taking the set also
    // empties it, so one loss is reported once.
    auto dropped = q.take_dropped();
    EXPECT_EQ(dropped, (std::set<std::pair<std::string, std::string>>{{"public", "other"}}));
    EXPECT_TRUE(q.take_dropped().empty());
    // Once delivered, a row's next change waits again instead of merging into a gone entry.
    EXPECT_EQ(q.push(change("notes", "1")), ChangeQueue::Pushed::queued);
}

TEST(RealtimeFlood, TokensOfOneUserReadAsOneGroup) {
    // The two u1 tokens differ in expiry and so in text and signature. Their keys must still be
    // equal, because the key stands for the user and not for the token.
    auto a = identify(token("u1", now + 60), creds, now);
    auto b = identify(token("u1", now + 120), creds, now);
    auto c = identify(token("u2", now + 60), creds, now);
    // The publishable key is not a JWT, yet it gives an identity too, with a key that differs from
    // a signed-in user's.
    auto anon = identify(creds.publishable_key, creds, now);
    ASSERT_TRUE(a.identity && b.identity && c.identity && anon.identity);
    EXPECT_EQ(a.identity->key, b.identity->key);
    EXPECT_NE(a.identity->key, c.identity->key);
    EXPECT_NE(a.identity->key, anon.identity->key);
}

TEST(RealtimeFlood, ChannelCapsHoldAcrossConnectionsAndPlacesComeBack) {
    // The counter and the quota are declared before the sets that use them and so are destroyed
    // after them. A ChannelSet returns its places to the quota when it goes away, so the quota has
    // to live longer.
    std::atomic<long long> ids{1};
    ChannelQuota quota(/*per_user=*/2, /*per_address=*/3);
    auto one = std::make_unique<ChannelSet>(creds, ids, &quota, "10.0.0.1");
    ChannelSet two(creds, ids, &quota, "10.0.0.1");
    EXPECT_EQ(status_of(one->handle(join("realtime:a", token("u1", now + 60)), now)), "ok");
    // u1 now holds 2 of 2 places and the address 2 of 3.
    EXPECT_EQ(status_of(two.handle(join("realtime:b", token("u1", now + 90)), now)), "ok");
    // A third channel of u1, whichever connection and token.
    EXPECT_EQ(status_of(two.handle(join("realtime:c", token("u1", now + 60)), now)), "error");
    // Rejoining a channel one holds is no extra place.
    EXPECT_EQ(status_of(one->handle(join("realtime:a", token("u1", now + 60)), now)), "ok");
    // Another user from the same address: the address has one place left.
    EXPECT_EQ(status_of(two.handle(join("realtime:d", token("u2", now + 60)), now)), "ok");
    // The address holds a, b and d, 3 of 3. u3 has no channel yet, so only the address cap can
    // refuse this join.
    EXPECT_EQ(status_of(two.handle(join("realtime:e", token("u3", now + 60)), now)), "error");
    EXPECT_EQ(status_of(two.handle(join("realtime:e", creds.publishable_key), now)), "error");

    // A leave and a closed connection give their places back.
    two.handle(R"(["1","2","realtime:d","phx_leave",{}])", now);
    // Leaving d took the address from 3 to 2, and this join fills it again.
    EXPECT_EQ(status_of(two.handle(join("realtime:e", token("u3", now + 60)), now)), "ok");
    // Destroying the set returns channel a without a leave frame. u1 drops from 2 to 1 and the
    // address from 3 to 2, so the join of c passes both caps.
    one.reset();
    EXPECT_EQ(status_of(two.handle(join("realtime:c", token("u1", now + 60)), now)), "ok");
}

TEST(RealtimeFlood, LostChangesEndTheChannelsThatListenToTheTable) {
    std::atomic<long long> ids{1};
    ChannelSet set(creds, ids);
    set.handle(join("realtime:notes", token("u1", now + 60)), now);
    json other = {{"config", {{"postgres_changes", json::array({{{"event", "*"}, {"schema", "public"}, {"table", "pilots"}}})}}},
                  {"access_token", token("u1", now + 60)}};
    set.handle(json::array({"2", "2", "realtime:pilots", "phx_join", other}).dump(), now);

    // Each ended channel gets two frames in a fixed order: a system message with the reason, then
    // phx_error. Only notes listens to the lost table, hence two frames in total.
    auto out = set.end_listening({{"public", "notes"}}, "changes were lost");
    ASSERT_EQ(out.frames.size(), 2u);
    auto system = json::parse(out.frames[0]);
    EXPECT_EQ(system[2], "realtime:notes");
    EXPECT_EQ(system[3], "system");
    EXPECT_EQ(system[4]["status"], "error");
    EXPECT_EQ(system[4]["message"], "changes were lost");
    EXPECT_EQ(json::parse(out.frames[1])[3], "phx_error");
    EXPECT_EQ(set.size(), 1u);  // the channel of another table stays
}

TEST(RealtimeFlood, NotificationsThatAreNotOursAreIgnored) {
    // Each payload breaks a rule: ddl must be the boolean true and stand alone, names must be
    // non-empty strings, the type must be a known operation, and the key must be a non-empty
    // object whose values are strings or null, without a NUL character.
    const char* payloads[] = {
        R"({"ddl":"yes"})",
        R"({"ddl":1})",
        R"({"ddl":true,"schema":"x"})",
        R"({"schema":1,"table":"t","type":"UPDATE","key":{"id":"1"}})",
        R"({"schema":"public","table":"t","type":"UPSERT","key":{"id":"1"}})",
        R"({"schema":"public","table":"t","type":"UPDATE","key":{}})",
        R"({"schema":"public","table":"t","type":"UPDATE","key":{"id":1}})",
        R"({"schema":"public","table":"t","type":"UPDATE","key":["id"]})",
        R"({"schema":"","table":"t","type":"UPDATE","key":{"id":"1"}})",
        R"({"schema":"public","table":"t","type":"UPDATE","key":{"id":"a\u0000b"}})",
        R"([1,2,3])",
        "not json",
        "",
    };
    // A refusal has to be an empty result and not an exception. n starts empty in each round, so
    // nothing carries over from the payload before.
    for (const char* p : payloads) {
        std::optional<Notification> n;
        EXPECT_NO_THROW(n = parse_notification(p)) << p;
        EXPECT_FALSE(n) << p;
    }
    EXPECT_TRUE(parse_notification(R"({"ddl":true})")->ddl);
    // A null key value is accepted, while the number 1 in the list above is not.
    EXPECT_TRUE(parse_notification(R"({"schema":"public","table":"t","type":"DELETE","key":{"id":null}})")->change);
}
