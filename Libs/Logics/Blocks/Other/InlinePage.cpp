/*
 * Runs a nested application inside a block and exposes its points as the block's own slots. Work
 * decides on each pass whether to build, remove or run the page. The slot lookups can answer for
 * the page's points only while it exists, so both a build and a removal end by connecting the
 * outer application's blocks again.
 */
#include "Libs/Logics/Blocks/Other/InlinePage.h"

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <jansson.h>

#include <cstring>

static const char s_Tag[] = "InlinePage";

// The page's point-block type for a pass-through type text; 0 for none of the three.
static uint32_t _InlinePage_PageType(const char* type, uint8_t input)
{
  if (strcmp(type, LOGICBLOCK_TYPE_BOOL) == 0)
    return input ? LOGICS_TYPE_BOOLEANINPUT : LOGICS_TYPE_BOOLEANOUTPUT;
  if (strcmp(type, LOGICBLOCK_TYPE_DEC) == 0)
    return input ? LOGICS_TYPE_DECIMALINPUT : LOGICS_TYPE_DECIMALOUTPUT;
  if (strcmp(type, LOGICBLOCK_TYPE_STRING) == 0)
    return input ? LOGICS_TYPE_STRINGINPUT : LOGICS_TYPE_STRINGOUTPUT;
  return 0;
}

static uint8_t _InlinePage_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_InlinePage* self = (Logics_InlinePage*)instance;
  VLOG_DBG(s_Tag, "Logics_InlinePage_GetInputPtr(%p, %s, %s)", instance, type, name);
  // Tested before the page is searched, so this slot is there even without a page, and it takes
  // precedence over a Boolean input of the same name inside the page.
  if (strcmp(type, LOGICBLOCK_TYPE_BOOL) == 0 && strcmp(name, "PageEnable") == 0)
  {
    *out = &self->enableInput;
    return 1;
  }
  if (self->page == nullptr)
  {
    VLOG_DBG(s_Tag, "Logics_InlinePage_GetInputPtr: App is NULL");
    return 0;
  }
  uint32_t pageType = _InlinePage_PageType(type, 1);
  if (pageType == 0)
    return 0;
  if (pageType == LOGICS_TYPE_BOOLEANINPUT)
    VLOG_DBG(s_Tag, "Searching for BooleanInput %s", name);
  // One cast serves all three input types, because the same link field is handed out for each; the
  // outputs need a choice by type.
  Logics_PointInput* input = (Logics_PointInput*)Logic_GetBlockByTypeAndName(self->page, pageType, name);
  if (input == nullptr)
    return 0;
  *out = &input->link;
  return 1;
}

static uint8_t _InlinePage_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_InlinePage* self = (Logics_InlinePage*)instance;
  VLOG_DBG(s_Tag, "Logics_InlinePage_GetOutputPtr(%p, %s, %s)", instance, type, name);
  if (strcmp(type, LOGICBLOCK_TYPE_BOOL) == 0 && strcmp(name, "PageEnabled") == 0)
  {
    *out = &self->pageEnabled;
    return 1;
  }
  if (strcmp(type, LOGICBLOCK_TYPE_BOOL) == 0 && strcmp(name, "PageError") == 0)
  {
    *out = &self->pageError;
    return 1;
  }
  if (self->page == nullptr)
    return 0;
  uint32_t pageType = _InlinePage_PageType(type, 0);
  if (pageType == 0)
    return 0;
  // The mirror has a separate member for each type, so the address given out below must match the
  // type asked for.
  Logics_PointOutput* output = (Logics_PointOutput*)Logic_GetBlockByTypeAndName(self->page, pageType, name);
  if (output == nullptr)
    return 0;
  if (pageType == LOGICS_TYPE_BOOLEANOUTPUT)
    *out = &output->mirror.boolean;
  else if (pageType == LOGICS_TYPE_DECIMALOUTPUT)
    *out = &output->mirror.decimal;
  else
    *out = &output->mirror.text;
  return 1;
}

static void _InlinePage_ResetRetry(Logics_InlinePage* self)
{
  // A nextBuild of 0 means no wait at all, so the next enabled pass may build at once.
  self->nextBuild = 0.0;
  self->retryDelay = Logics_InlinePage_RetryMinS;
}

