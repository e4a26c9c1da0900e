// Bundle files come from the cloud: any bytes must open to a result code, and every member either
// extracts to exactly its recorded size or fails with one, without reading past the file or
// inflating past the member's limit.
#include "Libs/Bundles/BundleZip.h"
#include "Libs/WAllocator.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

static const std::string& _Path()
{
  static std::string path;
  if (path.empty())
  {
    char name[] = "/tmp/bundlezip-fuzz-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
      abort();
    close(fd);
    path = name;
    atexit([] { unlink(path.c_str()); });
  }
  return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > 1 << 20)
    return 0;
  FILE* file = fopen(_Path().c_str(), "wb");
  if (file == nullptr)
    abort();
  if (size > 0 && fwrite(data, 1, size, file) != size)
    abort();
  fclose(file);
  BundleZip zip;
  if (BundleZip_Open(&zip, _Path().c_str()) != 0)
    return 0;
  for (uint32_t i = 0; i < zip.count; i++)
  {
    uint8_t* bytes = nullptr;
    size_t length = 0;
    int32_t rc = BundleZip_Extract(&zip, i, &bytes, &length);
    if (rc == 0 && (length != zip.entries[i].size || length > BundleZip_MemberMax || bytes[length] != '\0'))
      abort();
    if (rc != 0 && bytes != nullptr)
      abort();
    WAllocator_Free(bytes);
  }
  BundleZip_Close(&zip);
  return 0;
}
