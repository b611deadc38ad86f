// The text-stream readers, and the CONFIG.TCP step built on the block
// reader, against reference conversions written byte by byte.
//
// Input: bits 0-2 of byte 0 pick the placement. Mostly streams read
// 2 + byte 1 % 62 bytes at a time, so every line end, CR LF and final Ctrl-Z
// of the rest falls on or across a read boundary somewhere. When they are
// all set: the streams' own read size (1 MiB), and the rest is placed byte 1
// bytes before the first read boundary, after that many 'a' bytes of
// padding. Bits 3-5 pick the host name, bit 6 the installation directory
// (some with whitespace or a LF in them, one longer than the other value).
// The rest is the file.
//
// Checked, on that one file:
//  - text_read_line: the lines joined equal the reference conversion (CR LF
//    becomes LF, a CR not followed by LF stays, a Ctrl-Z that is the file's
//    last byte is dropped); each line holds at most one LF, as its last byte;
//    no line is empty; no error.
//  - text_read_block: the blocks joined equal the file without a final
//    Ctrl-Z; a block ends in LF, or is the last, or fills the read buffer but
//    for a held-back CR or Ctrl-Z; no CR LF is split between two blocks.
//  - update_config_tcp: the temporary file equals what the line-by-line
//    algorithm makes of the file (every line tried against both settings,
//    no prefilter, the settings recognised by their patterns' rules written
//    out here, not by match_line), byte for byte, and the result is 0.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "fs/params.h"
#include "platform/backend.h"
#include "platform/crt.h"
#include "support/params.h"

namespace {

#define CHECK(cond)                                                         \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "fuzz_text_reader: check failed: %s\n", #cond);  \
      __builtin_trap();                                                     \
    }                                                                       \
  } while (0)

constexpr std::size_t default_read_size = std::size_t{1} << 20;

const char* const hosts[] = {"", "myhost", "my host", "h\tx\ny", "a-long-host-name", "a  b\t\tc", "X", "myhost:0"};
const char* const targets[] = {"C:\\TCPIP", "C:\\A  B"};

std::string base;         // OS2_ROOT
std::string host_config;  // its c/CONFIG.TCP
std::string host_temp;    // its c/0001

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void remove_tree() {
  if (!base.empty()) ::nftw(base.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string without_final_ctrl_z(const std::string& bytes) {
  std::string in = bytes;
  if (!in.empty() && in.back() == 26) in.pop_back();
  return in;
}

// Span by span: the padding is a megabyte long.
std::string reference(const std::string& bytes) {
  const std::string in = without_final_ctrl_z(bytes);
  std::string out;
  std::size_t at = 0;
  for (std::size_t crlf = in.find("\r\n"); crlf != std::string::npos; crlf = in.find("\r\n", at)) {
    out.append(in, at, crlf - at);  // the CR left out, the LF follows
    at = crlf + 1;
  }
  out.append(in, at, std::string::npos);
  return out;
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

// Whether `line` is a setting of `name` by the rules of its pattern
// " SET_<name> = %s", read here straight from the pattern language: the
// line ends at a NUL; then any whitespace, "SET" (case ignored), at least
// one whitespace, the name (case ignored), any whitespace, "=", any
// whitespace, and at least one byte more, all of the rest being the value.
// A line that ends before the value is reached holds no setting. Written
// without match_line, the code under test.
bool setting_in(const std::string& line_in, const std::string& name, std::string& value) {
  const std::string line = line_in.substr(0, line_in.find('\0'));
  auto blank = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < line.size() && blank(line[i])) ++i;
  };
  auto word = [&](const std::string& w) {
    for (char c : w) {
      if (i == line.size() || upper(line[i]) != c) return false;
      ++i;
    }
    return true;
  };
  skip_blanks();
  if (!word("SET")) return false;
  if (i == line.size() || !blank(line[i])) return false;
  skip_blanks();
  if (!word(name)) return false;
  skip_blanks();
  if (i == line.size() || line[i] != '=') return false;
  ++i;
  skip_blanks();
  if (i == line.size()) return false;
  value = line.substr(i);
  return true;
}

// The step line by line, as it was first written: each line of the
// reference conversion tried against both settings, the last matching line
// deciding, the settings appended when no line held them, every LF written
// as CR LF.
std::string reference_rewrite(const std::string& bytes, const std::string& host, const std::string& target) {
  std::string dir = target;
  if (dir.empty() || dir.back() != '\\') dir += '\\';
  const std::string xfiles = dir + "X11";
  const std::string display = host.empty() ? "" : host + ":0";
  const std::string text = reference(bytes);
  bool display_found = false;
  bool xfiles_found = false;
  std::string lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(at, lf - at);
    at = lf + 1;
    std::string value;
    if (!display.empty() && setting_in(line, "DISPLAY", value)) {
      display_found = true;
      if (!equal_ignoring_case(value, display)) line = "SET DISPLAY=" + display;
    } else if (setting_in(line, "XFILES", value)) {
      xfiles_found = true;
      if (!equal_ignoring_case(value, xfiles)) line = "SET XFILES=" + xfiles;
    }
    lines += line + '\n';
  }
  if (!display.empty() && !display_found) lines += "SET DISPLAY=" + display + '\n';
  if (!xfiles_found) lines += "SET XFILES=" + xfiles + '\n';
  std::string out;
  std::size_t from = 0;
  for (std::size_t lf = lines.find('\n'); lf != std::string::npos; lf = lines.find('\n', from)) {
    out.append(lines, from, lf - from);
    out += "\r\n";
    from = lf + 1;
  }
  return out;
}

