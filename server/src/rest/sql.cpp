/*
 * Builds PostgreSQL text and its parameter list from a table request or a function call, or
 * returns a RestError in its place. build_table_statement looks the table up, checks the selected
 * columns and branches on the action, while where_clause and tail_clause supply the end of the
 * text; build_rpc_statement picks an overload by argument names and wraps the call. The clauses
 * share one parameter list, and a placeholder's number is the list's length just after its push,
 * so the order of pushes is part of the SQL. Names from the request are looked up in the catalogue
 * snapshot before they are quoted into the statement, and the first failed check ends the build.
 */
#include "rest/sql.h"

#include <algorithm>
#include <set>

namespace korvana::rest {
namespace {

using nlohmann::json;
using db::quote_ident;

// Put before table and function names so that the connection's search_path has no say in which
// object is meant.
const std::string schema = "\"public\".";

RestError unknown_table(const std::string& table) {
    return {404, "PGRST205", "Could not find the table 'public." + table + "' in the schema cache", "", ""};
}

RestError unknown_column(const std::string& table, const std::string& column) {
    return {400, "42703", "column " + table + "." + column + " does not exist", "", ""};
}

// Compares the whole type name, so an array type such as "jsonb[]" does not count as JSON here.
bool is_json_type(const std::string& type) { return type == "json" || type == "jsonb"; }

// A like/ilike pattern costs the database about (value length) x (pattern length) steps per
// row, and PostgreSQL does not look for a cancel while one value is matched: a long pattern
// over a large value would run past the statement timeout. Patterns are kept short, and
// json/jsonb values (the large documents) are not matched at all: as on the reference REST
// layer, like is not defined for them.
std::optional<RestError> check_like(const Table& t, const Filter& f) {
    // at() throws for a missing key, so where_clause tests the column with t.has before it calls
    // this.
    const std::string& type = t.types.at(f.column);
    if (is_json_type(type)) {
        // PostgreSQL's own operator names for like and ilike, so the message reads like the
        // database's error.
        const char* op = f.op == Op::like ? "~~" : "~~*";
        return RestError{404, "42883", "operator does not exist: " + type + " " + op + " unknown", "",
                         "No operator matches the given name and argument types. You might need to add explicit "
                         "type casts."};
    }
    const std::string& pattern = f.values[0];
    // Both spellings count, because where_clause later turns each * into %. "*a*b*c*" has four
    // wildcards and passes; a fifth is refused.
    auto wildcards = std::count_if(pattern.begin(), pattern.end(), [](char c) { return c == '*' || c == '%'; });
    if (pattern.size() > max_like_pattern_bytes || wildcards > max_like_wildcards) {
        return RestError{400, "PGRST100", "The pattern of a like or ilike filter is too long",
                         "A pattern has at most " + std::to_string(max_like_pattern_bytes) + " bytes and " +
                             std::to_string(max_like_wildcards) + " wildcards (* or %)",
                         ""};
    }
    return std::nullopt;
}

// Serves both the select and the returning list, so a written row comes back with the same columns
// and aliases as a read one. An empty selection means all columns.
std::string select_list(const Query& q) {
    if (q.select.empty()) return "*";
    std::string out;
    for (const auto& s : q.select) {
        if (!out.empty()) out += ", ";
        // The star has to stay outside quote_ident: in quotes it would name a column called *.
        if (s.column == "*") {
            out += "*";
        } else {
            out += quote_ident(s.column);
            if (!s.alias.empty()) out += " as " + quote_ident(s.alias);
        }
    }
    return out;
}

std::optional<RestError> check_select(const Table& t, const std::string& table, const Query& q) {
    for (const auto& s : q.select) {
        if (s.column != "*" && !t.has(s.column)) return unknown_column(table, s.column);
    }
    return std::nullopt;
}

// Joins the filters with "and" and appends their values to params, which may already hold entries.
// No filters give an empty string, leaving the statement without a where. On an error params may
// be partly filled, so callers drop the statement.
std::variant<std::string, RestError> where_clause(const Table& t, const std::string& table, const Query& q,
                                                  db::Params& params) {
    std::string out;
    for (const auto& f : q.filters) {
        if (!t.has(f.column)) return unknown_column(table, f.column);
        std::string col = quote_ident(f.column);
        // Pushes first and numbers afterwards, as placeholders start at $1. In an update the body
        // is already $1, so the first filter value becomes $2.
        auto param = [&](const std::string& v) {
            params.push_back(v);
            return "$" + std::to_string(params.size());
        };
        std::string cond;
        switch (f.op) {
            case Op::eq: cond = col + " = " + param(f.values[0]); break;
            case Op::neq: cond = col + " <> " + param(f.values[0]); break;
            case Op::gt: cond = col + " > " + param(f.values[0]); break;
            case Op::gte: cond = col + " >= " + param(f.values[0]); break;
            case Op::lt: cond = col + " < " + param(f.values[0]); break;
            case Op::lte: cond = col + " <= " + param(f.values[0]); break;
            case Op::like:
            case Op::ilike: {
                if (auto refused = check_like(t, f)) return *refused;
                std::string pattern = f.values[0];
                std::replace(pattern.begin(), pattern.end(), '*', '%');
                // The cast lets a pattern match columns that are not text: an integer 123 matches
                // "12*".
                cond = col + "::text " + (f.op == Op::like ? "like " : "ilike ") + param(pattern);
                break;
            }
            case Op::is: cond = col + " is " + f.values[0]; break;  // one of four keywords
            case Op::in: {
                if (f.values.empty()) {
                    // SQL has no empty "in ()". The constant matches no row, and negated it
                    // becomes "not (false)", which matches every row.
                    cond = "false";
                    break;
                }
                cond = col + " in (";
                for (size_t i = 0; i < f.values.size(); ++i) cond += (i ? ", " : "") + param(f.values[i]);
                cond += ")";
                break;
            }
        }
        // The brackets make "not" cover the whole condition. A comparison with a null column gives
        // null, and so does its negation, so such a row is left out either way.
        if (f.negate) cond = "not (" + cond + ")";
        out += (out.empty() ? " where " : " and ") + cond;
    }
    return out;
}

// Emits order, limit and offset in the sequence SQL expects. The two numbers are formatted here
// from parsed values and take no parameter.
std::variant<std::string, RestError> tail_clause(const Table& t, const std::string& table, const Query& q) {
    std::string out;
    for (const auto& o : q.order) {
        if (!t.has(o.column)) return unknown_column(table, o.column);
        out += (out.empty() ? " order by " : ", ") + quote_ident(o.column) + (o.descending ? " desc" : " asc");
        // When unset, PostgreSQL's default holds: nulls last for asc, nulls first for desc.
        if (o.nulls_first) out += *o.nulls_first ? " nulls first" : " nulls last";
    }
    if (q.limit) out += " limit " + std::to_string(*q.limit);
    if (q.offset) out += " offset " + std::to_string(*q.offset);
    return out;
}

// A writing statement can't be a plain subquery in from, so it goes into a with clause whose
// returned rows are aggregated. json_agg over no rows is NULL, hence the coalesce to '[]'; a write
// that touches nothing yields '[]' and 0.
std::string with_returning(const std::string& stmt, const Query& q) {
    return "with _r as (" + stmt + " returning " + select_list(q) +
           ") select coalesce(json_agg(_r), '[]')::text, count(*) from _r";
}

std::string join_columns(const std::vector<std::string>& cols) {
    std::string out;
    for (const auto& c : cols) out += (out.empty() ? "" : ", ") + quote_ident(c);
    return out;
}

// PostgreSQL array literal for a JSON array (flat arrays of scalars).
std::string array_literal(const json& a) {
    std::string out = "{";
    for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ",";
        if (a[i].is_null()) {
            out += "NULL";
            continue;
        }
        std::string v = a[i].is_string() ? a[i].get<std::string>() : a[i].dump();
        out += "\"";
        for (char c : v) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += "\"";
    }
    return out + "}";
}

}  // namespace

