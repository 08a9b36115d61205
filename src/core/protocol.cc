#include "core/protocol.h"

#include <fmt/format.h>

#include <utility>

namespace tovra {
namespace {

using json::ParseError;
using json::Reader;
using Step = tl::expected<void, ParseError>;

tl::unexpected<ParseError> stop(ParseError e) { return tl::unexpected(std::move(e)); }

// "id" and "type". Any other value is a type error, placed where the
// reader stops: after a scalar, before an array or object.
tl::expected<std::string, ParseError> string_member(Reader& r) {
  int c = r.peek();
  if (c == '"') return r.string();
  if (c < 0) return stop(r.peek_error("EOF while parsing a value"));
  if (c == '[' || c == '{') {
    return stop(
        r.error(fmt::format("invalid type: {}, expected a string", c == '[' ? "sequence" : "map")));
  }
  auto v = r.value(1);
  if (!v) return stop(std::move(v.error()));
  return stop(r.error(record::detail::invalid_type(*v, "a string")));
}

enum Field { kId, kType, kPayload, kOther };

Field field_of(std::string_view key) {
  if (key == "id") return kId;
  if (key == "type") return kType;
  if (key == "payload") return kPayload;
  return kOther;
}

// Reads the member's value into the request; other members are read and
// dropped.
Step member(Reader& r, Field field, Request& req) {
  if (field == kId || field == kType) {
    auto s = string_member(r);
    if (!s) return stop(std::move(s.error()));
    (field == kId ? req.id : req.type) = std::move(*s);
    return {};
  }
  auto v = r.value(1);
  if (!v) return stop(std::move(v.error()));
  if (field == kPayload) req.payload = std::move(*v);
  return {};
}

Step object_form(Reader& r, Request& req) {
  r.skip();  // '{'
  bool seen[kOther] = {};
  for (bool first = true;; first = false) {
    int c = r.peek();
    if (c == '}') break;
    if (c == ',' && !first) {
      r.skip();
      c = r.peek();
    } else if (c < 0) {
      return stop(r.peek_error("EOF while parsing an object"));
    } else if (!first) {
      return stop(r.peek_error("expected `,` or `}`"));
    }
    if (c == '}') return stop(r.peek_error("trailing comma"));
    if (c < 0) return stop(r.peek_error("EOF while parsing a value"));
    if (c != '"') return stop(r.peek_error("key must be a string"));
    auto key = r.string();
    if (!key) return stop(std::move(key.error()));
    Field field = field_of(*key);
    if (field != kOther && seen[field]) {
      r.peek();
      return stop(r.error(record::detail::duplicate_field(*key)));
    }
    c = r.peek();
    if (c < 0) return stop(r.peek_error("EOF while parsing an object"));
    if (c != ':') return stop(r.peek_error("expected `:`"));
    r.skip();
    if (field != kOther) seen[field] = true;
    if (auto ok = member(r, field, req); !ok) return ok;
  }
  r.skip();  // '}'
  if (!seen[kType]) return stop(r.error(record::detail::missing_field("type")));
  return {};
}

// [id, type, payload?]
Step array_form(Reader& r, Request& req) {
  r.skip();  // '['
  std::size_t count = 0;
  // Whether another element follows; consumes the comma before it.
  auto more = [&]() -> tl::expected<bool, ParseError> {
    int c = r.peek();
    if (c == ']') return false;
    if (c == ',' && count > 0) {
      r.skip();
      c = r.peek();
    } else if (c < 0) {
      return stop(r.peek_error("EOF while parsing a list"));
    } else if (count > 0) {
      return stop(r.peek_error("expected `,` or `]`"));
    }
    if (c == ']') return stop(r.peek_error("trailing comma"));
    if (c < 0) return stop(r.peek_error("EOF while parsing a value"));
    return true;
  };
  for (Field field : {kId, kType, kPayload, kOther}) {
    auto next = more();
    if (!next) return stop(std::move(next.error()));
    if (!*next) break;
    if (auto ok = member(r, field, req); !ok) return ok;
    ++count;
    if (field == kOther) {
      // Count the rest for the message.
      while ((next = more()) && *next) {
        if (auto v = r.value(1); !v) return stop(std::move(v.error()));
        ++count;
      }
      if (!next) return stop(std::move(next.error()));
    }
  }
  r.skip();  // ']'
  if (count < 2) {
    return stop(r.error(record::detail::invalid_length(count, "struct Request with 3 elements")));
  }
  if (count > 3)
    return stop(r.error(record::detail::invalid_length(count, "fewer elements in array")));
  return {};
}

}  // namespace

Result<Request> decode_request(std::string_view text) {
  Reader r(text);
  Request req;
  Step ok;
  int c = r.peek();
  if (c == '{') {
    ok = object_form(r, req);
  } else if (c == '[') {
    ok = array_form(r, req);
  } else if (auto v = r.value(); !v) {
    ok = stop(std::move(v.error()));
  } else {
    ok = stop(r.error(record::detail::invalid_type(*v, "struct Request")));
  }
  if (!ok) return fail(ok.error().to_string());
  if (r.peek() >= 0) return fail(r.peek_error("trailing characters").to_string());
  return req;
}

namespace {

void write_response_head(std::string& out, const Response& response) {
  out += "{\"id\":";
  json::write_string(out, response.id);
  out += ",\"payload\":";
}

void write_response_tail(std::string& out, const Response& response) {
  out += response.success ? ",\"success\":true,\"type\":" : ",\"success\":false,\"type\":";
  json::write_string(out, response.type);
  out += '}';
}

}  // namespace

std::string encode_response(const Response& response) {
  std::string out;
  // One allocation, also for a payload of many megabytes.
  out.reserve(response.id.size() + response.type.size() + 64 +
              (response.payload_text.empty() ? json::write_size_hint(response.payload)
                                             : response.payload_text.size()));
  write_response_head(out, response);
  if (response.payload_text.empty()) {
    json::write_to(out, response.payload);
  } else {
    out += response.payload_text;
  }
  write_response_tail(out, response);
  return out;
}

std::string encode_response(Response&& response) {
  if (response.payload_text.empty()) return encode_response(std::as_const(response));
  std::string head;
  write_response_head(head, response);
  std::string out = std::move(response.payload_text);
  out.insert(0, head);  // in place when the buffer has room, as a grown one usually has
  write_response_tail(out, response);
  return out;
}

json::Value response_value(Response response) {
  json::Object members;
  members.reserve(4);
  members.push_back({"id", json::Value(std::move(response.id))});
  if (!response.payload_text.empty()) {
    auto parsed = json::parse(response.payload_text);
    if (parsed) response.payload = std::move(*parsed);
  }
  members.push_back({"payload", std::move(response.payload)});
  members.push_back({"success", json::Value(response.success)});
  members.push_back({"type", json::Value(std::move(response.type))});
  return json::Value(std::move(members));
}

json::Value error_object(std::string text) {
  json::Object members;
  members.push_back({"error", json::Value(std::move(text))});
  return json::Value(std::move(members));
}

json::Value make_event(std::string type, json::Value payload) {
  json::Object members;
  members.reserve(2);
  members.push_back({"payload", std::move(payload)});
  members.push_back({"type", json::Value(std::move(type))});
  return json::Value(std::move(members));
}

std::string keepalive_text(std::string_view type) {
  std::string out = "{\"type\":";
  json::write_string(out, type);
  out += '}';
  return out;
}

}  // namespace tovra
