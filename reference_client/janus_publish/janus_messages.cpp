/*
 * Builds the JSON requests sent to Janus and turns its reply bodies into JanusReply values. Every
 * request is opened by begin_request, given its own members, then closed and serialised by
 * finish_request. A reply passes through stages: reply_object parses the text, read_envelope takes
 * the common fields and sets the kind, and a reader chosen by that kind fills in the rest. A stage
 * that finds something required missing leaves the reply as kNotJson or kMalformed with the
 * problem in words. Nothing is kept between calls.
 */
#include "janus_publish/janus_messages.h"

#include <json-glib/json-glib.h>
#include <string.h>

namespace {

// Starts an object with the "janus" verb and the transaction.
JsonBuilder* begin_request(const char* verb, const char* transaction) {
  // The object is left open so that the caller can add members at its top level; finish_request
  // must follow, as it closes the object and releases the builder.
  JsonBuilder* builder = json_builder_new();
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "janus");
  json_builder_add_string_value(builder, verb);
  json_builder_set_member_name(builder, "transaction");
  json_builder_add_string_value(builder, transaction);
  return builder;
}

// Consumes the builder, which must not be used afterwards. The caller owns the returned text and
// frees it with g_free.
gchar* finish_request(JsonBuilder* builder) {
  json_builder_end_object(builder);
  g_autoptr(JsonNode) root = json_builder_get_root(builder);
  g_object_unref(builder);
  g_autoptr(JsonGenerator) generator = json_generator_new();
  json_generator_set_root(generator, root);
  return json_generator_to_data(generator, nullptr);
}

// Null when the object is null, or the member is absent, JSON null or not a string, so lookups can
// be chained without checks between them. The text belongs to the parser's tree and must be copied
// to outlive it.
const char* member_string(JsonObject* object, const char* name) {
  if (object == nullptr || !json_object_has_member(object, name)) return nullptr;
  JsonNode* node = json_object_get_member(object, name);
  if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING) return nullptr;
  return json_node_get_string(node);
}

// An integer member; false when absent or not an integer.
bool member_int(JsonObject* object, const char* name, int64_t* value) {
  if (object == nullptr || !json_object_has_member(object, name)) return false;
  JsonNode* node = json_object_get_member(object, name);
  // There is no conversion: 5 is accepted, while 5.0 (a double) and "5" (a string) count as
  // absent. value is then left untouched.
  if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_INT64) return false;
  *value = json_node_get_int(node);
  return true;
}

// Accepts a null object and returns null for it, which lets nested lookups be written as one
// expression.
JsonObject* member_object(JsonObject* object, const char* name) {
  if (object == nullptr || !json_object_has_member(object, name)) return nullptr;
  JsonNode* node = json_object_get_member(object, name);
  return JSON_NODE_HOLDS_OBJECT(node) ? json_node_get_object(node) : nullptr;
}

// The match is exact and case-sensitive. An unknown verb is not an error but kOther, so that new
// kinds of event do not fail the reply.
JanusKind kind_of(const std::string& verb) {
  static const struct {
    const char* name;
    JanusKind kind;
  } kKinds[] = {
      {"success", JanusKind::kSuccess},     {"ack", JanusKind::kAck},
      {"error", JanusKind::kError},         {"event", JanusKind::kEvent},
      {"keepalive", JanusKind::kKeepalive}, {"webrtcup", JanusKind::kWebrtcUp},
      {"hangup", JanusKind::kHangup},       {"detached", JanusKind::kDetached},
  };
  for (const auto& entry : kKinds) {
    if (verb == entry.name) return entry.kind;
  }
  return JanusKind::kOther;
}

// Overrides the kind read_envelope set; fields already read, such as the transaction, stay in the
// reply.
void malformed(JanusReply* reply, const char* problem) {
  reply->kind = JanusKind::kMalformed;
  reply->problem = problem;
}

