#pragma once
// Between the HTTP library's messages and the server's own Request and
// Response: what the connection code and the fuzz target share.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ui/http.hpp"

namespace vumo::ui {

// The request as the chain sees it, from its head (no body, no context).
Request RequestFromHead(const boost::beast::http::request_header<>& head);

// The answer to write; for HEAD without its body but with the headers a
// GET would get. `resp.body` is moved out.
boost::beast::http::response<boost::beast::http::string_body> ToMessage(Response& resp, bool head,
                                                                        bool keep_alive);

}  // namespace vumo::ui
