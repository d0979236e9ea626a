/*
 * Walks a host name label by label, from dot to dot, and decodes each label into code points. A
 * pure ASCII label is copied unchanged; another goes through Punycode, with Adapt retuning the
 * digit thresholds after each code point written. A label that cannot be decoded or encoded fails
 * the whole name, so no partly converted host gets out.
 */
#include "util/net/idna.hpp"

#include <vector>

#include "util/text/text.hpp"

namespace bridge::util {
namespace {

// RFC 3492 parameters.
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700,
                        kInitialBias = 72, kInitialN = 128;

char Digit(std::uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// The first delta is divided by 700 rather than 2, since it also spans the jump up from 128. For
// "bücher", 745 becomes 1 and the new bias is 36 * 1 / 39 = 0.
std::uint32_t Adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::optional<std::string> Punycode(const std::vector<char32_t>& input) {
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    // One past the last code point, so the search below finds the smallest one not yet handled.
    char32_t m = 0x10FFFF + 1;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Tested by division, because the product itself could wrap around.
    if ((m - n) > (0xFFFFFFFFu - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        // Variable-length digits, lowest first: for "bücher" delta is 124 * 6 + 1 = 745, written
        // "kva" after "bcher-".
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out.push_back(Digit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(Digit(q));
        bias = Adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

std::optional<std::string> ToAsciiHost(std::string_view host) {
  std::string out;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::vector<char32_t> runes;
    bool ascii = true;
    for (std::string_view rest = label; !rest.empty();) {
      DecodedRune d = DecodeRune(rest);
      // A real U+FFFD takes three bytes, so size 1 marks a malformed byte.
      if (d.rune == 0xFFFD && d.size == 1 && static_cast<unsigned char>(rest[0]) >= 0x80) {
        return std::nullopt;
      }
      ascii = ascii && d.rune < 0x80;
      runes.push_back(d.rune);
      rest.remove_prefix(d.size);
    }
    if (ascii) {
      out += label;
    } else {
      auto encoded = Punycode(runes);
      if (!encoded) return std::nullopt;
      out += "xn--" + *encoded;
    }
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

}  // namespace bridge::util
