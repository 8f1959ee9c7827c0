// Hostile file names and error texts on the status board: the board is
// HTML shown by the web page, so nothing from a name may open a tag.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "status_board.h"

static std::string Render(StatusManagement& board) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) abort();
  if (board.PrintMsg(f) != 0) abort();
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// The board's own markup uses a fixed set of tags; anything else that looks
// like a tag came from the input.
static bool OnlyOwnTags(const std::string& html) {
  static const char* const kTags[] = {
      "table", "/table", "tr",   "/tr", "td", "/td",      "abbr",
      "/abbr", "pre",    "/pre", "b",   "/b", "progress", "/progress"};
  for (size_t i = html.find('<'); i != std::string::npos;
       i = html.find('<', i + 1)) {
    bool known = false;
    for (const char* t : kTags) {
      size_t n = strlen(t);
      if (html.compare(i + 1, n, t) == 0 &&
          (html[i + 1 + n] == '>' || html[i + 1 + n] == ' ')) {
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\x01');
  std::string path = "/" + std::string(in.substr(0, cut).c_str());
  std::string err =
      cut == std::string::npos ? "x" : std::string(in.substr(cut + 1).c_str());
  StatusManagement board;
  std::string name = GetDisplayFileName(path.c_str());
  int id = -1;
  board.AddErrorStatus(&id, name.c_str(), err.c_str());
  int id2 = -1;
  board.AddSyncStatus(&id2, name.c_str(), StatusManagement::Upload, nullptr);
  std::string html = Render(board);
  if (!OnlyOwnTags(html)) abort();
  return 0;
}
