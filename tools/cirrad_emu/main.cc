// cirrad_emu - emulator of the cloud drive service for tests and demos.
int main() { return 1; }
