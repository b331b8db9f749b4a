// A stand-in for korvel.exe in the installer's tests: a Windows GUI program
// that, given --self-test, checks that the deployed files it was installed
// with sit beside it (qt.conf, data\ and every file that data\files.txt
// names) and exits 0 when they do, 1 naming the first one missing. Any other
// command line exits 0 at once.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string ownFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path, length);
  return text.substr(0, text.find_last_of('\\'));
}

bool isFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

int missing(const std::string& path) {
  std::fprintf(stderr, "stand-in self-test: missing %s\n", path.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--self-test") != 0) return 0;
  const std::string folder = ownFolder();
  const std::string list = folder + "\\data\\files.txt";
  if (!isFile(folder + "\\qt.conf")) return missing(folder + "\\qt.conf");
  std::ifstream names(list);
  if (!names) return missing(list);
  std::string name;
  int count = 0;
  while (std::getline(names, name)) {
    for (char& c : name) {
      if (c == '/') c = '\\';
    }
    if (!isFile(folder + "\\" + name)) return missing(name);
    ++count;
  }
  std::printf("stand-in self-test: %d files in place\n", count);
  return 0;
}
