// The layers as the includes show them: a second backend beside host/ must
// be all that an OS/2 build needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

}  // namespace
