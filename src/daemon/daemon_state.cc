// daemon_state.cc - the daemon's shared state (see daemon_state.h).
#include "daemon_state.h"

WakeFlag g_bReSync{false};
std::atomic<bool> g_bReIndex{false};
WakeFlag bLocalIndexed{false};
WakeFlag bRemoteIndexed{false};

LocalFSM* g_pLocalFSM = nullptr;
CirApiFSM* g_pRemoteFSM = nullptr;

Executer TransferExecuter;
Executer g_Executer;

int64_t g_iFileSizeLimit = 0;
