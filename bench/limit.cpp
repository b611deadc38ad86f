// limit: the least a run of x11cfg C C:\TCPIP myhost must do on a boot drive
// made by `gen tree` (names spelled exactly) to leave the same tree durably:
// only the renames, copies, unlinks and flushes that durability needs, and
// the index tool's run on each changed family, with no lookups beyond the
// ones that decide the branch, no lock, no CONFIG.TCP checks.
// The benchmarks' floor for the font rows and the rewrite.
//
//   limit DRIVE
//
// CONFIG.TCP: the new text (the two SET lines rewritten, CR LF) is written
// to 0001 and flushed; the font families are changed; every changed
// directory is flushed; then CONFIG.TCP is deleted, 0001 renamed to it and
// the root flushed. Copies (the refresh) are written, their write-out
// started, flushed together from 16 threads, renamed; the fastest durable
// batch measured (bench/flush_batch).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void flush(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) die("fsync " + path);
  ::close(fd);
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) die(dir);
  while (struct dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

bool ends_with(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool has_xfn(const std::string& dir) {
  if (!is_dir(dir)) return false;
  for (const std::string& n : names(dir))
    if (ends_with(n, ".xfn")) return true;
  return false;
}

void move(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) die("rename " + from);
}

void remove_tree(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) die(dir);
  for (const std::string& n : names(dir))
    if (::unlinkat(dfd, n.c_str(), 0) != 0) die("unlink " + n);
  ::close(dfd);
  if (::rmdir(dir.c_str()) != 0) die("rmdir " + dir);
}

// Copies the .xfn files of `from` into `to` durably.
void copy_xfn(const std::string& from, const std::string& to) {
  int sfd = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int tfd = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sfd < 0 || tfd < 0) die("open " + to);
  std::vector<std::string> all = names(from), list;
  for (const std::string& n : all)
    if (ends_with(n, ".xfn")) list.push_back(n);
  constexpr std::size_t kChunk = 256;
  for (std::size_t at = 0; at < list.size(); at += kChunk) {
    const std::size_t end = std::min(list.size(), at + kChunk);
    std::vector<int> fds;
    for (std::size_t i = at; i < end; ++i) {
      int in = ::openat(sfd, list[i].c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (in < 0 || ::fstat(in, &st) != 0) die(list[i]);
      const std::string tmp = ".t" + std::to_string(i);
      int out = ::openat(tfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
      if (out < 0) die(tmp);
      if (::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(st.st_size), 0) != st.st_size)
        die("copy " + list[i]);
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::futimens(out, times);
      ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
      ::close(in);
      fds.push_back(out);
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 16; ++t)
      pool.emplace_back([&] {
        for (std::size_t k; (k = next++) < fds.size();)
          if (::fdatasync(fds[k]) != 0) die("fdatasync");
      });
    for (std::thread& t : pool) t.join();
    for (std::size_t i = at; i < end; ++i) {
      ::close(fds[i - at]);
      const std::string tmp = ".t" + std::to_string(i);
      if (::renameat(tfd, tmp.c_str(), tfd, list[i].c_str()) != 0) die("rename " + tmp);
    }
  }
  ::close(sfd);
  ::close(tfd);
}

const char* const kCjk[] = {"hanglg16.pcf", "hanglm16.pcf", "hanglm24.pcf", "jiskan16.pcf", "jiskan24.pcf", "k14.pcf"};

// One family; the directories to flush are added to `dirty`. True when it
// changed (its index is then rebuilt).
bool family(const std::string& x, const std::string& f, bool cjk, std::vector<std::string>& dirty) {
  const std::string act = x + "/" + f, sp = act + "PM", arc = act + "PCF";
  if (!has_xfn(sp)) return false;
  if (is_dir(arc) && has_xfn(act)) {
    move(sp + "/fonts.dir", act + "/fonts.dir");
    move(sp + "/fonts.ali", act + "/fonts.ali");
    copy_xfn(sp, act);
    flush(act);  // the copies' names, before their sources go
    remove_tree(sp);
    dirty.push_back(x);
    return true;
  }
  if (is_dir(arc)) remove_tree(arc);
  move(act, arc);
  move(sp, act);
  if (cjk)
    for (const char* c : kCjk)
      if (::access((arc + "/" + c).c_str(), F_OK) == 0) move(arc + "/" + c, act + "/" + c);
  dirty.push_back(act);
  dirty.push_back(arc);
  dirty.push_back(x);
  return true;
}

