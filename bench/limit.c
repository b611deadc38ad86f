// limit: the least a run of `x11cfg C C:\TCPIP myhost` must do on a boot
// drive made by `gen tree ... exact` to leave the same tree (names, types,
// sizes, modes, OS/2 attributes, every file's bytes) with the same
// promises: exit 0 means on stable storage, a cut run leaves what the next
// run needs to finish it, every font is whole in one place at every instant.
// The benchmarks' floor for the font rows and the rewrite; bench/check.sh
// shows that its tree is x11cfg's on every branch.
//
//   limit DRIVE
//
// What makes it tight, and what each step is for:
// - A decision reads a directory only up to its first `.xfn`, with a small
//   buffer; the refresh's one full listing of the staging directory is also
//   its decision.
// - The commit points: 0001's data; the root with the record `.limit-rec`
//   (its name alone says "0001 replaces CONFIG.TCP, the changed families'
//   index runs are pending"), before the first rename and before the
//   delete of CONFIG.TCP; the changed files and directories, each once,
//   directories after what lies in them; the root again after the delete,
//   the rename and the record's removal. A rewrite alone: 3 flushes.
// - A directory whose entries did not change (a family's directory only
//   renamed) is not flushed; a file only renamed is not flushed.
// - What the index tool changed is known from an inotify watch set before
//   it starts; when the queue overflows every file there is flushed.
// - The tool is started with posix_spawn; this is C, linked statically.
// - The refresh renames each staged font over its namesake and flushes
//   the moved fonts' data together from 16 threads (bench/flush_batch: the
//   fastest durable batch measured).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

extern char** environ;

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void* xrealloc(void* p, size_t n) {
  p = realloc(p, n);
  if (p == NULL) die("realloc");
  return p;
}

static void flush_fd(int fd, const char* what) {
  if (fsync(fd) != 0) die(what);
}

static int open_dir(int at, const char* name) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

static bool ends_xfn(const char* s) {
  const size_t n = strlen(s);
  return n >= 4 && memcmp(s + n - 4, ".xfn", 4) == 0;
}

struct ent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

static bool dot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// True at the first `.xfn` entry; reads no further block. The first read
// takes 4 KB (about 100 entries: the first match is usually there), the
// next ones 64 KB, for a directory that holds none.
static bool has_xfn(int dfd) {
  static char buf[65536] __attribute__((aligned(8)));
  for (size_t size = 4096;; size = sizeof buf) {
    const long n = syscall(SYS_getdents64, dfd, buf, size);
    if (n < 0) die("getdents64");
    if (n == 0) return false;
    for (long at = 0; at < n;) {
      const struct ent* e = (const struct ent*)(buf + at);
      if (ends_xfn(e->name)) return true;
      at += e->reclen;
    }
  }
}

// Every name of a directory, as one block of NUL-terminated names.
struct names {
  char* text;
  size_t size, cap, count;
};

static void list(int dfd, struct names* out) {
  static char buf[65536] __attribute__((aligned(8)));
  out->size = out->count = 0;
  for (;;) {
    const long n = syscall(SYS_getdents64, dfd, buf, sizeof buf);
    if (n < 0) die("getdents64");
    if (n == 0) return;
    for (long at = 0; at < n;) {
      const struct ent* e = (const struct ent*)(buf + at);
      at += e->reclen;
      if (dot(e->name)) continue;
      const size_t len = strlen(e->name) + 1;
      if (out->size + len > out->cap) {
        out->cap = (out->cap + len) * 2;
        out->text = xrealloc(out->text, out->cap);
      }
      memcpy(out->text + out->size, e->name, len);
      out->size += len;
      ++out->count;
    }
  }
}

// Unlinks every name of `ns` in `dfd`, but the `.xfn` ones with `moved`
// (a refresh has moved them out already).
static void remove_all(int dfd, const struct names* ns, bool moved) {
  for (size_t at = 0; at < ns->size; at += strlen(ns->text + at) + 1)
    if (!(moved && ends_xfn(ns->text + at)) && unlinkat(dfd, ns->text + at, 0) != 0 && errno != ENOENT)
      die("unlink");
}

// ---- what must be flushed at the end -----------------------------------------

// The family directories to flush, then X11 if it changed: what lies in a
// directory before the directory.
static int dirty[64];
static int ndirty;
static bool x11_dirty;

