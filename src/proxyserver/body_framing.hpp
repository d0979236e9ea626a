// Body framing of the local proxy over buffers, without I/O: chunked framing of the bodies it
// passes on, and the gzip decoding of response bodies that it asked gzip for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <zlib.h>

#include "proxyserver/http_head.hpp"

namespace bridge::proxyserver {

// The size line of a chunk of `size` bytes: hex digits and CRLF.
std::string ChunkSizeLine(std::size_t size);
// What follows a chunk's data.
inline constexpr std::string_view kChunkEnd = "\r\n";
// The last chunk of a body without trailers.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
// The last chunk with the trailers of `res` (its fields after the header's).
std::string LastChunkWithTrailers(const HttpHead& res);

// Streaming gzip decoder for response bodies.
class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  // Takes the next piece of the encoded body; it must stay until Next has decoded all of it.
  void Input(std::string_view in);
  // Appends decoded bytes of the input to `out` until about `limit` of them are there (a small
  // piece may decode to a thousand times its size); false on corrupt input. Nothing appended:
  // the input is used up.
  bool Next(std::string& out, std::size_t limit);
  // Whether the input so far ended with a whole member (or was empty): a body cut in the middle
  // of one is a failure, not a shorter body.
  bool Complete() const { return !in_member_; }

 private:
  z_stream z_{};
  bool in_member_ = false;
};

// Turns the pieces of a response body read from upstream into the bytes for the client: gzip
// decoded and chunk framed as the response head promised.
class ResponseBodyFramer {
 public:
  // The most of a decoded body passed on in one piece.
  static constexpr std::size_t kDecodedPiece = 64 * 1024;

  ResponseBodyFramer(bool gunzip, bool chunked) : gunzip_(gunzip), chunked_(chunked) {}

  // Takes the next piece read from upstream; it must stay until Next has returned all of it.
  void Input(std::string_view piece);

  struct Output {
    bool ok = true;          // false: the gzip stream is corrupt
    std::string_view bytes;  // the next bytes for the client; empty once the input is used up
  };
  // The next bytes for the piece given last; valid until the next call.
  Output Next();

  // Whether the body so far is whole: a gzip member cut short is a failure.
  bool Complete() const { return !gunzip_ || decoder_.Complete(); }

 private:
  bool gunzip_;
  bool chunked_;
  Gunzip decoder_;
  std::string_view pending_;
  std::string decoded_;
  std::string framed_;
};

}  // namespace bridge::proxyserver
