// Program start (and DosQueryAppType, its checks without the start), handle
// duplication and DosClose of the host backend.
//
// DosExecPgm runs a host executable (an ELF image or a "#!" script) found by
// its OS/2 path: find the program, check that it can start (a script's
// interpreter included), make its argv, tell the record of changes that a
// child starts (changes.h), start it, wait, and have the record read what
// the watches of the child's directories saw. The child gets its argv from
// the argument block (the first text as argv[0], the second split as a
// command line is), the environment, the standard handles 0 to 2 as they
// stand and no other descriptor, and the host directory of the current
// drive's current directory as its working directory. DosClose releases a
// lock file's name (locks.cpp) before it closes the handle.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/host/host.h"

extern char** environ;

namespace backend {
namespace {

// RESULTCODES::codeTerminate values: the OS/2 numbers for a normal exit, a
// trap (the child's own fault) and a process killed from outside.
constexpr ULONG TC_EXIT = 0;
constexpr ULONG TC_TRAP = 2;
constexpr ULONG TC_KILLPROCESS = 3;

ULONG termination_of(int sig) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
    case SIGTRAP:
    case SIGSYS:
      return TC_TRAP;
    default:
      return TC_KILLPROCESS;
  }
}

void set_objname(char* objname, LONG cb, const char* name) {
  if (objname == nullptr || cb <= 0) return;
  std::size_t room = static_cast<std::size_t>(cb) - 1;
  std::size_t n = std::strlen(name);
  if (n > room) n = room;
  std::memcpy(objname, name, n);
  objname[n] = '\0';
}

APIRET exec_errno(int err);

// What the kernel reads of a file it is asked to start: this many bytes.
constexpr std::size_t kStartBytes = 256;

// How deep one start may go: the program is at depth 0, the interpreter its
// "#!" line names at 1, that one's interpreter (a script too) at 2, and so
// on. The kernel refuses a start that needs a file deeper than 5 (ELOOP).
constexpr int kMaxStartDepth = 5;