static void add_dirty(int fd) {
  for (int i = 0; i < ndirty; ++i)
    if (dirty[i] == fd) return;
  if (ndirty == (int)(sizeof dirty / sizeof dirty[0])) die("too many to flush");
  dirty[ndirty++] = fd;
}

// ---- the index tool ---------------------------------------------------------

static const char* drive;

// Runs the tool on a family's active directory `act` (OS/2 name os2dir) and
// flushes what it changed there. True when it changed the directory's
// entries (the directory is then flushed too).
// One inotify instance for the run, never closed: closing one whose marks
// are still being freed waits for the kernel's grace period (0.1-24 ms on
// Linux 7.3 here, bench/bounds.md). Each watch is removed as soon as its
// events are read, so that the freeing runs during the rest of the work.
static int watch_fd = -1;

static bool index_run(int act, const char* os2dir) {
  if (watch_fd < 0) watch_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const int in = watch_fd;
  if (in < 0) die("inotify_init1");
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", act);
  const int wd = inotify_add_watch(in, self, IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_ATTRIB | IN_ONLYDIR);
  if (wd < 0) die("inotify_add_watch");
  char tool[4096];
  snprintf(tool, sizeof tool, "%s/TCPIP/bin/mkfontdr.exe", drive);
  char* argv[] = {"C:\\TCPIP\\bin\\mkfontdr.exe ", (char*)os2dir, NULL};
  pid_t pid;
  int status;
  if (posix_spawn(&pid, tool, NULL, NULL, argv, environ) != 0) die("posix_spawn");
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("index tool");
  bool names_changed = false, overflow = false;
  char buf[65536] __attribute__((aligned(8)));
  // Names already flushed: the tool touches a handful of files.
  char done[64][256];
  int ndone = 0;
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) die("read inotify");
    for (ssize_t at = 0; at < n;) {
      const struct inotify_event* ev = (const struct inotify_event*)(buf + at);
      at += (ssize_t)(sizeof *ev + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) overflow = true;
      if (ev->wd != wd) continue;  // IN_IGNORED of an earlier family's watch
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) names_changed = true;
      if (ev->len == 0 || overflow) continue;
      bool seen = false;
      for (int i = 0; i < ndone && !seen; ++i) seen = strcmp(done[i], ev->name) == 0;
      if (seen) continue;
      if (ndone < 64 && strlen(ev->name) < 256) strcpy(done[ndone++], ev->name);
      else overflow = true;
      const int fd = openat(act, ev->name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;  // gone again, or a link: nothing of it to flush
      flush_fd(fd, ev->name);
      close(fd);
    }
  }
  inotify_rm_watch(in, wd);
  if (overflow) {
    // The watch lost events: flush every file, as x11cfg's status pass would.
    struct names ns = {0};
    lseek(act, 0, SEEK_SET);
    list(act, &ns);
    for (size_t at = 0; at < ns.size; at += strlen(ns.text + at) + 1) {
      const int fd = openat(act, ns.text + at, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) {
        flush_fd(fd, ns.text + at);
        close(fd);
      }
    }
    free(ns.text);
    names_changed = true;
  }
  return names_changed;
}

// ---- the refresh's moves ----------------------------------------------------

struct batch {
  int* fds;
  size_t count;
  atomic_size_t next;
};

static void* flush_some(void* arg) {
  struct batch* b = arg;
  for (size_t k; (k = atomic_fetch_add(&b->next, 1)) < b->count;)
    if (fdatasync(b->fds[k]) != 0) die("fdatasync");
  return NULL;
}

// Moves the `.xfn` files named in `ns` from `sp` into `act` under their
// names, each over its namesake; other names are left. Then flushes their
// data where they now are (the installer's data, not known to be on stable
// storage), 256 at a time from 16 threads.
static void move_xfn(int sp, int act, const struct names* ns) {
  for (size_t at = 0; at < ns->size; at += strlen(ns->text + at) + 1) {
    const char* name = ns->text + at;
    if (ends_xfn(name) && renameat(sp, name, act, name) != 0) die(name);
  }
  enum { kChunk = 256, kThreads = 16 };
  int fds[kChunk];
  size_t at = 0;
  while (at < ns->size) {
    size_t k = 0;
    for (; k < kChunk && at < ns->size; at += strlen(ns->text + at) + 1) {
      const char* name = ns->text + at;
      if (!ends_xfn(name)) continue;
      fds[k] = openat(act, name, O_RDONLY | O_CLOEXEC);
      if (fds[k++] < 0) die(name);
    }
    if (k == 0) break;
    struct batch b = {fds, k, 0};
    pthread_t pool[kThreads];
    const int threads = k < kThreads ? (int)k : kThreads;
    for (int t = 0; t < threads; ++t)
      if (pthread_create(&pool[t], NULL, flush_some, &b) != 0) die("pthread_create");
    for (int t = 0; t < threads; ++t) pthread_join(pool[t], NULL);
    for (size_t i = 0; i < k; ++i) close(fds[i]);
  }
}

