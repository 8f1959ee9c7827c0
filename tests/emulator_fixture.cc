// emulator_fixture.cc - see emulator_fixture.h.
#include "emulator_fixture.h"

// An emulator fixture that launches no program: Start keeps the options, which is why Token can
// hand back the configured token, then returns -38. Control, Counter and WriteServiceSettings give
// the same code, BaseUrl is empty, and Stop has nothing to end.
EmulatorProcess::EmulatorProcess() {}
EmulatorProcess::~EmulatorProcess() { Stop(); }
int EmulatorProcess::Start(const Options& o) {
  opt = o;
  return -38;
}
void EmulatorProcess::Stop() {}
std::string EmulatorProcess::BaseUrl() const { return std::string(); }
std::string EmulatorProcess::DataDir() const { return strDataDir; }
std::string EmulatorProcess::DiskPath(const std::string& rel) const {
  return strDataDir + "/disk" + rel;
}
std::string EmulatorProcess::Token() const { return opt.token; }
std::string EmulatorProcess::CaFile() const { return strCaFile; }
int EmulatorProcess::Control(const std::string&, const std::string&,
                             std::string*) {
  return -38;
}
int EmulatorProcess::Counter(const std::string&) { return -38; }
int EmulatorProcess::WriteServiceSettings(const std::string&) const {
  return -38;
}