// Matches by code, so these literals must stay equal to those the builders use. The 42883 of
// check_like is left out: there the column exists and only its type is unsuitable.
bool is_unknown_name(const RestError& e) {
    return e.code == "PGRST205" || e.code == "PGRST202" || e.code == "42703" || e.code == "PGRST204";
}

// body must not be null for insert and update, which dereference it; select and remove don't read
// it.
std::variant<Statement, RestError> build_table_statement(const Snapshot& catalog, const std::string& table,
                                                         Action action, const Query& q, const Prefer& prefer,
                                                         const json* body, std::string_view body_text) {
    auto it = catalog.tables.find(table);
    if (it == catalog.tables.end()) return unknown_table(table);
    const Table& t = it->second;
    if (auto err = check_select(t, table, q)) return *err;
    const std::string tbl = schema + quote_ident(table);
    const bool represent = prefer.returning == Prefer::Return::representation;
    Statement st;

    if (action == Action::select) {
        auto where = where_clause(t, table, q, st.params);
        if (auto* e = std::get_if<RestError>(&where)) return *e;
        auto tail = tail_clause(t, table, q);
        if (auto* e = std::get_if<RestError>(&tail)) return *e;
        // Filter, sort and page are applied in the inner select, so the count covers the returned
        // page and not all matches: 25 matching rows with limit 10 give 10.
        st.sql = "select coalesce(json_agg(_r), '[]')::text, count(*) from (select " + select_list(q) + " from " +
                 tbl + std::get<std::string>(where) + std::get<std::string>(tail) + ") _r";
        return st;
    }

    if (action == Action::insert) {
        const bool many = body->is_array();
        const size_t row_count = many ? body->size() : 1;
        std::vector<std::string> cols;
        std::set<std::string> seen;
        // Collects the union of keys over all rows, in order of first sight, since one insert has
        // one column list. [{"a":1},{"a":2,"b":3}] gives a, b; the first row then gets NULL for b,
        // not the column's default.
        for (size_t i = 0; i < row_count; ++i) {
            const json& row = many ? (*body)[i] : *body;
            if (!row.is_object()) {
                return RestError{400, "PGRST102", "The body must be a JSON object or an array of objects", "", ""};
            }
            for (const auto& [k, v] : row.items()) {
                if (!t.has(k)) {
                    return RestError{400, "PGRST204",
                                     "Could not find the '" + k + "' column of '" + table + "' in the schema cache",
                                     "", ""};
                }
                if (seen.insert(k).second) cols.push_back(k);
            }
        }
        if (row_count == 0) {
            // An empty array writes nothing, yet the answer keeps the usual shape of a JSON text
            // and a bigint count.
            st.sql = "select '[]'::text, 0::bigint";
            return st;
        }
        std::string stmt;
        if (cols.empty()) {
            // "default values" inserts exactly one row, so it can stand for {} or [{}] but not for
            // several empty objects.
            if (row_count != 1) return RestError{400, "PGRST102", "Every object in the body is empty", "", ""};
            stmt = "insert into " + tbl + " default values";
        } else {
            // The client's own text is preferred because the parsed form holds fractions as
            // doubles, and dumping it could lose digits of a long numeric. A single object is put
            // in brackets, as json_populate_recordset takes an array.
            if (body_text.empty())
                st.params.push_back(many ? body->dump() : "[" + body->dump() + "]");
            else
                st.params.push_back(many ? std::string(body_text) : "[" + std::string(body_text) + "]");
            // All rows travel in one parameter, whatever their number, and the table's row type
            // converts the values. Columns that no row names are left off the list and so take
            // their defaults.
            stmt = "insert into " + tbl + " (" + join_columns(cols) + ") select " + join_columns(cols) +
                   " from json_populate_recordset(null::" + tbl + ", $1::json)";
        }
        if (prefer.resolution != Prefer::Resolution::none) {
            // Columns named by the request win over the primary key. PostgreSQL itself demands a
            // unique index or constraint that fits them.
            std::vector<std::string> target = q.on_conflict.empty() ? t.primary_key : q.on_conflict;
            if (target.empty()) {
                return RestError{400, "PGRST100", "Upsert on '" + table + "' needs on_conflict: it has no primary key",
                                 "", ""};
            }
            for (const auto& c : target) {
                if (!t.has(c)) return unknown_column(table, c);
            }
            stmt += " on conflict (" + join_columns(target) + ")";
            // "do update set" needs at least one assignment, so a row of defaults can only be
            // skipped on conflict.
            if (prefer.resolution == Prefer::Resolution::ignore_duplicates || cols.empty()) {
                stmt += " do nothing";
            } else {
                stmt += " do update set ";
                for (size_t i = 0; i < cols.size(); ++i) {
                    stmt += (i ? ", " : "") + quote_ident(cols[i]) + " = excluded." + quote_ident(cols[i]);
                }
            }
        }
        // Without representation the bare statement returns no rows, only the command's status.
        st.sql = represent ? with_returning(stmt, q) : stmt;
        return st;
    }

    if (action == Action::update) {
        if (!body->is_object()) return RestError{400, "PGRST102", "The body must be a JSON object", "", ""};
        std::vector<std::string> cols;
        for (const auto& [k, v] : body->items()) {
            if (!t.has(k)) {
                return RestError{400, "PGRST204",
                                 "Could not find the '" + k + "' column of '" + table + "' in the schema cache", "",
                                 ""};
            }
            cols.push_back(k);
        }
        // An empty object changes nothing, so neither the table nor the filters are looked at any
        // further.
        if (cols.empty()) {
            st.sql = "select '[]'::text, 0::bigint";
            return st;
        }
        // Must come before where_clause pushes its values, because the text below refers to the
        // body as $1.
        st.params.push_back(body_text.empty() ? body->dump() : std::string(body_text));
        std::string source = "(select " + join_columns(cols) + " from json_populate_record(null::" + tbl + ", $1::json))";
        // One column gives "a" = (select "a" ...), several give ("a", "b") = (select "a", "b"
        // ...). Columns missing from the body are not assigned and keep their values.
        std::string set = cols.size() == 1 ? quote_ident(cols[0]) + " = " + source
                                           : "(" + join_columns(cols) + ") = " + source;
        auto where = where_clause(t, table, q, st.params);
        if (auto* e = std::get_if<RestError>(&where)) return *e;
        std::string stmt = "update " + tbl + " set " + set + std::get<std::string>(where);
        st.sql = represent ? with_returning(stmt, q) : stmt;
        return st;
    }

    // What remains is Action::remove; a new action needs its own branch above.
    auto where = where_clause(t, table, q, st.params);
    if (auto* e = std::get_if<RestError>(&where)) return *e;
    std::string stmt = "delete from " + tbl + std::get<std::string>(where);
    st.sql = represent ? with_returning(stmt, q) : stmt;
    return st;
}

