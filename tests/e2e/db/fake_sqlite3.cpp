// A stand-in for the sqlite3 shell in tests: writes its argument vector and
// its environment, one entry a line, to the file "record" beside itself (so it
// needs neither an argument nor a variable to know where), then exits with
// status 7 so that the caller can tell the shell's status became its own.

#include <cstdio>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  std::string path = argv[0];
  const std::size_t slash = path.rfind('/');
  path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/record";
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return 99;
  for (int i = 0; i < argc; ++i) std::fprintf(out, "arg %s\n", argv[i]);
  for (char** e = environ; *e != nullptr; ++e) std::fprintf(out, "env %s\n", *e);
  std::fclose(out);
  return 7;
}
