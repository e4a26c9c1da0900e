// The front panel as a service ("Oled"): keeps the pages and fonts that app bundles deliver,
// resolves font names and point values for the page view, drives navigation and PIN entry from the
// knob and button, and on the board master's render tick draws the current screen, dimming the
// OLED after 30 s without input. One service per process, in g_OledService; every call without it
// returns -1 or does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include <jansson.h>

#include "Libs/LinkedList.h"
#include "Libs/Veritane/Oled/OledNav.h"
#include "Libs/Veritane/Oled/OledPin.h"
#include "Libs/Veritane/Oled/OledView.h"

struct Display;
struct Service;

#define OLEDSERVICE_BUNDLE_ID_MAX 36
#define OLEDSERVICE_PAGE_ID_MAX 36
#define OLEDSERVICE_FONT_NAME_MAX 63
#define OLEDSERVICE_IDLE_MS 30000
#define OLEDSERVICE_RENDER_MS 200
#define OLEDSERVICE_PIN_RENDER_MS 40
#define OLEDSERVICE_READING_TEXT_SIZE 160

struct OledService_Page
{
  char bundleId[OLEDSERVICE_BUNDLE_ID_MAX + 1];
  char pageId[OLEDSERVICE_PAGE_ID_MAX + 1];
  json_t* document; // one reference, released with the record
  uint8_t pinned;   // "pinnedToHome" and an "icon"
  const char* name; // inside the document; null when it has none
  uint8_t hasIcon;
};

struct OledService_Font
{
  char bundleId[OLEDSERVICE_BUNDLE_ID_MAX + 1]; // of the bundle that registered it first
  char name[OLEDSERVICE_FONT_NAME_MAX + 1];
  uint8_t* data; // own copy, checked with Display_FontCheck
  size_t size;
  int32_t refCount;
};

struct OledService
{
  Service* service;
  LinkedList pages; // OledService_Page, in registration order
  LinkedList fonts; // OledService_Font
  OledNav nav;      // its redraw flag is the service's redraw request
  OledPin pin;
  uint8_t pinMode;
  int32_t dialPosition; // 1/256 steps, 0..25599, chasing the PIN's dial value
  OledView_Context viewContext;
  uint64_t nextRenderMS; // 0: at once
  uint8_t input;         // an input event came since the last render tick
  uint64_t lastInputMS;  // 0: not yet set
  uint8_t asleep;        // the OLED was switched off for idleness
  uint8_t pressFromHome; // the button went down while the home screen was shown
  char readingText[OLEDSERVICE_READING_TEXT_SIZE]; // text of the last point reading
};

extern OledService* g_OledService;
extern const char g_OledService_ID[]; // "5e7c1a04-3f2b-49d6-bd11-7a0c8e2f4b93"

// Controller start and stop. Initialize: 0; -1 no memory; -2 the registry refused the service.
int32_t OledService_Initialize(void);
void OledService_Dispose(void);

// Bundles. RegisterPage keeps a reference to the document: 0; -1 no service, bundle id or document;
// -2 the document has no "id"; -3 no memory. A page of the same bundle and id is replaced.
int32_t OledService_RegisterPage(const char* bundleId, json_t* page);
// 0 registered (a font of that name only gains a reference); -1 no service, a missing argument,
// size 0 or data that is no valid font; -2 or -3 no memory.
int32_t OledService_RegisterFont(const char* bundleId, const char* name, const uint8_t* data, size_t size);
// 0 removed; -1 not found or a missing argument.
int32_t OledService_UnregisterPage(const char* bundleId, const char* pageId);
// 0 one reference dropped (the font goes with the last); -1 no service or no such font.
int32_t OledService_UnregisterFont(const char* bundleId, const char* name);
// 0 every page and font of the bundle removed; -1 no service or no bundle id.
int32_t OledService_UnregisterBundle(const char* bundleId);

// Input from the board master; each also counts as activity that wakes the panel.
void OledService_OnRotary(int32_t steps);
void OledService_OnButtonDown(uint64_t nowMS);
void OledService_OnButtonUp(uint64_t nowMS);
// A press already classified (0 short, 1 long, 2 very long).
void OledService_OnButton(int32_t pressClass);

// Idle dimming, press timing and drawing; the board master calls it about every 10 ms. The middle
// argument is unused.
void OledService_RenderTick(Display* display, void* unused, uint64_t nowMS);

// Registry callbacks. Stop removes every page and font: -1 without the service, else 0.
int32_t OledService_Start(void* context);
int32_t OledService_Stop(void* context);

// Lookups (the first registered wins) and the home order.
OledService_Page* OledService_FindPageById(const char* pageId);
OledService_Font* OledService_FindFontByName(const char* name);
// The pinned pages sorted for the home screen into a new array (*out, WAllocator_Free it); the
// count, or -1 when no memory.
int32_t OledService_CollectPinned(OledService_Page*** out);
// By name without regard to case (none counts as empty), then by page id.
int32_t OledService_HomeCompare(const OledService_Page* a, const OledService_Page* b);

// The view context's resolvers (user data: the service record).
const uint8_t* OledService_FontResolver(const char* fontName, void* userData);
int32_t OledService_PointResolver(const char* pointReference, OledView_PointReading* reading, void* userData);

// The navigation port.
int32_t OledNavPort_PageExists(void* context, const char* pageId);
int32_t OledNavPort_FocusableCount(void* context, const char* pageId);
int32_t OledNavPort_ContentHeight(void* context, const char* pageId);
int32_t OledNavPort_ElementBounds(void* context, const char* pageId, int32_t index, int32_t* x, int32_t* y,
                                  int32_t* width, int32_t* height);
const char* OledNavPort_FocusedLink(void* context, const char* pageId, int32_t index);
int32_t OledNavPort_HomepageCount(void* context);
const char* OledNavPort_HomepagePageIdAt(void* context, int32_t index);
