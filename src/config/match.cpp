// The line pattern matcher and its token table.
#include <new>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/crt.h"

namespace {

// One slot more than the captures a pattern may make: the slot after the
// last capture is always cleared, so token(token_count()) reads as empty.
constexpr int table_size = max_tokens + 1;

// Room reserved per slot at start, so that ordinary lines never allocate
// while matching; longer captures simply grow their slot.
constexpr std::size_t slot_reserve = 1024;

std::vector<std::string> token_table;
int captures = 0;

const std::string no_token;

bool is_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c; }

// The character at `i`, or NUL past the end: the language treats the end of
// either string, and an embedded NUL, alike.
unsigned char at(const std::string& s, std::size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

}  // namespace

void alloc_tokens() {
  try {
    std::vector<std::string> table(table_size);
    for (std::string& slot : table) slot.reserve(slot_reserve);
    token_table.swap(table);
  } catch (const std::bad_alloc&) {
    crt::text_write(crt::text_stdout(), "Couldn't allocate tokens!\n");
    crt::exit_process(1);
  }
  captures = 0;
}

int match_line(const std::string& pattern, const std::string& text) {
  if (token_table.size() != table_size) alloc_tokens();
  captures = 0;
  token_table[0].clear();
  std::size_t pi = 0;
  std::size_t ti = 0;
  bool failed = false;

  while (at(pattern, pi) != 0 && at(text, ti) != 0 && !failed) {
    unsigned char pc = at(pattern, pi);
    if (pc == '%' && at(pattern, pi + 1) == 's') {
      if (captures == max_tokens) {
        failed = true;
        break;
      }
      pi += 2;
      while (is_space(at(pattern, pi))) ++pi;
      // The terminator is compared byte for byte; "_" stands for one
      // whitespace character of any kind. A "\" here is the terminator
      // itself, not an escape.
      unsigned char term = at(pattern, pi);
      if (term == '_') term = ' ';
      if (term != 0) ++pi;
      std::size_t start = ti;
      std::size_t end = ti;
      for (;;) {
        unsigned char c = at(text, end);
        if (c == 0) {
          ti = end;
          break;
        }
        if (term == ' ' ? is_space(c) : c == term) {
          ti = end + 1;  // the stopping character is consumed, not copied
          break;
        }
        ++end;
      }
      token_table[captures].assign(text, start, end - start);
      ++captures;
      token_table[captures].clear();
    } else if (pc == '_') {
      if (!is_space(at(text, ti))) {
        failed = true;
      } else {
        while (is_space(at(text, ti))) ++ti;
        ++pi;
      }
    } else if (is_space(pc)) {
      while (is_space(at(text, ti))) ++ti;
      ++pi;
    } else {
      if (pc == '\\') ++pi;
      if (fold(at(pattern, pi)) == fold(at(text, ti))) {
        ++pi;
        ++ti;
      } else {
        failed = true;
      }
    }
  }
  return failed ? -1 : captures;
}

const std::string& token(int i) {
  if (i < 0 || i >= captures || static_cast<std::size_t>(i) >= token_table.size()) return no_token;
  return token_table[static_cast<std::size_t>(i)];
}

int token_count() { return captures; }