// Plugin data is optional, and its absence leaves the reply unchanged. A plugin's refusal does not
// change the kind either: an "event" with error_code 7 and no error text stays kEvent, with
// error_code 7 and reason "no reason given". Callers must therefore check error_code as well as
// kind.
void read_plugin_data(JsonObject* root, JanusReply* reply) {
  JsonObject* data = member_object(member_object(root, "plugindata"), "data");
  if (data == nullptr) return;
  if (const char* event = member_string(data, "videoroom")) reply->plugin_event = event;
  int64_t value = 0;
  if (member_int(data, "id", &value) && value > 0) reply->publisher_id = static_cast<uint64_t>(value);
  if (member_int(data, "error_code", &value)) {
    reply->error_code = value;
    const char* error = member_string(data, "error");
    reply->reason = error != nullptr ? error : "no reason given";
  }
}

}  // namespace

gchar* janus_create_request(const char* transaction) {
  return finish_request(begin_request("create", transaction));
}

gchar* janus_attach_request(const char* transaction, const char* plugin) {
  JsonBuilder* builder = begin_request("attach", transaction);
  json_builder_set_member_name(builder, "plugin");
  json_builder_add_string_value(builder, plugin);
  return finish_request(builder);
}

// One message carries two parts: body tells the plugin to join the room and publish video without
// audio, and jsep carries the SDP offer. The generator escapes the SDP's line breaks, so offer_sdp
// is passed as plain text.
gchar* janus_publish_request(const char* transaction, int64_t room, const char* display,
                             const char* offer_sdp) {
  JsonBuilder* builder = begin_request("message", transaction);
  json_builder_set_member_name(builder, "body");
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "request");
  json_builder_add_string_value(builder, "joinandconfigure");
  json_builder_set_member_name(builder, "ptype");
  json_builder_add_string_value(builder, "publisher");
  json_builder_set_member_name(builder, "room");
  json_builder_add_int_value(builder, room);
  json_builder_set_member_name(builder, "display");
  json_builder_add_string_value(builder, display);
  json_builder_set_member_name(builder, "audio");
  json_builder_add_boolean_value(builder, FALSE);
  json_builder_set_member_name(builder, "video");
  json_builder_add_boolean_value(builder, TRUE);
  json_builder_end_object(builder);
  json_builder_set_member_name(builder, "jsep");
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "type");
  json_builder_add_string_value(builder, "offer");
  json_builder_set_member_name(builder, "sdp");
  json_builder_add_string_value(builder, offer_sdp);
  // The offer holds every candidate: Janus need not wait for trickles.
  json_builder_set_member_name(builder, "trickle");
  json_builder_add_boolean_value(builder, FALSE);
  json_builder_end_object(builder);
  return finish_request(builder);
}

// Carries no candidate, only the mark that no more will follow.
gchar* janus_trickle_completed_request(const char* transaction) {
  JsonBuilder* builder = begin_request("trickle", transaction);
  json_builder_set_member_name(builder, "candidate");
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "completed");
  json_builder_add_boolean_value(builder, TRUE);
  json_builder_end_object(builder);
  return finish_request(builder);
}

gchar* janus_detach_request(const char* transaction) {
  return finish_request(begin_request("detach", transaction));
}

gchar* janus_destroy_request(const char* transaction) {
  return finish_request(begin_request("destroy", transaction));
}

namespace {

// The reply's object, parsed from its text by parser (which keeps it); null
// with the problem in reply when there is none.
JsonObject* reply_object(JsonParser* parser, const char* body, size_t length, JanusReply* reply) {
  if (body == nullptr || length == 0) {
    reply->problem = "the body is empty";
    return nullptr;
  }
  if (memchr(body, '\0', length) != nullptr || !g_utf8_validate(body, static_cast<gssize>(length), nullptr)) {
    reply->problem = "the body is not UTF-8 text";
    return nullptr;
  }
  g_autoptr(GError) error = nullptr;
  if (!json_parser_load_from_data(parser, body, static_cast<gssize>(length), &error)) {
    reply->problem = std::string("the body is not JSON: ") + error->message;
    return nullptr;
  }
  JsonNode* root = json_parser_get_root(parser);
  if (root != nullptr && JSON_NODE_HOLDS_ARRAY(root)) {
    JsonArray* array = json_node_get_array(root);
    // For [A, B] only A is read and B is dropped. An empty array gives null and is reported below
    // as not an object.
    root = json_array_get_length(array) > 0 ? json_array_get_element(array, 0) : nullptr;
  }
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) {
    reply->problem = "the body is JSON but not an object";
    return nullptr;
  }
  return json_node_get_object(root);
}

