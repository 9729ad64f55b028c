/*
 * Parses the query string, the Range header and the Prefer headers into plain structs; no SQL is
 * written here. parse_query() sends each key to its own parser and takes a key it does not know as
 * a filter on the column of that name. Column names and aliases must pass plain_identifier(),
 * apart from the select item *, while filter values are kept as text. The first error ends the
 * parse. apply_range() works on the limit and offset already in the Query, so it has to come after
 * parse_query().
 */
#include "rest/query.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "http/message.h"

namespace korvana::rest {
namespace {

// Separators inside double quotes or parentheses do not split, and both marks stay in the pieces:
// 1,"b,c",d gives three. Empty input gives one empty piece, not none, so callers have to deal with
// empty items.
std::vector<std::string> split_top_level(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    int depth = 0;
    for (char c : s) {
        if (c == '"') quoted = !quoted;
        if (!quoted && c == '(') ++depth;
        if (!quoted && c == ')') --depth;
        if (c == sep && !quoted && depth == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// The limit is 63 bytes, PostgreSQL's default for a name, not 63 characters. Bytes from 0x80 up
// pass, which lets UTF-8 names through; quotes, dots and spaces do not.
bool plain_identifier(std::string_view s) {
    if (s.empty() || s.size() > 63) return false;
    for (char c : s) {
        // isalnum() is undefined for negative values, which a plain char can hold.
        auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '_' || u >= 0x80)) return false;
    }
    return true;
}

std::optional<Op> op_from(std::string_view s) {
    static const std::pair<std::string_view, Op> ops[] = {
        {"eq", Op::eq},   {"neq", Op::neq},   {"gt", Op::gt}, {"gte", Op::gte}, {"lt", Op::lt},
        {"lte", Op::lte}, {"like", Op::like}, {"ilike", Op::ilike}, {"is", Op::is}, {"in", Op::in},
    };
    for (auto [name, op] : ops) {
        if (name == s) return op;
    }
    return std::nullopt;
}

std::optional<long long> parse_count(std::string_view s) {
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up: "10" is 10, while "", "10a", "-1" and a number too large for
    // long long all give nullopt.
    if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

// Text without a quote at both ends is returned as it is. Inside quotes a backslash makes the next
// character literal, so "a\"b" becomes a"b.
std::string unquote(std::string_view s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < s.size(); ++i) {
            // The bound keeps the closing quote from being taken as the escaped character; a
            // backslash right before it is kept as text.
            if (s[i] == '\\' && i + 2 < s.size()) ++i;
            out += s[i];
        }
        return out;
    }
    return std::string(s);
}

std::optional<QueryError> parse_select(std::string_view text, Query& q) {
    for (const auto& raw : split_top_level(text, ',')) {
        std::string item;
        for (char c : raw) {
            if (c != ' ') item += c;
        }
        // Stray commas are harmless: "id,,name" selects two columns.
        if (item.empty()) continue;
        // Must come before the split at ':', or a cast such as a::text would be read as alias a of
        // a column ":text".
        if (item.find('(') != std::string::npos || item.find("->") != std::string::npos ||
            item.find("::") != std::string::npos) {
            return QueryError{"Unsupported select item \"" + raw + "\"",
                              "Only columns, * and alias:column are supported"};
        }
        SelectItem s;
        // total:amount selects column amount under the alias total.
        auto colon = item.find(':');
        if (colon != std::string::npos) {
            s.alias = item.substr(0, colon);
            s.column = item.substr(colon + 1);
            if (!plain_identifier(s.alias)) return QueryError{"Invalid alias \"" + s.alias + "\"", ""};
        } else {
            s.column = item;
        }
        if (s.column != "*" && !plain_identifier(s.column)) {
            return QueryError{"Invalid column name \"" + s.column + "\" in select", ""};
        }
        q.select.push_back(std::move(s));
    }
    return std::nullopt;
}

std::optional<QueryError> parse_filter(const std::string& column, std::string_view text, Query& q) {
    if (!plain_identifier(column)) {
        return QueryError{"Unsupported filter on \"" + column + "\"",
                          "Filters are column=operator.value; logical or/and and JSON paths are not supported"};
    }
    Filter f;
    f.column = column;
    // Just the first dot separates operator from value, so eq.1.5 compares with "1.5".
    auto dot = text.find('.');
    std::string_view op = text.substr(0, dot);
    // not.in.(1,2) sets negate and then reads "in" by the same steps. A bare "not" leaves an empty
    // operator, which is refused below.
    if (op == "not") {
        f.negate = true;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
        dot = text.find('.');
        op = text.substr(0, dot);
    }
    auto parsed = op_from(op);
    // Without a dot there is no value, so "eq" is an error, while "eq." compares with the empty
    // string.
    if (!parsed || dot == std::string_view::npos) {
        return QueryError{"Unsupported filter operator \"" + std::string(op) + "\" on \"" + column + "\"",
                          "Supported: eq, neq, gt, gte, lt, lte, like, ilike, is, in, each optionally after not."};
    }
    f.op = *parsed;
    std::string_view value = text.substr(dot + 1);
    if (f.op == Op::in) {
        if (value.size() < 2 || value.front() != '(' || value.back() != ')') {
            return QueryError{"The in filter on \"" + column + "\" needs a list: in.(a,b)", ""};
        }
        auto inner = value.substr(1, value.size() - 2);
        // in.() gives a filter with no values. The test is needed because splitting empty text
        // would yield one empty string.
        if (!inner.empty()) {
            // Splitting comes before unquoting, so that ("a,b",c) gives the two values a,b and c.
            for (const auto& v : split_top_level(inner, ',')) f.values.push_back(unquote(v));
        }
    } else if (f.op == Op::is) {
        if (value != "null" && value != "true" && value != "false" && value != "unknown") {
            return QueryError{"The is filter takes null, true, false or unknown", ""};
        }
        f.values.emplace_back(value);
    } else {
        f.values.emplace_back(value);
    }
    q.filters.push_back(std::move(f));
    return std::nullopt;
}

// Takes items such as name.desc.nullslast. Modifiers may come in either order and a later one
// overrides an earlier one; nulls_first stays unset unless the item names it.
std::optional<QueryError> parse_order(std::string_view text, Query& q) {
    for (const auto& item : split_top_level(text, ',')) {
        if (item.empty()) continue;
        auto parts = split_top_level(item, '.');
        Order o;
        o.column = parts[0];
        if (!plain_identifier(o.column)) return QueryError{"Invalid order column \"" + o.column + "\"", ""};
        for (size_t i = 1; i < parts.size(); ++i) {
            if (parts[i] == "asc") {
                o.descending = false;
            } else if (parts[i] == "desc") {
                o.descending = true;
            } else if (parts[i] == "nullsfirst") {
                o.nulls_first = true;
            } else if (parts[i] == "nullslast") {
                o.nulls_first = false;
            } else {
                return QueryError{"Invalid order modifier \"" + parts[i] + "\"", ""};
            }
        }
        q.order.push_back(std::move(o));
    }
    return std::nullopt;
}

}  // namespace

std::variant<Query, QueryError> parse_query(std::string_view query_string) {
    Query q;
    for (const auto& [key, value] : http::parse_query(query_string)) {
        std::optional<QueryError> err;
        if (key == "select") {
            err = parse_select(value, q);
        } else if (key == "order") {
            err = parse_order(value, q);
        } else if (key == "limit" || key == "offset") {
            auto n = parse_count(value);
            if (!n) return QueryError{key + " must be a whole number", ""};
            (key == "limit" ? q.limit : q.offset) = n;
        } else if (key == "on_conflict") {
            // Unlike select and order, empty items are refused here, so an empty on_conflict is an
            // error.
            for (const auto& c : split_top_level(value, ',')) {
                if (!plain_identifier(c)) return QueryError{"Invalid on_conflict column \"" + c + "\"", ""};
                q.on_conflict.push_back(c);
            }
        } else if (key == "columns" || key == "apikey") {
            // columns= only restates the body's keys; the key is checked elsewhere.
        } else {
            err = parse_filter(key, value, q);
        }
        if (err) return *err;
    }
    return q;
}

// "0-9" and "10-" are accepted. "-5" is not, since the first row is required, and neither are
// spaces around the dash, as parse_count() takes digits alone.
std::optional<RowRange> parse_range(std::string_view header) {
    while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
    while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
    auto dash = header.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = parse_count(header.substr(0, dash));
    if (!first) return std::nullopt;
    RowRange r{*first, std::nullopt};
    auto rest = header.substr(dash + 1);
    if (!rest.empty()) {
        auto last = parse_count(rest);
        if (!last || *last < *first) return std::nullopt;
        r.last = *last;
    }
    return r;
}

// With offset 10, limit 20 and range 5-14, start is 15, the query ends before row 30 and the range
// before row 25, so the result is offset 15, limit 10.
void apply_range(Query& q, const RowRange& range) {
    // Rows offset..offset+limit of the query; of those, first..last of the range.
    long long offset = q.offset.value_or(0);
    constexpr long long most = std::numeric_limits<long long>::max();
    // Compared by subtraction because the sum itself could overflow, which is undefined for signed
    // numbers. Values past the maximum are held at it.
    long long start = range.first > most - offset ? most : offset + range.first;
    std::optional<long long> end;  // exclusive
    if (q.limit) end = *q.limit > most - offset ? most : offset + *q.limit;
    if (range.last) {
        // The test is >= here, not >, since turning the inclusive last row into an exclusive end
        // adds one more.
        long long range_end = *range.last >= most - offset ? most : offset + *range.last + 1;
        end = end ? std::min(*end, range_end) : range_end;
    }
    q.offset = start;
    // A range that starts past the end of the query's rows gives limit 0, not a negative one. An
    // open range on a query without a limit leaves the limit unset.
    if (end) q.limit = std::max(0LL, *end - start);
}

// Spaces are dropped before comparing, so "return = minimal" counts. When preferences of one kind
// conflict, the last one given wins.
Prefer parse_prefer(const std::vector<std::string_view>& values) {
    Prefer p;
    for (auto header : values) {
        for (auto item : split_top_level(header, ',')) {
            std::string t;
            for (char c : item) {
                if (c != ' ') t += c;
            }
            if (t == "return=representation") p.returning = Prefer::Return::representation;
            if (t == "return=minimal") p.returning = Prefer::Return::minimal;
            if (t == "return=headers-only") p.returning = Prefer::Return::headers_only;
            if (t == "resolution=merge-duplicates") p.resolution = Prefer::Resolution::merge_duplicates;
            if (t == "resolution=ignore-duplicates") p.resolution = Prefer::Resolution::ignore_duplicates;
        }
    }
    return p;
}

}  // namespace korvana::rest
