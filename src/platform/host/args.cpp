// The command-line splitter: the start-up rules of the OS/2 C runtime, which
// the host backend applies to a child's argument text.
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host.h"

namespace host {

std::vector<std::string> split_args(std::string_view text) {
  std::vector<std::string> args;
  std::string arg;
  bool under_way = false;  // an argument has started, possibly still empty
  bool quoted = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '\\') {
      std::size_t run = 0;
      while (i < n && text[i] == '\\') {
        ++run;
        ++i;
      }
      under_way = true;
      if (i < n && text[i] == '"') {
        arg.append(run / 2, '\\');
        if (run % 2 != 0) arg += '"';
        else quoted = !quoted;
        ++i;
      } else {
        arg.append(run, '\\');
      }
    } else if (c == '"') {
      quoted = !quoted;
      under_way = true;
      ++i;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (under_way) {
        args.push_back(std::move(arg));
        arg.clear();
        under_way = false;
      }
      ++i;
    } else {
      arg += c;
      under_way = true;
      ++i;
    }
  }
  if (under_way) args.push_back(std::move(arg));
  return args;
}

}  // namespace host
