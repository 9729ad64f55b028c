/*
 * Checks the REST layer without a database, from request text to the SQL and statuses that come
 * out. Query strings are parsed into a Query, which is then combined with a hand-built schema
 * snapshot to give either a statement with bound parameters or an error with a code. Parsing
 * judges only the form of a query, while names and column types are checked against the snapshot
 * when the statement is built, so a query can parse well and still be refused later. Function
 * calls, Range and Prefer headers, procedure paths and the mapping from SQLSTATE to HTTP status
 * are covered beside that path.
 */
#include <gtest/gtest.h>

#include "rest/errors.h"
#include "rest/query.h"
#include "rest/service.h"
#include "rest/sql.h"

using namespace korvana::rest;

namespace {

// A parse failure is recorded without ending the test, and an empty Query is returned. The message
// reads the QueryError only when the check fails, because gtest evaluates streamed values just
// then. On success that std::get would throw.
Query parse_ok(const std::string& q) {
    auto r = parse_query(q);
    EXPECT_TRUE(std::holds_alternative<Query>(r)) << q << ": " << std::get<QueryError>(r).message;
    return std::holds_alternative<Query>(r) ? std::get<Query>(r) : Query{};
}

// The column types matter as much as the names: data is jsonb, which the LIKE test relies on, and
// user_id is the primary key that the upsert test expects as conflict target.
Snapshot fixture() {
    Snapshot s;
    Table t;
    t.columns = {"user_id", "data", "updated_at"};
    t.types = {{"user_id", "uuid"}, {"data", "jsonb"}, {"updated_at", "timestamp with time zone"}};
    t.primary_key = {"user_id"};
    s.tables["team_data"] = t;
    s.functions.emplace("join", Function{{{"p_code", "text"}}, 0, false, true});
    // The calls below show which arguments add needs: p_a alone is accepted, p_b alone is not.
    s.functions.emplace("add", Function{{{"p_a", "integer"}, {"p_b", "integer"}}, 1, false, false});
    s.functions.emplace("ids", Function{{{"p_ids", "integer[]"}}, 0, true, false});
    return s;
}

}  // namespace

TEST(RestQuery, ParsesWhatTheLibrarySends) {
    // The comma arrives as %2C and still separates the two columns, so the value is decoded before
    // the list is split.
    auto q = parse_ok("select=data%2Cupdated_at&user_id=eq.11111111-2222-4333-8444-555555555555");
    ASSERT_EQ(q.select.size(), 2u);
    EXPECT_EQ(q.select[1].column, "updated_at");
    ASSERT_EQ(q.filters.size(), 1u);
    EXPECT_EQ(q.filters[0].column, "user_id");
    EXPECT_EQ(q.filters[0].op, Op::eq);
    EXPECT_EQ(q.filters[0].values[0], "11111111-2222-4333-8444-555555555555");

    // %22 decodes to a quote, which keeps 2,3 together as one list value. The not. prefix is taken
    // off and kept as a flag, leaving like as the operator.
    auto rich = parse_ok("select=id,txt:body&id=in.(1,%222,3%22)&body=not.like.a*b&x=is.null&order=id.desc.nullslast&limit=5&offset=10");
    EXPECT_EQ(rich.select[1].alias, "txt");
    EXPECT_EQ(rich.filters[0].values, (std::vector<std::string>{"1", "2,3"}));
    EXPECT_TRUE(rich.filters[1].negate);
    EXPECT_EQ(rich.filters[1].op, Op::like);
    // The parser leaves the star as it came. Turning it into a SQL wildcard is not its task.
    EXPECT_EQ(rich.filters[1].values[0], "a*b");
    EXPECT_EQ(rich.filters[2].op, Op::is);
    EXPECT_TRUE(rich.order[0].descending);
    // PostgreSQL puts nulls first in a descending order by default, so an explicit nullslast has
    // to be carried along.
    EXPECT_EQ(rich.order[0].nulls_first, false);
    EXPECT_EQ(rich.limit, 5);
    EXPECT_EQ(rich.offset, 10);

    // A plus sign means a space and %2B means a plus. The plus signs must be replaced before
    // percent decoding, or a+b%2Bc would become "a b c".
    auto spaced = parse_ok("name=eq.a+b%2Bc");
    EXPECT_EQ(spaced.filters[0].values[0], "a b+c");
}

