// match_line against a reference matcher written from the pattern language of
// config/config.h.
//
// Input: the first byte gives the pattern's length (clipped to what follows),
// the pattern comes next and the text is the rest. Both may hold NUL bytes,
// which the language reads as the end of the string.
//
// The reference works in two passes, unlike the matcher: it first reads the
// pattern into a list of elements, then walks the text through that list. The
// result and every capture (also those made before a failure) must agree,
// and the slot after the last capture must read as empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

#define CHECK(cond)                  \
  do {                               \
    if (!(cond)) __builtin_trap();   \
  } while (0)

enum class Kind { capture, one_or_more_blanks, any_blanks, literal };

struct Element {
  Kind kind;
  unsigned char c;  // capture: the terminator (0 = none, ' ' = any whitespace); literal: the byte
};

bool blank(unsigned char c) { return c == 32 || (c >= 9 && c <= 13); }

unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c & ~0x20) : c; }

std::string until_nul(const std::string& s) { return s.substr(0, s.find('\0')); }

std::vector<Element> parse(const std::string& pattern) {
  std::vector<Element> out;
  const std::string p = until_nul(pattern);
  std::size_t i = 0;
  while (i < p.size()) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '%' && i + 1 < p.size() && p[i + 1] == 's') {
      i += 2;
      while (i < p.size() && blank(static_cast<unsigned char>(p[i]))) ++i;
      unsigned char term = 0;
      if (i < p.size()) {
        term = static_cast<unsigned char>(p[i]);
        ++i;
        if (term == '_') term = ' ';
      }
      out.push_back({Kind::capture, term});
    } else if (c == '_') {
      out.push_back({Kind::one_or_more_blanks, 0});
      ++i;
    } else if (blank(c)) {
      out.push_back({Kind::any_blanks, 0});
      ++i;
    } else if (c == '\\') {
      // A "\" that ends the pattern escapes the end: it wants a NUL, which no
      // remaining text character is.
      unsigned char next = i + 1 < p.size() ? static_cast<unsigned char>(p[i + 1]) : 0;
      out.push_back({Kind::literal, next});
      i += 2;
    } else {
      out.push_back({Kind::literal, c});
      ++i;
    }
  }
  return out;
}

struct Result {
  bool failed = false;
  std::vector<std::string> captures;
};

Result reference(const std::string& pattern, const std::string& text_in) {
  Result r;
  const std::vector<Element> elements = parse(pattern);
  const std::string t = until_nul(text_in);
  std::size_t ti = 0;
  for (const Element& e : elements) {
    if (ti == t.size()) break;  // the text ran out: whatever matched so far stands
    switch (e.kind) {
      case Kind::capture: {
        if (r.captures.size() == static_cast<std::size_t>(kMaxTokens)) {
          r.failed = true;
          return r;
        }
        std::string cap;
        while (ti < t.size()) {
          unsigned char c = static_cast<unsigned char>(t[ti++]);
          bool stops = e.c == ' ' ? blank(c) : (e.c != 0 && c == e.c);
          if (stops) break;
          cap += static_cast<char>(c);
        }
        r.captures.push_back(cap);
        break;
      }
      case Kind::one_or_more_blanks:
        if (!blank(static_cast<unsigned char>(t[ti]))) {
          r.failed = true;
          return r;
        }
        [[fallthrough]];
      case Kind::any_blanks:
        while (ti < t.size() && blank(static_cast<unsigned char>(t[ti]))) ++ti;
        break;
      case Kind::literal:
        if (upper(e.c) != upper(static_cast<unsigned char>(t[ti]))) {
          r.failed = true;
          return r;
        }
        ++ti;
        break;
    }
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  alloc_tokens();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t plen = data[0];
  if (plen > size - 1) plen = size - 1;
  const std::string pattern(reinterpret_cast<const char*>(data + 1), plen);
  const std::string text(reinterpret_cast<const char*>(data + 1 + plen), size - 1 - plen);

  const int got = match_line(pattern, text);
  const Result want = reference(pattern, text);

  CHECK(got == -1 || (got >= 0 && got <= kMaxTokens));
  CHECK(got == (want.failed ? -1 : static_cast<int>(want.captures.size())));
  for (std::size_t i = 0; i < want.captures.size(); ++i) CHECK(token(static_cast<int>(i)) == want.captures[i]);
  CHECK(token(static_cast<int>(want.captures.size())).empty());
  CHECK(token(-1).empty());
  return 0;
}
