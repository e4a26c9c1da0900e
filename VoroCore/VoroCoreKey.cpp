// The device key: the controller's own RSA pair in "certs", its private half locked under the
// installation's wrap key (made, loaded or replaced by the authentication module).
#include "VoroCore/VoroCore.h"

#include "Libs/Auth/Auth_DeviceKey.h"
#include "Libs/ComID.h"

#include <string>

int32_t VoroCore_InitializeKey(void)
{
  std::string id = ComID_ToString(&g_VoroCore.identity);
  return Auth_DeviceKey_Initialize(id.c_str());
}
