// Frames, bindings, filters and change payloads of the realtime endpoint.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "realtime/bindings.h"
#include "realtime/change.h"
#include "realtime/protocol.h"

using namespace korvana::realtime;
using nlohmann::json;

TEST(RealtimeFrames, ParsesAndEchoesRefsUnchanged) {
    // The first two elements are join_ref "6" and ref "7". They differ so that a reply which
    // swapped them would fail.
    auto p = parse_message(
        R"(["6","7","realtime:team_data_u1","phx_join",{"config":{},"access_token":"t"}])");
    ASSERT_TRUE(p.message) << p.error;
    EXPECT_EQ(p.message->topic, "realtime:team_data_u1");
    EXPECT_EQ(p.message->event, "phx_join");
    // Both sides are parsed before comparing, so the order of the object's keys plays no part
    // here.
    EXPECT_EQ(json::parse(reply(*p.message, "ok", json::object())),
              json::parse(R"(["6","7","realtime:team_data_u1","phx_reply",
                              {"status":"ok","response":{}}])"));

    auto hb = parse_message(R"([null,"8","phoenix","heartbeat",{}])");
    ASSERT_TRUE(hb.message);
    // This one compares the exact text. A null join_ref must come back as null and not as an empty
    // string, and the JSON library writes object keys in sorted order, so response precedes
    // status.
    EXPECT_EQ(reply(*hb.message, "ok", json::object()),
              R"([null,"8","phoenix","phx_reply",{"response":{},"status":"ok"}])");
}

TEST(RealtimeFrames, RefusesMalformedFrames) {
    // The rules broken here: the frame is valid JSON in valid UTF-8, an array of exactly five
    // elements, refs are strings or null, the topic is a string and the payload is an object.
    for (const char* text : {
             "", "not json",
             R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"1"})",  // vsn 1 shape
             R"([null,"1","phoenix","heartbeat"])",
             R"([null,"1","phoenix","heartbeat",{},"extra"])",
             R"([null,["1"],"phoenix","heartbeat",{}])", R"([null,"1",7,"heartbeat",{}])",
             R"([null,"1","phoenix","heartbeat",[]])",
             "[null,\"1\",\"phoenix\",\"\xff\",{}]",  // invalid UTF-8
         }) {
        auto p = parse_message(text);
        EXPECT_FALSE(p.message) << text;
        // A refused frame must also say why, so an empty error counts as a failure.
        EXPECT_FALSE(p.error.empty()) << text;
    }
}

TEST(RealtimeFilters, ParsesTheLibraryForms) {
    std::string err;
    // The column ends at the equals sign and the comparison at the first dot. The rest is the
    // value, hyphens included.
    auto f = parse_filter("user_id=eq.11111111-2222-4333-8444-555555555555", err);
    ASSERT_TRUE(f) << err;
    ASSERT_EQ(f->conditions.size(), 1u);
    EXPECT_EQ(f->conditions[0].column, "user_id");
    EXPECT_EQ(f->conditions[0].values,
              std::vector<std::string>{"11111111-2222-4333-8444-555555555555"});

    // Builder output: several conditions, quoted values with commas, quotes and backslashes.
    f = parse_filter(R"(name=eq."a,b \"c\" \\d",id=in.(1,"2,3",4),note=eq.x=y.z)", err);
    // Commas separate conditions only outside quotes and parentheses, so this text holds three
    // conditions although it has five commas.
    ASSERT_TRUE(f) << err;
    ASSERT_EQ(f->conditions.size(), 3u);
    EXPECT_EQ(f->conditions[0].values[0], R"(a,b "c" \d)");
    EXPECT_EQ(f->conditions[1].comparison, Comparison::in);
    EXPECT_EQ(f->conditions[1].values, (std::vector<std::string>{"1", "2,3", "4"}));
    // Only the first equals sign and the first dot split a condition. Later ones belong to the
    // value, so x=y.z stays whole.
    EXPECT_EQ(f->conditions[2].values[0], "x=y.z");

    // In turn: no comparison, no value, no column, an unsupported comparison, a negation, a list
    // without parentheses, an unclosed quote and an unclosed list.
    for (const char* bad : {"user_id", "user_id=eq", "=eq.1", "a=like.x%", "a=not.eq.1", "a=in.1,2",
                            "a=eq.\"open", "a=in.(1,2"}) {
        // Cleared in each round, or a message left by the previous text would satisfy the check
        // below.
        err.clear();
        EXPECT_FALSE(parse_filter(bad, err)) << bad;
        EXPECT_FALSE(err.empty()) << bad;
    }
}

