/*
 * Keeps a message head as one text buffer with a table of offsets, filled by the callbacks of
 * Beast's parser. The start line is copied first, then each field goes through Add, and the end of
 * the header fixes header_count so that later trailers can be told apart. Body bytes bypass the
 * head and go into the buffer given to SetBodyBuffer; need_buffer pauses the parser until there is
 * room.
 */
#include "proxyserver/http_head.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace bridge::proxyserver {

namespace http = boost::beast::http;

// Entries hold offsets because the buffer may move as it grows; the views made here do not survive
// that. The index is not checked and must be below size().
HttpHead::Field HttpHead::at(std::size_t i) const {
  const Entry& e = entries_[i];
  std::string_view text(text_);
  return {text.substr(e.name_at, e.name_size), text.substr(e.value_at, e.value_size), e.id};
}

// An absent field and one with an empty value look the same here; Has tells them apart. Trailers
// are searched too, after the header's fields.
std::string_view HttpHead::Get(http::field id) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].id == id) return at(i).value;
  }
  return {};
}

bool HttpHead::Has(http::field id) const {
  return std::any_of(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
}

// Names that Beast does not know share field::unknown, so only their text can tell them apart.
bool HttpHead::Has(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (boost::beast::iequals(at(i).name, name)) return true;
  }
  return false;
}

bool HttpHead::Add(http::field id, std::string_view name, std::string_view value) {
  // The offsets are 32 bits; the head and trailer limits keep the text far below that.
  if (text_.size() + name.size() + value.size() > std::numeric_limits<std::uint32_t>::max())
    return false;
  // Texts are stored without separators: "Host" and "a.com" in an empty head take offsets 0 and 4,
  // and the next name starts at 9.
  Entry e{};
  e.name_at = static_cast<std::uint32_t>(text_.size());
  e.name_size = static_cast<std::uint32_t>(name.size());
  text_.append(name);
  e.value_at = static_cast<std::uint32_t>(text_.size());
  e.value_size = static_cast<std::uint32_t>(value.size());
  text_.append(value);
  e.id = id;
  entries_.push_back(e);
  return true;
}

template <bool isRequest>
void HeadParser<isRequest>::on_request_impl(http::verb method, string_view method_str,
                                            string_view target, int version, error_code&) {
  // The parser's views point into the read buffer, whose content does not last, so the text is
  // copied.
  head_.method = method;
  head_.method_text.assign(method_str.data(), method_str.size());
  head_.target.assign(target.data(), target.size());
  head_.version = static_cast<unsigned>(version);
}

template <bool isRequest>
void HeadParser<isRequest>::on_response_impl(int code, string_view reason, int version,
                                             error_code&) {
  head_.status = code;
  head_.reason.assign(reason.data(), reason.size());
  head_.version = static_cast<unsigned>(version);
}

template <bool isRequest>
void HeadParser<isRequest>::on_field_impl(http::field id, string_view name, string_view value,
                                          error_code& ec) {
  if (!head_.Add(id, std::string_view(name.data(), name.size()),
                 std::string_view(value.data(), value.size()))) {
    // The error stops the parse, so a head that lacks a field is not taken for a complete one.
    ec = http::error::header_limit;
  }
}

template <bool isRequest>
void HeadParser<isRequest>::on_header_impl(error_code&) {
  head_.EndHeader();
}

template <bool isRequest>
void HeadParser<isRequest>::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

// As Beast's buffer body: what fits goes into the caller's buffer; the rest waits for the next.
template <bool isRequest>
std::size_t HeadParser<isRequest>::on_body_impl(string_view body, error_code& ec) {
  // Reporting 0 bytes used leaves the body with the parser, which offers it again once a buffer is
  // set.
  if (!body_data_) {
    ec = http::error::need_buffer;
    return 0;
  }
  const std::size_t n = std::min(body_room_, body.size());
  if (n > 0) std::memcpy(body_data_, body.data(), n);
  body_data_ += n;
  body_room_ -= n;
  // With room for 4 and a body of 10, 4 bytes are copied and the other 6 are offered again later.
  // A body that fits exactly raises no error; the next bytes then find no room and do.
  if (n != body.size()) ec = http::error::need_buffer;
  return n;
}

template <bool isRequest>
void HeadParser<isRequest>::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

template <bool isRequest>
std::size_t HeadParser<isRequest>::on_chunk_body_impl(std::uint64_t, string_view body,
                                                      error_code& ec) {
  // Chunked and plain bodies share one path, so the caller's buffer receives the content without
  // chunk framing.
  return on_body_impl(body, ec);
}

template <bool isRequest>
void HeadParser<isRequest>::on_finish_impl(error_code&) {}

// The member templates are defined here, and the header declares both instantiations extern, so
// these two lines supply the code that other sources link to: true for requests, false for
// responses.
template class HeadParser<true>;
template class HeadParser<false>;

}  // namespace bridge::proxyserver
