// gen: makes the inputs of the benchmarks, fast enough to remake a tree of
// several hundred thousand files before every repetition.
//
//   gen config FILE LINES MAXLEN
//       A CONFIG.TCP of LINES lines with CR LF line ends. MAXLEN 0 gives the
//       usual short lines; otherwise every line is padded to a length drawn
//       from 1..MAXLEN. "SET DISPLAY" and "SET XFILES" lines holding other
//       values than the run's stand near the end, so both get rewritten.
//
//   gen tree DRIVE N BRANCH CASE TOOL
//       A boot drive (host directory DRIVE, made fresh) for one font swap:
//       a small CONFIG.TCP, TCPIP\bin\mkfontdr.exe (a copy of the host file
//       TOOL) and, under TCPIP\X11, the misc and 75dpi families with N font
//       files in each of their directories. BRANCH: "swap" (no archive yet),
//       "refresh" (archive present, active already holds .xfn fonts) or
//       "archive" (an old archive in the way). CASE "exact" spells every name
//       as x11cfg asks for it; "other" spells every name in another case, so
//       each lookup misses its exact spelling.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

std::uint64_t rng_state = 0x2545f4914f6cdd1dULL;
std::uint32_t next_random() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 7;
  rng_state ^= rng_state << 17;
  return static_cast<std::uint32_t>(rng_state >> 11);
}

// Buffered writer over a descriptor: stdio would do, but this keeps the
// multi-gigabyte file quick to make.
struct Out {
  int fd;
  std::string buf;
  void put(const std::string& s) {
    buf += s;
    if (buf.size() >= (1u << 20)) flush();
  }
  void flush() {
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = write(fd, buf.data() + done, buf.size() - done);
      if (n <= 0) die("write");
      done += static_cast<std::size_t>(n);
    }
    buf.clear();
  }
};

// Lines such as a real CONFIG.TCP holds; %d is replaced by a line number.
const char* const templates[] = {
    "REM TCP/IP configuration, section %d",
    "SET ETC=C:\\MPTN\\ETC",
    "SET TMP=C:\\TCPIP\\TMP",
    "SET HOSTNAME=node%d",
    "SET USER=user%d",
    "SET TZ=CET-1CEST,3,-1,0,7200,10,-1,0,10800,3600",
    "ifconfig lan0 10.0.%d.1 netmask 255.255.255.0 metric 0 mtu 1500",
    "route add default 10.0.0.254 -hopcount 1",
    "arp -f C:\\MPTN\\ETC\\ARP%d.TAB",
    "SET PATH=%PATH%;C:\\TCPIP\\BIN;C:\\TCPIP\\UMAIL;C:\\MPTN\\BIN",
    "SET DPATH=%DPATH%;C:\\TCPIP\\DOS\\ETC;C:\\MPTN\\ETC",
    "  set   term = vt%d",
    "DETACH C:\\TCPIP\\BIN\\INETD.EXE",
    "REM   SET DISPLAY=commented:%d",
    "SET LPR_SERVER=print%d.example.net",
    "",
};
constexpr int template_count = sizeof templates / sizeof templates[0];

std::string realistic_line(long n) {
  std::string t = templates[static_cast<std::size_t>(n % template_count)];
  const std::size_t at = t.find("%d");
  if (at != std::string::npos) t.replace(at, 2, std::to_string(n));
  return t;
}

void write_config(const std::string& path, long lines, long maxlen) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die(path);
  Out out{fd, {}};
  const long display_at = lines > 8 ? lines - 6 : 0;
  const long xfiles_at = lines > 8 ? lines - 3 : 1;
  std::string line;
  for (long n = 0; n < lines; ++n) {
    if (n == display_at) {
      line = "SET DISPLAY=oldhost:0";
    } else if (n == xfiles_at) {
      line = "SET XFILES=D:\\OLD\\X11";
    } else {
      line = realistic_line(n);
      if (maxlen > 0) {
        const std::size_t want = 1 + next_random() % static_cast<std::uint32_t>(maxlen);
        if (line.empty()) line = "REM";
        if (line.size() > want) line.resize(want);
        // Long lines grow like a PATH setting does.
        static const std::string tail = ";C:\\TCPIP\\BIN;C:\\MPTN\\BIN;C:\\OS2\\APPS";
        while (line.size() < want) line.append(tail, 0, std::min(tail.size(), want - line.size()));
      }
    }
    line += "\r\n";
    out.put(line);
  }
  out.flush();
  if (close(fd) != 0) die(path);
}

