/*
 * Completes the run parameters' directory fields in place.
 */
#include "fs/params.h"

#include "fs/fs.h"

void complete_params(RunParams& params) {
  // Must come first: "C:\TCP" would otherwise give "C:\TCPX11".
  append_backslash(params.target_dir);
  params.xfiles_dir = params.target_dir + "X11";
}
