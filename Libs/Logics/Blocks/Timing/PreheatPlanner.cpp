/*
 * Sets up a block with connectable inputs and outputs and a file of its own, while its _Work
 * changes nothing. Logics_PreheatPlanner_Initialize builds the path from the block's uuid, opens
 * the file and only then installs the hooks; _Dispose gives back the file, the path and the
 * instance.
 */
#include "Libs/Logics/Blocks/Timing/PreheatPlanner.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Folder.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstring>

const char g_Logics_PreheatPlanner_Folder[] = "PH";

namespace
{

const char s_Tag[] = "PreheatPlanner";

uint8_t _GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_PreheatPlanner* self = (Logics_PreheatPlanner*)instance;
  if (BlockKit_Is(type, LOGICBLOCK_TYPE_BOOL) && BlockKit_Is(name, "Active"))
    *out = &self->active;
  else if (BlockKit_Is(type, LOGICBLOCK_TYPE_DEC) && BlockKit_Is(name, "TimeToOn"))
    *out = &self->timeToOn;
  else
    return 0;
  return 1;
}

// LeadTime exists twice: this input has its own slot, leadTimeIn, while the constant of the same
// name is kept in leadTime.
uint8_t _GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_PreheatPlanner* self = (Logics_PreheatPlanner*)instance;
  if (!BlockKit_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (BlockKit_Is(name, "IndoorTemp"))
    *out = (void**)&self->indoorTemp;
  else if (BlockKit_Is(name, "Setpoint"))
    *out = (void**)&self->setpoint;
  else if (BlockKit_Is(name, "OutdoorTemp"))
    *out = (void**)&self->outdoorTemp;
  else if (BlockKit_Is(name, "LeadTime"))
    *out = (void**)&self->leadTimeIn;
  else
    return 0;
  return 1;
}

// Planning is not part of this system yet: the outputs keep their resting values.
void _Work(void* instance, double now, int32_t tick)
{
  (void)instance;
  (void)now;
  (void)tick;
}

void _Dispose(void* instance)
{
  Logics_PreheatPlanner* self = (Logics_PreheatPlanner*)instance;
  FileEEPROM_Dispose(&self->file);
  wString_Dispose(&self->path);
  WAllocator_Free(self);
}

} // namespace

int32_t Logics_PreheatPlanner_Initialize(LogicBlock* block, void** instance)
{
  Logics_PreheatPlanner* self = (Logics_PreheatPlanner*)WAllocator_Calloc(sizeof(Logics_PreheatPlanner));
  if (self == nullptr)
    return -1;
  self->block = block;
  // Set before the read, so 3600 remains when the constant is missing.
  self->leadTime = 3600.0;
  LogicBlock_GetConstant_WLDEC(block, "LeadTime", &self->leadTime);
  LogicBlock_GetConstant_BOOL(block, "UseWeatherForecast", &self->useWeatherForecast);
  // A folder that cannot be made shows as the file failing to open just below.
  (void)Folder_CreateRecursive(g_Logics_PreheatPlanner_Folder);
  // The name carries the block's uuid, so blocks with different uuids get separate files, as in
  // "PH/<uuid>.ph".
  if (wString_Initialize(&self->path, 64) != 0 ||
      wString_sprintf(&self->path, "%s/%s.ph", g_Logics_PreheatPlanner_Folder, block->uuid.text) < 0)
  {
    wString_Dispose(&self->path);
    WAllocator_Free(self);
    return -1;
  }
  int32_t rc = FileEEPROM_Initialize(&self->file, self->path.text);
  // Both 0 and 1 count as opened. A negative code is logged and returned as -2, one above 1 comes
  // back as -3, and -1 is left for memory or path failures.
  if (rc < 0 || rc > 1)
  {
    if (rc < 0)
      VLOG_DBG(s_Tag, "FileEEPROM_Initialize: %i", (int)rc);
    // The file is disposed of even though its opening failed, and before the path it was given.
    FileEEPROM_Dispose(&self->file);
    wString_Dispose(&self->path);
    WAllocator_Free(self);
    return rc < 0 ? -2 : -3;
  }
  // From here on nothing can fail, so the block never holds hooks for an instance that was freed
  // above.
  block->GetOutputPtr = _GetOutputPtr;
  block->GetInputPtr = _GetInputPtr;
  block->Work = _Work;
  block->Dispose = _Dispose;
  *instance = self;
  return 0;
}

int32_t Logics_PreheatPlanner_Register(void)
{
  const LogicBlockType types[] = {{LOGICS_TYPE_PREHEATPLANNER, "PreheatPlanner", Logics_PreheatPlanner_Initialize}};
  return BlockKit_Register(types);
}