std::string read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void check_line_reader(const std::string& bytes, std::size_t pad) {
  APIRET err = 1;
  crt::TextFile* f = crt::text_open_read("C:\\config.tcp", &err);
  CHECK(f != nullptr && err == NO_ERROR);
  std::string all, line;
  while (crt::text_read_line(f, line)) {
    CHECK(!line.empty());
    const std::size_t lf = line.find('\n');
    CHECK(lf == std::string::npos || lf + 1 == line.size());
    CHECK(all.empty() || all.back() == '\n');  // only the last line may lack its LF
    all += line;
  }
  CHECK(line.empty());
  CHECK(crt::text_error(f) == NO_ERROR);
  CHECK(!crt::text_read_line(f, line));  // the end stays the end
  CHECK(crt::text_close(f) == NO_ERROR);
  // The padding holds nothing to convert, so the reference need only see the
  // rest (it is byte by byte, and the padding is long).
  CHECK(all.size() >= pad && all.find_first_not_of('a') >= pad);
  CHECK(all.compare(pad, std::string::npos, reference(bytes.substr(pad))) == 0);
}

void check_block_reader(const std::string& bytes, std::size_t read_size) {
  APIRET err = 1;
  crt::TextFile* f = crt::text_open_read("C:\\CONFIG.TCP", &err);
  CHECK(f != nullptr && err == NO_ERROR);
  std::string all;
  std::string_view block;
  std::string last;  // the block before, checked once another follows it
  while (crt::text_read_block(f, block)) {
    CHECK(!block.empty());
    if (!last.empty() && last.back() != '\n') {
      // Cut within a line: only a line filling the whole buffer is, and
      // never between the CR and LF of a CR LF.
      CHECK(last.find('\n') == std::string::npos);
      CHECK(last.size() + 1 >= read_size);
      CHECK(last.back() != '\r' || block.front() != '\n');
    }
    last.assign(block);
    all.append(block);
  }
  CHECK(crt::text_error(f) == NO_ERROR);
  CHECK(!crt::text_read_block(f, block));
  CHECK(crt::text_close(f) == NO_ERROR);
  CHECK(all == without_final_ctrl_z(bytes));
}

void check_rewrite(const std::string& bytes, const std::string& host, const std::string& target) {
  ::unlink(host_temp.c_str());
  RunParams p = c_drive_params(host, target);
  CHECK(update_config_tcp(p) == 0);
  CHECK(read_host_file(host_temp) == reference_rewrite(bytes, host, target));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_text.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr || ::mkdir((templ + "/c").c_str(), 0755) != 0) {
    std::perror("fuzz_text_reader: temp tree");
    std::abort();
  }
  base = templ;
  host_config = base + "/c/CONFIG.TCP";
  host_temp = base + "/c/0001";
  std::atexit(remove_tree);
  ::setenv("OS2_ROOT", base.c_str(), 1);
  backend::reinit();
  alloc_tokens();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool small = (data[0] & 7) != 7;
  const std::size_t read_size = small ? 2 + data[1] % 62 : default_read_size;
  const std::size_t pad = small ? 0 : default_read_size - data[1];
  const std::string host = hosts[(data[0] >> 3) & 7];
  const std::string target = targets[(data[0] >> 6) & 1];
  std::string bytes(pad, 'a');
  bytes.append(reinterpret_cast<const char*>(data + 2), size - 2);
  {
    std::ofstream out(host_config, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    CHECK(out.good());
  }
  crt::text_set_read_size(small ? read_size : 0);
  check_line_reader(bytes, pad);
  check_block_reader(bytes, read_size);
  check_rewrite(bytes, host, target);
  crt::text_set_read_size(0);
  return 0;
}
