// The text-stream reader against a reference conversion.
//
// Input: byte 0 picks a stream-buffer boundary (byte 0 % 3: none, the first,
// the second; the streams read 64 KiB at a time), byte 1 how many bytes
// before that boundary the rest of the input starts. The file is that many
// 'a' bytes of padding followed by the rest, so a CR LF or a final Ctrl-Z can
// be made to straddle a refill.
//
// The file is read with text_open_read and text_read_line until false. The
// lines joined must equal the reference: CR LF becomes LF, a CR not followed
// by LF stays, and a Ctrl-Z that is the file's last byte is dropped. Each
// line holds at most one LF, as its last byte, no line is empty, and the
// stream reports no error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/backend.h"
#include "platform/crt.h"

namespace {

#define CHECK(cond)                                                         \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "fuzz_text_reader: check failed: %s\n", #cond);  \
      __builtin_trap();                                                     \
    }                                                                       \
  } while (0)

constexpr std::size_t kBoundary = 64 * 1024;

std::string base;       // OS2_ROOT
std::string host_file;  // its c/IN.TXT

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void remove_tree() {
  if (!base.empty()) ::nftw(base.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string reference(const std::string& bytes) {
  std::string in = bytes;
  if (!in.empty() && in.back() == 26) in.pop_back();
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;  // the LF follows
    out += in[i];
  }
  return out;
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
  host_file = base + "/c/IN.TXT";
  std::atexit(remove_tree);
  ::setenv("OS2_ROOT", base.c_str(), 1);
  backend::reinit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pad = 0;
  std::size_t skip = 0;
  if (size >= 2) {
    const std::size_t boundary = (data[0] % 3) * kBoundary;
    pad = boundary >= data[1] ? boundary - data[1] : 0;
    skip = 2;
  }
  const std::string payload(reinterpret_cast<const char*>(data + skip), size - skip);
  std::string bytes(pad, 'a');
  bytes += payload;
  {
    std::ofstream out(host_file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    CHECK(out.good());
  }

  APIRET err = 1;
  crt::TextFile* f = crt::text_open_read("C:\\in.txt", &err);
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
  CHECK(all.compare(pad, std::string::npos, reference(payload)) == 0);
  return 0;
}
