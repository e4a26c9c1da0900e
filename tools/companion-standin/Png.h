// A small PNG codec for 8-bit greyscale pictures: the stand-in writes the panel's display memory
// with it and tests read such pictures back (their own and golden files) to compare them pixel by
// pixel. Chunks and CRCs are written here; zlib compresses the picture data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// PNG bytes of a width x height greyscale picture (one byte per pixel, row by row).
std::vector<uint8_t> Png_Encode(int width, int height, const std::vector<uint8_t>& grey);
// Writes through a temporary file and a rename, so a reader never sees half a picture.
bool Png_Write(const std::string& path, int width, int height, const std::vector<uint8_t>& grey);
// Reads a non-interlaced 8-bit greyscale PNG (any filter type); false for anything else or a bad CRC.
bool Png_Decode(const std::vector<uint8_t>& png, int* width, int* height, std::vector<uint8_t>* grey);
bool Png_Read(const std::string& path, int* width, int* height, std::vector<uint8_t>* grey);