// ---- a font family -----------------------------------------------------------

static const char* const kCjk[] = {"hanglg16.pcf", "hanglm16.pcf", "hanglm24.pcf",
                                   "jiskan16.pcf", "jiskan24.pcf", "k14.pcf"};

static int root_fd, x11_fd;
static bool recorded;

// Before the first change of the fonts: the record, durable, so that a cut
// run's successor reruns the index tool and finishes the rewrite.
static void record(void) {
  if (recorded) return;
  const int fd = openat(root_fd, ".limit-rec", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) die(".limit-rec");
  close(fd);
  flush_fd(root_fd, "flush root");
  recorded = true;
}

static void family(const char* f, bool cjk, const char* os2dir) {
  char sp_name[32], arc_name[32];
  snprintf(sp_name, sizeof sp_name, "%sPM", f);
  snprintf(arc_name, sizeof arc_name, "%sPCF", f);
  const int sp = open_dir(x11_fd, sp_name);
  if (sp < 0) return;
  int arc = open_dir(x11_fd, arc_name);
  int act = -1;
  if (arc >= 0) {
    act = open_dir(x11_fd, f);
    if (act >= 0 && has_xfn(act)) {
      // Refresh: the staged fonts and the index files moved over the
      // active ones, the staging directory removed.
      struct names ns = {0};
      list(sp, &ns);
      bool any = false;
      for (size_t at = 0; at < ns.size && !any; at += strlen(ns.text + at) + 1) any = ends_xfn(ns.text + at);
      if (!any) return;
      record();
      if (renameat(sp, "fonts.dir", act, "fonts.dir") != 0 && errno != ENOENT) die("fonts.dir");
      if (renameat(sp, "fonts.ali", act, "fonts.ali") != 0 && errno != ENOENT) die("fonts.ali");
      move_xfn(sp, act, &ns);
      index_run(act, os2dir);
      flush_fd(act, "flush active");  // the moved names, before the staging directory goes
      remove_all(sp, &ns, true);
      if (unlinkat(x11_fd, sp_name, AT_REMOVEDIR) != 0) die("rmdir staging");
      x11_dirty = true;
      free(ns.text);
      return;
    }
  }
  if (!has_xfn(sp)) return;
  record();
  if (arc >= 0) {
    // An old archive in the way: removed.
    struct names ns = {0};
    list(arc, &ns);
    remove_all(arc, &ns, false);
    free(ns.text);
    if (unlinkat(x11_fd, arc_name, AT_REMOVEDIR) != 0) die("rmdir archive");
    close(arc);
  }
  if (act < 0) act = open_dir(x11_fd, f);
  if (renameat(x11_fd, f, x11_fd, arc_name) != 0) die("rename active");
  if (renameat(x11_fd, sp_name, x11_fd, f) != 0) die("rename staging");
  // `act` now names the archive, `sp` the active directory.
  bool moved = false;
  if (cjk)
    for (size_t i = 0; i < sizeof kCjk / sizeof kCjk[0]; ++i) {
      if (renameat(act, kCjk[i], sp, kCjk[i]) == 0) moved = true;
      else if (errno != ENOENT) die(kCjk[i]);
    }
  if (index_run(sp, os2dir) || moved) add_dirty(sp);
  if (moved) add_dirty(act);
  x11_dirty = true;
}

// ---- CONFIG.TCP ---------------------------------------------------------------

