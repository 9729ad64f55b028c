// The channel protocol of one connection, and which listeners receive a change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/jwt.h"
#include "realtime/channels.h"
#include "realtime/hub.h"

using namespace korvana;
using namespace korvana::realtime;
using nlohmann::json;

namespace {

// A fixed clock in seconds: token expiries are set relative to it, and it is passed to the code
// under test, so no test waits.
constexpr int64_t now = 1'800'000'000;
const Credentials creds{"sb_publishable_abcdefghijklmnopqrstuvwxyz01234", "test-secret"};

// Builds a signed access token. Passing another secret gives a well-formed token with a foreign
// signature.
std::string token(const std::string& sub, int64_t exp, const std::string& role = "authenticated",
                  const std::string& secret = creds.jwt_secret) {
    return jwt::sign({{"sub", sub}, {"role", role}, {"exp", exp}, {"aud", "authenticated"}},
                     secret);
}

// Builds a join frame as the array join_ref, ref, topic, event, payload, with ref filling both of
// the first two places. Without a token the access_token field is left out altogether, which
// differs from sending null.
std::string join(const std::string& topic, const json& changes, std::optional<std::string> tok,
                 const std::string& ref = "6") {
    json payload = {{"config",
                     {{"broadcast", {{"ack", false}, {"self", false}}},
                      {"presence", {{"key", ""}, {"enabled", false}}},
                      {"postgres_changes", changes},
                      {"private", false}}}};
    if (tok) payload["access_token"] = *tok;
    return json::array({ref, ref, topic, "phx_join", payload}).dump();
}

// One listener for updates of team_data rows whose user_id is u1, which is the row that change()
// describes.
const json team_update = json::parse(
    R"([{"event":"UPDATE","schema":"public","table":"team_data","filter":"user_id=eq.u1"}])");

Change change(Operation op, std::string table = "team_data") {
    return Change{"public", std::move(table), op, {{"user_id", "u1"}}, "2026-01-01T00:00:00.000Z"};
}

// gtest makes a new fixture for each test, so channels do not carry over. Members are initialised
// in the order they are declared, so ids must stay above set, which is built from it.
struct Fixture : ::testing::Test {
    std::atomic<long long> ids{1000};
    ChannelSet set{creds, ids};

    // Fails the test if the message would close the connection, then parses the frames so that
    // tests can index them. Tests that expect a close, or check for exceptions, call set.handle
    // directly.
    std::vector<json> handle(const std::string& text, int64_t at = now) {
        auto out = set.handle(text, at);
        EXPECT_FALSE(out.close) << *out.close;
        std::vector<json> frames;
        for (auto& f : out.frames) frames.push_back(json::parse(f));
        return frames;
    }
};

using RealtimeChannels = Fixture;

}  // namespace

TEST_F(RealtimeChannels, JoinRepliesWithIdsInOrderAndDeliveryTargetsTheChannel) {
    auto changes = team_update;
    changes.push_back(json::parse(R"({"event":"*","schema":"public","table":"notes"})"));
    auto frames = handle(join("realtime:team_data_u1", changes, token("u1", now + 60)));
    ASSERT_EQ(frames.size(), 2u);
    // Frames are indexed by position: 0 join_ref, 1 ref, 2 topic, 3 event, 4 payload.
    EXPECT_EQ(frames[0][0], "6");
    EXPECT_EQ(frames[0][1], "6");
    EXPECT_EQ(frames[0][3], "phx_reply");
    EXPECT_EQ(frames[0][4]["status"], "ok");
    auto bound = frames[0][4]["response"]["postgres_changes"];
    ASSERT_EQ(bound.size(), 2u);
    // The reply must repeat the listeners in the order they were asked for, each with an added
    // integer id. The id is removed before the comparison because its value is the server's
    // choice.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(bound[i]["id"].is_number_integer());
        auto echoed = bound[i];
        echoed.erase("id");
        EXPECT_EQ(echoed, changes[i]);
    }
    EXPECT_EQ(frames[1][3], "system");
    EXPECT_EQ(frames[1][4]["status"], "ok");

    auto targets = set.targets(change(Operation::update), now);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].topic, "realtime:team_data_u1");
    ASSERT_EQ(targets[0].listeners.size(), 1u);
    // A delivery must carry the id announced in the join reply, since that is how the client finds
    // its listener.
    EXPECT_EQ(targets[0].listeners[0].first, bound[0]["id"].get<long long>());
    // The team_data listener asks for UPDATE only, so an insert reaches nobody, while the "*"
    // listener on notes also takes the delete.
    EXPECT_TRUE(set.targets(change(Operation::insert), now).empty());
    EXPECT_EQ(set.targets(change(Operation::del, "notes"), now).size(), 1u);
}

