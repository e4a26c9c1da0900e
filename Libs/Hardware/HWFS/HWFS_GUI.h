// A line-oriented debug shell over one board file system, for builds that wire a console to it: a
// person types commands to look into and edit the board image by hand. It keeps a current directory
// and at most one open file and answers everything through the log under the file system's tag.
#pragma once

#include "Libs/Hardware/HWFS/HWFS.h"

#include <cstdint>

enum
{
  // Words past this many on one line are ignored.
  HWFS_GUI_WORD_COUNT = 8,
  // The most bytes one "read" shows.
  HWFS_GUI_READ_MAX = 1024,
};

struct HWFS_GUI
{
  HWFS* hwfs;        // not owned
  int32_t directory; // handle of the current directory
  int32_t file;      // handle of the open file; 0 or less: none
};

// Opens the root as the current directory: 0, or -1 with "Root not found" in errno.
int32_t HWFS_NewGUI(HWFS* hwfs, HWFS_GUI* state);
// Splits the line in place at blanks outside double quotes; the array ends with a null entry.
// A quote toggles quoting and stays in the text, but never starts a word. The number of words.
int32_t HWFS_GUI_ParseWords(char* line, char* (&words)[HWFS_GUI_WORD_COUNT + 1]);
// -1 for a line without words, 1 for "q", "quit" and "exit", 0 for everything else.
int32_t HWFS_GUI_RunCommand(HWFS_GUI* state, const char* line);
