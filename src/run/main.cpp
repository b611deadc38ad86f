#include <cstring>

#include "platform/crt.h"
#include "report/report.h"
#include "run/run.h"

namespace {

const char kUsage[] =
    "usage: x11cfg BOOTDRIVE INSTALLDIR HOSTNAME      e.g.  x11cfg C C:\\TCPIP myhost\n"
    "       x11cfg --help | --version\n"
    "\n"
    "Brings the SET DISPLAY and SET XFILES lines of BOOTDRIVE:\\CONFIG.TCP up to\n"
    "date, puts the fonts staged under INSTALLDIR\\X11 into service and runs\n"
    "INSTALLDIR\\bin\\mkfontdr.exe on each changed font directory; \"-\" for\n"
    "INSTALLDIR or HOSTNAME leaves that part out. Prints nothing: the exit code is\n"
    "the whole report (0: all of it done and on stable storage); X11CFG_REPORT=1\n"
    "adds a line per step on standard error. On Linux the drives C:, D:, ... are\n"
    "the subdirectories c, d, ... of $OS2_ROOT. See x11cfg(1).\n";

}  // namespace

// --help and --version alone are answered on standard output; every other
// command line goes to the run, which refuses a wrong argument count with -1
// and says nothing, as the installers that start x11cfg expect.
int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    const bool help = argv[1][2] == 'h';
    // In the host's line ends: the answer is for a shell, not an OS/2 file.
    const APIRET rc = crt::console_write(crt::Console::out, help ? kUsage : "x11cfg " X11CFG_VERSION "\n");
    crt::exit_process(rc == 0 ? 0 : static_cast<int>(rc));
  }
  crt::exit_process(report_exit(run(argc, argv)));
}
