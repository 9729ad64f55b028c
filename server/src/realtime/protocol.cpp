/*
 * Checks a client's text frame step by step and turns it into a Message, or returns the reason for
 * refusal; replies are built by the same encoder as other frames.
 */
#include "realtime/protocol.h"

#include "util/json.h"

namespace korvana::realtime {

namespace {

// Integers pass as well and keep their type: a ref of 7 is echoed as 7, not as "7".
bool is_ref(const nlohmann::json& v) {
    return v.is_null() || v.is_string() || v.is_number_integer();
}

}  // namespace

ParsedMessage parse_message(std::string_view text) {
    // Runs on the raw text, so a frame refused for its depth never reaches the parser.
    if (util::json_too_deep(text)) return {std::nullopt, "the message nests too deeply"};
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return {std::nullopt, "malformed JSON"};
    // The indexing below relies on this size: on a mutable array, nlohmann's operator[] fills
    // missing elements with nulls instead of failing.
    if (!doc.is_array() || doc.size() != 5)
        return {std::nullopt, "a message must be an array of five elements"};
    if (!is_ref(doc[0]) || !is_ref(doc[1]))
        return {std::nullopt, "join_ref and ref must be strings or null"};
    if (!doc[2].is_string() || !doc[3].is_string())
        return {std::nullopt, "topic and event must be strings"};
    if (!doc[4].is_object()) return {std::nullopt, "payload must be an object"};
    Message m;
    m.join_ref = std::move(doc[0]);
    m.ref = std::move(doc[1]);
    m.topic = doc[2].get<std::string>();
    m.event = doc[3].get<std::string>();
    m.payload = std::move(doc[4]);
    return {std::move(m), {}};
}

std::string encode(const nlohmann::json& join_ref, const nlohmann::json& ref,
                   std::string_view topic, std::string_view event, const nlohmann::json& payload) {
    nlohmann::json frame =
        nlohmann::json::array({join_ref, ref, std::string(topic), std::string(event), payload});
    // Replace invalid UTF-8 (it can only come from echoed client text) instead of throwing.
    return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string reply(const Message& to, std::string_view status, const nlohmann::json& response) {
    // Each inner pair starts with a string, so nlohmann reads these braces as an object.
    return encode(to.join_ref, to.ref, to.topic, "phx_reply",
                  {{"status", std::string(status)}, {"response", response}});
}

}  // namespace korvana::realtime
