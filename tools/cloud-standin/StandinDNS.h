// StandinDNS: a small DNS responder on loopback UDP, so the controller finds the cloud's host names
// through its own resolver. It answers the A query of each name it was given with that name's
// address, the other queries of those names with an empty answer, and every other name with
// "no such name". One question per query; nothing is recursed or cached.
#pragma once

#include <cstdint>

// Adds a name (compared without regard to case) and its IPv4 address in host order.
void StandinDNS_AddName(const char* name, uint32_t address);
// Port 0: any free port. 0 and *bound; -1 on failure.
int32_t StandinDNS_Start(uint16_t port, uint16_t* bound);
void StandinDNS_Stop(void);
int32_t StandinDNS_Descriptor(void);
// Answers every waiting query.
void StandinDNS_Work(void);

/* The parts, for tests. */
// Builds the answer to one query: its length, 0 when the query is not worth answering (too short,
// a response, not a standard query, no question).
uint32_t StandinDNS_Answer(const uint8_t* query, uint32_t length, uint8_t* answer, uint32_t capacity);
