// Faults the sweeps found, each on the smallest tree that shows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fonts/fonts.h"
#include "fs/params.h"
#include "platform/fault.h"
#include "support/drive_tree.h"

namespace {

using Names = std::vector<std::string>;

// The misc swap renames the active directory to the archive name, then the
// staging directory to the active name. When that second rename fails, no
// active directory exists while the CJK fonts are carried over: each must
// stay in the archive, not become a file named "misc" that the next one is
// copied over.
TEST(FoundFaults, CjkFontsStayInTheArchiveWhenTheSwapFails) {
  DriveTree tree("c");
  for (const char* f : {"6x13.pcf", "hanglg16.pcf", "jiskan16.pcf", "k14.pcf"})
    tree.write(std::string("c/X11/misc/") + f, std::string("active ") + f);
  tree.write("c/X11/miscPM/6x13.xfn", "staged");
  tree.write("c/bin/mkfontdr.exe", "");  // never started: the swap fails first
  RunParams params;
  params.target_dir = "C:\\";
  params.xfiles_dir = "C:\\X11";

  fault::reset();
  fault::arm_fail(2, ERROR_SHARING_VIOLATION, "DosMove");  // miscPM to misc
  EXPECT_NE(update_fonts(params), 0);
  EXPECT_TRUE(fault::fired());
  fault::reset();

  EXPECT_FALSE(tree.exists("c/X11/misc"));
  EXPECT_EQ(tree.list("c/X11/miscPCF"), (Names{"6x13.pcf", "hanglg16.pcf", "jiskan16.pcf", "k14.pcf"}));
  for (const char* f : {"hanglg16.pcf", "jiskan16.pcf", "k14.pcf"})
    EXPECT_EQ(tree.read(std::string("c/X11/miscPCF/") + f), std::string("active ") + f);
}

}  // namespace
