// Collects the lines the file, folder and text modules log, so tests can check that bad input was
// reported. Install in SetUp, uninstall in TearDown.
#pragma once

#include "Libs/VLog/VLog.h"

#include <string>
#include <vector>

struct FilesLoggedLine
{
  int32_t level;
  std::string tag;
  std::string text;
};

inline std::vector<FilesLoggedLine>& FilesLoggedLines()
{
  static std::vector<FilesLoggedLine> lines;
  return lines;
}

inline void FilesLogCapture_Write(VLog_Sink*, const VLog_Record* record)
{
  FilesLoggedLines().push_back({record->level, record->tag != nullptr ? record->tag : "",
                                std::string(record->message, record->messageLength)});
}

inline VLog_Sink& FilesLogCapture_Sink()
{
  static VLog_Sink sink = {"capture", 0, FilesLogCapture_Write, nullptr, nullptr};
  return sink;
}

inline void FilesLogCapture_Install()
{
  FilesLoggedLines().clear();
  VLog_Shutdown();
  VLog_Initialize();
  VLog_AddSink(&FilesLogCapture_Sink());
}

inline void FilesLogCapture_Uninstall()
{
  VLog_Shutdown();
}

// 1 when some line at the level contains the text.
inline bool FilesLogged(int32_t level, const std::string& text)
{
  for (const FilesLoggedLine& line : FilesLoggedLines())
    if (line.level == level && line.text.find(text) != std::string::npos)
      return true;
  return false;
}
