// Child processes for the tests: code of this binary run in a forked child,
// the built programs run on a drive tree, and the count of open descriptors
// that shows whether something was left open.
#pragma once

#include <functional>
#include <string>
#include <vector>

// How a child ended, and what it wrote when its output was captured.
struct ChildEnd {
  int code = -1;      // exit status of a normal exit, else -1
  int signal = 0;     // the signal that ended it, else 0
  bool hung = false;  // still running at the deadline (then killed)
  std::string out;    // its standard output, when captured
  std::string err;    // its standard error, when captured

  // The exit status, or 128 + the signal as a shell reports it; -1 when it
  // never ran.
  int status() const { return signal != 0 ? 128 + signal : code; }
};

// For messages: "exit 3", "signal 9", "hung".
std::string describe(const ChildEnd& end);

// Checks that a program run with its standard error captured ended by
// itself: no hang, no signal, no sanitizer report.
void ended_cleanly(const ChildEnd& end);

struct ChildOptions {
  bool capture = false;     // standard output and error to files, read back into out and err
  int timeout_seconds = 0;  // 0: wait as long as it takes; else kill it then and say hung
};

// Runs `body` in a forked child and ends the child with body's result by
// _exit: no exit handlers, no test framework output, nothing of ours flushed
// twice (stdio is flushed before the fork).
ChildEnd in_child(const std::function<int()>& body, const ChildOptions& options = {});

// A child started and not yet waited for, for tests that act while it runs.
struct Child {
  int pid = -1;
  std::string out_path, err_path;  // the capture files, when captured
};

// in_child in two halves: start_child returns as soon as the child runs;
// finish_child waits for it (killing it after `timeout_seconds`, 0: never)
// and reads back its output.
Child start_child(const std::function<int()>& body, bool capture);
ChildEnd finish_child(const Child& child, int timeout_seconds = 0);

struct ProgramOptions {
  std::string cwd = {};                    // host working directory; "" keeps ours
  std::function<void()> before_exec = {};  // run in the child just before the start (limits, signal dispositions)
  int timeout_seconds = 60;                // a run takes milliseconds; one that is still going then hangs
};

// Runs the built program `name` (x11cfg, os2path) with exactly these
// argument bytes, standard output and error captured, the environment ours
// (so OS2_ROOT is the DriveTree's). A program that cannot be started exits
// 127.
ChildEnd run_built(const std::string& name, const std::vector<std::string>& args, const ProgramOptions& options = {});

// run_built's start alone; finish it with finish_child(child, options.timeout_seconds).
Child start_built(const std::string& name, const std::vector<std::string>& args, const ProgramOptions& options = {});

// Runs the shell text `command` (sh -c) the same way: for command lines
// whose arguments read best quoted as a user would type them.
ChildEnd run_command(const std::string& command, const ProgramOptions& options = {});

inline ChildEnd run_x11cfg(const std::vector<std::string>& args, const ProgramOptions& options = {}) {
  return run_built("x11cfg", args, options);
}

// Runs the built program `name` on the drive tree at `root` (OS2_ROOT for
// it alone) with the shell words `args`, the shell words `env` before it,
// from host directory `cwd`: a command line as a user would type it.
ChildEnd run_tool(const std::string& root, const std::string& name, const std::string& args,
                  const std::string& env = "", const std::string& cwd = "/");

// One call of a tool with its command line, and how the tool answers it.
struct CommandLineCase {
  std::string args;        // shell words
  int status;              // exit status
  std::string out_starts;  // standard output begins with this
  std::string err_starts;  // standard error begins with this; "": it is empty
};

// What every host tool (os2path, os2attrib) answers alike: --help its usage
// on standard output, --version «NAME (x11cfg) VERSION», and no argument at
// all its usage on standard error with status 2.
std::vector<CommandLineCase> host_tool_cases(const std::string& name);

// Runs every case through run_tool(root, name, case's words) and checks the
// answers.
void expect_command_lines(const std::string& root, const std::string& name, const std::vector<CommandLineCase>& cases);

// The descriptors open in this process, sorted (the listing's own left out).
std::vector<int> open_descriptor_numbers();
inline int open_descriptors() { return static_cast<int>(open_descriptor_numbers().size()); }
