// HTTP message heads of the local proxy, read by Beast's parser into storage of our own: Beast
// 1.81's own fields type throws on a field of 64 KiB or more, while a head may hold fields of
// any size within its limit, as Go's server and transport take them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

namespace bridge::proxyserver {

// A request or status line and its fields in arrival order; trailers follow the header's fields.
// The text of all fields lives in one buffer: views into it stay valid until the parser reads
// trailers.
class HttpHead {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
    boost::beast::http::field id;  // field::unknown for names that Beast does not know
  };

  // Request line.
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string method_text;
  std::string target;
  // Status line.
  int status = 0;
  std::string reason;
  unsigned version = 11;

  std::size_t size() const { return entries_.size(); }
  // Fields of the header proper; those at and after this index came after the body.
  std::size_t header_count() const { return header_count_; }
  Field at(std::size_t i) const;
  // The first value of a field, or empty.
  std::string_view Get(boost::beast::http::field id) const;
  bool Has(boost::beast::http::field id) const;
  // Whether a field of this name (any case) is there.
  bool Has(std::string_view name) const;

  // False when the fields' text would pass 4 GiB.
  bool Add(boost::beast::http::field id, std::string_view name, std::string_view value);
  void EndHeader() { header_count_ = entries_.size(); }

 private:
  struct Entry {
    std::uint32_t name_at;
    std::uint32_t name_size;
    std::uint32_t value_at;
    std::uint32_t value_size;
    boost::beast::http::field id;
  };
  std::string text_;
  std::vector<Entry> entries_;
  std::size_t header_count_ = 0;
};

// Beast's parser with an HttpHead for the head and a caller's buffer for the body: each read
// puts body bytes into the buffer set last and stops with need_buffer when it is full.
template <bool isRequest>
class HeadParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  HttpHead& head() { return head_; }
  const HttpHead& head() const { return head_; }
  void SetBodyBuffer(char* data, std::size_t size) {
    body_data_ = data;
    body_room_ = size;
  }
  // What is left of the buffer set last.
  std::size_t BodyRoom() const { return body_room_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field id, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  HttpHead head_;
  char* body_data_ = nullptr;
  std::size_t body_room_ = 0;
};

extern template class HeadParser<true>;
extern template class HeadParser<false>;

}  // namespace bridge::proxyserver