TEST(RestQuery, RefusesWhatItDoesNotSupport) {
    // Unsupported features such as full text search, or groups, embedded tables, JSON arrows and
    // casts are refused, not ignored. So are bad numbers, unknown sort words and names that hold a
    // quote or a semicolon once decoded.
    for (const char* q : {"col=fts.word", "col=eq", "or=(a.eq.1,b.eq.2)", "select=*,rel(*)", "select=data->a",
                          "select=a::text", "limit=-1", "limit=x", "order=a.sideways", "col=is.maybe",
                          "col=in.1,2", "x%22y=eq.1", "select=a%3Bdrop"}) {
        EXPECT_TRUE(std::holds_alternative<QueryError>(parse_query(q))) << q;
    }
}

TEST(RestQuery, PreferHeaders) {
    // One header value can hold several preferences, separated by a comma and a space.
    auto p = parse_prefer({"return=representation, resolution=merge-duplicates"});
    EXPECT_EQ(p.returning, Prefer::Return::representation);
    EXPECT_EQ(p.resolution, Prefer::Resolution::merge_duplicates);
    // Without the header the result is minimal return and no conflict handling, which the upsert
    // test builds on.
    auto d = parse_prefer({});
    EXPECT_EQ(d.returning, Prefer::Return::minimal);
    EXPECT_EQ(d.resolution, Prefer::Resolution::none);
}

TEST(RestSql, ValuesAreParametersAndNamesAreChecked) {
    auto snap = fixture();
    // The value decodes to x'; drop table t, text that would end a string literal if it were
    // pasted into the SQL.
    auto q = parse_ok("select=data&user_id=eq.x%27%3B%20drop%20table%20t");
    auto st = build_table_statement(snap, "team_data", Action::select, q, {}, nullptr);
    ASSERT_TRUE(std::holds_alternative<Statement>(st));
    auto& s = std::get<Statement>(st);
    EXPECT_EQ(s.params, korvana::db::Params{"x'; drop table t"});
    EXPECT_NE(s.sql.find("\"user_id\" = $1"), std::string::npos);
    // The whole value sits in the parameters, so no part of it may show up in the statement.
    EXPECT_EQ(s.sql.find("drop"), std::string::npos);

    // An unknown table gives PGRST205. An unknown column gives 42703, PostgreSQL's code for an
    // undefined column, wherever it is used: in select, in a filter or in order.
    struct Case {
        std::string table, query;
        std::string code;
    } cases[] = {
        {"nope", "", "PGRST205"},
        {"team_data", "select=secret", "42703"},
        {"team_data", "secret=eq.1", "42703"},
        {"team_data", "order=secret", "42703"},
    };
    for (const auto& c : cases) {
        auto r = build_table_statement(snap, c.table, Action::select, parse_ok(c.query), {}, nullptr);
        ASSERT_TRUE(std::holds_alternative<RestError>(r)) << c.query;
        EXPECT_EQ(std::get<RestError>(r).code, c.code) << c.query;
    }
}