static void _InlinePage_BuildFailed(Logics_InlinePage* self, double now)
{
  // The present delay is used before it is doubled, so repeated failures wait 1, 2, 4, 8, 16, 32
  // and then 60 seconds each time.
  self->pageError = 1;
  self->nextBuild = now + self->retryDelay;
  self->retryDelay *= 2.0;
  if (self->retryDelay > Logics_InlinePage_RetryMaxS)
    self->retryDelay = Logics_InlinePage_RetryMaxS;
}

static void _InlinePage_Build(Logics_InlinePage* self, double now)
{
  if (self->nextBuild > 0.0 && now < self->nextBuild)
    return;
  Logic* outer = self->block->application;
  // Jansson lends this reference, so it is not released here. A missing key gives null, which
  // fails the object test below and counts as a failed build.
  json_t* document = json_object_get(self->block->element, "pageData");
  if (!json_is_object(document) || outer == nullptr)
  {
    _InlinePage_BuildFailed(self, now);
    return;
  }
  Logic* page = nullptr;
  if (Logic_Initialize(outer->container, nullptr, document, outer, nullptr, &page) != 0 || page == nullptr)
  {
    _InlinePage_BuildFailed(self, now);
    return;
  }
  // The page must be stored before the outer blocks are connected, since the lookups refuse page
  // slots while this pointer is null.
  self->page = page;
  self->pageError = 0;
  _InlinePage_ResetRetry(self);
  Logic_ConnectBlocks(outer);
}

static void _InlinePage_Remove(Logics_InlinePage* self)
{
  // The pointer is cleared before connecting again, so the lookups cannot hand out addresses
  // inside the disposed page.
  Logic_Dispose(self->page);
  self->page = nullptr;
  // Every outer input that read a page output must let go of it before the next pass.
  if (self->block->application != nullptr)
    Logic_ConnectBlocks(self->block->application);
}

static void _InlinePage_Work(void* instance, double now, int32_t tick)
{
  Logics_InlinePage* self = (Logics_InlinePage*)instance;
  // Without a link the state stays as it was, at first the "Enabled" constant. The field doubles
  // as the "PageEnabled" output, hence the reduction to 0 or 1.
  if (self->enableInput != nullptr)
    self->pageEnabled = *(const uint8_t*)self->enableInput != 0 ? 1 : 0;
  if (!self->pageEnabled)
  {
    // Switching the page on again is a fresh start: no waiting left from an earlier failure.
    _InlinePage_ResetRetry(self);
    if (self->page != nullptr)
      _InlinePage_Remove(self);
  }
  else if (self->page == nullptr)
    _InlinePage_Build(self, now);
  // Checked apart from the branches above, so a page built in this pass also runs in this pass.
  if (self->page != nullptr)
    Logic_Work(self->page, now, tick);
}

static void _InlinePage_Dispose(void* instance)
{
  Logics_InlinePage* self = (Logics_InlinePage*)instance;
  if (self == nullptr)
    return;
  Logic_Dispose(self->page);
  WAllocator_Free(self);
}

int32_t Logics_InlinePage_Initialize(LogicBlock* block, void** instance)
{
  Logics_InlinePage* self = (Logics_InlinePage*)WAllocator_Calloc(sizeof(Logics_InlinePage));
  if (self == nullptr)
    return -1;
  self->block = block;
  // Enabled is the default, set before the constant is read. The page itself is not built here but
  // by the first enabled run of Work.
  self->pageEnabled = 1;
  LogicBlock_GetConstant_BOOL(block, "Enabled", &self->pageEnabled);
  _InlinePage_ResetRetry(self);
  block->GetOutputPtr = _InlinePage_GetOutputPtr;
  block->GetInputPtr = _InlinePage_GetInputPtr;
  block->Work = _InlinePage_Work;
  block->Dispose = _InlinePage_Dispose;
  *instance = self;
  return 0;
}

int32_t Logics_InlinePage_Register(void)
{
  return LogicBlockType_Register(LOGICS_TYPE_INLINEPAGE, "InlinePage", Logics_InlinePage_Initialize);
}
