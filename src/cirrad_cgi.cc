// cirrad_cgi: the web back end of the app's page (see cgi_main.h).
#include "cgi_main.h"

int main() { return CgiMain(); }