// What every reply carries: its verb, transaction and sender.
bool read_envelope(JsonObject* object, JanusReply* reply) {
  const char* verb = member_string(object, "janus");
  if (verb == nullptr) {
    malformed(reply, "the object has no \"janus\" string");
    return false;
  }
  // The verb is copied before it is classified, so an unknown one can still be quoted in messages.
  reply->janus = verb;
  reply->kind = kind_of(reply->janus);
  if (const char* transaction = member_string(object, "transaction")) reply->transaction = transaction;
  int64_t sender = 0;
  // Checked before the cast, since a negative number would turn into a huge unsigned id: -1 would
  // become 18446744073709551615. Without a positive sender the field stays 0.
  if (member_int(object, "sender", &sender) && sender > 0) reply->sender = static_cast<uint64_t>(sender);
  return true;
}

void read_success(JsonObject* object, JanusReply* reply) {
  JsonObject* data = member_object(object, "data");
  // A success without data is valid, as when it carries plugin data instead. Once data is there,
  // its id must be a positive integer, so {"id": 0} makes the reply malformed.
  if (data != nullptr) {
    int64_t id = 0;
    if (!member_int(data, "id", &id) || id <= 0) {
      malformed(reply, "a success without a positive data.id");
      return;
    }
    reply->id = static_cast<uint64_t>(id);
  }
  read_plugin_data(object, reply);
}

void read_error(JsonObject* object, JanusReply* reply) {
  JsonObject* error_object = member_object(object, "error");
  // The code is required and goes straight into the reply; the reason is optional and gets a
  // placeholder.
  if (error_object == nullptr || !member_int(error_object, "code", &reply->error_code)) {
    malformed(reply, "an error without error.code");
    return;
  }
  const char* reason = member_string(error_object, "reason");
  reply->reason = reason != nullptr ? reason : "no reason given";
}

void read_event(JsonObject* object, JanusReply* reply) {
  // Read before the JSEP, so a plugin's error is kept even if the JSEP turns out malformed.
  read_plugin_data(object, reply);
  JsonObject* jsep = member_object(object, "jsep");
  // Many events carry no JSEP; jsep_type then stays empty, which is how callers tell.
  if (jsep == nullptr) return;
  const char* type = member_string(jsep, "type");
  const char* sdp = member_string(jsep, "sdp");
  if (type == nullptr || sdp == nullptr) {
    malformed(reply, "a JSEP without type and sdp strings");
    return;
  }
  reply->jsep_type = type;
  reply->jsep_sdp = sdp;
}

void read_hangup(JsonObject* object, JanusReply* reply) {
  const char* reason = member_string(object, "reason");
  reply->reason = reason != nullptr ? reason : "no reason given";
}

}  // namespace

JanusReply janus_parse_reply(const char* body, size_t length) {
  JanusReply reply;
  // Must live until the readers are done, as they work on its tree. The reply copies each string,
  // so it stays valid after the parser is released.
  g_autoptr(JsonParser) parser = json_parser_new();
  JsonObject* object = reply_object(parser, body, length, &reply);
  if (object == nullptr || !read_envelope(object, &reply)) return reply;
  switch (reply.kind) {
    case JanusKind::kSuccess: read_success(object, &reply); break;
    case JanusKind::kError: read_error(object, &reply); break;
    case JanusKind::kEvent: read_event(object, &reply); break;
    case JanusKind::kHangup: read_hangup(object, &reply); break;
    // The remaining kinds need nothing beyond the envelope.
    default: break;
  }
  return reply;
}

std::string janus_body_excerpt(const char* body, size_t length, size_t max_chars) {
  std::string text;
  for (size_t i = 0; i < length && text.size() < max_chars; ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    // Works byte by byte, so a two-byte UTF-8 letter becomes two dots and the log line stays plain
    // ASCII without line breaks.
    text.push_back(c < 0x20 || c >= 0x7f ? '.' : static_cast<char>(c));
  }
  // The dots are added on top of max_chars: 200 bytes with a limit of 120 give 120 characters and
  // "...", 123 in all. A body of exactly 120 bytes gets none.
  if (length > max_chars) text += "...";
  return text;
}
