/*
 * Takes a change from its database notification to the frame sent to a subscriber.
 * parse_notification validates the payload into a Change, rows_query builds the statement that
 * reads the changed rows by key, and record_json and columns_json turn the result into JSON text.
 * change_frame then joins that text with topic and binding ids into an Outgoing, a list of shared
 * string parts. The record is passed as a shared pointer, so one rendered row can serve several
 * frames without being copied.
 */
#include "realtime/change.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "db/pg.h"
#include "util/json.h"

namespace korvana::realtime {

std::optional<Notification> parse_notification(std::string_view payload) {
    // Any role may NOTIFY on this channel: the payload is outside input like any other.
    auto doc = util::parse_json(payload, 8);
    // Whatever does not have the expected form gives nullopt; nothing is repaired or guessed.
    if (!doc.is_object()) return std::nullopt;
    Notification n;
    if (auto ddl = doc.find("ddl"); ddl != doc.end()) {
        // A ddl notice must be exactly {"ddl":true}; a second member or another value refuses it.
        if (*ddl != true || doc.size() != 1) return std::nullopt;
        n.ddl = true;
        return n;
    }
    auto schema = doc.find("schema"), table = doc.find("table"), type = doc.find("type"),
         key = doc.find("key");
    // find results may be dereferenced only after the check against end(), so the order within
    // each pair matters.
    if (schema == doc.end() || !schema->is_string() || table == doc.end() || !table->is_string() ||
        type == doc.end() || !type->is_string() || key == doc.end() || !key->is_object())
        return std::nullopt;
    auto op = parse_operation(type->get<std::string>());
    // The operation must be in upper case here. A key needs 1 to 32 columns, since without one no
    // row could be looked up.
    if (!op || key->empty() || key->size() > 32) return std::nullopt;
    Change c;
    c.schema = schema->get<std::string>();
    c.table = table->get<std::string>();
    // Names as PostgreSQL allows them (at most 63 bytes, no NUL).
    auto name_ok = [](const std::string& s) {
        return !s.empty() && s.size() <= 63 && s.find('\0') == std::string::npos;
    };
    if (!name_ok(c.schema) || !name_ok(c.table)) return std::nullopt;
    c.operation = *op;
    for (const auto& [name, value] : key->items()) {
        if (!name_ok(name)) return std::nullopt;
        // PostgreSQL text cannot hold a NUL byte, so such a value could not belong to a real row.
        if (value.is_string() &&
            value.get_ref<const std::string&>().find('\0') != std::string::npos)
            return std::nullopt;
        // Key values come as text or null; numbers and nested values are refused, not converted.
        if (value.is_string())
            c.key.emplace_back(name, value.get<std::string>());
        else if (value.is_null())
            c.key.emplace_back(name, std::nullopt);
        else
            return std::nullopt;
    }
    n.change = std::move(c);
    return n;
}

std::string iso_timestamp_ms(long long epoch_ms) {
    // Whole seconds go through gmtime_r and the remainder becomes the fraction: 1500 gives
    // 1970-01-01T00:00:01.500Z. gmtime_r fills a local tm, so threads do not share a buffer.
    std::time_t secs = static_cast<std::time_t>(epoch_ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(epoch_ms % 1000));
    return buf;
}

namespace {

bool is_json_type(const std::string& type) {
    return type == "json" || type == "jsonb";
}

}  // namespace

// Each result row holds the columns as JSON text, then extra, then the key columns as plain text.
// The key is selected too because SQL promises no row order and leaves out rows that no longer
// exist. Parameters are numbered row by row: keys a and b with two rows give (t.a, t.b) IN (($1,
// $2), ($3, $4)). At least one key column and one row are needed, or the IN list would be empty
// and the SQL invalid.
std::string rows_query(const std::string& schema, const std::string& table,
                       const std::vector<Column>& columns, const std::vector<std::string>& extra,
                       const std::vector<std::string>& key_columns, size_t rows) {
    using db::quote_ident;
    std::string sql = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) sql += ", ";
        auto c = "t." + quote_ident(columns[i].name);
        // json text is already JSON and is only cast; other types go through to_json, so the text
        // abc arrives as "abc" with its quotes. NULL stays SQL NULL either way.
        sql += is_json_type(columns[i].type) ? c + "::text" : "to_json(" + c + ")::text";
    }
    // The parts below begin with a comma, so something has to stand before them. This placeholder
    // takes one result field, which shifts the others by one.
    if (columns.empty()) sql += "NULL";
    for (const auto& e : extra) sql += ", t." + quote_ident(e) + "::text";
    for (const auto& k : key_columns) sql += ", t." + quote_ident(k) + "::text";
    sql += " FROM " + quote_ident(schema) + "." + quote_ident(table) + " t WHERE ";
    const bool several = key_columns.size() > 1;
    if (several) sql += "(";
    for (size_t i = 0; i < key_columns.size(); ++i)
        sql += (i ? ", t." : "t.") + quote_ident(key_columns[i]);
    sql += several ? ") IN (" : " IN (";
    size_t param = 0;
    for (size_t r = 0; r < rows; ++r) {
        sql += r ? ", " : "";
        if (several) sql += "(";
        for (size_t i = 0; i < key_columns.size(); ++i)
            sql += (i ? ", $" : "$") + std::to_string(++param);
        if (several) sql += ")";
    }
    return sql + ")";
}

