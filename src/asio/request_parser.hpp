#pragma once
// Beast's request parser for requests from clients that may lie. Beast keeps
// each field in a store whose lengths are 16 bits and throws when a field
// does not fit; in a head the header limit keeps fields below that, but the
// trailer after a chunked body has no such limit, and the throw happens in
// the read's completion handler, outside any task that could catch it. Here
// a field too long for the store is an error of the read (header_limit), and
// trailer fields are read and dropped: nothing of the program reads them,
// and fields that arrive after the body must not pass for fields of the
// head. What a trailer or a chunk's size line may take in memory is bounded
// by the read buffer's own limit.

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>

namespace vumo {

template <class Body>
class RequestParser final : public boost::beast::http::request_parser<Body> {
  using Base = boost::beast::http::request_parser<Body>;

 public:
  using Base::Base;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (this->is_header_done()) return;  // a trailer
    // The store's limit: a length of 16 bits, counting two bytes of framing.
    constexpr std::size_t kMost = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name_string.size() > kMost || value.size() > kMost) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

}  // namespace vumo
