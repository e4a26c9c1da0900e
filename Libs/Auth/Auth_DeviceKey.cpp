#include "Libs/Auth/Auth_DeviceKey.h"

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wrap_key.h"


// The device key is part of the core's start-up and its lines are read as the core's.
static const char s_Tag[] = "VoroCore";

// The wrap key must not outlive the call on the stack; volatile keeps the stores from being dropped.
static void _Auth_DeviceKey_Wipe(uint8_t* bytes, uint32_t count)
{
  volatile uint8_t* p = bytes;
  for (uint32_t i = 0; i < count; i++)
    p[i] = 0;
}

// Removes one key file; 0 when it is gone (or never was).
static int32_t _Auth_DeviceKey_RemoveFile(const char* path)
{
  if (path == nullptr)
    return -1;
  if (!File_Exist(path))
    return 0;
  return File_Remove(path) == 0 ? 0 : -1;
}

int32_t Auth_DeviceKey_DeleteFiles(const char* idText)
{
  // The path helpers share one buffer: each path is used before the next is asked for.
  if (_Auth_DeviceKey_RemoveFile(ComPublicKey_GetPath(idText)) != 0)
    return -1;
  if (_Auth_DeviceKey_RemoveFile(ComPrivateKey_GetPath(idText)) != 0)
    return -2;
  return 0;
}

// Steps 2 and 3 up to the public file: a fresh pair in *privateKey (plain, in memory) and its public
// half saved. 0 or the result code of the failing step.
static int32_t _Auth_DeviceKey_NewPair(const char* id, ComPrivateKey** privateKey, ComPublicKey** publicKey)
{
  VLOG_DBG(s_Tag, "Generating new key pair for ID: %s", id);
  ComPrivateKey_DisposePtr(privateKey);
  int32_t rc = ComPrivateKey_InitializePtr(id, privateKey);
  if (rc == 1)
  {
    VLOG_DBG(s_Tag, "Private key already exists for ID: %s", id);
    Auth_DeviceKey_DeleteFiles(id);
    // Start from an empty record: what was loaded is the pair being replaced.
    ComPrivateKey_DisposePtr(privateKey);
    rc = ComPrivateKey_InitializePtr(id, privateKey);
  }
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "ComPrivateKey_Initialize failed with error code: %i", rc);
    return -3;
  }
  rc = ComPrivateKey_Generate(*privateKey, ComKey_Size_1024, id);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "ComPrivateKey_Generate failed with error code: %i", rc);
    return -4;
  }
  rc = ComPublicKey_InitializePtr(id, publicKey);
  if (rc < 0)
  {
    // An unusable public file is what failed to load: drop it, the export below fails and says so.
    _Auth_DeviceKey_RemoveFile(ComPublicKey_GetPath(id));
    VLOG_ERR(s_Tag, "ComPublicKey_InitializePtr failed with error code: %i", rc);
  }
  rc = ComPrivateKey_ExportPublicKey(*privateKey, *publicKey);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "ComPrivateKey_ExportPublicKey failed with error code: %i", rc);
    return -6;
  }
  ComPrivateKey_SetMail(*privateKey, "");
  ComPublicKey_SetMail(*publicKey, "");
  rc = ComPublicKey_Save(*publicKey);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "ComPublicKey_SaveToFile failed with error code: %i", rc);
    return -8;
  }
  return 0;
}

int32_t Auth_DeviceKey_Initialize(const char* idText)
{
  const char* id = idText != nullptr ? idText : "";
  uint8_t wrapKey[WRAP_KEY_SIZE] = {};
  ComPrivateKey* privateKey = nullptr;
  ComPublicKey* publicKey = nullptr;
  int32_t result = 0;
  bool makePair = false;

  int32_t rc = wrap_key_read(id, wrapKey);
  if (rc < 0)
  {
    VLOG_ERR(s_Tag, "Failed to get wrap key: %i", rc);
    result = -1;
  }
  else if (rc == 1)
  {
    makePair = true;
    rc = wrap_key_generate(id, wrapKey);
    if (rc < 0)
    {
      VLOG_ERR(s_Tag, "Failed to get wrap key: %i", rc);
      makePair = false;
      result = -1;
    }
  }
  else if (rc != 0)
  {
    VLOG_WRN(s_Tag, "wrap_key_read returned unexpected value: %i", rc);
    result = -11;
  }
  else
  {
    // A key that fails to load or unlock for want of memory is still the device's identity: its
    // files stay for the next start, only a corrupted or unreadable pair is replaced.
    uint32_t refused = WAllocator_RefusedCount();
    rc = ComPrivateKey_InitializePtr(id, &privateKey);
    if (rc == 1)
    {
      if (ComPrivateKey_SoftUnlock(privateKey) != nullptr)
        VLOG_DBG(s_Tag, "Successfully unlocked private key");
      else if (WAllocator_RefusedCount() != refused)
      {
        VLOG_ERR(s_Tag, "Failed to unlock private key: no memory, key files kept");
        result = -1;
      }
      else
      {
        VLOG_ERR(s_Tag, "Failed to unlock private key. Wrong wrap key or corrupted key file.");
        VLOG_DBG(s_Tag, "Deleting key files to recover from this state.");
        Auth_DeviceKey_DeleteFiles(id);
        result = -1;
      }
    }
    else if (WAllocator_RefusedCount() != refused)
    {
      VLOG_ERR(s_Tag, "Failed to load private key (%i): no memory, key files kept", rc);
      result = -1;
    }
    else if (rc == 0)
    {
      VLOG_DBG(s_Tag, "Private key doesent exist for ID: %s", id);
      makePair = true;
    }
    else
    {
      VLOG_ERR(s_Tag, "ComPrivateKey_InitializePtr failed with error code: %i", rc);
      Auth_DeviceKey_DeleteFiles(id);
      makePair = true;
    }
  }

  if (makePair)
  {
    result = _Auth_DeviceKey_NewPair(id, &privateKey, &publicKey);
    if (result == 0)
    {
      // Before locking: the lock reads the wrap key from where this puts it.
      rc = wrap_key_write(id, wrapKey);
      if (rc < 0)
      {
        VLOG_ERR(s_Tag, "Failed to write wrap key: %i", rc);
        result = -9;
      }
    }
    if (result == 0)
    {
      rc = ComPrivateKey_Lock(privateKey);
      if (rc == 0)
        rc = ComPrivateKey_Save(privateKey);
      if (rc != 0)
      {
        VLOG_ERR(s_Tag, "ComPrivateKey_Save failed with error code: %i", rc);
        result = -10;
      }
    }
  }

  Auth_Client_AddKey(id, 0, nullptr);
  _Auth_DeviceKey_Wipe(wrapKey, sizeof wrapKey);
  ComPrivateKey_DisposePtr(&privateKey);
  ComPublicKey_DisposePtr(&publicKey);
  return result;
}
