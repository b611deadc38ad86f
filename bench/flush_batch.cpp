// Times the ways of making a batch of new files durable before they are
// renamed into place, as DosCopyFiles does: N files of SIZE bytes are written
// under temporary names in DIR, flushed by STRATEGY, renamed, and the
// directory is flushed. Prints the seconds of the flush, of the whole batch,
// and the Dirty: line of /proc/meminfo seen just before the batch.
//
//   flush_batch DIR N SIZE STRATEGY
//
// STRATEGY: syncfs (one syncfs of the file system), each (fdatasync of each
// file in turn), writeout (sync_file_range write-out of every file, then
// fdatasync of each), together (fdatasyncs issued at once from several
// threads, so that the journal commits them together), writeout-together.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string dirty() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Dirty:", 0) == 0) return line;
  return "?";
}

void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void together(const std::vector<int>& fds, unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < fds.size();)
        if (::fdatasync(fds[i]) != 0) die("fdatasync");
    });
  for (std::thread& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: flush_batch DIR N SIZE STRATEGY\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int n = std::atoi(argv[2]);
  const std::size_t size = std::strtoul(argv[3], nullptr, 10);
  const std::string how = argv[4];
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd < 0) die("open dir");
  std::vector<char> data(size, 'x');
  const std::string before = dirty();
  const double t0 = now();
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    std::string tmp = ".tmp" + std::to_string(i);
    int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) die("create");
    if (::write(fd, data.data(), size) != static_cast<ssize_t>(size)) die("write");
    fds.push_back(fd);
  }
  const double t1 = now();
  if (how == "syncfs") {
    if (::syncfs(dfd) != 0) die("syncfs");
  } else if (how == "each") {
    for (int fd : fds)
      if (::fdatasync(fd) != 0) die("fdatasync");
  } else if (how == "writeout" || how == "writeout-together") {
    for (int fd : fds)
      if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) die("sync_file_range");
    if (how == "writeout") {
      for (int fd : fds)
        if (::fdatasync(fd) != 0) die("fdatasync");
    } else {
      together(fds, 16);
    }
  } else if (how == "together") {
    together(fds, 16);
  } else {
    std::fprintf(stderr, "unknown strategy %s\n", how.c_str());
    return 2;
  }
  const double t2 = now();
  for (int i = 0; i < n; ++i) {
    ::close(fds[static_cast<std::size_t>(i)]);
    std::string tmp = ".tmp" + std::to_string(i);
    std::string name = "f" + std::to_string(i);
    if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) die("rename");
  }
  if (::fsync(dfd) != 0) die("fsync dir");
  const double t3 = now();
  std::printf("%s n=%d flush=%.3f total=%.3f %s\n", how.c_str(), n, t2 - t1, t3 - t0, before.c_str());
  return 0;
}
