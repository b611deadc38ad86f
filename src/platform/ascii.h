// Letter case and whitespace as the program compares text: file names in the
// backend and CONFIG.TCP lines above it alike.
//
// A letter matches its other case in A-Z and a-z only; the bytes from 128 up
// belong to a code page the program does not know and compare exactly.
// Whitespace is the C locale's: blank, tab, LF, VT, FF and CR. Every case-blind
// comparison and every whitespace test goes through these, so the path
// resolver, the directory search and the line matcher cannot come to disagree
// about what "the same name" or "a blank" is.
#pragma once

#include <string_view>

namespace ascii {

// `c` with a-z turned into A-Z, every other byte as it is.
constexpr char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr unsigned char fold(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_space(char c) { return is_space(static_cast<unsigned char>(c)); }

// The same text without regard to case.
constexpr bool same_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace ascii
