// WebSocket channel messages: a sequence of client frames (separated by 0xff) through one
// connection's channel protocol, with delivery targets and a table's loss report between them.
#include <atomic>

#include "auth/jwt.h"
#include "fuzz_input.h"
#include "realtime/channels.h"

using namespace korvana;
using namespace korvana::realtime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Credentials creds{"sb_publishable_fuzz", "fuzz-secret-fuzz-secret-fuzz-secret"};
    std::atomic<long long> ids{1};
    ChannelQuota quota(3, 5);
    ChannelSet set(creds, ids, &quota, "127.0.0.1");
    const int64_t now = 1'800'000'000;
    for (auto frame : fuzz::split(fuzz::as_text(data, size), 16)) {
        auto out = set.handle(frame, now);
        if (out.close) break;
        Change c{"public", "team_data", Operation::update, {{"user_id", "u1"}}, "t"};
        for (const auto& t : set.targets(c, now)) (void)t.topic;
    }
    (void)set.end_listening({{"public", "team_data"}}, "lost");
    (void)set.expire(now + 100000);
    return 0;
}
