// StandinControl: the stand-in's control channel, one command a line and one answer line each
// ("ok ..." or "error ..."), read from standard input and, when a control port is given, from any
// number of loopback TCP connections. The commands set the cues of StandinCloud (README.md lists them).
#pragma once

#include <cstdint>
#include <string>

// Runs one command line: the answer line without its line end. Sets *quit for "quit".
std::string StandinControl_Run(const std::string& line, bool* quit);

// Port 0: any free port. 0 and *bound; -1 on failure.
int32_t StandinControl_Start(uint16_t port, uint16_t* bound);
void StandinControl_Stop(void);
int32_t StandinControl_Descriptors(int32_t* out, int32_t capacity);
// Reads standard input (when readStdin) and the control connections, runs whole lines. true once
// "quit" came.
bool StandinControl_Work(bool readStdin);
// false once standard input has ended (then it is no longer worth polling).
bool StandinControl_StdinOpen(void);

// The control channel of the command that runs now (0 standard input, else a connection's number
// from 1; -1 outside a command), and a line for a connection that is still open, for answers that
// come later than the command's own ("reply ..."). Standard input keeps one answer a command, so
// lines for it (and for a closed connection) are dropped.
int32_t StandinControl_CurrentChannel(void);
void StandinControl_Tell(int32_t channel, const std::string& line);
