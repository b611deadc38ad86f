// The line pattern matcher and its token table.
#include <new>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/ascii.h"
#include "platform/crt.h"

namespace {

// One slot more than the captures a pattern may make: the slot after the
// last capture is always cleared, so the token after the last reads as empty.
constexpr int kTableSize = kMaxTokens + 1;

// Room reserved per slot at start, so that ordinary lines never allocate
// while matching; longer captures simply grow their slot.
constexpr std::size_t kSlotReserve = 1024;

std::vector<std::string> token_table;
int captures = 0;

const std::string kNoToken;

// The character classes by table: the matcher looks up every byte it passes.
struct Classes {
  bool space[256];
  unsigned char upper[256];
};

constexpr Classes make_classes() {
  Classes c{};
  for (int i = 0; i < 256; ++i) {
    const auto u = static_cast<unsigned char>(i);
    c.space[i] = ascii::is_space(u);
    c.upper[i] = ascii::fold(u);
  }
  return c;
}

constexpr Classes kClasses = make_classes();

bool is_space(unsigned char c) { return kClasses.space[c]; }

unsigned char fold(unsigned char c) { return kClasses.upper[c]; }

}  // namespace

void alloc_tokens() {
  try {
    std::vector<std::string> table(kTableSize);
    for (std::string& slot : table) slot.reserve(kSlotReserve);
    token_table.swap(table);
  } catch (const std::bad_alloc&) {
    crt::text_write(crt::text_stdout(), "Couldn't allocate tokens!\n");
    crt::exit_process(1);
  }
  captures = 0;
}

int match_line(const std::string& pattern, const std::string& text) {
  if (token_table.size() != kTableSize) alloc_tokens();
  captures = 0;
  token_table[0].clear();
  // Both strings end in a NUL, which is the language's end of text; an
  // embedded NUL ends it the same way.
  const auto* p = reinterpret_cast<const unsigned char*>(pattern.c_str());
  const auto* t = reinterpret_cast<const unsigned char*>(text.c_str());
  bool failed = false;

  while (*p != 0 && *t != 0 && !failed) {
    if (*p == '%' && p[1] == 's') {
      if (captures == kMaxTokens) {
        failed = true;
        break;
      }
      p += 2;
      while (is_space(*p)) ++p;
      // The terminator is compared byte for byte; "_" stands for one
      // whitespace character of any kind. A "\" here is the terminator
      // itself, not an escape.
      unsigned char term = *p;
      if (term == '_') term = ' ';
      if (term != 0) ++p;
      const unsigned char* start = t;
      while (*t != 0 && !(term == ' ' ? is_space(*t) : *t == term)) ++t;
      token_table[captures].assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(t - start));
      if (*t != 0) ++t;  // the stopping character is consumed, not copied
      ++captures;
      token_table[captures].clear();
    } else if (*p == '_') {
      if (!is_space(*t)) {
        failed = true;
      } else {
        while (is_space(*t)) ++t;
        ++p;
      }
    } else if (is_space(*p)) {
      while (is_space(*t)) ++t;
      ++p;
    } else {
      if (*p == '\\') ++p;
      if (fold(*p) == fold(*t)) {
        ++p;
        ++t;
      } else {
        failed = true;
      }
    }
  }
  return failed ? -1 : captures;
}

const std::string& token(int i) {
  if (i < 0 || i >= captures || static_cast<std::size_t>(i) >= token_table.size()) return kNoToken;
  return token_table[static_cast<std::size_t>(i)];
}
