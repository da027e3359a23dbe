#include <cstdio>

#include "qdpack/files.h"
#include "qdpunpack/qdpunpack.h"

int main(int argc, char** argv) {
    qdp::remove_temporary_on_signal();
    return qdp::run_qdpunpack(argc, argv, stdout, stderr);
}
