/*
 * Hands the command line and run_qdpack to tool_main, returning its status.
 */
#include "tools/files.h"
#include "qdpack/qdpack.h"

int main(int argc, char** argv) { return qdp::tool_main(argc, argv, qdp::run_qdpack); }
