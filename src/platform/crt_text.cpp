// Text streams with the OS/2 text conventions, over the backend's raw file
// primitives. Each stream keeps its own buffer: reading scans it with memchr
// and appends whole spans to the caller's line, or hands out whole stretches
// of lines; writing copies spans and inserts CR before each LF, so a line
// costs a few calls, not one per byte.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/backend.h"
#include "platform/crt.h"
#include "platform/fault.h"
#include "platform/trace.h"

namespace crt {

namespace {

// Reads come in 1 MiB: few system calls, and a stretch of lines that a copy
// writes out in one call. Output goes out in 64 KiB, or straight from the
// caller's bytes when they are at least that long.
constexpr std::size_t kDefaultReadSize = std::size_t{1024} * 1024;
constexpr std::size_t kWriteBufferSize = std::size_t{64} * 1024;
constexpr char kCtrlZ = 26;

std::size_t read_size = kDefaultReadSize;

}  // namespace

struct TextFile {
  int handle = -1;
  bool writing = false;
  bool eof = false;
  APIRET error = 0;                // first failure, sticky
  std::unique_ptr<char[]> buf;     // null: unbuffered (allocation failed)
  std::size_t cap = 0;
  std::size_t pos = 0;             // reading: next byte; writing: unused
  std::size_t len = 0;             // reading: bytes in buf; writing: bytes pending
};

namespace {

void note(TextFile* f, APIRET rc) {
  if (f != nullptr && f->error == 0) f->error = rc;
}

TextFile* failed(APIRET* err, APIRET rc) {
  if (err != nullptr) *err = rc;
  return nullptr;
}

TextFile* open_untraced(const char* service, const std::string& path, backend::Open how,
                        APIRET* err) {
  if (APIRET rc = fault::check(service)) return failed(err, rc);
  int h = -1;
  if (APIRET rc = backend::open_file(path.c_str(), how, &h)) return failed(err, rc);
  const bool writing = how != backend::Open::read;
  const std::size_t cap = writing ? kWriteBufferSize : read_size;
  auto* f = new (std::nothrow) TextFile;
  char* buf = new (std::nothrow) char[cap];
  if (f == nullptr || buf == nullptr) {
    delete f;
    delete[] buf;
    backend::close_file(h);
    return failed(err, ERROR_NOT_ENOUGH_MEMORY);
  }
  f->handle = h;
  f->writing = writing;
  f->buf.reset(buf);
  f->cap = cap;
  if (err != nullptr) *err = NO_ERROR;
  return f;
}

TextFile* open_stream(const char* service, const std::string& path, backend::Open how,
                      APIRET* err) {
  trace::Start t = trace::start();
  APIRET rc = NO_ERROR;
  TextFile* f = open_untraced(service, path, how, &rc);
  if (trace::on()) trace::line(t, service, {trace::text(path)}, rc);
  if (err != nullptr) *err = rc;
  return f;
}

// Writes out pending output. Pending bytes are dropped on failure: the
// error stays with the stream and every later write reports it.
void write_buffer(TextFile* f) {
  if (f->len == 0) return;
  std::size_t n = f->len;
  f->len = 0;
  if (f->error != 0) return;
  if (APIRET rc = backend::write(f->handle, f->buf.get(), n)) note(f, rc);
}

bool put(TextFile* f, const char* data, std::size_t n) {
  if (f->len + n > f->cap) {
    write_buffer(f);
    if (f->error != 0) return false;
    if (n >= f->cap) {
      if (APIRET rc = backend::write(f->handle, data, n)) note(f, rc);
      return f->error == 0;
    }
  }
  std::memcpy(f->buf.get() + f->len, data, n);
  f->len += n;
  return true;
}

// Refills the read buffer; false at the end of the file or on an error.
bool refill(TextFile* f) {
  if (f->eof || f->error != 0) return false;
  std::size_t got = 0;
  if (APIRET rc = backend::read(f->handle, f->buf.get(), f->cap, &got)) {
    note(f, rc);
    return false;
  }
  f->pos = 0;
  f->len = got;
  if (got == 0) f->eof = true;
  return got != 0;
}

}  // namespace

TextFile* text_open_read(const std::string& path, APIRET* err) {
  return open_stream("text_open_read", path, backend::Open::read, err);
}

TextFile* text_open_write(const std::string& path, APIRET* err) {
  return open_stream("text_open_write", path, backend::Open::write_truncate, err);
}

TextFile* text_create_new(const std::string& path, APIRET* err) {
  return open_stream("text_create_new", path, backend::Open::write_new, err);
}

TextFile* text_stdout() {
  static TextFile out = [] {
    TextFile f;
    f.handle = backend::stdout_handle();
    f.writing = true;
    f.buf.reset(new (std::nothrow) char[kWriteBufferSize]);
    f.cap = f.buf ? kWriteBufferSize : 0;
    return f;
  }();
  return &out;
}

bool text_read_line(TextFile* f, std::string& line) {
  line.clear();
  if (APIRET rc = fault::check("text_read_line")) {
    note(f, rc);
    return false;
  }
  if (f == nullptr) return false;
  if (f->writing) note(f, ERROR_ACCESS_DENIED);
  if (f->error != 0) return false;
  for (;;) {
    if (f->pos == f->len && !refill(f)) {
      if (f->error != 0) return false;
      // The line now ends with the file's last byte, whatever the buffer
      // boundaries were: only here can a Ctrl-Z be known to be the last.
      if (!line.empty() && line.back() == kCtrlZ) line.pop_back();
      return !line.empty();
    }
    const char* start = f->buf.get() + f->pos;
    std::size_t avail = f->len - f->pos;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    if (lf == nullptr) {
      line.append(start, avail);
      f->pos = f->len;
      continue;
    }
    std::size_t n = static_cast<std::size_t>(lf - start);
    line.append(start, n);
    f->pos += n + 1;
    // The CR of a CR LF may have come with the previous read; it is in the
    // line either way.
    if (!line.empty() && line.back() == '\r') line.back() = '\n';
    else line += '\n';
    return true;
  }
}

bool text_read_block(TextFile* f, std::string_view& block) {
  block = {};
  if (APIRET rc = fault::check("text_read_block")) {
    note(f, rc);
    return false;
  }
  if (f == nullptr) return false;
  if (f->writing) note(f, ERROR_ACCESS_DENIED);
  if (f->error != 0) return false;
  char* buf = f->buf.get();
  // What the last stretch left over (the start of a line) moves to the front.
  const std::size_t kept = f->len - f->pos;
  if (kept != 0 && f->pos != 0) std::memmove(buf, buf + f->pos, kept);
  f->pos = 0;
  f->len = kept;
  while (!f->eof && f->len < f->cap) {
    std::size_t got = 0;
    if (APIRET rc = backend::read(f->handle, buf + f->len, f->cap - f->len, &got)) {
      note(f, rc);
      return false;
    }
    if (got == 0) f->eof = true;
    f->len += got;
  }
  std::size_t cut = f->len;
  if (f->eof) {
    if (cut != 0 && buf[cut - 1] == kCtrlZ) f->len = --cut;
  } else {
    // The buffer is full. Searched from its end: only the unfinished line
    // after the last LF is passed over, not the stretch itself.
    const std::size_t lf = std::string_view(buf, f->len).rfind('\n');
    if (lf != std::string_view::npos) {
      cut = lf + 1;
    } else if (buf[cut - 1] == '\r' || buf[cut - 1] == kCtrlZ) {
      // Within a line longer than the buffer: a CR waits to see whether an
      // LF follows it, a Ctrl-Z whether it is the file's last byte.
      --cut;
    }
  }
  f->pos = cut;
  block = std::string_view(buf, cut);
  return cut != 0;
}

void text_set_read_size(std::size_t bytes) {
  read_size = bytes == 0 ? kDefaultReadSize : (bytes < 2 ? 2 : bytes);
}

APIRET text_write_raw(TextFile* f, std::string_view bytes) {
  if (APIRET rc = fault::check("text_write_raw")) {
    note(f, rc);
    return rc;
  }
  if (f == nullptr) return ERROR_INVALID_HANDLE;
  if (!f->writing) note(f, ERROR_ACCESS_DENIED);
  if (f->error != 0) return f->error;
  if (!bytes.empty()) put(f, bytes.data(), bytes.size());
  return f->error;
}

APIRET text_write(TextFile* f, std::string_view text) {
  if (APIRET rc = fault::check("text_write")) {
    note(f, rc);
    return rc;
  }
  if (f == nullptr) return ERROR_INVALID_HANDLE;
  if (!f->writing) note(f, ERROR_ACCESS_DENIED);
  if (f->error != 0) return f->error;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = lf != nullptr ? lf : end;
    if (stop > p && !put(f, p, static_cast<std::size_t>(stop - p))) return f->error;
    if (lf == nullptr) break;
    if (!put(f, "\r\n", 2)) return f->error;
    p = lf + 1;
  }
  return NO_ERROR;
}

