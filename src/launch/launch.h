// Starting another program, with its output captured.
//
// run_program() starts `program` synchronously with one argument text and
// returns the platform's error number when it cannot be started, else the
// child's exit code. While the child runs, standard output and standard error
// are pointed at the capture file named by the environment variable
// RUNCMDOUTPUTFILE (opened to append, created when missing) or, without the
// variable, at the null device; both are restored before the call returns.
// When the capture file cannot be opened (an empty value, say) the child
// writes to the parent's own standard output and error.
//
// A child that did not end by its own exit never gives 0. The result does not
// tell a start failure from an exit code of the same value.
#pragma once

#include <string>

int run_program(const std::string& program, const std::string& args);

// 0 when run_program() could start `program` (a trailing blank of the
// program text dropped by the file system, as there): what DosExecPgm checks
// before it starts a program, asked without starting it. Otherwise the code
// the start would fail with: ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND
// for a program that is not there, ERROR_BAD_EXE_FORMAT for a file that is
// no program (an index tool without its execute bit), ERROR_ACCESS_DENIED
// for a link. Whatever else the start needs (a program that runs this one)
// is checked with it. A check for a step that must not begin unless the
// program can run at its end.
int program_startable(const std::string& program);
