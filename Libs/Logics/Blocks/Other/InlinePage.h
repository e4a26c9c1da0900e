// The InlinePage block: a page (a whole logic application given in the block's "pageData") nested
// in an application and switched on and off at run time. While enabled the block builds the page,
// runs it inside the outer application's pass with the same time and tick, and passes the page's
// point blocks through as its own inputs and outputs by their "Name"; while disabled the page does
// not exist. A page that fails to build is tried again with a growing back-off, so a broken
// document does not rebuild (and log) on every pass.
#pragma once

#include <cstdint>

struct LogicBlock;
struct Logic;

enum
{
  LOGICS_TYPE_INLINEPAGE = 0,
};

// Seconds between failed builds: the first retry after the shortest, doubling up to the longest.
constexpr double Logics_InlinePage_RetryMinS = 1.0;
constexpr double Logics_InlinePage_RetryMaxS = 60.0;

struct Logics_InlinePage
{
  LogicBlock* block;
  void* enableInput;   // "PageEnable"
  uint8_t pageEnabled; // "PageEnabled", first from the constant "Enabled"
  uint8_t pageError;   // "PageError": the last build failed
  Logic* page;         // null while there is no page
  double nextBuild;    // monotonic seconds before which a failed build is not tried again; 0 none
  double retryDelay;   // the wait after the next failure
};

// Installs the type in the engine's type registry; the registry's result.
int32_t Logics_InlinePage_Register(void);

int32_t Logics_InlinePage_Initialize(LogicBlock* block, void** instance);
