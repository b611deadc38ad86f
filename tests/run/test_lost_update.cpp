// Another program changing CONFIG.TCP while the run rewrites it: what it
// wrote is never lost. A fanotify permission event holds each open of
// CONFIG.TCP until a line has been appended to it, so the change comes
// between the run's look at the file and its read, every time, on no
// timing: the first `changes` opens each append a line, later ones none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/install.h"
#include "support/shm_tree.h"

namespace {

using Names = std::vector<std::string>;

// Appends "REM added N" to the watched file at each of its first `changes`
// opens, then lets the open go on.
class AppendAtOpen {
 public:
  // "" in why() when the watch is set.
  AppendAtOpen(const std::string& path, int changes) : changes_(changes) {
    append_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);  // before the mark: not an event
    group_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (append_ < 0 || group_ < 0) {
      why_ = std::string("fanotify_init: ") + std::strerror(errno);
      return;
    }
    if (::fanotify_mark(group_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
      why_ = std::string("fanotify_mark: ") + std::strerror(errno);
      return;
    }
    watcher_ = std::thread([this] { watch(); });
  }
  ~AppendAtOpen() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (group_ >= 0) ::close(group_);
    if (append_ >= 0) ::close(append_);
  }
  AppendAtOpen(const AppendAtOpen&) = delete;
  AppendAtOpen& operator=(const AppendAtOpen&) = delete;

  const std::string& why() const { return why_; }
  int opens() const { return opens_; }

 private:
  void watch() {
    while (!stop_) {
      pollfd p{group_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      alignas(fanotify_event_metadata) char buf[4096];
      const ssize_t n = ::read(group_, buf, sizeof buf);
      if (n <= 0) continue;
      auto* e = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t left = n; FAN_EVENT_OK(e, left); e = FAN_EVENT_NEXT(e, left)) {
        if ((e->mask & FAN_OPEN_PERM) != 0) {
          const int at = ++opens_;
          if (at <= changes_) {
            const std::string line = "REM added " + std::to_string(at) + "\r\n";
            if (::write(append_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) why_ = "append failed";
          }
          fanotify_response r{e->fd, FAN_ALLOW};
          if (::write(group_, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) why_ = "response failed";
        }
        if (e->fd >= 0) ::close(e->fd);
      }
    }
  }

  int changes_;
  int append_ = -1, group_ = -1;
  std::string why_;
  std::atomic<int> opens_{0};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// CONFIG.TCP after `added` lines were appended to the old one and the run
// then made its new text from that.
std::string new_text_after(int added) {
  std::string lines;
  for (int i = 1; i <= added; ++i) lines += "REM added " + std::to_string(i) + "\r\n";
  std::string text = kNewConfigTcp;
  text.insert(text.find("SET XFILES="), lines);
  return text;
}

// Up to the rewrite limit (3) each change is taken in and the run ends with
// 0; one change more ends it with -5 (exit 251), CONFIG.TCP as the other
// program left it, no temporary file or record left.
TEST(LostUpdate, EachChangeIsTakenInUpToTheRewriteLimit) {
  struct Case {
    int changes;
    int exit;
  };
  for (const Case c : {Case{1, 0}, Case{3, 0}, Case{4, 251}}) {
    SCOPED_TRACE("changes " + std::to_string(c.changes));
    ShmTree s;
    const DriveTree& t = s.tree;
    t.write("c/CONFIG.TCP", kOldConfigTcp);
    write_index_tool(t);
    t.mkdir("c/TCPIP/X11");
    ChildEnd o;
    int opens = 0;
    {
      AppendAtOpen watch(t.host("c/CONFIG.TCP"), c.changes);
      if (!watch.why().empty()) GTEST_SKIP() << "no fanotify permission events here (" << watch.why() << ")";
      o = run_x11cfg({"C", "C:\\TCPIP", "myhost"});
      opens = watch.opens();
      EXPECT_EQ(watch.why(), "");
    }
    EXPECT_FALSE(o.hung);
    EXPECT_EQ(o.code, c.exit) << o.out << o.err;
    // Each change was seen: every open but the last made a change.
    EXPECT_GE(opens, c.exit == 0 ? c.changes + 1 : c.changes);
    if (c.exit == 0) {
      EXPECT_EQ(t.read("c/CONFIG.TCP"), new_text_after(c.changes));
    } else {
      std::string left = kOldConfigTcp;
      for (int i = 1; i <= c.changes; ++i) left += "REM added " + std::to_string(i) + "\r\n";
      EXPECT_EQ(t.read("c/CONFIG.TCP"), left);
    }
    EXPECT_EQ(t.list("c"), (Names{"CONFIG.TCP", "TCPIP"}));
  }
}

// A change after the step has read CONFIG.TCP: the index tool of each
// staged family appends a line while the run is inside its font step. The
// new text is made again from what the file holds then, both lines kept.
TEST(LostUpdate, AChangeAfterTheReadIsTakenIn) {
  ShmTree s;
  const DriveTree& t = s.tree;
  t.write("c/CONFIG.TCP", kOldConfigTcp);
  write_script(t, "c/TCPIP/bin/mkfontdr.exe",
               "d=${1##*\\\\}\n"
               "printf 'REM indexed %s\\r\\n' \"$d\" >> \"$OS2_ROOT/c/CONFIG.TCP\"\n");
  for (const char* family : {"misc", "75dpi"}) {
    const std::string dir = std::string("c/TCPIP/X11/") + family;
    t.write(dir + "/a.pcf", "active");
    t.write(dir + "PM/a.xfn", "staged");
    t.write(dir + "PM/fonts.dir", "staged index");
    t.write(dir + "PM/fonts.ali", "staged aliases");
  }
  const ChildEnd o = run_x11cfg({"C", "C:\\TCPIP", "myhost"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  std::string want = kNewConfigTcp;
  want.insert(want.find("SET XFILES="), "REM indexed misc\r\nREM indexed 75dpi\r\n");
  EXPECT_EQ(t.read("c/CONFIG.TCP"), want);
  EXPECT_EQ(t.list("c"), (Names{"CONFIG.TCP", "TCPIP"}));
}

}  // namespace