std::variant<Statement, RestError> build_rpc_statement(const Snapshot& catalog, const std::string& function,
                                                       const json& args) {
    if (!args.is_object()) {
        return RestError{400, "PGRST102", "The arguments must be a JSON object of named parameters", "", ""};
    }
    // Overloads share a name, so the range holds every candidate. The first that fits is taken, in
    // the map's order.
    auto [first, last] = catalog.functions.equal_range(function);
    const Function* chosen = nullptr;
    for (auto it = first; it != last && !chosen; ++it) {
        const Function& f = it->second;
        bool fits = true;
        // Each given argument must be a parameter of this overload; one unknown name rules it out.
        for (const auto& item : args.items()) {
            const std::string& k = item.key();  // a plain name: lambdas may capture it
            fits = fits && std::any_of(f.args.begin(), f.args.end(), [&](const FunctionArg& a) { return a.name == k; });
        }
        // PostgreSQL allows defaults only at the end of the list, so the leading parameters are
        // the required ones. With 3 parameters and 1 default, the first two must be given. The sum
        // avoids an unsigned subtraction that could wrap, and a required parameter without a name
        // can't be matched.
        for (size_t i = 0; fits && i + f.defaults < f.args.size(); ++i) {
            fits = !f.args[i].name.empty() && args.contains(f.args[i].name);
        }
        if (fits) chosen = &f;
    }
    if (!chosen) {
        std::string names;
        for (const auto& [k, v] : args.items()) names += (names.empty() ? "" : ", ") + k;
        return RestError{404, "PGRST202",
                         "Could not find the function public." + function + "(" + names + ") in the schema cache",
                         "Searched for the function public." + function +
                             (names.empty() ? " without parameters" : " with parameters " + names),
                         ""};
    }
    Statement st;
    std::string call = schema + quote_ident(function) + "(";
    bool any = false;
    for (const auto& a : chosen->args) {
        // A parameter left out is not mentioned in the call, so the function's default applies. An
        // explicit null is different: it is passed as SQL NULL.
        if (!args.contains(a.name)) continue;
        const json& v = args[a.name];
        if (v.is_null()) {
            st.params.push_back(std::nullopt);
        } else if (v.is_string()) {
            // The bare string without JSON quotes, which the cast then reads as the parameter's
            // type.
            st.params.push_back(v.get<std::string>());
        } else if (v.is_array() && a.type.size() > 2 && a.type.compare(a.type.size() - 2, 2, "[]") == 0) {
            // Only for types ending in "[]". The same array sent to a jsonb parameter falls
            // through to dump and stays JSON text.
            st.params.push_back(array_literal(v));
        } else {
            st.params.push_back(v.dump());
        }
        // Named notation lets parameters be skipped, giving for example "a" := $1::integer, "c" :=
        // $2::text. The type name comes from the catalogue, not from the request.
        call += (any ? ", " : "") + quote_ident(a.name) + " := $" + std::to_string(st.params.size()) + "::" + a.type;
        any = true;
    }
    call += ")";
    if (chosen->returns_void) {
        st.sql = "select " + call + "::text";
        st.returns_void = true;
    } else if (chosen->returns_set) {
        // Gathers the set into one array, so the answer is one row even when the function returns
        // none.
        st.sql = "select coalesce(json_agg(_r), '[]')::text from " + call + " _r";
    } else {
        // to_json makes a scalar valid JSON: the text abc comes back with its quotes.
        st.sql = "select to_json(" + call + ")::text";
    }
    // As on the hosted service, a function may choose the response status by setting
    // response.status: a refusal that must still commit (a recorded failed attempt) is
    // answered that way. The call runs first (offset 0 keeps it a subquery), then the
    // setting is read.
    st.sql = "select _c.v, current_setting('response.status', true) from (" + st.sql + " offset 0) _c(v)";
    return st;
}

}  // namespace korvana::rest