TEST(RestSql, LikePatternsAreShortAndNeverMatchJson) {
    auto snap = fixture();
    // The stars come on top of the allowed length, so this pattern is two bytes too long.
    const std::string long_pattern = "*" + std::string(max_like_pattern_bytes, 'a') + "*";
    // The wildcard limit lies between *a*b*c*d with four, which passes, and *a*b*c*d* with five. A
    // percent sign sent as %25 counts like a star. A pattern on the jsonb column gives 42883,
    // PostgreSQL's code for an undefined function, whether or not it is negated.
    struct Case {
        std::string query;
        std::string code;  // empty: accepted
    } cases[] = {
        {"updated_at=like.2026*", ""},
        {"updated_at=ilike.*03-07*", ""},
        {"updated_at=like.*a*b*c*d", ""},
        {"data=like.*a*", "42883"},
        {"data=ilike.x", "42883"},
        {"data=not.like.*", "42883"},
        {"updated_at=like." + long_pattern, "PGRST100"},
        {"updated_at=like.*a*b*c*d*", "PGRST100"},
        {"updated_at=ilike.%25a%25b%25c%25d%25", "PGRST100"},
    };
    for (const auto& c : cases) {
        // Each query here passes parse_ok first, so the limits on patterns are applied while the
        // statement is built and not by the parser.
        auto r = build_table_statement(snap, "team_data", Action::select, parse_ok(c.query), {}, nullptr);
        if (c.code.empty()) {
            ASSERT_TRUE(std::holds_alternative<Statement>(r)) << c.query << ": " << std::get<RestError>(r).message;
            // An accepted query must not cast the jsonb column to text, since that cast is what
            // would let a pattern run over it.
            EXPECT_EQ(std::get<Statement>(r).sql.find("\"data\"::text"), std::string::npos) << c.query;
        } else {
            ASSERT_TRUE(std::holds_alternative<RestError>(r)) << c.query;
            EXPECT_EQ(std::get<RestError>(r).code, c.code) << c.query;
        }
    }
}

