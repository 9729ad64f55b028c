// Notifications on the server's own channel (any database role can send them): the parse,
// then the queue that merges and bounds them, the row query and the frame built from them.
#include "fuzz_input.h"
#include "realtime/change.h"
#include "realtime/queue.h"

using namespace korvana::realtime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ChangeQueue queue(4);
    for (auto payload : korvana::fuzz::split(korvana::fuzz::as_text(data, size), 8)) {
        auto n = parse_notification(payload);
        if (!n) continue;
        if (n->change) {
            std::vector<Column> columns = {{"user_id", "uuid"}, {"data", "jsonb"}};
            std::vector<std::string> keys;
            for (const auto& [name, value] : n->change->key) keys.push_back(name);
            (void)rows_query(n->change->schema, n->change->table, columns, {"user_id"}, keys, 3);
            (void)change_frame("realtime:x", {1, 2}, *n->change, "[]", nullptr).joined();
        }
        queue.push(std::move(*n));
    }
    while (queue.pop()) {
    }
    (void)queue.take_dropped();
    return 0;
}
