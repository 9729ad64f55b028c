// The HTTP request head as the server reads it: Beast's parser with the server's limits, then
// the split of the target and the header names the handlers see.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_input.h"
#include "http/message.h"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(16u << 10);
    parser.body_limit(1u << 20);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);  // need_more once the head is in: fine
    if (!parser.is_header_done()) return 0;
    const auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    korvana::http::Request r;
    r.method = std::string(req.method_string());
    r.path = std::string(path);
    r.query = std::string(query);
    for (const auto& f : req) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    (void)r.header("prefer");
    (void)korvana::http::query_param(r.query, "apikey");
    for (const auto& [k, v] : r.headers) (void)korvana::http::header_text_safe(v);
    return 0;
}
