#include "reply.h"

#include "json/write.h"

namespace hemlat::app {

Reply json_response(unsigned status, const json::Value& value) {
  Reply reply;
  reply.result(status);
  reply.set("content-type", "application/json");
  // The writer cannot fail: every value it holds has a JSON form.
  reply.body() = json::write_compact(value);
  return reply;
}

Reply error_response(unsigned status, std::string_view code, std::string_view message) {
  json::Object body;
  body.emplace("code", json::Value(code));
  body.emplace("error", json::Value(message));
  return json_response(status, body);
}

}  // namespace hemlat::app
