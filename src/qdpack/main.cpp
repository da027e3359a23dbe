#include <cstdio>

#include "qdpack/files.h"
#include "qdpack/qdpack.h"

int main(int argc, char** argv) {
    qdp::remove_temporary_on_signal();
    return qdp::run_qdpack(argc, argv, stdout, stderr);
}
