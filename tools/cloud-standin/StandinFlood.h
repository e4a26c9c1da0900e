// StandinFlood: a crowd of strangers asking the controller at once. "flood" sends a number of
// requests, each from a sender id of its own that nobody knows, spread over a given time on one
// connection, counts the answers and their delays, and records one "flood" line when every request
// is settled (README.md describes the command and the line). The tests use it to check that a known
// sender is still served while the controller is swamped.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Runs "flood" (options: its name=value words): the answer line.
std::string StandinFlood_Command(const std::map<std::string, std::string>& options);
// Sends what is due and records the floods that are settled.
void StandinFlood_Work(uint64_t now);
// A connection ended: its floods are recorded with what they had (called before its transport goes).
void StandinFlood_ConnectionClosed(int32_t connection);
void StandinFlood_Stop(void);