namespace {

APIRET flush_untraced(TextFile* f, bool durable) {
  if (APIRET rc = fault::check("text_flush")) {
    note(f, rc);
    return rc;
  }
  if (f == nullptr) return ERROR_INVALID_HANDLE;
  if (f->writing) write_buffer(f);
  if (f->error != 0) return f->error;
  if (durable) {
    if (APIRET rc = backend::flush_file(f->handle)) {
      note(f, rc);
      return rc;
    }
  }
  return NO_ERROR;
}

}  // namespace

APIRET text_flush(TextFile* f, bool durable) {
  trace::Start t = trace::start();
  APIRET rc = flush_untraced(f, durable);
  if (trace::on()) trace::line(t, "text_flush", {durable ? "durable" : "buffers"}, rc);
  return rc;
}

APIRET text_error(const TextFile* f) { return f != nullptr ? f->error : ERROR_INVALID_HANDLE; }

namespace {

APIRET close_untraced(TextFile* f) {
  if (f == nullptr) return ERROR_INVALID_HANDLE;
  APIRET seam = fault::check("text_close");
  if (f == text_stdout()) {
    if (seam != 0) note(f, seam);
    else write_buffer(f);
    return f->error;
  }
  // A failed close loses what was still buffered, so the seam drops it too:
  // the file is left short, as after a real write failure at close.
  if (seam != 0) note(f, seam);
  else if (f->writing) write_buffer(f);
  APIRET rc = backend::close_file(f->handle);
  if (rc != 0) note(f, rc);
  APIRET first = f->error;
  delete f;
  return first;
}

}  // namespace

APIRET text_close(TextFile* f) {
  trace::Start t = trace::start();
  APIRET rc = close_untraced(f);
  if (trace::on()) trace::line(t, "text_close", {}, rc);
  return rc;
}

APIRET flush_dir(const std::string& dir) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("flush_dir");
  if (rc == 0) rc = backend::flush_dir(dir.c_str());
  if (trace::on()) trace::line(t, "flush_dir", {trace::text(dir)}, rc);
  return rc;
}

}  // namespace crt
