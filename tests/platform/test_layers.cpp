// The layers as the includes show them: a second backend beside host/ must
// be all that an OS/2 build needs. And the backend's one rule its includes
// cannot show: every change of a drive goes through the record (changes.h).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Include {
  std::string file;  // relative to the source tree
  std::string name;  // <vector>, "platform/os2.h"
};

// The #include lines of the .cpp and .h files directly in `dir`.
std::vector<Include> includes_in(const std::string& dir) {
  std::vector<Include> out;
  const fs::path root(X11CFG_SOURCE_DIR);
  for (const fs::directory_entry& e : fs::directory_iterator(root / dir)) {
    std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      const std::string kInclude = "#include ";
      if (line.rfind(kInclude, 0) != 0) continue;
      std::string name = line.substr(kInclude.size());
      std::size_t end = name.find_first_of(">\"", 1);
      out.push_back({dir + "/" + e.path().filename().string(), name.substr(0, end + 1)});
    }
  }
  return out;
}

// <vector>, <cstdio>: the standard library of C++, which every target has.
// <unistd.h>, <sys/stat.h>: the host's.
bool standard(const std::string& name) {
  return name.front() == '<' && name.find(".h") == std::string::npos && name.find('/') == std::string::npos;
}

// The platform outside host/ takes nothing from the host: it reaches the
// backend through backend.h alone (host_paths.h is for the host tools), and
// the program modules above it see only the OS/2 services, the C runtime
// side and the ASCII helpers.
TEST(Layers, OnlyTheBackendTouchesTheHost) {
  const std::set<std::string> kPlatform = {"\"platform/os2.h\"",   "\"platform/crt.h\"",   "\"platform/ascii.h\"",
                                           "\"platform/fault.h\"", "\"platform/trace.h\"", "\"platform/backend.h\""};
  const std::set<std::string> kProgram = {"\"platform/os2.h\"", "\"platform/crt.h\"", "\"platform/ascii.h\""};
  int seen = 0;
  for (const Include& i : includes_in("src/platform")) {
    EXPECT_TRUE(standard(i.name) || kPlatform.count(i.name) == 1) << i.file << " includes " << i.name;
    ++seen;
  }
  for (const char* dir : {"src/run", "src/config", "src/fs", "src/fonts", "src/launch"}) {
    for (const Include& i : includes_in(dir)) {
      bool platform = i.name.rfind("\"platform/", 0) == 0;
      EXPECT_TRUE(standard(i.name) || (platform ? kProgram.count(i.name) == 1 : i.name.front() == '"'))
          << i.file << " includes " << i.name;
      ++seen;
    }
  }
  EXPECT_GT(seen, 50);
}

// ---- The record of what changed --------------------------------------------

// A function of the backend as its source shows it: clang-format puts a
// definition at namespace scope at column 0 and its closing brace alone on
// a line.
struct Function {
  std::string file;
  std::string name;     // the last identifier before the parameter list
  bool service = false;  // in namespace backend, not in an unnamed one
  std::string body;     // comments left out
};

