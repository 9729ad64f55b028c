// A row change as the database announces it, and the texts built from it: the SELECT that
// reads the changed row as a subscriber, and the postgres_changes frame that carries it.
//
// The triggers of realtime.sql send pg_notify payloads that name the row, never its content
// (NOTIFY payloads are limited to 8000 bytes; rows are not):
//   {"schema":"public","table":"team_data","type":"UPDATE","key":{"user_id":"<text>"}}
// and, after DDL that may change which tables are published or how they look, {"ddl":true}.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "realtime/bindings.h"

namespace korvana::realtime {

inline constexpr std::string_view notify_channel = "korvana_realtime";

struct Change {
    std::string schema;
    std::string table;
    Operation operation = Operation::update;
    std::vector<std::pair<std::string, std::optional<std::string>>> key;  // column, text value
    std::string commit_timestamp;  // ISO 8601 UTC, stamped when the notification arrives
};

struct Notification {
    std::optional<Change> change;
    bool ddl = false;  // table definitions or the publication may have changed
};

// nullopt for a payload that is not one of ours.
std::optional<Notification> parse_notification(std::string_view payload);

struct Column {
    std::string name;
    std::string type;  // pg_type.typname: "uuid", "jsonb", "_int4", ...
};

// "2026-12-15T10:42:11.786Z" for a time point given in milliseconds since the epoch.
std::string iso_timestamp_ms(long long epoch_ms);

// The query that reads `rows` changed rows of one table, named by their keys: one result
// column per table column, each the JSON text of its value (json and jsonb values as their own
// text, the others through to_json), then the text form of each of `extra` (columns that
// filters compare), then the text form of each key column (as the notification carries it),
// which tells the rows apart. The key values are its parameters, row after row, each row's
// in the order of `key_columns`. record_json() puts a row together from the first
// max(columns.size(), 1) results. A json/jsonb value is converted to text once, with no other
// look at it: a document of megabytes costs one pass of the database's JSON output.
std::string rows_query(const std::string& schema, const std::string& table,
                       const std::vector<Column>& columns, const std::vector<std::string>& extra,
                       const std::vector<std::string>& key_columns, size_t rows);

// `text` as a JSON string literal, escaped as the database escapes JSON strings.
std::string json_string(std::string_view text);

// The row as JSON text, {"column":value,...} in the table's column order, the same text that
// row_to_json gives, except that json/jsonb values that are JSON strings are sent as a string
// holding their JSON text, because the library JSON-parses every string it receives in such a
// column. `values` are the first columns.size() results of rows_query (nullopt for NULL).
std::string record_json(const std::vector<Column>& columns,
                        const std::vector<std::optional<std::string_view>>& values);

// [{"name":..,"type":..},...]
std::string columns_json(const std::vector<Column>& columns);

// A frame split into parts so that one large row is shared by every frame that carries it.
struct Outgoing {
    std::vector<std::shared_ptr<const std::string>> parts;
    size_t size() const;
    std::string joined() const;
};

// [null,null,topic,"postgres_changes",{"ids":[...],"data":{...,"record":<row>}}]. `record` is
// the row's JSON text (null for a DELETE, whose old_record carries the key only).
Outgoing change_frame(std::string_view topic, const std::vector<long long>& ids,
                      const Change& change, const std::string& columns,
                      std::shared_ptr<const std::string> record);

}  // namespace korvana::realtime
