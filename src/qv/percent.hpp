// Percent-encoding of the texts in a web API route.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Letters, digits, "-._~" and the characters of `safe` pass; every other
// byte becomes %XX with upper-case hexadecimal digits.
inline std::string percent_encode(std::string_view bytes, std::string_view safe = {}) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                       c == '~' || safe.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace qv