// ASCII letters without regard to case; `upper` is in upper case.
bool same_upper(const char* s, const char* upper, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

bool setting(const char* line, std::size_t size, const char* name) {
  std::size_t i = 0;
  while (i < size && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (size - i < 4 || !same_upper(line + i, "SET", 3)) return false;
  i += 3;
  if (i >= size || (line[i] != ' ' && line[i] != '\t')) return false;
  while (i < size && (line[i] == ' ' || line[i] == '\t')) ++i;
  const std::size_t n = std::strlen(name);
  if (size - i < n || !same_upper(line + i, name, n)) return false;
  i += n;
  while (i < size && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < size && line[i] == '=';
}

// The new text into 0001, a megabyte at a time: each line end is found with
// memchr, and only a line that may be a setting is looked at further.
void new_config(const std::string& drive) {
  int in = ::open((drive + "/CONFIG.TCP").c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die("CONFIG.TCP");
  const std::string tmp = drive + "/0001";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) die(tmp);
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<char> buf(kBlock);
  std::string carry, o;
  o.reserve(kBlock + 4096);
  auto emit = [&](const char* p, std::size_t n) {
    if (n > 0 && p[n - 1] == '\r') --n;
    std::size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
    if (i < n && (p[i] == 'S' || p[i] == 's')) {
      if (setting(p, n, "DISPLAY")) {
        o += "SET DISPLAY=myhost:0\r\n";
        return;
      }
      if (setting(p, n, "XFILES")) {
        o += "SET XFILES=C:\\TCPIP\\X11\r\n";
        return;
      }
    }
    o.append(p, n);
    o += "\r\n";
  };
  // A line that is no setting and already ends in CR LF is copied as part
  // of the span it lies in; only the others go through emit().
  auto plain = [&](const char* q, std::size_t n) {
    if (n == 0 || q[n - 1] != '\r') return false;
    std::size_t i = 0;
    while (i < n && (q[i] == ' ' || q[i] == '\t')) ++i;
    return i == n || (q[i] != 'S' && q[i] != 's') ||
           (!setting(q, n, "DISPLAY") && !setting(q, n, "XFILES"));
  };
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) die("read");
    if (n == 0) break;
    const char* p = buf.data();
    const char* end = p + n;
    const char* span = p;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) {
        o.append(span, static_cast<std::size_t>(p - span));
        carry.append(p, static_cast<std::size_t>(end - p));
        span = end;
        break;
      }
      if (!carry.empty()) {
        carry.append(p, static_cast<std::size_t>(nl - p));
        emit(carry.data(), carry.size());
        carry.clear();
        span = nl + 1;
      } else if (!plain(p, static_cast<std::size_t>(nl - p))) {
        o.append(span, static_cast<std::size_t>(p - span));
        emit(p, static_cast<std::size_t>(nl - p));
        span = nl + 1;
      }
      p = nl + 1;
    }
    o.append(span, static_cast<std::size_t>(end - span));
    if (o.size() >= kBlock) {
      if (::write(out, o.data(), o.size()) != static_cast<ssize_t>(o.size())) die("write");
      o.clear();
    }
  }
  if (!carry.empty()) emit(carry.data(), carry.size());
  ::close(in);
  if (::write(out, o.data(), o.size()) != static_cast<ssize_t>(o.size())) die("write");
  if (::fdatasync(out) != 0 || ::close(out) != 0) die("flush 0001");
}

// The index tool on a changed font directory, as x11cfg starts it.
void index(const std::string& drive, const char* os2dir) {
  const std::string tool = drive + "/TCPIP/bin/mkfontdr.exe";
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::execl(tool.c_str(), "C:\\TCPIP\\bin\\mkfontdr.exe", os2dir, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("index tool");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: limit DRIVE\n");
    return 2;
  }
  const std::string drive = argv[1];
  new_config(drive);
  std::vector<std::string> dirty{drive};
  const std::string x = drive + "/TCPIP/X11";
  if (is_dir(x)) {
    if (family(x, "misc", true, dirty)) index(drive, "C:\\TCPIP\\X11\\misc");
    if (family(x, "75dpi", false, dirty)) index(drive, "C:\\TCPIP\\X11\\75dpi");
  }
  for (std::size_t i = 0; i < dirty.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < i; ++j) seen = seen || dirty[j] == dirty[i];
    if (!seen) flush(dirty[i]);
  }
  if (::unlink((drive + "/CONFIG.TCP").c_str()) != 0) die("unlink CONFIG.TCP");
  move(drive + "/0001", drive + "/CONFIG.TCP");
  flush(drive);
  return 0;
}