TEST(RealtimeFilters, MatchesRowValuesByColumnType) {
    // An empty value stands for SQL NULL, and type is the column's type name, which decides how
    // the two texts are compared.
    struct Case {
        const char* filter;
        std::optional<std::string> value;
        const char* type;
        bool holds;
    };
    // Numbers compare by value: 1.0 equals 1, and 10 is greater than 9 although it sorts first as
    // text. 9007199254740993 is 2^53 + 1, which a double rounds to 9007199254740992, so comparing
    // through double would wrongly report a match. A uuid ignores letter case, and a value that
    // cannot be read as a number gives false, not an error.
    const Case cases[] = {
        {"c=eq.ABCDEF00-0000-4000-8000-000000000000", "abcdef00-0000-4000-8000-000000000000",
         "uuid", true},
        {"c=eq.abcdef00-0000-4000-8000-000000000001", "abcdef00-0000-4000-8000-000000000000",
         "uuid", false},
        {"c=eq.Abc", "abc", "text", false},  // text compares exactly
        {"c=eq.1.0", "1", "numeric", true},
        {"c=eq.9007199254740993", "9007199254740992", "int8", false},  // beyond double
        {"c=gt.9", "10", "int4", true},                                // not "10" < "9"
        {"c=lte.10", "10", "int4", true},
        {"c=lt.b", "a", "text", true},
        {"c=neq.5", "5", "int4", false},
        {"c=neq.5", std::nullopt, "int4", false},  // NULL never matches
        {"c=eq.5", "five", "int4", false},
        {"c=eq.true", "t", "bool", true},
        {"c=eq.false", "true", "bool", false},
        {"c=in.(1,2,3)", "2", "int4", true},
        {"c=in.(1,2,3)", "4", "int4", false},
    };
    for (const auto& c : cases) {
        std::string err;
        auto f = parse_filter(c.filter, err);
        ASSERT_TRUE(f) << c.filter << ": " << err;
        // Each filter above is a single condition, a list such as in.(1,2,3) included, so checking
        // the first one covers it.
        EXPECT_EQ(condition_holds(f->conditions[0], c.value, c.type), c.holds)
            << c.filter << " vs " << c.value.value_or("NULL") << " (" << c.type << ")";
    }
}

TEST(RealtimeBindings, ReadsJoinConfigAndKeepsEntriesForTheReply) {
    // The three entries go from narrow to wide: one table with a filter, a schema without a table,
    // and any schema for deletes only. The event may be written in lower case.
    auto join = json::parse(R"({"config":{"broadcast":{"ack":false,"self":false},
        "postgres_changes":[
          {"event":"UPDATE","schema":"public","table":"team_data","filter":"user_id=eq.u1"},
          {"event":"*","schema":"public"},
          {"event":"delete","schema":"*","table":null}],
        "private":false},"access_token":"x"})");
    auto p = parse_bindings(join);
    ASSERT_TRUE(p.error.empty()) << p.error;
    ASSERT_EQ(p.bindings.size(), 3u);
    // echo keeps the client's entry as it was sent, so the join reply can repeat it.
    EXPECT_EQ(p.bindings[0].echo, join["config"]["postgres_changes"][0]);
    EXPECT_FALSE(p.bindings[2].echo.contains("table"));  // null and absent are the same

    struct Case {
        size_t binding;
        const char* schema;
        const char* table;
        Operation op;
        bool covered;
    };
    // Schema, table and operation must all fit. Binding 0 fails when any one of them differs,
    // binding 1 takes any table of public, and binding 2 takes any table anywhere but only
    // deletes. The row filter is not part of this check: binding 0 covers its table although no
    // row value is given.
    for (const auto& c : std::vector<Case>{
             {0, "public", "team_data", Operation::update, true},
             {0, "public", "team_data", Operation::insert, false},
             {0, "public", "other", Operation::update, false},
             {0, "private", "team_data", Operation::update, false},
             {1, "public", "anything", Operation::del, true},
             {1, "other", "anything", Operation::del, false},
             {2, "other", "x", Operation::del, true},
             {2, "other", "x", Operation::update, false},
         })
        EXPECT_EQ(binding_covers(p.bindings[c.binding], c.schema, c.table, c.op), c.covered)
            << c.binding << " " << c.schema << "." << c.table;

    // A config without postgres_changes is not an error. It yields no bindings.
    EXPECT_TRUE(parse_bindings(json::parse(R"({"config":{}})")).bindings.empty());
    // In turn: not a list, a missing event, an unknown event, a table that is not a string, a
    // filter without a table, and a filter with an unsupported comparison, whose error must reach
    // the caller.
    for (const char* bad : {
             R"({"config":{"postgres_changes":{}}})",
             R"({"config":{"postgres_changes":[{"schema":"public"}]}})",
             R"({"config":{"postgres_changes":[{"event":"TRUNCATE","schema":"public"}]}})",
             R"({"config":{"postgres_changes":[{"event":"*","table":5}]}})",
             R"({"config":{"postgres_changes":[{"event":"*","filter":"id=eq.1"}]}})",
             R"({"config":{"postgres_changes":[{"event":"*","table":"t","filter":"id=like.1"}]}})",
         })
        EXPECT_FALSE(parse_bindings(json::parse(bad)).error.empty()) << bad;
}

