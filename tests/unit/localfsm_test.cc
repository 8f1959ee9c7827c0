// Local items, folder listing and the file operations of LocalFSM, on real
// files in a temporary folder (no recycle-bin service here: the platform
// folder lists no shares, so files are deleted directly).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "local_folder_test.h"
#include "localfsm.h"
#include "temp_tree.h"
#include "test_files.h"

namespace {

// Each test gets its own folder; the platform folder lists no shares.
class LocalFsmTest : public LocalFolderTest {
 protected:
  LocalFsmTest() : LocalFolderTest("lfs") {}
};

TEST_F(LocalFsmTest, ConstructorCreatesMissingRoot) {
  struct stat st;
  ASSERT_EQ(0, stat(strRoot.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A trailing "/" on the root does not double the separator.
  LocalFSM fsm2((strRoot + "/").c_str());
  EXPECT_TRUE(WriteFile(P("/x"), "1"));
  char* psz = fsm2.Get("/x");
  ASSERT_NE(nullptr, psz);
  EXPECT_EQ(P("/x"), psz);
  free(psz);
}

TEST_F(LocalFsmTest, SetPathDescribesItemsAndRefusesOthers) {
  ASSERT_EQ(0, mkdir(P("/docs").c_str(), 0755));
  EXPECT_TRUE(WriteFile(P("/a.txt"), "abc"));
  EXPECT_TRUE(WriteFile(P("/docs/b.txt"), "hello"));
  EXPECT_TRUE(WriteFile(strTmp + "/outside.txt", "outside!"));
  ASSERT_EQ(0, symlink("a.txt", P("/link").c_str()));
  ASSERT_EQ(0, symlink((strTmp + "/outside.txt").c_str(), P("/docs/out").c_str()));
  ASSERT_EQ(0, symlink("nowhere", P("/dangling").c_str()));
  ASSERT_EQ(0, symlink("loop2", P("/loop1").c_str()));
  ASSERT_EQ(0, symlink("loop1", P("/loop2").c_str()));
  ASSERT_EQ(0, mkfifo(P("/fifo").c_str(), 0644));
  bool bHaveDevice = mknod(P("/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
  struct timespec times[2] = {{1000, 0}, {1600000000, 987654321}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, P("/a.txt").c_str(), times, 0));

  struct Case {
    const char* pszPath;
    int iResult;
    bool bFolder;
    int64_t iSize;
    const char* pszName;
    const char* pszDir;
    std::string strPhy;
  } cases[] = {
      {"/a.txt", 0, false, 3, "a.txt", "/", P("/a.txt")},
      {"/docs", 0, true, -1, "docs", "/", P("/docs")},
      {"/docs/b.txt", 0, false, 5, "b.txt", "/docs", P("/docs/b.txt")},
      {"/link", 0, false, 3, "link", "/", P("/a.txt")},
      {"/docs/out", 0, false, 8, "out", "/docs", strTmp + "/outside.txt"},
      {"/", 0, true, -1, "/", "/", strRoot},
      {"/dangling", -ENOENT, false, 0, "", "", ""},
      {"/loop1", -ELOOP, false, 0, "", "", ""},
      {"/missing", -ENOENT, false, 0, "", "", ""},
      {"/fifo", -124, false, 0, "", "", ""},
      {"/null", -124, false, 0, "", "", ""},
  };
  for (const Case& c : cases) {
    if (strcmp(c.pszPath, "/null") == 0 && !bHaveDevice) continue;
    SCOPED_TRACE(c.pszPath);
    LocalFile item;
    ASSERT_EQ(c.iResult, item.SetPath(c.pszPath, strRoot.c_str()));
    if (c.iResult != 0) continue;
    EXPECT_EQ(c.bFolder, item.isFolder());
    File& asFile = item;
    Folder& asFolder = item;
    EXPECT_EQ(c.bFolder, asFile.isFolder());
    EXPECT_EQ(c.bFolder, asFolder.isFolder());
    if (c.iSize >= 0) {
      EXPECT_EQ(c.iSize, item.getSize());
    }
    EXPECT_STREQ(c.pszName, item.getName());
    EXPECT_STREQ(c.pszDir, item.getParentPath());
    EXPECT_STREQ(c.pszPath, item.getFullPath());
    EXPECT_STREQ(c.pszPath, item.getID());
    EXPECT_EQ(c.strPhy, item.getPhyPath());
  }
  EXPECT_EQ(-22, LocalFile().SetPath(nullptr, strRoot.c_str()));
  EXPECT_EQ(-22, LocalFile().SetPath("/a.txt", nullptr));
  EXPECT_EQ(-36, LocalFile().SetPath(("/" + std::string(5000, 'x')).c_str(),
                                     strRoot.c_str()));

  LocalFile item;
  ASSERT_EQ(0, item.SetPath("/link", strRoot.c_str()));
  EXPECT_EQ(1600000000, item.getTime());
  EXPECT_EQ(1600000000987LL, item.getModifiedTimeMS());
  // The digest is made from the link's target.
  ASSERT_NE(nullptr, item.getSha1(nullptr));
  EXPECT_STREQ("900150983CD24FB0D6963F7D28E17F72", item.szSha1);

  // Deleting through the base pointer runs the item's own destructor.
  FileInfo* pInfo = nullptr;
  ASSERT_EQ(0, pFsm->GetFileInfo("/docs/b.txt", &pInfo));
  ASSERT_NE(nullptr, pInfo);
  delete pInfo;
  EXPECT_EQ(-ENOENT, pFsm->GetFileInfo("/missing", &pInfo));
  EXPECT_EQ(nullptr, pInfo);
  EXPECT_EQ(nullptr, pFsm->GetFileInfo("/fifo"));
  EXPECT_NE(nullptr, pFsm->GetFileInfo("/a.txt"));
}

// Lists the folder and returns the names delivered; every item must be
// describable again through GetFileInfo.
std::set<std::string> ListNames(LocalFSM* pFsm, const std::string& strDir,
                                int* pResult) {
  std::set<std::string> names;
  LocalFileList* pList = nullptr;
  *pResult = pFsm->List(&pList, strDir.c_str(), strDir.c_str());
  if (*pResult != 0) return names;
  std::unique_ptr<LocalFileList> holder(pList);
  while (pList->HasNext()) {
    FileInfo* pItem = pList->GetFileInfo();
    names.insert(pItem->getName());
    // The listing describes an item exactly as a look-up does.
    std::unique_ptr<LocalFile> again = pFsm->GetFileInfo(pItem->getID());
    EXPECT_NE(nullptr, again) << pItem->getID();
    LocalFile* pListed = dynamic_cast<LocalFile*>(pItem);
    if (again != nullptr && pListed != nullptr) {
      EXPECT_STREQ(again->getPhyPath(), pListed->getPhyPath());
      EXPECT_STREQ(again->getParentPath(), pListed->getParentPath());
      EXPECT_STREQ(again->getName(), pListed->getName());
      EXPECT_EQ(again->getSize(), pListed->getSize());
      EXPECT_EQ(again->getModifiedTimeMS(), pListed->getModifiedTimeMS());
      EXPECT_EQ(again->isFolder(), pListed->isFolder());
    }
    *pResult = pList->Next();
    if (*pResult != 0) break;
  }
  return names;
}

TEST_F(LocalFsmTest, ListingKeepsFilesFoldersAndLinksToFilesOnly) {
  const std::string strLong(255, 'L');
  const std::set<std::string> kept = {
      ".",
      "..",
      "plain.txt",
      "sub",
      "link_to_file",
      "it's \"quoted\"",
      "with blank",
      "new\nline",
      "caf\xc3\xa9",
      "bad\xff\xfe utf8",
      strLong,
  };
  ASSERT_EQ(0, mkdir(P("/d").c_str(), 0755));
  ASSERT_EQ(0, mkdir(P("/d/sub").c_str(), 0755));
  ASSERT_EQ(0, mkdir((strTmp + "/elsewhere").c_str(), 0755));
  for (const std::string& strName : kept) {
    if (strName == "." || strName == ".." || strName == "sub" ||
        strName.compare(0, 5, "link_") == 0)
      continue;
    EXPECT_TRUE(WriteFile(P("/d/" + strName), "data"));
  }
  ASSERT_EQ(0, symlink("plain.txt", P("/d/link_to_file").c_str()));
  // Entries the listing must skip.
  ASSERT_EQ(0,
            symlink((strTmp + "/elsewhere").c_str(), P("/d/link_to_dir").c_str()));
  ASSERT_EQ(0, symlink("gone", P("/d/dangling").c_str()));
  ASSERT_EQ(0, symlink("self", P("/d/self").c_str()));
  ASSERT_EQ(0, symlink("/dev/null", P("/d/link_to_device").c_str()));
  ASSERT_EQ(0, mkfifo(P("/d/fifo").c_str(), 0644));
  mknod(P("/d/device").c_str(), S_IFCHR | 0644, makedev(1, 3));  // as root only
  EXPECT_TRUE(WriteFile(P("/d/Thumbs.db"), "x"));
  EXPECT_TRUE(WriteFile(P("/d/a:b"), "x"));
  EXPECT_TRUE(WriteFile(P("/d/.desktop.ini"), "x"));
  ASSERT_EQ(0, mkdir(P("/d/#Recycle").c_str(), 0755));
  ASSERT_EQ(0, mkdir(P("/d/.cache").c_str(), 0755));

  int r = -1;
  EXPECT_EQ(kept, ListNames(pFsm.get(), "/d", &r));
  EXPECT_EQ(0, r);
  // A link to a file is listed as that file.
  std::unique_ptr<LocalFile> pLink = pFsm->GetFileInfo("/d/link_to_file");
  ASSERT_NE(nullptr, pLink);
  EXPECT_EQ(4, pLink->getSize());
  EXPECT_FALSE(pLink->isFolder());

  // The folder path may be given with or without the final "/".
  EXPECT_EQ(kept, ListNames(pFsm.get(), "/d/", &r));
  EXPECT_EQ(std::set<std::string>({".", ".."}), ListNames(pFsm.get(), "/d/sub", &r));
  // A root reached through a link gives canonical physical paths too.
  ASSERT_EQ(0, symlink(strRoot.c_str(), (strTmp + "/rootlink").c_str()));
  LocalFSM viaLink((strTmp + "/rootlink").c_str());
  EXPECT_EQ(kept, ListNames(&viaLink, "/d", &r));
  std::unique_ptr<LocalFile> pViaLink = viaLink.GetFileInfo("/d/plain.txt");
  ASSERT_NE(nullptr, pViaLink);
  EXPECT_EQ(P("/d/plain.txt"), pViaLink->getPhyPath());

  LocalFileList* pList = nullptr;
  EXPECT_EQ(-1, pFsm->List(&pList, "/nope", "/nope"));
  EXPECT_EQ(-1, pFsm->List(&pList, "/", nullptr));
  EXPECT_EQ(-1, pFsm->List(nullptr, "/", "/"));
  EXPECT_EQ(-1, pFsm->List(&pList, "/..", "/.."));  // never above the root
  EXPECT_EQ(-1, pFsm->List(&pList, "/d/../..", "/d/../.."));
}

// What a listing must not follow or enter is passed over with its reason,
// and Judge (which the index asks about the items of events) agrees: links
// to folders (one of the tree, the folder above, the listed folder itself,
// one outside), a link to a file outside, a link into one of the app's own
// folders and that folder itself. A link to a file inside is listed.
TEST_F(LocalFsmTest, ListingPassesOverLinksOutAndTheAppsOwnFolders) {
  for (const std::string& d :
       {P("/d"), P("/d/sub"), P("/d/.cirrad"), strTmp + "/outside"}) {
    ASSERT_EQ(0, mkdir(d.c_str(), 0755)) << d;
  }
  EXPECT_TRUE(WriteFile(P("/d/sub/f.txt"), "f"));
  EXPECT_TRUE(WriteFile(P("/d/.cirrad/auth.json"), "token"));
  EXPECT_TRUE(WriteFile(strTmp + "/outside/secret.txt", "secret"));
  const std::map<std::string, std::string> links = {
      {"to_sub", "sub"},
      {"up", ".."},
      {"loop", "."},
      {"out_dir", strTmp + "/outside"},
      {"out_file", strTmp + "/outside/secret.txt"},
      {"token", ".cirrad/auth.json"},
      {"in_file", "sub/f.txt"},
  };
  for (const auto& l : links) {
    ASSERT_EQ(0, symlink(l.second.c_str(), P("/d/" + l.first).c_str())) << l.first;
  }
  pFsm->SetPrivateFolders({P("/d/.cirrad"), strTmp + "/not-there"});
  const std::map<std::string, LocalSkip> want = {
      {"/d/to_sub", LocalSkip::kLink},       {"/d/up", LocalSkip::kLink},
      {"/d/loop", LocalSkip::kLink},         {"/d/out_dir", LocalSkip::kLink},
      {"/d/out_file", LocalSkip::kLink},     {"/d/token", LocalSkip::kAppFolder},
      {"/d/.cirrad", LocalSkip::kAppFolder},
  };

  int r = -1;
  EXPECT_EQ(std::set<std::string>({".", "..", "sub", "in_file"}),
            ListNames(pFsm.get(), "/d", &r));
  EXPECT_EQ(0, r);
  LocalFileList* pRaw = nullptr;
  ASSERT_EQ(0, pFsm->List(&pRaw, "/d", "/d/"));
  std::unique_ptr<LocalFileList> pList(pRaw);
  while (pList->HasNext()) ASSERT_EQ(0, pList->Next());
  std::map<std::string, LocalSkip> got;
  for (const LocalFileList::Skipped& e : pList->SkippedEntries()) {
    got[e.strPath] = e.reason;
    EXPECT_TRUE(e.bFolder) << e.strPath;  // the drive may hold a folder there
  }
  EXPECT_EQ(want, got);
  for (const auto& w : want) {
    std::unique_ptr<LocalFile> pItem = pFsm->GetFileInfo(w.first.c_str());
    ASSERT_NE(nullptr, pItem) << w.first;
    EXPECT_EQ(w.second, pFsm->Judge(pItem.get())) << w.first;
  }
  std::unique_ptr<LocalFile> pIn = pFsm->GetFileInfo("/d/in_file");
  ASSERT_NE(nullptr, pIn);
  EXPECT_EQ(LocalSkip::kNone, pFsm->Judge(pIn.get()));
  EXPECT_TRUE(pFsm->RootReadable());
}

// Opens (making it where missing) a chain of iDepth folders named strName.
int MakeChain(int fd, int iDepth, const std::string& strName) {
  int fdCur = dup(fd);
  for (int i = 0; i < iDepth; ++i) {
    if (mkdirat(fdCur, strName.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    int fdNext = openat(fdCur, strName.c_str(), O_RDONLY | O_DIRECTORY);
    close(fdCur);
    if (fdNext < 0) return -1;
    fdCur = fdNext;
  }
  return fdCur;
}

TEST_F(LocalFsmTest, PathsBeyondTheLimitAreSkippedNotFatal) {
  // 16 levels of 240-byte names: a relative path of 3856 bytes for the
  // deepest folder; its children's paths cross 4096 bytes with the root.
  const std::string strSeg(240, 'd');
  int fdRoot = open(strRoot.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fdRoot, 0);
  int fdDeep = MakeChain(fdRoot, 16, strSeg);
  close(fdRoot);
  ASSERT_GE(fdDeep, 0);
  std::string strRel;
  for (int i = 0; i < 16; ++i) strRel += "/" + strSeg;
  size_t iRoom = 4095 - (strRoot.size() + strRel.size() + 1);
  ASSERT_GT(iRoom, 2u);
  std::string strFits(iRoom, 'f');         // root + path is exactly 4095
  std::string strTooLong(iRoom + 1, 't');  // one byte more
  for (const std::string& strName : {strFits, strTooLong}) {
    int fd = openat(fdDeep, strName.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  close(fdDeep);

  int r = -1;
  std::set<std::string> names = ListNames(pFsm.get(), strRel, &r);
  EXPECT_EQ(0, r);
  EXPECT_EQ(1u, names.count(strFits));
  EXPECT_EQ(0u, names.count(strTooLong));
  // A relative path that is too long is refused, not cut.
  EXPECT_EQ(nullptr, pFsm->GetFileInfo((strRel + "/" + strTooLong).c_str()));
  char* psz = pFsm->Get((strRel + "/" + strTooLong).c_str());
  EXPECT_EQ(nullptr, psz);
  free(psz);
  EXPECT_NE(0, pFsm->Mkdir((strRel + "/" + strTooLong + "/x").c_str()));
  // Deleting the tree removes what can be addressed; the entry that cannot
  // be keeps its folders, as a skipped name does.
  EXPECT_EQ(-ENOTEMPTY, pFsm->Remove(("/" + strSeg).c_str()));
  fdRoot = open(strRoot.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fdRoot, 0);
  fdDeep = MakeChain(fdRoot, 16, strSeg);
  close(fdRoot);
  ASSERT_GE(fdDeep, 0);
  DIR* pDir = fdopendir(fdDeep);
  ASSERT_NE(nullptr, pDir);
  std::set<std::string> left;
  while (struct dirent* pEnt = readdir(pDir)) {
    if (pEnt->d_name[0] != '.') left.insert(pEnt->d_name);
  }
  closedir(pDir);
  EXPECT_EQ(std::set<std::string>({strTooLong}), left);
}

TEST_F(LocalFsmTest, MkdirCreatesMissingParents) {
  EXPECT_TRUE(WriteFile(P("/file"), "x"));
  struct Case {
    const char* pszPath;
    bool bOk;
  } cases[] = {
      {"/a/b/c", true},    {"/a/b/c", true},  // existing counts as success
      {"/a", true},        {"/x//y/", true},      {"/file/sub", false},
      {"/file", false},    {"/../escape", false}, {"/a/./b", false},
      {"relative", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszPath);
    int r = pFsm->Mkdir(c.pszPath);
    if (c.bOk) {
      EXPECT_EQ(0, r);
      struct stat st;
      ASSERT_EQ(0, stat(P(c.pszPath).c_str(), &st));
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      EXPECT_NE(0, r);
    }
  }
  EXPECT_FALSE(Exists(strTmp + "/escape"));
  // A link to a folder is an existing folder.
  ASSERT_EQ(0, symlink("a", P("/alias").c_str()));
  EXPECT_EQ(0, pFsm->Mkdir("/alias/b"));
}

TEST_F(LocalFsmTest, PutMovesOrCopiesIntoPlace) {
  std::string strStage = strTmp + "/stage";
  ASSERT_EQ(0, mkdir(strStage.c_str(), 0755));
  struct timespec times[2] = {{1500000000, 0}, {1500000000, 123456789}};

  // Copy (rename disabled): the source stays; mode and times carried over;
  // an existing destination is replaced whole.
  EXPECT_TRUE(WriteFile(strStage + "/one", "new content"));
  ASSERT_EQ(0, chmod((strStage + "/one").c_str(), 0640));
  ASSERT_EQ(0, utimensat(AT_FDCWD, (strStage + "/one").c_str(), times, 0));
  ASSERT_EQ(0, mkdir(P("/dir").c_str(), 0755));
  EXPECT_TRUE(WriteFile(P("/dir/one"), "old content that is longer"));
  EXPECT_EQ(0, pFsm->Put((strStage + "/one").c_str(), "/dir/one"));
  EXPECT_EQ("new content", ReadFile(P("/dir/one")));
  EXPECT_EQ("new content", ReadFile(strStage + "/one"));
  struct stat st;
  ASSERT_EQ(0, stat(P("/dir/one").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(1500000000, st.st_mtim.tv_sec);
  EXPECT_EQ(123456789, st.st_mtim.tv_nsec);
  EXPECT_EQ(std::set<std::string>({"one"}),
            DirEntries(P("/dir")));  // no temporary left

  // Copy into folders that do not exist yet.
  EXPECT_EQ(0, pFsm->Put((strStage + "/one").c_str(), "/new/deeper/one"));
  EXPECT_EQ("new content", ReadFile(P("/new/deeper/one")));

  // Move (rename enabled): the source is gone.
  pFsm->SetRenameEnable(true);
  EXPECT_TRUE(WriteFile(strStage + "/two", "moved"));
  EXPECT_EQ(0, pFsm->Put((strStage + "/two").c_str(), "/dir/two"));
  EXPECT_EQ("moved", ReadFile(P("/dir/two")));
  EXPECT_FALSE(Exists(strStage + "/two"));

  // Without replacing, moved or copied: a file already at the path is kept
  // whole, the source stays for a later try, and no temporary is left.
  for (bool bRename : {true, false}) {
    SCOPED_TRACE(bRename ? "move" : "copy");
    pFsm->SetRenameEnable(bRename);
    EXPECT_TRUE(WriteFile(strStage + "/three", "drive"));
    EXPECT_TRUE(WriteFile(P("/dir/three"), "saved on the NAS meanwhile"));
    EXPECT_EQ(-17, pFsm->Put((strStage + "/three").c_str(), "/dir/three", false));
    EXPECT_EQ("saved on the NAS meanwhile", ReadFile(P("/dir/three")));
    EXPECT_EQ("drive", ReadFile(strStage + "/three"));
    EXPECT_EQ(0, pFsm->Put((strStage + "/three").c_str(), "/dir/four", false));
    EXPECT_EQ("drive", ReadFile(P("/dir/four")));
    EXPECT_EQ(std::set<std::string>({"one", "two", "three", "four"}),
              DirEntries(P("/dir")));
    ASSERT_EQ(0, unlink(P("/dir/four").c_str()));
  }

  // Failures.
  pFsm->SetRenameEnable(false);
  EXPECT_EQ(-ENOENT, pFsm->Put((strStage + "/missing").c_str(), "/dir/x"));
  EXPECT_EQ(-22, pFsm->Put(nullptr, "/dir/x"));
  EXPECT_EQ(-22, pFsm->Put((strStage + "/one").c_str(), "/../escaped"));
  EXPECT_EQ(-22, pFsm->Put((strStage + "/one").c_str(), "/dir/../../escaped"));
  EXPECT_FALSE(Exists(strTmp + "/escaped"));
  EXPECT_EQ(0, pFsm->CleanTempFile("/dir/one"));
}

TEST_F(LocalFsmTest, PutRefusesASourceThatDoesNotFit) {
  long long iFree = 0;
  ASSERT_EQ(0, pFsm->GetRemainingSpace(&iFree));
  struct statvfs sv;
  ASSERT_EQ(0, statvfs(strRoot.c_str(), &sv));
  EXPECT_NEAR(static_cast<double>(sv.f_frsize) * static_cast<double>(sv.f_bavail),
              static_cast<double>(iFree), 64.0 * 1024 * 1024);
  // A sparse source a little larger than the free space (other programs
  // may free space meanwhile; the margin keeps the copy from starting).
  std::string strSource = strTmp + "/huge";
  int fd = open(strSource.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(iFree + (256LL << 20))));
  close(fd);
  EXPECT_TRUE(WriteFile(P("/kept"), "old"));
  EXPECT_EQ(-28, pFsm->Put(strSource.c_str(), "/kept"));
  EXPECT_EQ("old", ReadFile(P("/kept")));
  EXPECT_EQ(std::set<std::string>({"kept"}), DirEntries(strRoot));
  EXPECT_EQ(-22, pFsm->GetRemainingSpace(nullptr));
}

TEST_F(LocalFsmTest, PutKilledMidCopyLeavesOldDestination) {
  // The source is a FIFO, so the copy blocks half way until this process
  // feeds it; then the copying process is killed.
  const std::string strOld = "the old, complete destination";
  EXPECT_TRUE(WriteFile(P("/target.bin"), strOld));
  std::string strFifo = strTmp + "/feed";
  ASSERT_EQ(0, mkfifo(strFifo.c_str(), 0600));
  pFsm.reset();  // no second thread while forking

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LocalFSM fsm(strRoot.c_str());
    int r = fsm.Put(strFifo.c_str(), "/target.bin");
    _exit(r == 0 ? 0 : 1);
  }
  int fd = open(strFifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string strChunk(1 << 16, 'N');
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(static_cast<ssize_t>(strChunk.size()),
              write(fd, strChunk.data(), strChunk.size()));
  }
  // Wait until the copy has written part of the new content.
  bool bPartial = false;
  for (int i = 0; i < 1000 && !bPartial; ++i) {
    for (const std::string& strName : DirEntries(strRoot)) {
      struct stat st;
      if (strName != "target.bin" &&
          stat((strRoot + "/" + strName).c_str(), &st) == 0 && st.st_size > 0) {
        bPartial = true;
      }
    }
    usleep(10000);
  }
  EXPECT_TRUE(bPartial);
  kill(pid, SIGKILL);
  int iStatus = 0;
  ASSERT_EQ(pid, waitpid(pid, &iStatus, 0));
  close(fd);
  EXPECT_TRUE(WIFSIGNALED(iStatus));
  EXPECT_EQ(strOld, ReadFile(P("/target.bin")));
}

TEST_F(LocalFsmTest, RemoveDeletesFilesAndFolders) {
  ASSERT_EQ(0, pFsm->Mkdir("/tree/a/b"));
  EXPECT_TRUE(WriteFile(P("/tree/top.txt"), "1"));
  EXPECT_TRUE(WriteFile(P("/tree/a/b/deep.txt"), "2"));
  EXPECT_TRUE(WriteFile(P("/tree/a/it's \"odd\"\nname"), "3"));
  EXPECT_TRUE(WriteFile(P("/single"), "x"));
  EXPECT_EQ(0, pFsm->Remove("/single"));
  EXPECT_FALSE(Exists(P("/single")));
  EXPECT_EQ(0, pFsm->Remove("/tree"));
  EXPECT_FALSE(Exists(P("/tree")));

  EXPECT_EQ(-22, pFsm->Remove("/not-there"));
  EXPECT_EQ(-22, pFsm->Remove("/.."));
  EXPECT_EQ(-22, pFsm->Remove(nullptr));
  EXPECT_TRUE(Exists(strTmp + "/platform"));
}

TEST_F(LocalFsmTest, RemoveOfFolderWithExcludedNameFailsAfterDeletingTheRest) {
  ASSERT_EQ(0, pFsm->Mkdir("/pics/sub"));
  EXPECT_TRUE(WriteFile(P("/pics/1.jpg"), "1"));
  EXPECT_TRUE(WriteFile(P("/pics/sub/2.jpg"), "2"));
  EXPECT_TRUE(WriteFile(P("/pics/Thumbs.db"), "t"));
  EXPECT_EQ(-ENOTEMPTY, pFsm->Remove("/pics"));
  EXPECT_EQ(std::set<std::string>({"Thumbs.db"}), DirEntries(P("/pics")));
}

TEST_F(LocalFsmTest, RemoveNeverFollowsALinkOutOfTheFolder) {
  std::string strOutside = strTmp + "/precious";
  ASSERT_EQ(0, mkdir(strOutside.c_str(), 0755));
  EXPECT_TRUE(WriteFile(strOutside + "/keep.txt", "keep"));
  ASSERT_EQ(0, pFsm->Mkdir("/box"));
  ASSERT_EQ(0, symlink(strOutside.c_str(), P("/box/alias").c_str()));
  ASSERT_EQ(0, symlink((strOutside + "/keep.txt").c_str(), P("/filelink").c_str()));
  ASSERT_EQ(0, symlink(strOutside.c_str(), P("/dirlink").c_str()));

  EXPECT_EQ(0, pFsm->Remove("/dirlink"));   // the link goes, not the folder
  EXPECT_EQ(0, pFsm->Remove("/filelink"));  // the link goes, not the file
  // A folder that holds a link the listing does not follow (it never
  // reached the index) is kept, the link with it.
  EXPECT_EQ(-ENOTEMPTY, pFsm->Remove("/box"));
  EXPECT_FALSE(Exists(P("/dirlink")));
  EXPECT_FALSE(Exists(P("/filelink")));
  EXPECT_EQ(std::set<std::string>({"alias"}), DirEntries(P("/box")));
  EXPECT_EQ("keep", ReadFile(strOutside + "/keep.txt"));
}

TEST_F(LocalFsmTest, WorkersPlaceAndDeleteAtTheSameTime) {
  // The transfer and delete workers share one manager.
  std::string strStage = strTmp + "/stage";
  ASSERT_EQ(0, mkdir(strStage.c_str(), 0755));
  const int kWorkers = 4, kFiles = 25;
  std::vector<int> failures(kWorkers, 0);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kFiles; ++i) {
        std::string strName = "/w" + std::to_string(w) + "/f" + std::to_string(i);
        std::string strSource =
            strStage + "/s" + std::to_string(w) + "_" + std::to_string(i);
        std::ofstream(strSource) << strName;
        if (pFsm->Put(strSource.c_str(), strName.c_str()) != 0) ++failures[w];
        if (ReadFile(P(strName)) != strName) ++failures[w];
        if (i % 2 == 0 && pFsm->Remove(strName.c_str()) != 0) ++failures[w];
      }
      if (pFsm->Remove(("/w" + std::to_string(w)).c_str()) != 0) ++failures[w];
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(std::vector<int>(kWorkers, 0), failures);
  EXPECT_EQ(std::set<std::string>(), DirEntries(strRoot));
}

}  // namespace
