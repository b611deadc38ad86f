// The CONFIG.TCP step: one pass from CONFIG.TCP into the temporary file,
// with the SET DISPLAY and SET XFILES lines brought up to date.
//
// The copy works on the reader's stretches of whole lines: a run of lines
// that stay as they are goes out in one write, as it is on disk; a bare LF
// gets its CR; only a line that may be a setting is matched. What a line
// becomes depends on a short piece of it (held_limit()), so neither the file
// nor a line is ever held whole.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fs/fs.h"
#include "fs/params.h"
#include "platform/ascii.h"
#include "platform/crt.h"
#include "report/report.h"

namespace {

// The settings' patterns. may_be_setting() restates what both begin with,
// whitespace, "SET" and whitespace, and takes the names from the patterns
// themselves; held_limit() relies on each ending in a "%s" that takes the
// rest of the line.
const std::string kDisplayPattern = " SET_DISPLAY = %s";
const std::string kXfilesPattern = " SET_XFILES = %s";
const char* const kDisplayName = "SET DISPLAY";
const char* const kXfilesName = "SET XFILES";

// The name in a pattern: what stands between its "_" and the next blank.
std::string name_in(const std::string& pattern) {
  const std::size_t from = pattern.find('_') + 1;
  return pattern.substr(from, pattern.find(' ', from) - from);
}

const std::string kDisplayWord = name_in(kDisplayPattern);
const std::string kXfilesWord = name_in(kXfilesPattern);
const unsigned char kDisplayInitial = ascii::fold(static_cast<unsigned char>(kDisplayWord[0]));
const unsigned char kXfilesInitial = ascii::fold(static_cast<unsigned char>(kXfilesWord[0]));

// Whether the text [p, end) begins with `word`, case ignored; with `open`,
// also when it runs out first.
bool begins_with(const unsigned char* p, const unsigned char* end, const std::string& word, bool open) {
  for (char w : word) {
    if (p == end) return open;
    if (ascii::fold(*p++) != ascii::fold(static_cast<unsigned char>(w))) return false;
  }
  return true;
}

// Whether the line whose text starts at `t` can fit either pattern. `e` is
// the end of its text, or with `open` the end of what has been read of a
// line that goes on: running out there means it still may. A NUL ends the
// text for the matcher and fails here, as it would there. Inline, as it runs
// on every line: most fail at their first byte, most of the others at the
// first letter after "SET".
inline bool may_be_setting(const char* t, const char* e, bool open) {
  const auto* p = reinterpret_cast<const unsigned char*>(t);
  const auto* end = reinterpret_cast<const unsigned char*>(e);
  while (p < end && ascii::is_space(*p)) ++p;
  if (end - p < 4) return open;
  if (ascii::fold(p[0]) != 'S' || ascii::fold(p[1]) != 'E' || ascii::fold(p[2]) != 'T' ||
      !ascii::is_space(p[3]))
    return false;
  p += 4;
  while (p < end && ascii::is_space(*p)) ++p;
  if (p == end) return open;
  const unsigned char first = ascii::fold(*p);
  return (first == kDisplayInitial && begins_with(p, end, kDisplayWord, open)) ||
         (first == kXfilesInitial && begins_with(p, end, kXfilesWord, open));
}

std::size_t longest_space_run(const std::string& s) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : s) {
    run = ascii::is_space(static_cast<unsigned char>(c)) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// The matcher sees a line's text with each whitespace run cut to `max_run`
// bytes, one more than any run in the wanted values: a run that long makes
// the value differ whatever its length, and the pattern elements take a run
// of any length alike. Of that text, the first held_limit() bytes decide:
// the pattern elements before "%s" take at most `max_run` bytes each
// (whitespace, "_") or one (a literal), and a capture one byte longer than
// the longer value differs from both.
std::size_t held_limit(std::size_t max_run, std::size_t longest_value) {
  std::size_t head = 0;
  for (const std::string* pattern : {&kDisplayPattern, &kXfilesPattern}) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < pattern->size(); ++i) {
      const char c = (*pattern)[i];
      if (c == '%' && i + 1 < pattern->size() && (*pattern)[i + 1] == 's') break;
      if (c == '\\') ++i;
      n += (c == '_' || ascii::is_space(static_cast<unsigned char>(c))) ? max_run : 1;
    }
    head = std::max(head, n);
  }
  return head + longest_value + 1;
}

