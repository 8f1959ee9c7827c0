// folder_actions.h - the web back end's folder listings for the page's
// pickers, read after becoming the session's user:
//
//   list_dir          read-only, "id" and "path" (empty: the top), optional
//                     "root": one level of the tree of the drive and the
//                     synchronised folder (cgi_support.h, Get_Json_Children)
//   list_nas          read-only, "path" (empty: the shares): the NAS folders
//                     the user may choose as the synchronised folder
//
// Threads: the CGI's thread; list_dir lists deeper levels on more threads.
// Results: 0, or the failure's negative result (the answer is written
// either way, to stdout).
#ifndef CIRRAD_FOLDER_ACTIONS_H_
#define CIRRAD_FOLDER_ACTIONS_H_

#include <string>

class O_CGI_AGENT;

// The real path of a NAS folder the user named, when it is a folder that
// lies in a share (links resolved first, so none leads out). 0 and *pReal;
// -22 for anything else.
[[nodiscard]] int Nas_Folder(const char* pszPath, std::string* pReal);

int Cgi_ListDir(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_List_Nas(const O_CGI_AGENT& agent, const char* pszUser);

#endif  // CIRRAD_FOLDER_ACTIONS_H_