TEST(RealtimeChanges, ParsesTriggerNotifications) {
    auto n = parse_notification(
        R"({"schema":"public","table":"team_data","type":"UPDATE","key":{"user_id":"u1"}})");
    // Both parts are checked, because a schema notification parses well but carries no change to
    // look into.
    ASSERT_TRUE(n && n->change);
    EXPECT_EQ(n->change->operation, Operation::update);
    ASSERT_EQ(n->change->key.size(), 1u);
    EXPECT_EQ(n->change->key[0].second, "u1");

    n = parse_notification(R"({"ddl":true})");
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->ddl);

    // The number 1 is refused as a key value although it is valid JSON: a key carries its values
    // as text.
    for (const char* bad :
         {"", "x", R"({"schema":"public","table":"t","type":"TRUNCATE","key":{"a":"1"}})",
          R"({"schema":"public","table":"t","type":"INSERT","key":{}})",
          R"({"schema":"public","table":"t","type":"INSERT","key":{"a":1}})"})
        EXPECT_FALSE(parse_notification(bad)) << bad;
}

TEST(RealtimeChanges, RowsQueryQuotesNamesAndBindsValues) {
    // The arguments after the table name are the columns of the record, the columns that filters
    // need, the key columns, and the number of rows to read.
    std::vector<Column> cols{{"id", "text"}, {"data", "jsonb"}, {"meta", "json"}};
    auto sql = rows_query("public", "odd\"table", cols, {"id"}, {"id", "n"}, 2);
    // A quote inside a name is doubled, so the name cannot end its own quoting early.
    EXPECT_NE(sql.find(R"("public"."odd""table" t)"), std::string::npos) << sql;
    // Two key columns for two rows make four placeholders, numbered row by row. The values must be
    // bound in that order: both columns of the first row, then both of the second.
    EXPECT_NE(sql.find(R"(WHERE (t."id", t."n") IN (($1, $2), ($3, $4)))"), std::string::npos) << sql;
    // json and jsonb values are read as their text, once; the others through to_json; then
    // the filters' columns and the key as text.
    EXPECT_NE(sql.find(R"(SELECT to_json(t."id")::text, t."data"::text, t."meta"::text, t."id"::text, )"
                       R"(t."id"::text, t."n"::text FROM)"),
              std::string::npos)
        << sql;
    // With no record columns a NULL keeps the first place of the select list. A single key column
    // needs no row parentheses, and three rows give $1 to $3.
    auto one = rows_query("public", "notes", {}, {}, {"id"}, 3);
    EXPECT_EQ(one, R"(SELECT NULL, t."id"::text FROM "public"."notes" t WHERE t."id" IN ($1, $2, $3))");
}

