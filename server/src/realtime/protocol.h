// Phoenix channel frames as the backend library's serializer 2.0.0 writes them: one JSON array
// per text frame, [join_ref, ref, topic, event, payload]. join_ref and ref are opaque to the
// server: they are kept as JSON values and echoed unchanged in replies.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::realtime {

struct Message {
    nlohmann::json join_ref;  // string or null
    nlohmann::json ref;       // string or null
    std::string topic;
    std::string event;
    nlohmann::json payload;  // always an object
};

struct ParsedMessage {
    std::optional<Message> message;
    std::string error;  // why the frame was refused, when message is empty
};

ParsedMessage parse_message(std::string_view text);

std::string encode(const nlohmann::json& join_ref, const nlohmann::json& ref,
                   std::string_view topic, std::string_view event, const nlohmann::json& payload);

// A phx_reply to `to`, carrying its refs and topic: {"status": status, "response": response}.
std::string reply(const Message& to, std::string_view status, const nlohmann::json& response);

}  // namespace korvana::realtime
