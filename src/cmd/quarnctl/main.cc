/*
 * Hands the command line to quarnctl::Main without changing it.
 */
#include "cmd/quarnctl/app.h"

int main(int argc, char** argv) { quarnctl::Main(argc, argv); }
