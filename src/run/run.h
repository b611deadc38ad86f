// The run driver: from the command line to the exit code.
//
// run() checks for exactly three arguments (boot drive, installation
// directory or "-", host name or "-") and refuses arguments that cannot be
// right, makes the installation directory a full path and completes the
// parameters, takes the boot drive's run lock, picks the temporary file
// name, and then runs, in this order: the CONFIG.TCP step (update_config_tcp),
// the font step (update_fonts, whatever the first gave), and the replacement
// of CONFIG.TCP with the temporary file when both succeeded. Every refusal
// comes before anything is touched or printed. Its result is the process's
// exit code:
//    0  both steps succeeded and CONFIG.TCP was replaced
//   -1  not exactly three arguments
//    1  the token buffers could not be allocated
//   -2  the temporary file could not be created or written completely
//   -3  CONFIG.TCP could not be opened or read
//   87  (ERROR_INVALID_PARAMETER) a byte below 32, or 127, in the directory
//       or the host name
//  123  (ERROR_INVALID_NAME) `*`, `?`, `"`, `<`, `>` or `|` in the directory,
//       or a name the platform refuses
//  206  (ERROR_FILENAME_EXCED_RANGE) a directory too long for the paths the
//       font step makes under it
//   32  (ERROR_SHARING_VIOLATION) another run on the same boot drive is
//       under way
//   other: the platform's code when the directory cannot be made a full path
//          (15 for a drive that does not exist) or the lock cannot be
//          taken; the font step's total; or the OS/2 code of the delete of
//          the old CONFIG.TCP (else of the rename of the temporary file) when
//          the replacement failed, CONFIG.TCP and the temporary file then
//          staying as they are
#pragma once

#include <string>

#include "fs/params.h"

// Clears `dest`, then copies `arg` into it unless `arg` is exactly "-".
void arg_or_empty(std::string& dest, const char* arg);

// 0 when the directory and host name can be right; otherwise 87 or 123 as
// in the table above. Looks at nothing but the text.
int check_arguments(const RunParams& params);

// Makes params.target_dir the full path of the installation directory, from
// its drive's current directory as it is now. An empty one ("-") stays
// empty: "\" on the current drive, which no change of directory moves. 0 or
// the platform's code.
int make_target_dir_full(RunParams& params);

// Finds the first name «{drive}:\NNNN» (0001, 0002, ...; wider past 9999)
// that no entry of the drive's root holds in any form or case (file,
// directory, hidden or not, a link), and stores it in params.temp_path.
// When the root cannot be looked at, the search stops at the name it has
// reached: the exclusive create of the CONFIG.TCP step then decides.
// Nothing is created.
void choose_temp_name(RunParams& params, int drive);

// The whole run; argv[0] is the program name. Callable in-process: the run
// lock is released before it returns.
int run(int argc, char** argv);
