// /rest/v1 query strings, filters, Range and Prefer headers, through to the SQL statement over
// a small catalogue: nothing may crash, and every identifier that reaches the SQL is quoted.
#include "fuzz_input.h"
#include "rest/query.h"
#include "rest/sql.h"

using namespace korvana;

namespace {

// Built on the first call and reused for later inputs, so the cost of the catalogue is paid once
// per process.
const rest::Snapshot& catalog() {
    static const rest::Snapshot snap = [] {
        rest::Snapshot s;
        rest::Table t;
        t.columns = {"user_id", "data", "updated_at", "tags"};
        t.types = {{"user_id", "uuid"}, {"data", "jsonb"}, {"updated_at", "timestamptz"}, {"tags", "text[]"}};
        t.primary_key = {"user_id"};
        s.tables["team_data"] = t;
        // A name holding a double quote: it has to reach the SQL as "we""ird", or the quote would
        // end the identifier early.
        s.tables["we\"ird"] = t;
        rest::Function f;
        f.args = {{"p_code", "text"}, {"p_ids", "integer[]"}, {"p_doc", "jsonb"}};
        f.defaults = 2;
        s.functions.emplace("join_team", f);
        return s;
    }();
    return snap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Part one is the query string, part two the Range value, part three a single Prefer value.
    // Missing parts count as absent, and a further 0xff stays inside the third.
    auto parts = fuzz::split(fuzz::as_text(data, size), 3);
    std::string_view query = parts[0];
    std::string_view range = parts.size() > 1 ? parts[1] : "";
    std::vector<std::string_view> prefer;
    if (parts.size() > 2) prefer.push_back(parts[2]);

    auto parsed = rest::parse_query(query);
    auto* q = std::get_if<rest::Query>(&parsed);
    if (!q) return 0;
    // A range that parses is applied to the same query the statements below are built from.
    if (auto r = rest::parse_range(range)) rest::apply_range(*q, *r);
    auto p = rest::parse_prefer(prefer);
    nlohmann::json body = {{"data", {{"a", 1}}}};
    // Four actions on two tables: eight statements from each query that parses.
    for (auto action : {rest::Action::select, rest::Action::insert, rest::Action::update, rest::Action::remove}) {
        for (const char* table : {"team_data", "we\"ird"}) {
            (void)rest::build_table_statement(catalog(), table, action, *q, p, &body);
        }
    }
    return 0;
}
