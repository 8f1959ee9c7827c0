// cirrad_cgi: program entry. Filled in by its subsystem.
#include "cirrad_util.h"

int main() { return 0; }
