// Request bodies as /rest/v1 and /auth/v1 read them: the depth bound, the parse, and the
// statements built from the value (table writes and procedure calls). Deep input must be
// refused before anything walks it recursively.
#include "fuzz_input.h"
#include "rest/sql.h"
#include "util/json.h"

using namespace korvana;

namespace {

const rest::Snapshot& catalog() {
    static const rest::Snapshot snap = [] {
        rest::Snapshot s;
        rest::Table t;
        t.columns = {"user_id", "data"};
        t.types = {{"user_id", "uuid"}, {"data", "jsonb"}};
        t.primary_key = {"user_id"};
        s.tables["team_data"] = t;
        rest::Function f;
        f.args = {{"p_code", "text"}, {"p_ids", "integer[]"}, {"p_doc", "jsonb"}};
        f.defaults = 3;
        s.functions.emplace("call_me", f);
        return s;
    }();
    return snap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::as_text(data, size);
    auto body = util::parse_json(text);
    if (body.is_discarded()) return 0;
    rest::Query q;
    rest::Prefer p;
    p.returning = rest::Prefer::Return::representation;
    (void)rest::build_table_statement(catalog(), "team_data", rest::Action::insert, q, p, &body, text);
    (void)rest::build_table_statement(catalog(), "team_data", rest::Action::update, q, p, &body);
    (void)rest::build_rpc_statement(catalog(), "call_me", body);
    (void)body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
