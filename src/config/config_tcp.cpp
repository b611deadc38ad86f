// The CONFIG.TCP step: one pass from CONFIG.TCP into the temporary file,
// with the SET DISPLAY and SET XFILES lines brought up to date.
#include <string>

#include "config/config.h"
#include "fs/fs.h"
#include "platform/crt.h"
#include "run/params.h"

namespace {

const std::string display_pattern = " SET_DISPLAY = %s";
const std::string xfiles_pattern = " SET_XFILES = %s";

unsigned char fold(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

// Whether `line` can fit either setting's pattern at all: optional
// whitespace, "SET" in any case, whitespace, then the first letter of
// DISPLAY or XFILES. Most lines of a CONFIG.TCP fail here, which is far
// cheaper than trying both patterns on them; a line that passes is matched
// by the patterns themselves, so the outcome is the same.
bool may_be_setting(const std::string& line) {
  auto space = [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); };
  const auto* t = reinterpret_cast<const unsigned char*>(line.c_str());
  while (space(*t)) ++t;
  if (fold(static_cast<char>(t[0])) != 'S' || fold(static_cast<char>(t[1])) != 'E' ||
      fold(static_cast<char>(t[2])) != 'T')
    return false;
  t += 3;
  if (!space(*t)) return false;
  while (space(*t)) ++t;
  unsigned char first = fold(static_cast<char>(*t));
  return first == 'D' || first == 'X';
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace

bool read_line(std::string& line, crt::TextFile* stream) {
  if (!crt::text_read_line(stream, line)) return false;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

int replace_setting(std::string& line, const char* name, const std::string& value) {
  if (equal_ignoring_case(value, token(0))) return 1;
  line.assign(name);
  line += '=';
  line += value;
  return 2;
}

int append_setting(crt::TextFile* out, int state, const char* prefix, const std::string& value) {
  if (state >= 1) return state;
  std::string text(prefix);
  text += value;
  text += '\n';
  // A failed write stays recorded in the stream and surfaces at its close.
  if (out != nullptr) crt::text_write(out, text);
  return 3;
}

int update_config_tcp(RunParams& params) {
  // The font step relies on the backslash too, so it stays in the parameter.
  append_backslash(params.target_dir);
  params.xfiles_dir = params.target_dir + "X11";
  std::string display_value;
  if (!params.host_name.empty()) display_value = params.host_name + ":0";

  int result = 0;
  int display_state = 0;
  int xfiles_state = 0;

  // Created exclusively: a file that appeared under this name since it was
  // chosen is refused, never emptied.
  APIRET err = 0;
  crt::TextFile* out = crt::text_create_new(params.temp_path, &err);
  if (out == nullptr) result = -2;

  crt::TextFile* in = crt::text_open_read(params.config_path, &err);
  if (in == nullptr) {
    result = -3;
  } else {
    // One line in memory, its storage reused from line to line.
    std::string line;
    while (read_line(line, in)) {
      if (!may_be_setting(line)) {
        // Neither pattern can fit: copied as it is.
      } else if (!display_value.empty() && match_line(display_pattern, line) > 0) {
        display_state = replace_setting(line, "SET DISPLAY", display_value);
      } else if (match_line(xfiles_pattern, line) > 0) {
        xfiles_state = replace_setting(line, "SET XFILES", params.xfiles_dir);
      }
      if (out != nullptr && result == 0) {
        line += '\n';
        if (crt::text_write(out, line) != NO_ERROR) result = -2;
      }
    }
    // The loop also ends on a read error; an incomplete copy must not take
    // CONFIG.TCP's place.
    if (crt::text_error(in) != NO_ERROR) result = -3;
    crt::text_close(in);
  }

  if (result == 0) {
    if (!display_value.empty()) append_setting(out, display_state, "SET DISPLAY=", display_value);
    append_setting(out, xfiles_state, "SET XFILES=", params.xfiles_dir);
    // The caller deletes CONFIG.TCP next: the copy must be on stable
    // storage before that.
    if (crt::text_flush(out, /*durable=*/true) != NO_ERROR) result = -2;
  }
  if (out != nullptr && crt::text_close(out) != NO_ERROR && result == 0) result = -2;
  return result;
}
