// The CONFIG.TCP step and the line pattern matcher.
//
// update_config_tcp() copies CONFIG.TCP into the temporary file in one pass
// over the reader's blocks of whole lines, rewriting a `SET DISPLAY` or
// `SET XFILES` line whose value differs and appending a setting the file
// lacks; lines that stay as they are go out a run at a time, and only a line
// that may be a setting is matched. Lines are recognised by match_line(), a
// small pattern language:
//
//   "%s"        capture into the next token up to a terminator: the pattern
//               character after it (blanks in the pattern skipped; "_" reads
//               as a space; a blank terminator stops at any whitespace, "_"
//               takes exactly one whitespace character; the terminator is
//               compared exactly, case included, and a "\" there is itself
//               the terminator); with none, the rest of the text
//   "_"         one or more whitespace characters, all consumed
//   whitespace  any run of whitespace, possibly empty
//   "\"         the next pattern character literally
//   other       the next text character, case ignored (A-Z only)
//
// Whitespace is bytes 9 to 13 and 32. Text left after the pattern ended does
// not make the match fail.
#pragma once

#include <string>

#include "fs/params.h"
#include "platform/crt.h"

// At most this many captures in one pattern.
constexpr int kMaxTokens = 14;

// Allocates the token table. On failure writes "Couldn't allocate tokens!\n"
// to standard output and ends the process with 1.
void alloc_tokens();

// -1 when `text` does not fit `pattern`, else the number of captures made;
// a match that reaches a capture beyond kMaxTokens fails with -1.
int match_line(const std::string& pattern, const std::string& text);

// Capture i of the last match_line() call, also of one that failed after
// some captures; empty when there is none.
const std::string& token(int i);

// Reads one whole line, without its line end, into `line`. False at the end
// of the file or on a read error (text_error() tells which).
bool read_line(std::string& line, crt::TextFile* stream);

// What became of a setting in the copy of CONFIG.TCP. When several lines
// hold it, the last one decides.
enum class Setting {
  missing,    // no line holds it
  kept,       // a line holds the wanted value and is copied as it is
  rewritten,  // a line held another value and now holds the wanted one
  appended,   // no line held it, so a line was added at the end
};

// Compares `value` with `found`, the value a matching line holds (the
// capture of the match that recognised it, token(0) right after it), case
// ignored. Equal: returns kept and leaves `line` as it is. Different: `line`
// becomes "{name}={value}", returns rewritten.
Setting replace_setting(std::string& line, const char* name, const std::string& value,
                        const std::string& found);

// `state` kept or rewritten: writes nothing and returns `state`. Otherwise
// writes "{prefix}{value}\n" to `out` and returns appended.
Setting append_setting(crt::TextFile* out, Setting state, const char* prefix, const std::string& value);

// Completes the parameters (complete_params; the run driver has done so
// already) and writes the updated copy of params.config_path to
// params.temp_path, which is created and must not exist. Lines other than
// the settings it rewrites are copied as they are, with CR put before a bare
// LF and a line end after an unterminated last line. Returns 0; -2 when the
// temporary file cannot be
// created or a write, flush or close of it fails; -3 when CONFIG.TCP cannot
// be opened or a read of it fails (-3 wins when both happen). The temporary
// file is flushed to stable storage before a 0 is returned.
int update_config_tcp(RunParams& params);