std::string without_comment(const std::string& line) {
  const std::size_t c = line.find("//");
  return c == std::string::npos ? line : line.substr(0, c);
}

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool in_name(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::vector<Function> functions_in(const std::string& dir) {
  std::vector<Function> out;
  const fs::path root(X11CFG_SOURCE_DIR);
  for (const fs::directory_entry& e : fs::directory_iterator(root / dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
    std::ifstream in(e.path());
    std::vector<std::string> raw, lines;
    for (std::string line; std::getline(in, line);) {
      raw.push_back(line);
      lines.push_back(without_comment(line));
    }
    bool backend = false, unnamed = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (starts(l, "namespace backend {")) backend = true;
      if (raw[i] == "}  // namespace backend") backend = false;
      if (starts(l, "namespace {")) unnamed = true;
      if (raw[i] == "}  // namespace") unnamed = false;
      if (l.empty() || !std::isalpha(static_cast<unsigned char>(l[0])) || l.find('(') == std::string::npos ||
          starts(l, "namespace") || starts(l, "template") || starts(l, "using"))
        continue;
      std::string head = l;
      std::size_t j = i;
      while (head.back() != '{' && head.back() != ';' && head.back() != '}' && j + 1 < lines.size())
        head += lines[++j];
      if (head.back() == ';') continue;
      Function f;
      f.file = dir + "/" + e.path().filename().string();
      f.service = backend && !unnamed;
      std::size_t paren = head.find('(');
      std::size_t begin = paren;
      while (begin > 0 && in_name(head[begin - 1])) --begin;
      f.name = head.substr(begin, paren - begin);
      f.body = head;
      if (head.back() == '{') {
        while (++j < lines.size() && lines[j] != "}") f.body += "\n" + lines[j];
      }
      i = j;
      out.push_back(f);
    }
  }
  return out;
}

// The names that `body` calls as functions of its own namespace or of
// host:: or backend:: (not ::name, std::name or a member's).
std::set<std::string> calls_in(const std::string& body) {
  std::set<std::string> out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '(' || i == 0) continue;
    std::size_t begin = i;
    while (begin > 0 && in_name(body[begin - 1])) --begin;
    if (begin == i) continue;
    const std::string before = body.substr(0, begin);
    if (before.ends_with(".") || before.ends_with("->")) continue;
    if (before.ends_with("::") && !before.ends_with("host::") && !before.ends_with("backend::")) continue;
    out.insert(body.substr(begin, i - begin));
  }
  return out;
}

// Every service of the backend that changes an entry on a drive, itself or
// through the backend's helpers, goes through the record of changes.h: its
// entry point, a ChangesUnrecorded or the child's start, on the way. What
// counts as a change: the host calls that make, remove, rename or alter an
// entry, and an open that may create one. A service that reaches the entry
// point on one path only is not told apart; one that never does is.
TEST(Layers, EveryChangeGoesThroughTheRecord) {
  const std::vector<std::string> kChanging = {
      "::renameat(", "::renameat2(", "::unlinkat(",  "::mkdirat(",   "::symlinkat(",    "::linkat(",
      "::fchmod(",   "::fchmodat(",  "::setxattr(",  "::lsetxattr(", "::fsetxattr(",    "::removexattr(",
      "::lremovexattr(", "::fremovexattr(", "::ftruncate(", "::futimens(", "::utimensat(", "::posix_spawn(",
      "O_CREAT"};
  const std::vector<std::string> kRecord = {"note_change(", "note_unrecorded(", "ChangesUnrecorded",
                                            "note_child_start("};
  // Changes that are no change of a drive's contents.
  const std::map<std::string, std::string> kExempt = {
      {"close", "a lock file's name goes as its lock is released: a name left is taken over by the next run"},
      {"trace_open", "the trace's own file, which lies on no drive"},
  };
  const std::vector<Function> fns = functions_in("src/platform/host");
  ASSERT_GT(fns.size(), 100u);
  auto any_of = [](const std::string& body, const std::vector<std::string>& what) {
    for (const std::string& w : what)
      if (body.find(w) != std::string::npos) return true;
    return false;
  };
  // The functions that change (`changing`) and those that record
  // (`recording`), by name, themselves or through a function they call.
  std::set<std::string> changing, recording;
  for (const Function& f : fns) {
    if (any_of(f.body, kChanging)) changing.insert(f.name);
    if (any_of(f.body, kRecord)) recording.insert(f.name);
  }
  for (std::set<std::string>* set : {&changing, &recording}) {
    for (bool grew = true; grew;) {
      grew = false;
      for (const Function& f : fns) {
        if (set->count(f.name) != 0) continue;
        for (const std::string& c : calls_in(f.body)) {
          if (c != f.name && set->count(c) != 0) {
            set->insert(f.name);
            grew = true;
            break;
          }
        }
      }
    }
  }
  int services = 0;
  for (const Function& f : fns) {
    if (!f.service || changing.count(f.name) == 0 || kExempt.count(f.name) != 0) continue;
    ++services;
    EXPECT_EQ(recording.count(f.name), 1u) << f.file << ": " << f.name << " changes an entry but records nothing";
  }
  // DosOpen, DosWrite's open, DosDelete, DosSetPathInfo, DosMove, DosDeleteDir,
  // the recovery, DosCopy, DosCopyFiles, DosExecPgm at least.
  EXPECT_GE(services, 10);
}

}  // namespace
