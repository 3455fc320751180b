/*
 * Passes the arguments to quarnd::Main and returns its exit status.
 */
#include "cmd/quarn/daemon.h"

int main(int argc, char** argv) { return quarnd::Main(argc, argv); }
