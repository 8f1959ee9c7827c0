// InsertSyncFileInfo for the two sides' own item types. Kept apart from
// filetable.cc so that the file tables need neither side's library.
#include "cir_api.h"
#include "filetable.h"
#include "localfsm.h"

int InsertSyncFileInfo(LocalFile* pLocal, CirApiFile* pRemote) {
  return InsertSyncPair(pLocal, pRemote);
}

int InsertSyncFileInfo(CirApiFile* pRemote, LocalFile* pLocal) {
  return InsertSyncPair(pLocal, pRemote);
}