static bool same_upper(const char* s, const char* upper, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

static bool blank(char c) { return c == ' ' || c == '\t'; }

static bool setting(const char* line, size_t size, const char* name) {
  size_t i = 0;
  while (i < size && blank(line[i])) ++i;
  if (size - i < 4 || !same_upper(line + i, "SET", 3)) return false;
  i += 3;
  if (i >= size || !blank(line[i])) return false;
  while (i < size && blank(line[i])) ++i;
  const size_t n = strlen(name);
  if (size - i < n || !same_upper(line + i, name, n)) return false;
  i += n;
  while (i < size && blank(line[i])) ++i;
  return i < size && line[i] == '=';
}

struct buf {
  char* p;
  size_t size, cap;
};

static void put(struct buf* b, const char* s, size_t n) {
  if (b->size + n > b->cap) {
    b->cap = (b->size + n) * 2;
    b->p = xrealloc(b->p, b->cap);
  }
  memcpy(b->p + b->size, s, n);
  b->size += n;
}

// One line without its LF, CR LF out, the two settings rewritten.
static void emit(struct buf* o, const char* p, size_t n) {
  if (n > 0 && p[n - 1] == '\r') --n;
  if (setting(p, n, "DISPLAY")) {
    put(o, "SET DISPLAY=myhost:0\r\n", 22);
  } else if (setting(p, n, "XFILES")) {
    put(o, "SET XFILES=C:\\TCPIP\\X11\r\n", 25);
  } else {
    put(o, p, n);
    put(o, "\r\n", 2);
  }
}

// A line that is no setting and already ends in CR is copied as part of the
// span it lies in.
static bool plain(const char* q, size_t n) {
  if (n == 0 || q[n - 1] != '\r') return false;
  size_t i = 0;
  while (i < n && blank(q[i])) ++i;
  return i == n || (q[i] != 'S' && q[i] != 's') || (!setting(q, n, "DISPLAY") && !setting(q, n, "XFILES"));
}

static void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) die("write 0001");
    p += w;
    n -= (size_t)w;
  }
}

// The new text into 0001, durably, a megabyte at a time.
static void new_config(void) {
  const int in = openat(root_fd, "CONFIG.TCP", O_RDONLY | O_CLOEXEC);
  if (in < 0) die("CONFIG.TCP");
  const int out = openat(root_fd, "0001", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) die("0001");
  enum { kBlock = 1 << 20 };
  char* block = xrealloc(NULL, kBlock);
  struct buf o = {0}, carry = {0};
  for (;;) {
    const ssize_t n = read(in, block, kBlock);
    if (n < 0) die("read CONFIG.TCP");
    if (n == 0) break;
    const char *p = block, *end = block + n, *span = p;
    while (p < end) {
      const char* nl = memchr(p, '\n', (size_t)(end - p));
      if (nl == NULL) {
        put(&o, span, (size_t)(p - span));
        put(&carry, p, (size_t)(end - p));
        span = end;
        break;
      }
      if (carry.size > 0) {
        put(&carry, p, (size_t)(nl - p));
        emit(&o, carry.p, carry.size);
        carry.size = 0;
        span = nl + 1;
      } else if (!plain(p, (size_t)(nl - p))) {
        put(&o, span, (size_t)(p - span));
        emit(&o, p, (size_t)(nl - p));
        span = nl + 1;
      }
      p = nl + 1;
    }
    put(&o, span, (size_t)(end - span));
    if (o.size >= kBlock) {
      write_all(out, o.p, o.size);
      o.size = 0;
    }
  }
  if (carry.size > 0) emit(&o, carry.p, carry.size);
  write_all(out, o.p, o.size);
  if (fdatasync(out) != 0 || close(out) != 0) die("flush 0001");
  close(in);
  free(block);
  free(o.p);
  free(carry.p);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: limit DRIVE\n");
    return 2;
  }
  drive = argv[1];
  root_fd = open_dir(AT_FDCWD, drive);
  if (root_fd < 0) die(drive);
  new_config();
  x11_fd = open_dir(root_fd, "TCPIP/X11");
  if (x11_fd >= 0) {
    family("misc", true, "C:\\TCPIP\\X11\\misc");
    family("75dpi", false, "C:\\TCPIP\\X11\\75dpi");
  }
  for (int i = 0; i < ndirty; ++i) flush_fd(dirty[i], "flush");
  if (x11_dirty) flush_fd(x11_fd, "flush X11");
  record();
  if (unlinkat(root_fd, "CONFIG.TCP", 0) != 0) die("unlink CONFIG.TCP");
  if (renameat(root_fd, "0001", root_fd, "CONFIG.TCP") != 0) die("rename 0001");
  if (unlinkat(root_fd, ".limit-rec", 0) != 0) die("unlink .limit-rec");
  flush_fd(root_fd, "flush root");
  return 0;
}