// Each join breaks one condition and must get a single error reply with its exact reason, while
// the connection stays open.
TEST_F(RealtimeChannels, RefusedJoinsAnswerWithAReason) {
    struct Case {
        const char* name;
        std::string frame;
        const char* reason;
    };
    const Case cases[] = {
        {"no token (page reload before the session is read)",
         join("realtime:a", team_update, std::nullopt), "access token required"},
        {"expired token", join("realtime:a", team_update, token("u1", now - 1)),
         "Token has expired"},
        {"foreign signature",
         join("realtime:a", team_update, token("u1", now + 60, "authenticated", "other")),
         "Invalid token"},
        {"unknown role", join("realtime:a", team_update, token("u1", now + 60, "postgres")),
         "Invalid token: unknown role"},
        {"unsupported filter",
         join("realtime:a",
              json::parse(R"([{"event":"*","schema":"public","table":"t","filter":"a=like.x"}])"),
              token("u1", now + 60)),
         "unsupported filter operator \"like\""},
    };
    for (const auto& c : cases) {
        auto frames = handle(c.frame);
        ASSERT_EQ(frames.size(), 1u) << c.name;
        EXPECT_EQ(frames[0][4]["status"], "error") << c.name;
        EXPECT_EQ(frames[0][4]["response"]["reason"], c.reason) << c.name;
    }
    // None of the refused joins may leave a channel behind.
    EXPECT_EQ(set.size(), 0u);
}

// The publishable key is accepted in place of a JWT and gives the role anon. Its expires_at of 0
// means no expiry: the change is still delivered at now, far past 0.
TEST_F(RealtimeChannels, ProjectKeyJoinsAsAnonymous) {
    handle(join("realtime:a", team_update, creds.publishable_key));
    auto targets = set.targets(change(Operation::update), now);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].identity->claims.role, "anon");
    EXPECT_EQ(targets[0].identity->expires_at, 0);
}

TEST_F(RealtimeChannels, TokenUpdatesKeepOrEndTheChannel) {
    handle(join("realtime:a", team_update, token("u1", now + 60)));
    auto refreshed = token("u1", now + 3600);
    auto frames =
        handle(json::array({"6", "7", "realtime:a", "access_token", {{"access_token", refreshed}}})
                   .dump());
    EXPECT_TRUE(frames.empty());                                       // no reply is expected
    // The first token ended at now + 60, so a delivery here proves that the refreshed one has
    // taken its place.
    auto targets = set.targets(change(Operation::update), now + 120);  // past the first token
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].identity->expires_at, now + 3600);

    // A token that is already expired ends the channel, even though the one it would replace is
    // valid until now + 3600.
    frames = handle(
        json::array(
            {"6", "8", "realtime:a", "access_token", {{"access_token", token("u1", now - 5)}}})
            .dump());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][3], "system");
    EXPECT_EQ(frames[0][4]["status"], "error");
    EXPECT_EQ(frames[0][4]["message"], "Token has expired");
    EXPECT_EQ(frames[1][0], "6");  // the join_ref of the channel, so the library takes it
    EXPECT_EQ(frames[1][3], "phx_error");
    // Asked at now, when the refreshed token would still be good, so an empty result means the
    // channel itself is gone.
    EXPECT_TRUE(set.targets(change(Operation::update), now).empty());
}

TEST_F(RealtimeChannels, HeartbeatAnswersAndEndsChannelsWhoseTokenRanOut) {
    handle(join("realtime:a", team_update, token("u1", now + 60)));
    // Uses its own ref and a longer token, so that realtime:b outlives realtime:a.
    handle(join("realtime:b", team_update, token("u1", now + 600), "9"));
    // Past the first token's expiry no change reaches it, even before the next heartbeat.
    EXPECT_EQ(set.targets(change(Operation::update), now + 61).size(), 1u);
    // One second past the first token's expiry. The heartbeat reply must come first, and the
    // frames that end realtime:a follow it.
    auto frames = handle(R"([null,"12","phoenix","heartbeat",{}])", now + 61);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0],
              json::parse(R"([null,"12","phoenix","phx_reply",{"status":"ok","response":{}}])"));
    EXPECT_EQ(frames[2][2], "realtime:a");
    EXPECT_EQ(frames[2][3], "phx_error");
    // Only realtime:b is left; the heartbeat removed the expired channel and did not merely report
    // it.
    EXPECT_EQ(set.size(), 1u);
}

TEST_F(RealtimeChannels, LeaveUnknownTopicsAndBadFrames) {
    handle(join("realtime:a", team_update, token("u1", now + 60)));
    auto frames = handle(R"(["6","10","realtime:a","phx_leave",{}])");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][4]["status"], "ok");
    EXPECT_EQ(set.size(), 0u);

    // The topic was just left, so the message gets an error reply but does not close the
    // connection.
    frames = handle(R"(["6","11","realtime:a","broadcast",{"event":"x"}])");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][4]["response"]["reason"], "unmatched topic");

    // Text that is not JSON is the case that does close the connection, so the handle helper
    // cannot be used here.
    auto out = set.handle("[1,2", now);
    ASSERT_TRUE(out.close);
    EXPECT_NE(out.close->find("invalid message"), std::string::npos);
}