TEST(RestService, ProcedureOfAPathAsItIsServed) {
    // Different spellings of one path must give the same name: %72 is r, %6A is j and %5F is an
    // underscore. A name may hold a quote or a space, but an empty name, a second segment, an
    // encoded slash, a NUL and a broken escape give none.
    struct Case {
        const char* route;
        const char* name;  // nullptr: none
    } cases[] = {
        {"/rpc/join_team_via_pilot_code", "join_team_via_pilot_code"},
        {"/rpc/join%5Fteam_via_pilot_code", "join_team_via_pilot_code"},
        {"/%72pc/%6Aoin", "join"},
        {"/rpc/we%22ird%20name", "we\"ird name"},
        {"/rpc/", nullptr},
        {"/rpc/a/b", nullptr},
        {"/rpc/a%2Fb", nullptr},
        {"/rpc/a%00", nullptr},
        {"/rpc/a%zz", nullptr},
        {"/team_data", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto got = procedure_of(c.route);
        if (c.name) {
            // value_or turns a missing name into a visible mismatch, where reading the empty
            // optional would be undefined.
            EXPECT_EQ(got.value_or("<none>"), c.name) << c.route;
        } else {
            EXPECT_FALSE(got) << c.route;
        }
    }
}

TEST(RestSql, UpsertTargetsThePrimaryKey) {
    auto snap = fixture();
    nlohmann::json body = {{"user_id", "u"}, {"data", {{"a", 1}}}, {"updated_at", "t"}};
    Prefer prefer;
    prefer.resolution = Prefer::Resolution::merge_duplicates;
    // The row travels by pointer. The select calls above pass nullptr there, as they have no body.
    auto r = build_table_statement(snap, "team_data", Action::insert, {}, prefer, &body);
    ASSERT_TRUE(std::holds_alternative<Statement>(r));
    auto& s = std::get<Statement>(r);
    // The conflict target comes from the snapshot's primary key and not from the request.
    EXPECT_NE(s.sql.find("on conflict (\"user_id\") do update set"), std::string::npos) << s.sql;
    EXPECT_EQ(s.sql.find("returning"), std::string::npos) << "minimal return needs no read access";
    nlohmann::json bad = {{"user_id", "u"}, {"role", "admin"}};
    auto e = build_table_statement(snap, "team_data", Action::insert, {}, prefer, &bad);
    ASSERT_TRUE(std::holds_alternative<RestError>(e));
    // A body key that is no column of the table is refused with PGRST204 and not silently left
    // out.
    EXPECT_EQ(std::get<RestError>(e).code, "PGRST204");
}

TEST(RestSql, FunctionCallsBindNamedArguments) {
    auto snap = fixture();
    auto call = build_rpc_statement(snap, "add", {{"p_a", 2}});
    ASSERT_TRUE(std::holds_alternative<Statement>(call));
    // Arguments are passed by name, so leaving out p_b does not shift the others. The cast names
    // the declared type because the value itself is bound as the text "2".
    EXPECT_NE(std::get<Statement>(call).sql.find("\"p_a\" := $1::integer"), std::string::npos);
    EXPECT_EQ(std::get<Statement>(call).params, korvana::db::Params{"2"});

    auto arr = build_rpc_statement(snap, "ids", {{"p_ids", {1, 2}}});
    // A JSON array becomes a PostgreSQL array literal with each element in quotes, so [1,2] is
    // bound as {"1","2"}.
    EXPECT_EQ(std::get<Statement>(arr).params, korvana::db::Params{"{\"1\",\"2\"}"});

    // In turn: the required p_a is missing, p_x is unknown, and no arguments at all. Each gives
    // 404, since no function fits the given names.
    for (auto args : {nlohmann::json{{"p_b", 1}}, nlohmann::json{{"p_a", 1}, {"p_x", 1}}, nlohmann::json::object()}) {
        auto r = build_rpc_statement(snap, "add", args);
        ASSERT_TRUE(std::holds_alternative<RestError>(r)) << args.dump();
        EXPECT_EQ(std::get<RestError>(r).status, 404);
    }
    // Arguments are matched by name, so an array is refused even when it is empty.
    EXPECT_TRUE(std::holds_alternative<RestError>(build_rpc_statement(snap, "add", nlohmann::json::array())));
}

TEST(RestErrors, StatusBySqlstate) {
    struct Case {
        const char* state;
        bool anon;
        int status;
    } cases[] = {
        {"P0001", false, 400}, {"42501", true, 401}, {"42501", false, 403}, {"23505", false, 409},
        {"23503", false, 409}, {"23502", false, 400}, {"22P02", false, 400}, {"42883", false, 404},
        {"42P01", false, 404}, {"08006", false, 503}, {"53300", false, 503}, {"XX000", false, 500},
        {"PT403", false, 403}, {"PT999", false, 500}, {"PT200", false, 500},
    };
    // The same 42501, insufficient privilege, gives 401 to an anonymous caller and 403 to a
    // signed-in one. A code starting with PT carries the status in its last three digits: PT403
    // gives 403, while PT999 and PT200 name no error status and fall back to 500.
    for (const auto& c : cases) EXPECT_EQ(status_for_sqlstate(c.state, c.anon), c.status) << c.state;
}

TEST(RestRange, ParsesAndNarrowsLimitAndOffset) {
    // Both ends of a range are included, so 0-9 is 10 rows and 5-5 is one. An open range such as
    // 10- sets no limit.
    struct Case {
        const char* header;
        std::optional<long long> limit, offset;  // of the query before
        bool valid;
        std::optional<long long> want_limit, want_offset;
    } cases[] = {
        {"0-9", {}, {}, true, 10, 0},
        {" 5-5 ", {}, {}, true, 1, 5},
        {"10-", {}, {}, true, std::nullopt, 10},
        {"0-9", 3, {}, true, 3, 0},         // the query's limit is smaller
        {"2-9", 5, 10, true, 3, 12},        // counted within offset..offset+limit
        {"9223372036854775806-", {}, 5, true, std::nullopt, 9223372036854775807LL},
        {"5-4", {}, {}, false, {}, {}},
        {"-5", {}, {}, false, {}, {}},
        {"a-b", {}, {}, false, {}, {}},
        {"0-99999999999999999999", {}, {}, false, {}, {}},
        {"items=0-9", {}, {}, false, {}, {}},
        {"", {}, {}, false, {}, {}},
    };
    for (const auto& c : cases) {
        auto r = parse_range(c.header);
        ASSERT_EQ(r.has_value(), c.valid) << c.header;
        // A refused header leaves nothing to apply, so the wanted values of those rows are not
        // looked at.
        if (!r) continue;
        Query q;
        q.limit = c.limit;
        q.offset = c.offset;
        // The range counts inside the query's own window. With limit 5 and offset 10 the window
        // ends before row 15; 2-9 asks for 8 rows from row 12, and only 15 - 12 = 3 remain. An
        // offset sum too large for 64 bits stops at the largest value and does not wrap to a
        // negative one.
        apply_range(q, *r);
        EXPECT_EQ(q.limit, c.want_limit) << c.header;
        EXPECT_EQ(q.offset, c.want_offset) << c.header;
    }
}