// The text of a line that may be a setting, as the matcher is to see it.
struct Held {
  std::string text;
  std::size_t run = 0;    // whitespace bytes at its end as read, cut or not
  bool complete = false;  // the limit or a NUL reached: more cannot change it
};

struct Copy {
  crt::TextFile* out = nullptr;  // null when the temporary file is not written
  bool write_failed = false;
  std::string display_value;     // empty: SET DISPLAY lines are not examined
  std::string xfiles_dir;
  Setting display = Setting::missing;
  Setting xfiles = Setting::missing;
  std::size_t max_run = 0;
  std::size_t limit = 0;

  // The line under way at the end of a stretch (its LF not yet read).
  enum class Line { none, copied, held, dropped } line = Line::none;
  Held held;
  std::string pending;      // a held line's bytes, until it is decided
  std::string replacement;  // a rewritten line's text
};

const char kCr[] = "\r";
const char kCrLf[] = "\r\n";

void emit(Copy& c, const char* p, const char* e) {
  if (c.out == nullptr || c.write_failed || p == e) return;
  if (crt::text_write_raw(c.out, std::string_view(p, static_cast<std::size_t>(e - p))) != NO_ERROR)
    c.write_failed = true;
}

void emit_replacement(Copy& c) {
  if (c.out == nullptr || c.write_failed) return;
  // text_write: a LF in the value becomes CR LF, as in any written line.
  c.replacement += '\n';
  if (crt::text_write(c.out, c.replacement) != NO_ERROR) c.write_failed = true;
}

void hold(Copy& c, const char* p, const char* e) {
  Held& h = c.held;
  for (; p < e && !h.complete; ++p) {
    const auto u = static_cast<unsigned char>(*p);
    if (u == 0) {
      h.complete = true;
      break;
    }
    if (!ascii::is_space(u)) h.run = 0;
    else if (++h.run > c.max_run) continue;
    h.text += static_cast<char>(u);
    if (h.text.size() >= c.limit) h.complete = true;
  }
}

// Matches the held line and records what it holds. True when it is to be
// rewritten, with its new text in c.replacement.
bool rewrite_held(Copy& c) {
  const std::string& text = c.held.text;
  Setting* state = nullptr;
  if (!c.display_value.empty() && match_line(kDisplayPattern, text) > 0) {
    state = &c.display;
    *state = replace_setting(c.replacement, kDisplayName, c.display_value, token(0));
  } else if (match_line(kXfilesPattern, text) > 0) {
    state = &c.xfiles;
    *state = replace_setting(c.replacement, kXfilesName, c.xfiles_dir, token(0));
  }
  return state != nullptr && *state == Setting::rewritten;
}

// The held line is complete: its replacement goes out, or the line as it
// came (kept in c.pending while it was being decided).
void settle_held(Copy& c) {
  if (rewrite_held(c)) {
    emit_replacement(c);
    c.line = Copy::Line::dropped;
  } else {
    emit(c, c.pending.data(), c.pending.data() + c.pending.size());
    c.line = Copy::Line::copied;
  }
  c.pending.clear();
}

void start_hold(Copy& c) {
  c.held.text.clear();
  c.held.run = 0;
  c.held.complete = false;
}

