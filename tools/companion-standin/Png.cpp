/*
 * Encoding builds a whole PNG in memory: the signature, then a header chunk, one compressed data
 * chunk and an end chunk, all framed by the same helper. Writing to disk starts only once that
 * buffer is complete. Decoding walks the chunks in file order, checks each CRC, joins the
 * compressed pieces, then inflates them and undoes the row filters. Failure shows as an empty
 * vector or false, and the decoder sets its outputs only after everything has succeeded.
 */
#include "Png.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <zlib.h>

static const uint8_t s_Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// PNG stores integers high byte first: 0x01020304 goes out as 01 02 03 04.
static void _Png_Put32(std::vector<uint8_t>& out, uint32_t value)
{
  out.push_back((uint8_t)(value >> 24));
  out.push_back((uint8_t)(value >> 16));
  out.push_back((uint8_t)(value >> 8));
  out.push_back((uint8_t)value);
}

// The caller must have four readable bytes at this position.
static uint32_t _Png_Get32(const uint8_t* at)
{
  return ((uint32_t)at[0] << 24) | ((uint32_t)at[1] << 16) | ((uint32_t)at[2] << 8) | at[3];
}

// The CRC covers the chunk's type and data, not its length.
static void _Png_Chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data)
{
  _Png_Put32(out, (uint32_t)data.size());
  // An index, not a pointer, because the inserts below may move the buffer.
  size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + typeAt, (uInt)(out.size() - typeAt));
  _Png_Put32(out, (uint32_t)crc);
}

std::vector<uint8_t> Png_Encode(int width, int height, const std::vector<uint8_t>& grey)
{
  std::vector<uint8_t> out;
  if (width <= 0 || height <= 0 || grey.size() != (size_t)width * (size_t)height)
    return out;
  out.assign(s_Signature, s_Signature + 8);
  std::vector<uint8_t> header;
  _Png_Put32(header, (uint32_t)width);
  _Png_Put32(header, (uint32_t)height);
  header.push_back(8); // bit depth
  header.push_back(0); // greyscale
  header.push_back(0); // deflate
  header.push_back(0); // adaptive filtering
  header.push_back(0); // no interlace
  _Png_Chunk(out, "IHDR", header);

  std::vector<uint8_t> raw;
  // Each row carries one filter byte ahead of its pixels, so 128 x 64 needs 129 * 64 = 8256 bytes.
  raw.reserve((size_t)(width + 1) * (size_t)height);
  for (int y = 0; y < height; ++y)
  {
    raw.push_back(0); // filter: none
    raw.insert(raw.end(), grey.begin() + (long)y * width, grey.begin() + (long)(y + 1) * width);
  }
  uLongf packedSize = compressBound((uLong)raw.size());
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), (uLong)raw.size(), Z_BEST_COMPRESSION) != Z_OK)
    return {};
  // compress2 replaced the worst-case size with the real one; without this cut the chunk would end
  // in unused zero bytes.
  packed.resize(packedSize);
  _Png_Chunk(out, "IDAT", packed);
  _Png_Chunk(out, "IEND", {});
  return out;
}

bool Png_Write(const std::string& path, int width, int height, const std::vector<uint8_t>& grey)
{
  std::vector<uint8_t> png = Png_Encode(width, height, grey);
  if (png.empty())
    return false;
  std::string temporary = path + ".tmp";
  FILE* file = fopen(temporary.c_str(), "wb");
  if (file == nullptr)
    return false;
  bool ok = fwrite(png.data(), 1, png.size(), file) == png.size();
  // fclose flushes buffered bytes and can fail too. It stands first so the file is closed even
  // after a short write.
  ok = fclose(file) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0)
  {
    remove(temporary.c_str());
    return false;
  }
  return true;
}