TEST(RealtimeChanges, RecordIsTheRowAsJson) {
    // The values must arrive as rows_query selects them: already JSON for ordinary columns, plain
    // text for json and jsonb. The last name holds a quote and a line break to show that names are
    // escaped as well.
    std::vector<Column> cols{
        {"id", "int8"}, {"data", "jsonb"}, {"meta", "json"}, {"odd\"name\n", "text"}};
    using V = std::vector<std::optional<std::string_view>>;
    // The expected text is compared byte by byte. The spaces in {"a": [1, 2]} survive, so the
    // column's text is placed into the record as it stands and not parsed and written again.
    struct Case {
        V values;
        const char* record;
    } cases[] = {
        {{"7", R"({"a": [1, 2]})", R"( [true] )", R"("x\"y")"},
         R"({"id":7,"data":{"a": [1, 2]},"meta": [true] ,"odd\"name\n":"x\"y"})"},
        // JSON strings in json/jsonb columns travel as a string holding their JSON text.
        {{"7", R"("tab\there")", " \"s\"", std::nullopt},
         R"({"id":7,"data":"\"tab\\there\"","meta":" \"s\"","odd\"name\n":null})"},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         R"({"id":null,"data":null,"meta":null,"odd\"name\n":null})"},
    };
    for (const auto& c : cases) {
        auto record = record_json(cols, c.values);
        EXPECT_EQ(record, c.record);
        // Since the record is put together from pieces of text, it is parsed once more to prove
        // that the result is valid JSON.
        EXPECT_NO_THROW((void)json::parse(record)) << record;
    }
    EXPECT_EQ(json_string("a\x01\x1f\b\f\r\\/é"), R"("a\u0001\u001f\b\f\r\\/é")");
    // After one parse the data column still shows its outer quotes and backslash: the client
    // receives JSON text, which it has to parse a second time.
    EXPECT_EQ(json::parse(record_json(cols, {"1", R"("a\"b")", std::nullopt, "null"}))["data"],
              R"("a\"b")");
}

TEST(RealtimeChanges, FrameCarriesWhatTheLibraryNeeds) {
    Change c{"public",
             "team_data",
             Operation::update,
             {{"user_id", "u1"}},
             iso_timestamp_ms(1746100800456)};
    // The record is a shared string, so frames for several channels can point to one copy of a
    // row.
    auto record = std::make_shared<const std::string>(R"({"user_id":"u1","data":{"score":7}})");
    auto out = change_frame("realtime:team_data_u1", {1002, 7}, c,
                            columns_json({{"user_id", "uuid"}, {"data", "jsonb"}}), record);
    // Comparing shared pointers compares addresses, so another string with equal text would fail
    // here.
    EXPECT_EQ(out.parts[1], record);  // the row is shared, not copied
    auto frame = json::parse(out.joined());
    EXPECT_EQ(frame[0], nullptr);
    EXPECT_EQ(frame[2], "realtime:team_data_u1");
    EXPECT_EQ(frame[3], "postgres_changes");
    // The ids keep the order they were given in and are not sorted.
    EXPECT_EQ(frame[4]["ids"], json::parse("[1002,7]"));
    auto data = frame[4]["data"];
    EXPECT_EQ(data["type"], "UPDATE");
    // 1746100800456 splits into 1746100800 seconds and 456 milliseconds, which have to survive as
    // .456.
    EXPECT_EQ(data["commit_timestamp"], "2025-05-01T12:00:00.456Z");
    EXPECT_EQ(data["record"]["data"]["score"], 7);
    // Even for an update, old_record holds just the key and not the earlier values of the row.
    EXPECT_EQ(data["old_record"], json::parse(R"({"user_id":"u1"})"));
    EXPECT_EQ(data["columns"][1], json::parse(R"({"name":"data","type":"jsonb"})"));
    EXPECT_TRUE(data["errors"].is_null());
    // size() has to count all parts, the shared row included, to agree with the length of the
    // joined text.
    EXPECT_EQ(out.size(), out.joined().size());

    c.operation = Operation::del;
    // A delete has no row to send. The null pointer becomes JSON null in record, and the key in
    // old_record is what tells the client which row went.
    frame = json::parse(change_frame("t", {1}, c, "[]", nullptr).joined());
    EXPECT_EQ(frame[4]["data"]["type"], "DELETE");
    EXPECT_TRUE(frame[4]["data"]["record"].is_null());
    EXPECT_EQ(frame[4]["data"]["old_record"]["user_id"], "u1");
}
