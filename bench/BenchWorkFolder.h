// The folder a file benchmark works in: a fresh one under the working directory (the disk being
// measured), entered on first use and removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

// pattern: the folder name's prefix, e.g. "ts-bench".
inline void Bench_EnterWorkFolder(const char* prefix)
{
  static std::string folder;
  if (!folder.empty())
    return;
  std::string pattern = std::string(prefix) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0)
    abort();
  folder = std::filesystem::current_path().string();
  atexit([] {
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::path(folder).parent_path(), ec);
    std::filesystem::remove_all(folder, ec);
  });
}
