// The run driver: from the command line to the exit code.
//
// run() checks for exactly three arguments (boot drive, installation
// directory or "-", host name or "-"), fills RunParams, picks the temporary
// file name, runs the CONFIG.TCP step and the font step, and replaces
// CONFIG.TCP with the temporary file when both succeeded. Its result is the
// process's exit code:
//    0  both steps succeeded and CONFIG.TCP was replaced
//   -1  not exactly three arguments (nothing touched)
//    1  the token buffers could not be allocated
//   -2  the temporary file could not be created or written completely
//   -3  CONFIG.TCP could not be opened or read
//   other: the font step's total, or the OS/2 code of the delete of the old
//          CONFIG.TCP (else of the rename of the temporary file) when the
//          replacement failed; CONFIG.TCP and the temporary file then stay
//          as they are
#pragma once

#include <string>

#include "fs/params.h"

// Clears `dest`, then copies `arg` into it unless `arg` is exactly "-".
void arg_or_empty(std::string& dest, const char* arg);

// Finds the first name «{drive}:\NNNN» (0001, 0002, ...; wider past 9999)
// that is taken by no entry of the drive's root in any form or case, and
// stores it in params.temp_path. Nothing is created.
void choose_temp_name(RunParams& params, int drive);

// The whole run; argv[0] is the program name. Callable in-process.
int run(int argc, char** argv);
