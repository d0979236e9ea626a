// The response body as the client gets it, from the pieces that the upstream sends.
#include "proxyserver/body_framing.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/buffer.hpp>

namespace bridge::proxyserver {
namespace {

// Makes one complete gzip member: adding 16 to the window bits selects the gzip wrapper instead of
// zlib's. deflateBound allows for the worst case, so a single deflate call with Z_FINISH is
// enough, and the unused tail is cut off afterwards.
std::string Gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// `ok` turns false at the first failed output and stays so; `complete` is the framer's answer
// after the last piece.
struct Framed {
  std::string bytes;
  bool ok = true;
  bool complete = true;
};

Framed Frame(bool gunzip, bool chunked, const std::vector<std::string>& pieces) {
  ResponseBodyFramer framer(gunzip, chunked);
  Framed r;
  for (const auto& piece : pieces) {
    framer.Input(piece);
    // One piece can yield several outputs, so Next is called until it returns nothing or fails.
    // Leaving this loop does not stop the outer one.
    for (;;) {
      ResponseBodyFramer::Output out = framer.Next();
      if (!out.ok) r.ok = false;
      if (!out.ok || out.bytes.empty()) break;
      r.bytes += out.bytes;
    }
  }
  r.complete = framer.Complete();
  return r;
}

TEST(BodyFraming, ResponseBodies) {
  const std::string hello = Gzip("hello");
  // 102400 bytes: the first output takes 65536 (hex 10000) and leaves 36864 (hex 9000), hence the
  // two chunk sizes expected below.
  const std::string big = std::string(100 * 1024, 'z');
  struct Case {
    const char* name;
    bool gunzip;
    bool chunked;
    std::vector<std::string> pieces;
    std::string out;
    bool ok;
    bool complete;
  };
  // No chunked case expects the closing zero chunk. The member cut short loses 3 bytes of its
  // 8-byte trailer, so all of "hello" is decoded without an error and only `complete` tells that
  // the end is absent.
  const Case cases[] = {
      {"as it comes", false, false, {"ab", "c"}, "abc", true, true},
      {"a chunk per piece", false, true, {"ab", "c"}, "2\r\nab\r\n1\r\nc\r\n", true, true},
      {"decoded", true, true, {hello}, "5\r\nhello\r\n", true, true},
      {"members one after another", true, false, {hello + hello}, "hellohello", true, true},
      {"member in pieces", true, false, {hello.substr(0, 7), hello.substr(7)}, "hello", true, true},
      {"member cut short", true, false, {hello.substr(0, hello.size() - 3)}, "hello", true, false},
      {"not gzip", true, false, {"plain text"}, "", false, false},
      // A large decoded body goes in pieces of at most 64 KiB.
      {"decoded in pieces",
       true,
       true,
       {Gzip(big)},
       "10000\r\n" + big.substr(0, 65536) + "\r\n9000\r\n" + big.substr(65536) + "\r\n",
       true,
       true},
  };
  for (const auto& c : cases) {
    Framed r = Frame(c.gunzip, c.chunked, c.pieces);
    EXPECT_EQ(r.bytes, c.out) << c.name;
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.complete, c.complete) << c.name;
  }
}

TEST(BodyFraming, ChunkLines) {
  EXPECT_EQ(ChunkSizeLine(0), "0\r\n");
  EXPECT_EQ(ChunkSizeLine(255), "ff\r\n");
  HeadParser<false> parser;
  char body[16];
  parser.SetBodyBuffer(body, sizeof body);
  std::string_view bytes =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n0\r\nX-T: 2\r\nX-U: "
      "3\r\n\r\n";
  boost::beast::error_code ec;
  // Eager parsing lets one put go on past the header into the body.
  parser.eager(true);
  std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (!ec && !parser.is_done()) parser.put(boost::asio::buffer(bytes.substr(used)), ec);
  ASSERT_TRUE(parser.is_done()) << ec.message();
  // X-A came with the header, so it must not be repeated among the trailers.
  EXPECT_EQ(LastChunkWithTrailers(parser.head()), "0\r\nX-T: 2\r\nX-U: 3\r\n\r\n");
}

}  // namespace
}  // namespace bridge::proxyserver