// The first bytes of the file open at `fd`: 0 and the interpreter's path in
// `interpreter` for a "#!" script, 0 and "" for an ELF image, else
// ERROR_BAD_EXE_FORMAT (the kernel's ENOEXEC). The "#!" line is parsed as
// the kernel parses it: blanks and tabs around the name, the name ending at
// a blank, tab or NUL, and a line longer than the bytes read counting only
// when its name ends within them. `size` is the file's size at its status:
// an end found before it (or before the bytes wanted) is ERROR_HANDLE_EOF.
APIRET read_start(int fd, off_t size, std::string& interpreter) {
  interpreter.clear();
  char buf[kStartBytes];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = 0;
    if (!host::injected_read(r)) r = ::read(fd, buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    // A read that fails, or ends before the file's size, says nothing of
    // what the file is.
    if (r < 0) return host::from_errno(errno);
    if (r == 0) {
      if (static_cast<off_t>(got) < size) return ERROR_HANDLE_EOF;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  if (got >= 4 && std::memcmp(buf, "\x7f" "ELF", 4) == 0) return NO_ERROR;
  if (got < 2 || buf[0] != '#' || buf[1] != '!') return ERROR_BAD_EXE_FORMAT;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto ends_name = [&](char c) { return blank(c) || c == '\0'; };
  const char* end = static_cast<const char*>(std::memchr(buf, '\n', got));
  const char* name = buf + 2;
  if (end == nullptr) {
    end = buf + got;
    while (name < end && blank(*name)) ++name;
    const char* p = name;
    while (p < end && !ends_name(*p)) ++p;
    // The name runs to the end of what was read: the kernel takes it for cut off.
    if (got == sizeof buf && p == end) return ERROR_BAD_EXE_FORMAT;
  }
  while (name < end && blank(*name)) ++name;
  const char* stop = name;
  while (stop < end && !ends_name(*stop)) ++stop;
  if (stop == name) return ERROR_BAD_EXE_FORMAT;
  interpreter.assign(name, stop);
  return NO_ERROR;
}

// What the host can run: a regular file with an execute bit that is an ELF
// image or a script, checked by its status `st` and, when it can be read
// (open_file; mode_refuses_read tells whether its mode is what keeps us
// from reading it), its first bytes. A script runs only when its interpreter
// does, so the interpreter is checked as the program is, and its own in
// turn, to the kernel's depth. An OS/2 executable fails here, not in the
// child. The codes are those the start would give.
APIRET check_start(const struct stat& st, const std::function<int()>& open_file,
                   const std::function<bool()>& mode_refuses_read, int depth) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return ERROR_BAD_EXE_FORMAT;
  host::Fd fd(open_file());
  if (!fd.valid()) {
    const int err = errno;
    // Execute-only for us (its mode lets us run it, not read it): its first
    // bytes cannot be read, so nothing shows it is a program; a script of
    // that mode fails in its interpreter after the start, when the run has
    // changed a family already. Any other refusal of the open is its code.
    if (err == EACCES && mode_refuses_read()) return ERROR_BAD_EXE_FORMAT;
    return host::from_errno(err);
  }
  std::string interpreter;
  if (APIRET rc = read_start(fd.get(), st.st_size, interpreter)) return rc;
  if (interpreter.empty()) return NO_ERROR;
  if (depth + 1 > kMaxStartDepth) return exec_errno(ELOOP);
  // The interpreter is a host path, which the kernel follows through links
  // and takes relative to the child's working directory.
  host::Fd cwd;
  if (interpreter[0] != '/') {
    if (APIRET rc = host::open_current_dir(cwd)) return rc;
  }
  const int at = cwd.valid() ? cwd.get() : AT_FDCWD;
  struct stat ist {};
  if (::fstatat(at, interpreter.c_str(), &ist, 0) != 0) return exec_errno(errno);
  return check_start(
      ist, [&] { return ::openat(at, interpreter.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); },
      [&] { return ::faccessat(at, interpreter.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES; }, depth + 1);
}

APIRET check_executable(const host::Target& t) {
  return check_start(
      t.st, [&] { return ::openat(t.dir.get(), t.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK); },
      [&] { return ::faccessat(t.dir.get(), t.name.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 && errno == EACCES; },
      0);
}

// Finds the program by its OS/2 path and checks that the host can run it;
// `path` receives the host path that execve needs (see host.h).
APIRET find_program(const char* name, std::string& path) {
  host::Target t;
  if (APIRET rc = host::resolve_entry(name, t)) return rc;
  if (t.is_root()) return ERROR_BAD_EXE_FORMAT;
  if (APIRET rc = check_executable(t)) return rc;
  path = host::host_path(t);
  return NO_ERROR;
}

// argv of the child: the argument block's first text, then its second split
// as the OS/2 C runtime splits a command line; without a block, the name.
std::vector<std::string> child_argv(const char* args, const char* name) {
  std::vector<std::string> argv;
  if (args == nullptr) {
    argv.emplace_back(name);
    return argv;
  }
  argv.emplace_back(args);
  std::vector<std::string> rest = host::split_args(args + std::strlen(args) + 1);
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

APIRET exec_errno(int err) {
  switch (err) {
    case ENOEXEC:
    case EACCES:
    case ELIBBAD:
    case EISDIR:
      return ERROR_BAD_EXE_FORMAT;
    default:
      return host::from_errno(err);
  }
}

// An OS/2 environment block: NAME=value texts, each ended by a NUL, and a
// final NUL.
std::vector<std::string> split_env_block(const char* env) {
  std::vector<std::string> vars;
  for (const char* p = env; *p != '\0'; p += std::strlen(p) + 1) vars.emplace_back(p);
  return vars;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> v;
  v.reserve(texts.size() + 1);
  for (std::string& t : texts) v.push_back(t.data());
  v.push_back(nullptr);
  return v;
}

// Starts `path` in a child in directory `cwd`, with no descriptor from 3
// up, and waits for it. posix_spawn, not fork: a fork copies the page
// tables of the whole process, and the child's start would cost as much as
// its memory. A refused start is the result; otherwise `result` tells how
// the child ended.
APIRET run_child(const std::string& path, std::vector<char*>& argv, char** envp, int cwd, RESULTCODES* result) {
  posix_spawn_file_actions_t actions;
  if (int err = ::posix_spawn_file_actions_init(&actions)) return host::from_errno(err);
  int err = ::posix_spawn_file_actions_addfchdir_np(&actions, cwd);
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (err == 0) err = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp);
  ::posix_spawn_file_actions_destroy(&actions);
  // One answer for the new process and for its program: an error only a
  // program's start gives (EACCES, ENOEXEC...) is the program's.
  if (err != 0) return exec_errno(err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return host::from_errno(errno);
  }
  if (WIFEXITED(status)) {
    result->codeTerminate = TC_EXIT;
    result->codeResult = static_cast<ULONG>(WEXITSTATUS(status));
  } else {
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result->codeTerminate = termination_of(sig);
    result->codeResult = static_cast<ULONG>(128 + sig);
  }
  return NO_ERROR;
}

}  // namespace

APIRET exec_pgm(char* objname, LONG cb_objname, ULONG flags, const char* args,
                const char* env, RESULTCODES* result, const char* name) {
  if (flags != EXEC_SYNC || result == nullptr || name == nullptr) return ERROR_INVALID_PARAMETER;
  std::string path;
  if (APIRET rc = find_program(name, path)) {
    set_objname(objname, cb_objname, name);
    return rc;
  }
  host::Fd cwd;
  if (APIRET rc = host::open_current_dir(cwd)) return rc;
  std::vector<std::string> argv_texts = child_argv(args, name);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (env != nullptr) {
    env_texts = split_env_block(env);
    envp = pointers(env_texts);
  }
  host::note_child_start(argv_texts);
  APIRET rc = run_child(path, argv, env != nullptr ? envp.data() : environ, cwd.get(), result);
  host::read_child_watches();
  if (rc != NO_ERROR) set_objname(objname, cb_objname, name);
  return rc;
}

APIRET query_app_type(const char* name, ULONG* pflags) {
  if (name == nullptr || pflags == nullptr) return ERROR_INVALID_PARAMETER;
  std::string path;
  if (APIRET rc = find_program(name, path)) return rc;
  *pflags = 0;  // FAPPTYP_NOTSPEC: the host knows no more of it
  return NO_ERROR;
}

// (HFILE)-1 asks for a fresh descriptor, kept from children. 0 to 2 become
// inheritable copies of `old`, which is how a child gets redirected output;
// any other number is replaced too, as on OS/2, but stays close-on-exec.
APIRET dup_handle(HFILE old, HFILE* pnew) {
  if (pnew == nullptr) return ERROR_INVALID_PARAMETER;
  if (old > static_cast<HFILE>(INT_MAX)) return ERROR_INVALID_HANDLE;
  int from = static_cast<int>(old);
  if (*pnew == static_cast<HFILE>(-1)) {
    int fd = ::fcntl(from, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return host::from_errno(errno);
    *pnew = static_cast<HFILE>(fd);
    return NO_ERROR;
  }
  if (*pnew > static_cast<HFILE>(INT_MAX)) return ERROR_INVALID_HANDLE;
  int to = static_cast<int>(*pnew);
  if (to == from) {
    if (::fcntl(from, F_GETFD) < 0) return host::from_errno(errno);
    return NO_ERROR;
  }
  for (;;) {
    int r = to <= 2 ? ::dup2(from, to) : ::dup3(from, to, O_CLOEXEC);
    if (r >= 0) return NO_ERROR;
    if (errno != EINTR && errno != EBUSY) return host::from_errno(errno);
  }
}

APIRET close(HFILE h) {
  if (h > static_cast<HFILE>(INT_MAX)) return ERROR_INVALID_HANDLE;
  host::close_lock(static_cast<int>(h));
  return close_file(static_cast<int>(h));
}

}  // namespace backend
