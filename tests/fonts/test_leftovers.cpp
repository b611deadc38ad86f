// Files under the names of a cut-off run's leftovers that the run did not
// make, planted by another user where it may write (root runs x11cfg over
// trees that others may write): the run goes on as if they were not there,
// and they stay as they are.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fonts/font_tree.h"
#include "platform/host/host.h"
#include "support/child.h"
#include "support/drive_tree.h"

namespace {

using Names = std::vector<std::string>;

constexpr uid_t kNobody = 65534;

// Runs `act` in a child process as user and group 65534: 0 when it
// answered true, EACCES when it failed, or the errno of the fork.
int as_nobody(const std::function<bool()>& act) {
  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(1);
    ::_exit(act() ? 0 : 2);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return errno;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EACCES;
}

// Creates file `path` holding `text` as user 65534 would: 0 or EACCES.
int write_as_nobody(const std::string& path, const std::string& text) {
  return as_nobody([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    return fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  });
}

// A typical run (no archives yet) over an X11 directory that user 65534
// may write, sticky or not, where that user has put a one-line file naming
// misc, and a whole record of the backend's form that names misc as the
// remnant of a move to miscPM as it stands, under the names the move by
// copy gives its records. The run installs as usual, exit 0; the former fonts are in the
// archive, and both files stay as they were.
TEST(PlantedLeftovers, AreNeitherTakenNorRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of user 65534)";
  for (mode_t mode : {01777, 0777}) {
    SCOPED_TRACE("X11 directory mode " + std::to_string(mode));
    DriveTree tree("c");
    install_stand_ins(tree);
    fill(tree, "c/TCPIP/X11/misc", "old", {"5x7.pcf", "k14.pcf", "fonts.dir"});
    fill(tree, "c/TCPIP/X11/miscPM", "new", {"a.xfn", "fonts.dir", "fonts.ali"});
    for (const std::string rel : {"", "c", "c/TCPIP"}) ASSERT_EQ(::chmod(tree.host(rel).c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tree.host("c/TCPIP/X11").c_str(), mode), 0);
    const std::string one_line = tree.host("c/TCPIP/X11/.x11cfg-gone-1-1");
    ASSERT_EQ(write_as_nobody(one_line, "misc\n"), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(tree.host("c/TCPIP/X11/misc").c_str(), &st), 0);
    host::MoveRecord r;
    r.remnant = true;
    r.ino = st.st_ino;
    r.name = "misc";
    r.copy_name = "miscPM";
    ASSERT_EQ(::lstat(tree.host("c/TCPIP/X11/miscPM").c_str(), &st), 0);
    r.copy_ino = st.st_ino;
    host::Fd x11(::open(tree.host("c/TCPIP/X11").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(host::tree_summary(x11.get(), "miscPM", r.copy_entries, r.copy_bytes), 0);
    const std::string record = host::move_record_text(r);
    ASSERT_EQ(write_as_nobody(tree.host("c/TCPIP/X11/.x11cfg-gone-1-2"), record), 0);

    const ChildEnd end = run_x11cfg({"C", "C:\\TCPIP", "myhost"});

    EXPECT_EQ(end.status(), 0) << describe(end);
    EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{".x11cfg-gone-1-1", ".x11cfg-gone-1-2", "misc", "miscPCF"}));
    EXPECT_EQ(tree.list("c/TCPIP/X11/miscPCF"), (Names{"5x7.pcf", "fonts.dir"}));
    EXPECT_EQ(tree.read("c/TCPIP/X11/miscPCF/5x7.pcf"), "old:5x7.pcf");
    EXPECT_EQ(tree.list("c/TCPIP/X11/misc"), (Names{"a.xfn", "fonts.ali", "fonts.dir", "k14.pcf"}));
    EXPECT_EQ(tree.read("c/TCPIP/X11/.x11cfg-gone-1-1"), "misc\n");
    EXPECT_EQ(tree.read("c/TCPIP/X11/.x11cfg-gone-1-2"), record);
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
  }
}

// Renames `from` to `to` as user 65534: 0 or EACCES.
int rename_as_nobody(const std::string& from, const std::string& to) {
  return as_nobody([&] { return ::rename(from.c_str(), to.c_str()) == 0; });
}