bool other_case = false;

// The spelling on disk of a name that x11cfg asks for as `name`.
std::string spell(const std::string& name) {
  if (!other_case) return name;
  std::string s = name;
  bool changed = false;
  for (char& c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::islower(u)) { c = static_cast<char>(std::toupper(u)); changed = true; }
  }
  if (!changed) {  // already upper case (e.g. "CONFIG.TCP", "X11"): lower it
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) die(path);
}

void make_file(const std::string& path, const std::string& body, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) die(path);
  if (!body.empty() && write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) die(path);
  if (close(fd) != 0) die(path);
}

std::string read_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) die(path);
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

const char* const cjk_fonts[] = {"hanglg16.pcf", "hanglm16.pcf", "hanglm24.pcf",
                                 "jiskan16.pcf", "jiskan24.pcf", "k14.pcf"};

std::string font_name(long i, const char* ext) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "font%06ld.%s", i, ext);
  return buf;
}

// A directory of n fonts with extension `ext`, plus the index files asked for.
void font_dir(const std::string& dir, long n, const char* ext, bool index, bool alias, bool cjk) {
  make_dir(dir);
  const std::string body(96, 'f');
  for (long i = 0; i < n; ++i) make_file(dir + "/" + spell(font_name(i, ext)), body);
  if (index) make_file(dir + "/" + spell("fonts.dir"), std::to_string(n) + "\n");
  if (alias) make_file(dir + "/" + spell("fonts.ali"), "fixed -misc-fixed-medium\n");
  if (cjk)
    for (const char* f : cjk_fonts) make_file(dir + "/" + spell(f), body);
}

void write_tree(const std::string& drive, long n, const std::string& branch, const std::string& tool) {
  // The drive lives in a directory of its own: OS2_ROOT.
  const std::string root = drive.substr(0, drive.find_last_of('/'));
  if (!root.empty() && mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) die(root);
  make_dir(drive);
  write_config(drive + "/" + spell("CONFIG.TCP"), 60, 0);
  const std::string tcpip = drive + "/" + spell("TCPIP");
  make_dir(tcpip);
  make_dir(tcpip + "/" + spell("bin"));
  make_file(tcpip + "/" + spell("bin") + "/" + spell("mkfontdr.exe"), read_file(tool), 0755);
  const std::string x = tcpip + "/" + spell("X11");
  make_dir(x);
  for (const char* family : {"misc", "75dpi"}) {
    const bool misc = std::strcmp(family, "misc") == 0;
    const std::string active = x + "/" + spell(family);
    const std::string staging = x + "/" + spell(std::string(family) + "PM");
    const std::string archive = x + "/" + spell(std::string(family) + "PCF");
    font_dir(staging, n, "xfn", true, true, false);
    if (branch == "swap") {
      font_dir(active, n, "pcf", true, false, misc);
    } else if (branch == "refresh") {
      // The state after an earlier swap: staged fonts active, old ones archived.
      font_dir(active, n, "xfn", true, true, misc);
      font_dir(archive, n, "pcf", true, false, false);
    } else if (branch == "archive") {
      font_dir(active, n, "pcf", true, false, misc);
      font_dir(archive, n, "pcf", true, false, false);
    } else {
      std::fprintf(stderr, "gen: unknown branch %s\n", branch.c_str());
      std::exit(2);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "config" && argc == 5) {
    write_config(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    return 0;
  }
  if (mode == "tree" && argc == 7) {
    other_case = std::strcmp(argv[5], "other") == 0;
    write_tree(argv[2], std::atol(argv[3]), argv[4], argv[6]);
    return 0;
  }
  std::fprintf(stderr,
               "usage: gen config FILE LINES MAXLEN\n"
               "       gen tree DRIVE N swap|refresh|archive exact|other TOOL\n");
  return 2;
}
