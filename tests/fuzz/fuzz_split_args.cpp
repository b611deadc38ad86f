// host::split_args against a reference splitter, and quoting round trips.
//
// The whole input is the argument text. Two properties:
//  - split_args gives the same arguments as the reference below, written from
//    the four rules of platform/crt.h as a scanner over "pieces" (a run of
//    backslashes with what follows it, a quote, a blank, a byte);
//  - quoting each resulting argument the way a caller must (quote it whole,
//    double the backslashes before a quote or the closing quote, escape each
//    quote) and splitting the joined text again gives the same arguments.
//    The same holds for arguments taken straight from the input bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host.h"

namespace {

#define CHECK(cond)                  \
  do {                               \
    if (!(cond)) __builtin_trap();   \
  } while (0)

std::vector<std::string> reference(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool started = false;
  bool in_quotes = false;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\') {
      std::size_t j = s.find_first_not_of('\\', i);
      if (j == std::string_view::npos) j = s.size();
      const std::size_t n = j - i;
      started = true;
      if (j < s.size() && s[j] == '"') {
        cur += std::string(n / 2, '\\');
        if (n % 2 == 1) cur += '"';
        else in_quotes = !in_quotes;
        i = j + 1;
      } else {
        cur += std::string(s.substr(i, n));
        i = j;
      }
      continue;
    }
    if (s[i] == '"') {
      in_quotes = !in_quotes;
      started = true;
    } else if (!in_quotes && (s[i] == ' ' || s[i] == '\t')) {
      if (started) out.push_back(cur);
      cur.clear();
      started = false;
    } else {
      cur += s[i];
      started = true;
    }
    ++i;
  }
  if (started) out.push_back(cur);
  return out;
}

// The text that split_args turns back into exactly `arg`.
std::string quote(const std::string& arg) {
  std::string q = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      q.append(2 * backslashes + 1, '\\');
      q += '"';
    } else {
      q.append(backslashes, '\\');
      q += c;
    }
    backslashes = 0;
  }
  q.append(2 * backslashes, '\\');
  q += '"';
  return q;
}

std::string join_quoted(const std::vector<std::string>& args) {
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) text += (i % 2 != 0) ? " " : " \t ";
    text += quote(args[i]);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> got = host::split_args(text);
  CHECK(got == reference(text));
  CHECK(host::split_args(join_quoted(got)) == got);

  // Arbitrary arguments, empty ones included: the input cut at each '\n'.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    pieces.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  CHECK(host::split_args(join_quoted(pieces)) == pieces);
  return 0;
}
