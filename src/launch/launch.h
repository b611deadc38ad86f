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
