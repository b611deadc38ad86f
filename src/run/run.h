// The run driver: from the command line to the exit code.
//
// run() checks for exactly three arguments (boot drive, installation
// directory or "-", host name or "-") and refuses arguments that cannot be
// right, makes the installation directory a full path and completes the
// parameters, takes the run locks (one in the boot drive's root, one in the
// X11 directory), finishes a replacement of CONFIG.TCP that an earlier run
// left cut off (finish_replacement), picks the temporary file name
// (choose_temp_name), and then runs, in this order: the CONFIG.TCP step
// (update_config_tcp), the font step (update_fonts, whatever the first
// gave), and the replacement of CONFIG.TCP with the temporary file when both
// succeeded. Every refusal comes before anything is touched or printed.
//
// The replacement (record.h tells it step by step): everything the run
// changed is flushed (DosResetBuffer); a record naming the temporary file is
// put durably in the boot drive's root; CONFIG.TCP is looked at a last time,
// and when another program changed it since the step read it, the new text
// is made again from it (kMaxRewrites times at most); otherwise the old
// CONFIG.TCP is deleted and the temporary file renamed into its place. Every
// file the run makes is created exclusively, and it deletes none that it did
// not make.
//
// Its result is the process's exit code:
//    0  both steps succeeded and CONFIG.TCP was replaced, all of it on
//       stable storage
//   -1  not exactly three arguments
//    1  the token buffers could not be allocated
//   -2  the temporary file could not be created or written completely
//   -3  CONFIG.TCP could not be opened or read
//   -4  (kStagedFontsUnseen) staged fonts stayed although no step failed
//       (the probes of one run disagreed); never added to a failure's code
//   -5  (kConfigKeptChanging) another program kept changing CONFIG.TCP
//       while the run rewrote it; CONFIG.TCP as that program left it
//    3  (ERROR_PATH_NOT_FOUND) the installation directory does not exist or
//       is no directory
//    5  (ERROR_ACCESS_DENIED) a device (NUL, CON, ...) as the directory
//   15  (ERROR_INVALID_DRIVE) a boot drive that is no letter A-Z naming a
//       mapped drive, or a directory on a drive that does not exist
//   87  (ERROR_INVALID_PARAMETER) a byte below 32, or 127, in the directory
//       or the host name
//  123  (ERROR_INVALID_NAME) `*`, `?`, `"`, `<`, `>` or `|` in the directory,
//       or a name the platform refuses
//  206  (ERROR_FILENAME_EXCED_RANGE) a directory too long for the paths the
//       font step makes under it
//   32  (ERROR_SHARING_VIOLATION) another run holds a lock this run needs:
//       that of the boot drive's root or that of the X11 directory
//   other: the platform's code when the directory cannot be made a full path
//          or looked at, when the lock cannot be taken, or when an earlier
//          run's replacement cannot be finished; the font step's total (an
//          index tool that cannot be started: its code, 2 or 193, before
//          any font directory changed); or the OS/2 code of a failed call of
//          the replacement. A failure before the delete of CONFIG.TCP leaves
//          it as it was; one after it (the rename, a flush of the root)
//          leaves the new text in place or recorded for the next run.
#pragma once

#include <string>

#include "fs/params.h"

// The result when CONFIG.TCP changed under the run more often than it would
// rewrite the new text.
constexpr int kConfigKeptChanging = -5;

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

// 0 when params.boot_drive is a letter A-Z (either case) naming a mapped
// drive; else ERROR_INVALID_DRIVE (or the code of a drive map that could not
// be read).
int check_boot_drive(const RunParams& params);

// 0 when `full_dir` (make_target_dir_full's result) is empty ("-") or an
// existing directory; ERROR_ACCESS_DENIED for a device, ERROR_PATH_NOT_FOUND
// when nothing or a file is there, else the code of the look.
int check_target_dir(const std::string& full_dir);

// The whole run; argv[0] is the program name. Callable in-process: both run
// locks are released before it returns.
int run(int argc, char** argv);
