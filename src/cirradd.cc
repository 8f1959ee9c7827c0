// cirradd: the synchronisation daemon of one user (see daemon_main.h).
#include "daemon_main.h"

int main(int argc, char** argv) { return DaemonMain(argc, argv); }