// A refresh copies user 65534's staged font into the active directory. The
// copy is that user's, as the font was: a copy of root's would be a file of
// root's holding bytes of another user's choosing. Set-user-id on it would
// then run that user's program as root; under a record's name (the active
// directory is the staging one the user made, so the user may rename the
// copy into the sticky X11 directory) it would pass for a record of the
// run's own, which a rerun acts on: here one naming misc, which the user
// may not empty, as a copy under way.
TEST(PlantedLeftovers, ACopyOfAnotherUsersFileStaysThatUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of user 65534)";
  DriveTree tree("c");
  install_stand_ins(tree);
  fill(tree, "c/TCPIP/X11/misc", "old", {"5x7.pcf", "fonts.dir"});
  fill(tree, "c/TCPIP/X11/75dpi", "old", {"a.xfn", "fonts.dir"});
  fill(tree, "c/TCPIP/X11/75dpiPCF", "older", {"b.pcf"});
  tree.mkdir("c/TCPIP/X11/75dpiPM");
  for (const std::string rel : {"", "c", "c/TCPIP"}) ASSERT_EQ(::chmod(tree.host(rel).c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tree.host("c/TCPIP/X11").c_str(), 01777), 0);
  for (const std::string rel : {"75dpi", "75dpiPM"})
    ASSERT_EQ(::chown(tree.host("c/TCPIP/X11/" + rel).c_str(), kNobody, kNobody), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(tree.host("c/TCPIP/X11/misc").c_str(), &st), 0);
  host::MoveRecord r;
  r.ino = st.st_ino;
  r.name = "misc";
  const std::string record = host::move_record_text(r);
  for (const std::string name : {"fonts.dir", "fonts.ali", "evil.xfn"})
    ASSERT_EQ(write_as_nobody(tree.host("c/TCPIP/X11/75dpiPM/" + name), name == "evil.xfn" ? record : name), 0);
  ASSERT_EQ(::chmod(tree.host("c/TCPIP/X11/75dpiPM/evil.xfn").c_str(), 04755), 0);

  const ChildEnd first = run_x11cfg({"C", "C:\\TCPIP", "myhost"});
  ASSERT_EQ(first.status(), 0) << describe(first);
  ASSERT_EQ(tree.read("c/TCPIP/X11/75dpi/evil.xfn"), record);
  ASSERT_EQ(::lstat(tree.host("c/TCPIP/X11/75dpi/evil.xfn").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_FALSE(st.st_uid == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0) << std::oct << st.st_mode;

  ASSERT_EQ(rename_as_nobody(tree.host("c/TCPIP/X11/75dpi/evil.xfn"), tree.host("c/TCPIP/X11/.x11cfg-gone-1-1")), 0);
  const ChildEnd second = run_x11cfg({"C", "C:\\TCPIP", "myhost"});
  EXPECT_EQ(second.status(), 0) << describe(second);
  EXPECT_EQ(tree.list("c/TCPIP/X11/misc"), (Names{"5x7.pcf", "fonts.dir"}));
  EXPECT_EQ(tree.read("c/TCPIP/X11/.x11cfg-gone-1-1"), record);
}

// Files of user 65534 under the lock files' names, in a boot root and an X11
// directory that user may write: the run takes them for its locks (only
// its user could tell them apart, and every run must meet the same lock),
// and leaves them as they are when it ends.
TEST(PlantedLeftovers, ALockFileOfAnotherUserStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of user 65534)";
  DriveTree tree("c");
  install_stand_ins(tree);
  fill(tree, "c/TCPIP/X11/misc", "old", {"5x7.pcf", "fonts.dir"});
  fill(tree, "c/TCPIP/X11/miscPM", "new", {"a.xfn", "fonts.dir", "fonts.ali"});
  for (const std::string rel : {"", "c/TCPIP"}) ASSERT_EQ(::chmod(tree.host(rel).c_str(), 0755), 0);
  for (const std::string rel : {"c", "c/TCPIP/X11"}) ASSERT_EQ(::chmod(tree.host(rel).c_str(), 01777), 0);
  for (const std::string rel : {"c/.x11cfg-config.lock", "c/TCPIP/X11/.x11cfg-fonts.lock"})
    ASSERT_EQ(write_as_nobody(tree.host(rel), "mine\n"), 0);

  const ChildEnd end = run_x11cfg({"C", "C:\\TCPIP", "myhost"});

  EXPECT_EQ(end.status(), 0) << describe(end);
  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{".x11cfg-fonts.lock", "misc", "miscPCF"}));
  EXPECT_EQ(tree.read("c/.x11cfg-config.lock"), "mine\n");
  EXPECT_EQ(tree.read("c/TCPIP/X11/.x11cfg-fonts.lock"), "mine\n");
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
}

}  // namespace
