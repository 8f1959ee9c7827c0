// first_run.h - what a first synchronisation of a folder would do, counted
// before the user agrees to it: the files of the NAS folder and of the drive,
// the excluded folders left out on both sides, matched by path.
//
// The count is bounded: each side stops after kPlanItemLimit entries (files
// and folders), so a huge folder or drive cannot hold the request up; the
// plan then says it is incomplete and the page words the figures as
// "more than". The local side is read with the caller's rights (the CGI has
// become the user), symbolic links are not followed.
//
// Ownership: nothing is handed out. Threads: one caller; the remote listing
// makes requests on the calling thread.
// Results: 0 (a side that cannot be listed counts what it got), -22.
#ifndef CIRRAD_FIRST_RUN_H_
#define CIRRAD_FIRST_RUN_H_

#include <cstdint>
#include <set>
#include <string>

class CirApiFSM;

constexpr int kPlanItemLimit = 20000;

struct FilePlanSide {
  int64_t iFiles = 0;
  int64_t iBytes = 0;
};

struct FirstRunPlan {
  FilePlanSide up;    // on the NAS only: uploaded
  FilePlanSide down;  // on the drive only: downloaded
  int64_t iBoth = 0;  // on both sides: compared, the newer kept
  bool bComplete = true;
};

// Counts the plan for the NAS folder strRoot and the drive (pRemote, may be
// null: no drive side), leaving out the folders in excluded (the picker's
// form, "//Photos") and the names synchronisation never touches
// (IsNameExcluded). iLimit entries per side at most.
[[nodiscard]] int Count_First_Run(const std::string& strRoot, CirApiFSM* pRemote,
                                  const std::set<std::string>& excluded,
                                  FirstRunPlan* pPlan, int iLimit = kPlanItemLimit);

#endif  // CIRRAD_FIRST_RUN_H_
