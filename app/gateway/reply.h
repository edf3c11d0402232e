// The replies the gateway sends: a status, "content-type: application/json" and one JSON value
// written compactly with its object keys sorted.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

#include "json/value.h"

namespace hemlat::app {

using Reply = boost::beast::http::response<boost::beast::http::string_body>;

// A reply with `status` (used unchanged) and `value` as its body. Framing headers (length, date)
// are the connection's to add.
Reply json_response(unsigned status, const json::Value& value);

// json_response of {"code": code, "error": message}.
Reply error_response(unsigned status, std::string_view code, std::string_view message);

}  // namespace hemlat::app
