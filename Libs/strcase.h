// Case conversion for the texts the controller shows and compares: ASCII letters plus the Swedish
// letters Å, Ä, Ö and å, ä, ö in UTF-8, changed in place (each letter keeps its byte count).
#pragma once

#include <cstdint>

// Å, Ä, Ö and å, ä, ö in that order, and their byte counts.
extern const char* const upperLookupChar[3];
extern const char* const lowerLookupChar[3];
extern const uint8_t upperLookupSize[3];
extern const uint8_t lowerLookupSize[3];

// Converts the letter at position; the bytes it took (2 for a table letter, else 1). Counts changed
// letters in counter when given.
int32_t caseLowerLookupChar(char* position, int32_t* counter);
int32_t caseUpperLookupChar(char* position, int32_t* counter);
// The whole zero-terminated text in place; the number of letters changed.
int32_t toLowerCase(char* text);
int32_t toUpperCase(char* text);