// One stretch from the reader: whole lines, but for a line that began in an
// earlier one or goes on in the next.
void copy_block(Copy& c, const char* p, const char* end) {
  const char* run = p;  // the first byte not yet written or dropped

  if (c.line != Copy::Line::none) {
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = lf != nullptr ? lf : end;
    // No CR LF is split between stretches: the CR of this LF is here if any.
    const char* text_end = (lf != nullptr && lf > p && lf[-1] == '\r') ? lf - 1 : stop;
    if (c.line == Copy::Line::held) {
      hold(c, p, text_end);
      if (lf != nullptr || c.held.complete) {
        settle_held(c);
      } else {
        c.pending.append(p, static_cast<std::size_t>(end - p));
        run = end;
      }
    }
    if (c.line == Copy::Line::dropped) run = lf != nullptr ? lf + 1 : end;
    if (lf == nullptr) {
      emit(c, run, end);
      return;
    }
    if (c.line == Copy::Line::copied && text_end == lf) {
      emit(c, run, lf);
      emit(c, kCr, kCr + 1);
      run = lf;
    }
    c.line = Copy::Line::none;
    p = lf + 1;
  }

  while (p < end) {
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr) {
      // The line goes on in the next stretch, or is the file's last.
      if (!may_be_setting(p, end, /*open=*/true)) {
        c.line = Copy::Line::copied;
        break;
      }
      emit(c, run, p);
      start_hold(c);
      hold(c, p, end);
      run = end;
      if (!c.held.complete) {
        c.pending.assign(p, static_cast<std::size_t>(end - p));
        c.line = Copy::Line::held;
      } else if (rewrite_held(c)) {
        emit_replacement(c);
        c.line = Copy::Line::dropped;
      } else {
        run = p;
        c.line = Copy::Line::copied;
      }
      break;
    }
    const char* text_end = (lf > p && lf[-1] == '\r') ? lf - 1 : lf;
    if (may_be_setting(p, text_end, /*open=*/false)) {
      start_hold(c);
      hold(c, p, text_end);
      if (rewrite_held(c)) {
        emit(c, run, p);
        emit_replacement(c);
        p = run = lf + 1;
        continue;
      }
    }
    if (text_end == lf) {  // a bare LF: its CR goes in front of it
      emit(c, run, lf);
      emit(c, kCr, kCr + 1);
      run = lf;
    }
    p = lf + 1;
  }
  emit(c, run, end);
}

// The end of the file: a last line without a line end gets one.
void finish(Copy& c) {
  if (c.line == Copy::Line::held) {
    settle_held(c);
  }
  if (c.line == Copy::Line::copied) {
    emit(c, kCrLf, kCrLf + 2);
  }
  c.line = Copy::Line::none;
}

}  // namespace

bool read_line(std::string& line, crt::TextFile* stream) {
  if (!crt::text_read_line(stream, line)) return false;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

Setting replace_setting(std::string& line, const char* name, const std::string& value,
                        const std::string& found) {
  if (ascii::same_folded(value, found)) return Setting::kept;
  line.assign(name);
  line += '=';
  line += value;
  return Setting::rewritten;
}

Setting append_setting(crt::TextFile* out, Setting state, const char* prefix, const std::string& value) {
  if (state == Setting::kept || state == Setting::rewritten) return state;
  std::string text(prefix);
  text += value;
  text += '\n';
  // A failed write stays recorded in the stream and surfaces at its close.
  if (out != nullptr) crt::text_write(out, text);
  return Setting::appended;
}

int update_config_tcp(RunParams& params) {
  // The run driver has done this already; a caller of this step alone
  // relies on it too.
  complete_params(params);

  Copy c;
  if (!params.host_name.empty()) c.display_value = params.host_name + ":0";
  c.xfiles_dir = params.xfiles_dir;
  c.max_run = std::max(longest_space_run(c.display_value), longest_space_run(c.xfiles_dir)) + 1;
  c.limit = held_limit(c.max_run, std::max(c.display_value.size(), c.xfiles_dir.size()));

  int result = 0;
  // Created exclusively: a file that appeared under this name since it was
  // chosen is refused, never emptied.
  APIRET err = 0;
  c.out = crt::text_create_new(params.temp_path, &err);
  if (c.out == nullptr) result = -2;
  else params.temp_created = true;
  crt::TextFile* const out = c.out;

  crt::TextFile* in = crt::text_open_read(params.config_path, &err);
  if (in == nullptr) {
    result = -3;
  } else {
    std::string_view block;
    while (crt::text_read_block(in, block)) copy_block(c, block.data(), block.data() + block.size());
    // The loop also ends on a read error; an incomplete copy must not take
    // CONFIG.TCP's place.
    if (crt::text_error(in) != NO_ERROR) {
      result = -3;
    } else {
      finish(c);
    }
    crt::text_close(in);
  }
  if (c.write_failed && result == 0) result = -2;

  if (result == 0) {
    if (!c.display_value.empty()) c.display = append_setting(out, c.display, "SET DISPLAY=", c.display_value);
    c.xfiles = append_setting(out, c.xfiles, "SET XFILES=", params.xfiles_dir);
    // The caller deletes CONFIG.TCP next: the copy must be on stable
    // storage before that.
    if (crt::text_flush(out, /*durable=*/true) != NO_ERROR) result = -2;
  }
  if (out != nullptr && crt::text_close(out) != NO_ERROR && result == 0) result = -2;
  return report_config(params, result, c.display, c.xfiles);
}
