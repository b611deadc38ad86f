#include "platform/crt.h"
#include "run/run.h"

int main(int argc, char** argv) { crt::exit_process(run(argc, argv)); }