TEST_F(RealtimeChannels, TooManyChannelsOrListenersAreRefused) {
    // Fills the set to exactly max_channels, so the next new topic is the first one over the
    // limit.
    for (size_t i = 0; i < ChannelSet::max_channels; ++i)
        handle(join("realtime:c" + std::to_string(i), team_update, token("u1", now + 60)));
    auto frames = handle(join("realtime:one-more", team_update, token("u1", now + 60)));
    EXPECT_EQ(frames[0][4]["response"]["reason"], "too many channels on one connection");
    // Rejoining an existing topic is still allowed.
    frames = handle(join("realtime:c0", team_update, token("u1", now + 60)));
    // A rejoin replaces the channel of that topic and does not add one, so the full set does not
    // refuse it.
    EXPECT_EQ(frames[0][4]["status"], "ok");

    json many = json::array();
    // The <= makes max_bindings + 1 listeners, one too many. The join below uses the existing
    // topic realtime:c1, so the channel limit cannot be what refuses it.
    for (size_t i = 0; i <= ChannelSet::max_bindings; ++i)
        many.push_back({{"event", "*"}, {"schema", "public"}, {"table", "t" + std::to_string(i)}});
    frames = handle(join("realtime:c1", many, token("u1", now + 60)));
    EXPECT_EQ(frames[0][4]["response"]["reason"],
              "too many postgres_changes listeners on one channel");
}

TEST(RealtimeDelivery, MatchingIdsAppliesFiltersAndGuardsDeletes) {
    // A null text gives an empty Filter, a listener without conditions. Other texts must be valid,
    // since the result is dereferenced unchecked.
    auto parse = [](const char* f) {
        std::string err;
        return f ? *parse_filter(f, err) : Filter{};
    };
    Target t{"realtime:x",
             nullptr,
             {{1, parse("user_id=eq.u1")},
              {2, parse(nullptr)},
              {3, parse("user_id=neq.u1")},
              {4, parse("n=gt.5")},
              {5, parse("missing=eq.1")}}};
    // The column type decides how values compare: as int4, 10 is greater than 5, while as text
    // "10" would sort before "5".
    std::vector<Column> cols{{"user_id", "uuid"}, {"n", "int4"}};
    std::map<std::string, std::optional<std::string>> row{{"user_id", "u1"}, {"n", "10"}};
    // Listener 3 drops out because user_id equals u1, and listener 5 because the row has no such
    // column. Listener 2 has no filter and matches.
    EXPECT_EQ(matching_ids(t, row, cols, Operation::update), (std::vector<long long>{1, 2, 4}));
    // A deleted row is known by its key only: only a listener that names that key hears of it.
    std::map<std::string, std::optional<std::string>> key{{"user_id", "u1"}};
    // Listener 2 matched the update but not the delete, as it names no key column. Listener 4
    // fails because n is not part of the key, and listener 3 because the value is u1.
    EXPECT_EQ(matching_ids(t, key, cols, Operation::del), (std::vector<long long>{1}));
}

// Valid JSON with wrong types, missing fields or unexpected topics must neither throw nor close
// the connection.
TEST_F(RealtimeChannels, OddButWellFormedMessagesAreAnsweredNotThrown) {
    // Joined first so that the access_token messages below meet an existing channel.
    handle(join("realtime:a", team_update, token("u1", now + 60)));
    for (
        const char* text : {
            R"(["1","1","realtime:x","phx_join",{"config":[]}])",
            R"(["1","1","realtime:x","phx_join",{"config":{"postgres_changes":[1,2]}}])",
            R"(["1","1","realtime:x","phx_join",{"config":{"postgres_changes":[{"event":7}]}}])",
            R"(["1","1","realtime:x","phx_join",{"config":{"postgres_changes":[{"event":"*","schema":{}}]}}])",
            R"(["1","1","realtime:x","phx_join",{"access_token":42}])",
            R"(["1","1","realtime:x","phx_join",{"access_token":"a.b.c"}])",
            R"(["1","2","realtime:a","access_token",{"access_token":null}])",
            R"(["1","3","realtime:a","access_token",{}])",
            R"([1,2,"phoenix","heartbeat",{}])",
            R"([null,null,"phoenix","phx_join",{}])",
            R"([null,null,"","",{}])",
        }) {
        // Declared outside the macro so that the result can still be checked after it.
        ChannelSet::Outcome out;
        EXPECT_NO_THROW(out = set.handle(text, now)) << text;
        EXPECT_FALSE(out.close) << text;
    }
}
