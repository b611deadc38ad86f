// The run report for people: with X11CFG_REPORT=1 in the environment, one
// line per step on standard error, "x11cfg: " and what the step did, in the
// host's line ends; without it (or with any other value) nothing at all, as
// the installers that start x11cfg expect. The steps it tells of: what
// became of the two settings of CONFIG.TCP, the case each font family took,
// each run of the index tool and its result, and the exit code with what it
// means.
//
// Each hook hands back what it is given, so that a step is reported in the
// very call that makes or uses its result. The report never changes a
// result: a line that cannot be written is dropped.
#pragma once

#include <string>

#include "config/config.h"
#include "fonts/fonts.h"
#include "fs/params.h"

// The CONFIG.TCP step's result (0, -2, -3) and the states of its two
// settings; SET DISPLAY is `missing` when there is no host name.
int report_config(const RunParams& params, int result, Setting display, Setting xfiles);

// The case family directory `active` (full OS/2 path) took in state `s`.
FamilyCase report_family(const std::string& active, FamilyCase c, const FamilyState& s);

// A run of the index tool on `dir`: its start failure or exit code.
int report_index_run(const std::string& dir, int result);

// The run's exit code (the int result) and what it means.
int report_exit(int code);