std::string json_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        // Where char is signed, UTF-8 bytes above 0x7f are negative and would pass the c < 0x20
        // test below; as unsigned they are copied unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string record_json(const std::vector<Column>& columns,
                        const std::vector<std::optional<std::string_view>>& values) {
    // An estimate for reserve only: 2 for the braces, then per column 4 for two quotes, colon and
    // comma, plus the value or the 4 letters of null. Escaped names may need more, and the string
    // then grows.
    size_t size = 2;
    for (size_t i = 0; i < columns.size(); ++i)
        size +=
            columns[i].name.size() + 4 + (i < values.size() && values[i] ? values[i]->size() : 4);
    std::string out;
    out.reserve(size);
    out += '{';
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) out += ',';
        out += json_string(columns[i].name);
        out += ':';
        // Missing values count as null. Values beyond the columns are ignored, so a row of
        // rows_query may be passed with its extra and key fields still at the end.
        if (i >= values.size() || !values[i]) {
            out += "null";
            continue;
        }
        // A json value keeps the white space it was written with; a JSON string is the only
        // value that starts with a quote.
        std::string_view value = *values[i];
        auto first = value.find_first_not_of(" \t\n\r");
        // A JSON string in a json column is encoded once more: the text "a" goes out as "\"a\"",
        // so decoding the record gives back the column's JSON text. Objects, arrays and numbers
        // are inserted as they are.
        if (is_json_type(columns[i].type) && first != std::string_view::npos && value[first] == '"')
            out += json_string(value);
        else
            out += value;
    }
    out += '}';
    return out;
}

std::string columns_json(const std::vector<Column>& columns) {
    auto arr = nlohmann::json::array();
    for (const auto& c : columns) arr.push_back({{"name", c.name}, {"type", c.type}});
    // With the replace handler, invalid UTF-8 becomes the replacement character; the default
    // handler would throw.
    return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

size_t Outgoing::size() const {
    size_t n = 0;
    for (const auto& p : parts) n += p->size();
    return n;
}

std::string Outgoing::joined() const {
    std::string out;
    out.reserve(size());
    for (const auto& p : parts) out += *p;
    return out;
}

Outgoing change_frame(std::string_view topic, const std::vector<long long>& ids,
                      const Change& change, const std::string& columns,
                      std::shared_ptr<const std::string> record) {
    auto key = nlohmann::json::object();
    // A key column without a value becomes JSON null and is not left out.
    for (const auto& [name, value] : change.key)
        key[name] = value ? nlohmann::json(*value) : nlohmann::json();
    nlohmann::json head = {{"schema", change.schema},
                           {"table", change.table},
                           {"commit_timestamp", change.commit_timestamp},
                           {"type", operation_name(change.operation)},
                           {"errors", nullptr}};
    // The old row is known only by its key, so old_record holds just the key columns; an insert
    // has no old row.
    if (change.operation != Operation::insert) head["old_record"] = key;
    auto dump = [](const nlohmann::json& j) {
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    // head is an object: drop its closing brace and continue it with columns and record.
    auto data = dump(head);
    // head has members in each case, so the text that follows can start with a comma.
    data.pop_back();
    auto prefix = std::make_shared<std::string>();
    *prefix = "[null,null," + dump(std::string(topic)) +
              ",\"postgres_changes\",{\"ids\":" + dump(ids) + ",\"data\":" + data +
              ",\"columns\":" + columns + ",\"record\":";
    Outgoing out;
    out.parts.push_back(std::move(prefix));
    // A deleted row has no new record, and a row that could not be supplied is sent as null too.
    if (change.operation == Operation::del || !record)
        out.parts.push_back(std::make_shared<const std::string>("null"));
    else
        out.parts.push_back(std::move(record));
    // Closes data, then the payload object, then the outer array, all opened in prefix.
    out.parts.push_back(std::make_shared<const std::string>("}}]"));
    return out;
}

}  // namespace korvana::realtime
