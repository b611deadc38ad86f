// Program start and handle duplication of the host backend.
//
// DosExecPgm runs a host executable (an ELF image or a "#!" script) found by
// its OS/2 path: find the program, make its argv, start it and wait. The child gets its argv from the argument block (the first
// text as argv[0], the second split as a command line is), the environment,
// the standard handles 0 to 2 as they stand and no other descriptor, and the
// host directory of the current drive's current directory as its working
// directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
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

// What the host can run: a regular file with an execute bit that is an ELF
// image or a script. An OS/2 executable fails here, not in the child.
APIRET check_executable(const host::Target& t) {
  const struct stat& st = t.st;
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return ERROR_BAD_EXE_FORMAT;
  host::Fd fd(::openat(t.dir.get(), t.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    // Execute-only for us: the kernel will tell at execve.
    if (errno == EACCES) return NO_ERROR;
    return host::from_errno(errno);
  }
  char magic[4] = {};
  std::size_t got = 0;
  while (got < sizeof magic) {
    ssize_t r = ::read(fd.get(), magic + got, sizeof magic - got);
    if (r < 0 && errno == EINTR) continue;
    // A read that fails says nothing of what the file is.
    if (r < 0) return host::from_errno(errno);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0) return NO_ERROR;
  if (got >= 2 && magic[0] == '#' && magic[1] == '!') return NO_ERROR;
  return ERROR_BAD_EXE_FORMAT;
}

// Finds the program by its OS/2 path and checks that the host can run it;
// `path` receives the host path that execve needs (see host.h).
APIRET find_program(const char* name, std::string& path) {
  host::Target t;
  if (APIRET rc = host::resolve(name, t)) return rc;
  if (!t.exists) return ERROR_FILE_NOT_FOUND;
  if (S_ISLNK(t.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (t.is_root()) return ERROR_BAD_EXE_FORMAT;
  if (APIRET rc = check_executable(t)) return rc;
  path = host::drive_root(t.path.drive);
  for (const std::string& c : t.dir_spelled) path += "/" + c;
  path += "/" + t.name;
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

// What a child program changes, the host cannot see. The rule: a program
// started here changes only entries of its working directory and of the
// directories its arguments name as OS/2 paths (not below them), as the
// index tool does with the font directory it is given; the files there
// whose change time is at or after its start are flushed with
// DosResetBuffer(HFILE_ALL). File systems stamp change times from the
// coarse clock or, for a file whose times were just looked at, from the
// fine one (never later than the time of the change), so the coarse time
// now is a start no change of the child precedes. What this process
// changed before and recorded is flushed by its record anyway; what it
// changed unrecorded (copies, a lock) it flushed itself, and the start must
// lie past it: when the coarse clock (which can lag the fine one by more
// than a tick) has not passed the fine time of that change yet, the start
// waits for it, a tick or two. Most index runs follow renames alone and
// start at once. A watch of each such directory (host::watch_child_dirs)
// usually names the changed files instead, and the status pass is only
// the fallback.
void note_child_dirs(const std::vector<std::string>& argv) {
  const struct timespec before = host::last_unrecorded();
  struct timespec since {};
  for (;;) {
    ::clock_gettime(CLOCK_REALTIME_COARSE, &since);
    if (since.tv_sec > before.tv_sec || (since.tv_sec == before.tv_sec && since.tv_nsec > before.tv_nsec)) break;
    struct timespec pause {0, 500L * 1000};
    ::nanosleep(&pause, nullptr);
  }
  const int drive = host::current_drive();
  if (drive >= 0) host::note_child_dir(drive, host::drive_cwd(drive), since);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    host::Target t;
    if (host::resolve(argv[i].c_str(), t) != NO_ERROR || !t.exists || !S_ISDIR(t.st.st_mode)) continue;
    std::vector<std::string> dir = t.dir_spelled;
    if (!t.is_root()) dir.push_back(t.name);
    host::note_child_dir(t.path.drive, dir, since);
  }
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
  host::note_change(-1);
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
  note_child_dirs(argv_texts);
  host::watch_child_dirs();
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
