/*
 * Runs run_qdpunpack through tool_main and returns the resulting exit status.
 */
#include "tools/files.h"
#include "qdpunpack/qdpunpack.h"

int main(int argc, char** argv) { return qdp::tool_main(argc, argv, qdp::run_qdpunpack); }
