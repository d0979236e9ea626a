/*
 * Decodes gzip and adds chunk framing to a body one piece at a time. The caller gives a piece to
 * Input, calls Next until it returns no bytes, and asks Complete after the last piece. The views
 * handed back point into the caller's piece or the framer's own strings, so both must stay
 * untouched while a view is in use.
 */
#include "proxyserver/body_framing.hpp"

#include <fmt/format.h>

namespace bridge::proxyserver {

std::string ChunkSizeLine(std::size_t size) {
  return fmt::format("{:x}\r\n", size);
}

std::string LastChunkWithTrailers(const HttpHead& res) {
  std::string last = "0\r\n";
  for (std::size_t i = res.header_count(); i < res.size(); ++i) {
    HttpHead::Field f = res.at(i);
    last.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  last += "\r\n";
  return last;
}

Gunzip::Gunzip() {
  // Adding 16 makes zlib expect a gzip header and trailer, here with the largest window.
  inflateInit2(&z_, 16 + MAX_WBITS);
}

Gunzip::~Gunzip() {
  inflateEnd(&z_);
}

void Gunzip::Input(std::string_view in) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
}

bool Gunzip::Next(std::string& out, std::size_t limit) {
  char buf[16384];
  // The limit is checked before each round, so 65,535 bytes under a limit of 65,536 can still grow
  // to 81,919.
  while (z_.avail_in > 0 && out.size() < limit) {
    in_member_ = true;
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z_.avail_out);
    if (rc == Z_STREAM_END) {
      in_member_ = false;
      // Several members follow one another: each is decoded, as Go's reader does.
      if (inflateReset(&z_) != Z_OK) return false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return false;
    } else if (rc == Z_BUF_ERROR && z_.avail_out != 0) {
      // No progress: what is left of the input is dropped.
      z_.avail_in = 0;
      break;
    }
  }
  return true;
}

void ResponseBodyFramer::Input(std::string_view piece) {
  if (gunzip_) {
    decoder_.Input(piece);
  } else {
    pending_ = piece;
  }
}

ResponseBodyFramer::Output ResponseBodyFramer::Next() {
  std::string_view piece;
  if (gunzip_) {
    decoded_.clear();
    if (!decoder_.Next(decoded_, kDecodedPiece)) return {false, {}};
    piece = decoded_;
  } else {
    piece = pending_;
    pending_ = {};
  }
  // An empty piece is not framed, as a chunk of size 0 would end the body for the client. The
  // piece "data" becomes "4\r\ndata\r\n".
  if (piece.empty() || !chunked_) return {true, piece};
  framed_ = ChunkSizeLine(piece.size());
  framed_ += piece;
  framed_ += kChunkEnd;
  return {true, framed_};
}

}  // namespace bridge::proxyserver