// Picks the neighbour (a left, b above, c above left) nearest to a + b - c; ties go to a, then b.
// With a=10, b=20, c=15 the estimate is 15, so c wins.
static uint8_t _Png_Paeth(int a, int b, int c)
{
  int p = a + b - c;
  int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
  if (pa <= pb && pa <= pc)
    return (uint8_t)a;
  return (uint8_t)(pb <= pc ? b : c);
}

bool Png_Decode(const std::vector<uint8_t>& png, int* width, int* height, std::vector<uint8_t>* grey)
{
  if (png.size() < 8 || memcmp(png.data(), s_Signature, 8) != 0)
    return false;
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> packed;
  bool haveHeader = false, ended = false;
  size_t at = 8;
  while (at + 12 <= png.size() && !ended)
  {
    uint32_t length = _Png_Get32(&png[at]);
    // The loop condition keeps at + 12 within the file, so this subtraction cannot wrap, and
    // passing it puts data and CRC in bounds.
    if (length > png.size() - at - 12)
      return false;
    const uint8_t* type = &png[at + 4];
    const uint8_t* data = &png[at + 8];
    uLong crc = crc32(crc32(0L, Z_NULL, 0), type, length + 4);
    if (crc != _Png_Get32(data + length))
      return false;
    if (memcmp(type, "IHDR", 4) == 0)
    {
      // 8-bit greyscale, deflate, adaptive filters, not interlaced: what this codec writes.
      if (length != 13 || data[8] != 8 || data[9] != 0 || data[10] != 0 || data[11] != 0 || data[12] != 0)
        return false;
      w = _Png_Get32(data);
      h = _Png_Get32(data + 4);
      // The limit keeps w + 1 from wrapping and the inflated buffer to at most 4097 * 4096 bytes.
      // A bad size is refused after the loop.
      haveHeader = w > 0 && h > 0 && w <= 4096 && h <= 4096;
    }
    else if (memcmp(type, "IDAT", 4) == 0)
      packed.insert(packed.end(), data, data + length);
    else if (memcmp(type, "IEND", 4) == 0)
      ended = true;
    at += 12 + length;
  }
  if (!haveHeader || !ended)
    return false;
  std::vector<uint8_t> raw((size_t)(w + 1) * h);
  uLongf rawSize = (uLongf)raw.size();
  // Both shorter and longer data fail, so the row reads below stay inside raw.
  if (uncompress(raw.data(), &rawSize, packed.data(), (uLong)packed.size()) != Z_OK || rawSize != raw.size())
    return false;
  std::vector<uint8_t> pixels((size_t)w * h);
  for (uint32_t y = 0; y < h; ++y)
  {
    uint8_t filter = raw[(size_t)y * (w + 1)];
    const uint8_t* line = &raw[(size_t)y * (w + 1) + 1];
    uint8_t* row = &pixels[(size_t)y * w];
    const uint8_t* above = y > 0 ? &pixels[(size_t)(y - 1) * w] : nullptr;
    for (uint32_t x = 0; x < w; ++x)
    {
      // Neighbours come from pixels already restored, hence the top-down, left-to-right order;
      // those outside the picture count as 0. Sums wrap at 256: 200 + 100 gives 44.
      int a = x > 0 ? row[x - 1] : 0;
      int b = above != nullptr ? above[x] : 0;
      int c = x > 0 && above != nullptr ? above[x - 1] : 0;
      switch (filter)
      {
      case 0: row[x] = line[x]; break;
      case 1: row[x] = (uint8_t)(line[x] + a); break;
      case 2: row[x] = (uint8_t)(line[x] + b); break;
      case 3: row[x] = (uint8_t)(line[x] + (a + b) / 2); break;
      case 4: row[x] = (uint8_t)(line[x] + _Png_Paeth(a, b, c)); break;
      default: return false;
      }
    }
  }
  *width = (int)w;
  *height = (int)h;
  *grey = std::move(pixels);
  return true;
}

bool Png_Read(const std::string& path, int* width, int* height, std::vector<uint8_t>* grey)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  // An empty file gets this far and then fails the signature check.
  std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Png_Decode(png, width, height, grey);
}
