#pragma once

// The request and answer types that handlers see. They are plain Beast messages, so a handler
// can be called and tested without any listener.

#include <boost/beast/http.hpp>
#include <functional>

namespace tolvin {

namespace http = boost::beast::http;

using HttpReq = http::request<http::string_body>;
using HttpRes = http::response<http::string_body>;

// Fills the answer for one request. The server sets the version and keep-alive and the content length.
using Handler = std::function<void(const HttpReq&, HttpRes&)>;

}  // namespace tolvin
