#include "Libs/Veritane/Oled/OledService.h"

#include "Libs/ComValue.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Veritane/Display/Display.h"
#include "Libs/Veritane/Oled/SH1106.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

static const char* s_Tag = "Oled";

OledService* g_OledService = nullptr;
const char g_OledService_ID[] = "5e7c1a04-3f2b-49d6-bd11-7a0c8e2f4b93";

#define OLEDSERVICE_DIAL_STEPS 25600
#define OLEDSERVICE_DIAL_HALF 12800
#define OLEDSERVICE_DIAL_SNAP 64

static void _OledService_CopyId(char* out, const char* id, size_t max)
{
  strncpy(out, id, max);
  out[max] = '\0';
}

// Ids are stored cut; a caller naming a bundle or page by its full text still means the stored one.
static int _OledService_SameStoredId(const char* stored, const char* given, size_t max)
{
  return strncmp(stored, given, max) == 0 && strlen(stored) == std::min(strlen(given), max);
}

/* ------------------------------------------------------------ lookups */

OledService_Page* OledService_FindPageById(const char* pageId)
{
  if (g_OledService == nullptr || pageId == nullptr)
    return nullptr;
  for (LinkedListNode* node = g_OledService->pages.first; node != nullptr; node = node->next)
  {
    OledService_Page* page = (OledService_Page*)node->value;
    if (strcmp(page->pageId, pageId) == 0)
      return page;
  }
  return nullptr;
}

OledService_Font* OledService_FindFontByName(const char* name)
{
  if (g_OledService == nullptr || name == nullptr)
    return nullptr;
  for (LinkedListNode* node = g_OledService->fonts.first; node != nullptr; node = node->next)
  {
    OledService_Font* font = (OledService_Font*)node->value;
    if (strcmp(font->name, name) == 0)
      return font;
  }
  return nullptr;
}

int32_t OledService_HomeCompare(const OledService_Page* a, const OledService_Page* b)
{
  int32_t byName = strcasecmp(a->name != nullptr ? a->name : "", b->name != nullptr ? b->name : "");
  if (byName != 0)
    return byName;
  return strcmp(a->pageId, b->pageId);
}

int32_t OledService_CollectPinned(OledService_Page*** out)
{
  if (out == nullptr)
    return -1;
  *out = nullptr;
  int32_t count = OledNavPort_HomepageCount(g_OledService);
  if (count == 0)
    return 0;
  OledService_Page** pinned = (OledService_Page**)WAllocator_Calloc(sizeof(OledService_Page*) * count);
  if (pinned == nullptr)
    return -1;
  int32_t filled = 0;
  for (LinkedListNode* node = g_OledService->pages.first; node != nullptr; node = node->next)
  {
    OledService_Page* page = (OledService_Page*)node->value;
    if (page->pinned)
      pinned[filled++] = page;
  }
  std::stable_sort(pinned, pinned + count, [](const OledService_Page* a, const OledService_Page* b) {
    return OledService_HomeCompare(a, b) < 0;
  });
  *out = pinned;
  return count;
}

/* ------------------------------------------------------------ view context */

const uint8_t* OledService_FontResolver(const char* fontName, void* userData)
{
  (void)userData;
  OledService_Font* font = OledService_FindFontByName(fontName);
  if (font != nullptr)
    return font->data;
  return Monospaced_plain_8;
}

int32_t OledService_PointResolver(const char* pointReference, OledView_PointReading* reading, void* userData)
{
  if (reading == nullptr)
    return 0;
  memset(reading, 0, sizeof(*reading));
  reading->kind = OLEDVIEW_READING_NONE;
  OledService* service = (OledService*)userData;
  if (service == nullptr || pointReference == nullptr)
    return 0;
  VirtualPoint* point = nullptr;
  if (VirtualManager_GetPoint(pointReference, &point) != 0 || point == nullptr)
    return 0;
  ComValue value;
  ComValue_Clear(&value);
  // Reading an input adopts a value that just arrived; an output's value is its owner's to move.
  int32_t rc = point->direction == 1 ? VirtualPoint_PeekValue(point, &value) : VirtualPoint_GetValue(point, &value);
  if (rc < 0)
    return 0;
  reading->unit = point->unit;
  if (value.type == ComValue_Type_BOOL)
  {
    reading->kind = OLEDVIEW_READING_BOOL;
    reading->truth = ComValue_ToBool(&value);
  }
  else if (value.type == ComValue_Type_STRING)
  {
    const char* text = ComValue_ToString(&value);
    _OledService_CopyId(service->readingText, text != nullptr ? text : "", sizeof(service->readingText) - 1);
    reading->kind = OLEDVIEW_READING_TEXT;
    reading->text = service->readingText;
  }
  else
  {
    reading->kind = OLEDVIEW_READING_NUMBER;
    reading->number = ComValue_ToDouble(&value);
  }
  return 1;
}

/* ------------------------------------------------------------ navigation port */

static json_t* _OledService_Document(const char* pageId)
{
  OledService_Page* page = OledService_FindPageById(pageId);
  return page != nullptr ? page->document : nullptr;
}

int32_t OledNavPort_PageExists(void* context, const char* pageId)
{
  (void)context;
  return OledService_FindPageById(pageId) != nullptr;
}

int32_t OledNavPort_FocusableCount(void* context, const char* pageId)
{
  (void)context;
  json_t* document = _OledService_Document(pageId);
  return document != nullptr ? OledView_FocusableCount(document) : 0;
}

int32_t OledNavPort_ContentHeight(void* context, const char* pageId)
{
  OledService* service = (OledService*)context;
  json_t* document = _OledService_Document(pageId);
  if (document == nullptr || service == nullptr)
    return OLEDNAV_VIEWPORT_HEIGHT;
  return OledView_ContentHeight(document, &service->viewContext);
}

int32_t OledNavPort_ElementBounds(void* context, const char* pageId, int32_t index, int32_t* x, int32_t* y,
                                  int32_t* width, int32_t* height)
{
  OledService* service = (OledService*)context;
  json_t* document = _OledService_Document(pageId);
  if (document == nullptr || service == nullptr)
    return 0;
  return OledView_ElementBounds(document, index, x, y, width, height, &service->viewContext);
}

const char* OledNavPort_FocusedLink(void* context, const char* pageId, int32_t index)
{
  (void)context;
  json_t* document = _OledService_Document(pageId);
  return document != nullptr ? OledView_FocusedLink(document, index) : nullptr;
}

int32_t OledNavPort_HomepageCount(void* context)
{
  (void)context;
  if (g_OledService == nullptr)
    return 0;
  int32_t count = 0;
  for (LinkedListNode* node = g_OledService->pages.first; node != nullptr; node = node->next)
    count += ((OledService_Page*)node->value)->pinned != 0;
  return count;
}

const char* OledNavPort_HomepagePageIdAt(void* context, int32_t index)
{
  (void)context;
  OledService_Page** pinned = nullptr;
  int32_t count = OledService_CollectPinned(&pinned);
  const char* id = (index >= 0 && index < count) ? pinned[index]->pageId : nullptr;
  WAllocator_Free(pinned);
  return id;
}

/* ------------------------------------------------------------ pages and fonts */

static void _OledService_FreePage(OledService_Page* page)
{
  if (page->document != nullptr)
    json_decref(page->document);
  WAllocator_Free(page);
}

static void _OledService_FreeFont(OledService_Font* font)
{
  WAllocator_Free(font->data);
  WAllocator_Free(font);
}

int32_t OledService_RegisterPage(const char* bundleId, json_t* page)
{
  OledService* service = g_OledService;
  if (service == nullptr || bundleId == nullptr || page == nullptr)
    return -1;
  const char* id = json_string_value(json_object_get(page, "id"));
  if (id == nullptr)
    return -2;
  char pageId[OLEDSERVICE_PAGE_ID_MAX + 1];
  _OledService_CopyId(pageId, id, OLEDSERVICE_PAGE_ID_MAX);
  OledService_UnregisterPage(bundleId, pageId);

  OledService_Page* record = (OledService_Page*)WAllocator_Calloc(sizeof(OledService_Page));
  if (record == nullptr)
    return -3;
  _OledService_CopyId(record->bundleId, bundleId, OLEDSERVICE_BUNDLE_ID_MAX);
  memcpy(record->pageId, pageId, sizeof(pageId));
  record->name = json_string_value(json_object_get(page, "name"));
  record->hasIcon = json_is_object(json_object_get(page, "icon")) ? 1 : 0;
  record->pinned = (json_is_true(json_object_get(page, "pinnedToHome")) && record->hasIcon) ? 1 : 0;
  if (LinkedList_AddLast(&service->pages, record) != 0)
  {
    WAllocator_Free(record);
    return -3;
  }
  record->document = json_incref(page);
  service->nav.redraw = 1;
  VLOG_INF(s_Tag, "Registered page \"%s\" (%s) from bundle %s", record->name != nullptr ? record->name : "?",
           record->pageId, record->bundleId);
  return 0;
}

int32_t OledService_UnregisterPage(const char* bundleId, const char* pageId)
{
  OledService* service = g_OledService;
  if (service == nullptr || bundleId == nullptr || pageId == nullptr)
    return -1;
  for (LinkedListNode* node = service->pages.first; node != nullptr; node = node->next)
  {
    OledService_Page* page = (OledService_Page*)node->value;
    if (!_OledService_SameStoredId(page->bundleId, bundleId, OLEDSERVICE_BUNDLE_ID_MAX) ||
        !_OledService_SameStoredId(page->pageId, pageId, OLEDSERVICE_PAGE_ID_MAX))
      continue;
    OledNav_ReconcileAfterRemoval(&service->nav, page->pageId);
    LinkedList_Remove(&service->pages, page);
    _OledService_FreePage(page);
    service->nav.redraw = 1;
    return 0;
  }
  return -1;
}

int32_t OledService_RegisterFont(const char* bundleId, const char* name, const uint8_t* data, size_t size)
{
  OledService* service = g_OledService;
  if (service == nullptr || bundleId == nullptr || name == nullptr || data == nullptr || size == 0)
    return -1;
  // Drawing trusts a font's table, so bytes from a bundle must prove they stay within themselves
  // before any glyph of them is drawn.
  int32_t check = Display_FontCheck(data, size);
  if (check != 0)
  {
    VLOG_ERR(s_Tag, "Refused font \"%s\" from bundle %s: Display_FontCheck: %i", name, bundleId, check);
    return -1;
  }
  OledService_Font* existing = OledService_FindFontByName(name);
  if (existing != nullptr)
  {
    existing->refCount++;
    return 0;
  }
  OledService_Font* font = (OledService_Font*)WAllocator_Calloc(sizeof(OledService_Font));
  if (font == nullptr)
    return -2;
  font->data = (uint8_t*)WAllocator_Calloc(size);
  if (font->data == nullptr)
  {
    WAllocator_Free(font);
    return -3;
  }
  memcpy(font->data, data, size);
  font->size = size;
  font->refCount = 1;
  _OledService_CopyId(font->bundleId, bundleId, OLEDSERVICE_BUNDLE_ID_MAX);
  _OledService_CopyId(font->name, name, OLEDSERVICE_FONT_NAME_MAX);
  if (LinkedList_AddLast(&service->fonts, font) != 0)
  {
    _OledService_FreeFont(font);
    return -3;
  }
  VLOG_INF(s_Tag, "Registered font \"%s\" (%u bytes) from bundle %s", font->name, (unsigned)size, font->bundleId);
  return 0;
}

static void _OledService_DropFont(OledService* service, OledService_Font* font)
{
  if (--font->refCount > 0)
    return;
  LinkedList_Remove(&service->fonts, font);
  _OledService_FreeFont(font);
}

int32_t OledService_UnregisterFont(const char* bundleId, const char* name)
{
  (void)bundleId;
  OledService* service = g_OledService;
  if (service == nullptr)
    return -1;
  OledService_Font* font = OledService_FindFontByName(name);
  if (font == nullptr)
    return -1;
  _OledService_DropFont(service, font);
  return 0;
}

int32_t OledService_UnregisterBundle(const char* bundleId)
{
  OledService* service = g_OledService;
  if (service == nullptr || bundleId == nullptr)
    return -1;
  LinkedListNode* node = service->pages.first;
  while (node != nullptr)
  {
    OledService_Page* page = (OledService_Page*)node->value;
    node = node->next;
    if (_OledService_SameStoredId(page->bundleId, bundleId, OLEDSERVICE_BUNDLE_ID_MAX))
    {
      OledNav_ReconcileAfterRemoval(&service->nav, page->pageId);
      LinkedList_Remove(&service->pages, page);
      _OledService_FreePage(page);
    }
  }
  // A font whose record names the bundle goes with it, whatever other bundles still count on it.
  for (;;)
  {
    OledService_Font* owned = nullptr;
    for (LinkedListNode* f = service->fonts.first; f != nullptr && owned == nullptr; f = f->next)
    {
      OledService_Font* font = (OledService_Font*)f->value;
      if (_OledService_SameStoredId(font->bundleId, bundleId, OLEDSERVICE_BUNDLE_ID_MAX))
        owned = font;
    }
    if (owned == nullptr)
      break;
    _OledService_DropFont(service, owned);
  }
  service->nav.redraw = 1;
  return 0;
}

/* ------------------------------------------------------------ input */

void OledService_OnRotary(int32_t steps)
{
  OledService* service = g_OledService;
  if (service == nullptr)
    return;
  service->input = 1;
  if (service->pinMode)
    OledPin_OnRotary(&service->pin, steps);
  else
    OledNav_OnRotary(&service->nav, steps);
}

void OledService_OnButtonDown(uint64_t nowMS)
{
  OledService* service = g_OledService;
  if (service == nullptr)
    return;
  service->input = 1;
  if (service->pinMode)
    OledPin_OnButtonDown(&service->pin, nowMS);
  else
  {
    OledNav_OnButtonDown(&service->nav, nowMS);
    service->pressFromHome = service->nav.depth == 0;
  }
}

void OledService_OnButtonUp(uint64_t nowMS)
{
  OledService* service = g_OledService;
  if (service == nullptr)
    return;
  service->input = 1;
  if (service->pinMode)
    OledPin_OnButtonUp(&service->pin);
  else
    OledNav_OnButtonUp(&service->nav, nowMS);
}

void OledService_OnButton(int32_t pressClass)
{
  OledService* service = g_OledService;
  if (service == nullptr)
    return;
  service->input = 1;
  if (!service->pinMode)
    OledNav_OnButton(&service->nav, pressClass);
}

/* ------------------------------------------------------------ render tick */

static SH1106* _OledService_Oled(Display* display)
{
  return (SH1106*)display->userData;
}

static void _OledService_OpenPin(OledService* service)
{
  OledPin_Initialize(&service->pin);
  service->dialPosition = service->pin.dialValue * 256;
  service->pinMode = 1;
  service->nextRenderMS = 0;
  // The rest of the press that opened the entry belongs to nobody.
  service->nav.buttonDownMS = 0;
  service->nav.pressState = 0;
}

// The dial eases toward the selected number the shorter way round, halving the distance per frame.
static int32_t _OledService_StepDial(int32_t position, int32_t target)
{
  int32_t forward = ((target - position) % OLEDSERVICE_DIAL_STEPS + OLEDSERVICE_DIAL_STEPS) % OLEDSERVICE_DIAL_STEPS;
  if (forward >= 1 && forward <= OLEDSERVICE_DIAL_HALF)
    position = forward <= OLEDSERVICE_DIAL_SNAP ? target : position + forward / 2;
  else if (forward > OLEDSERVICE_DIAL_HALF)
  {
    int32_t back = OLEDSERVICE_DIAL_STEPS - forward;
    position = back <= OLEDSERVICE_DIAL_SNAP ? target : position - back / 2;
  }
  return (position % OLEDSERVICE_DIAL_STEPS + OLEDSERVICE_DIAL_STEPS) % OLEDSERVICE_DIAL_STEPS;
}

static void _OledService_RenderPin(OledService* service, Display* display, uint64_t nowMS)
{
  if (nowMS < service->nextRenderMS)
    return;
  service->nextRenderMS = nowMS + OLEDSERVICE_PIN_RENDER_MS;
  int32_t target = (service->pin.dialValue % 100) * 256;
  int32_t before = service->dialPosition;
  service->dialPosition = _OledService_StepDial(before, target);
  if (before == target && service->pin.redraw == 0)
    return;
  service->pin.redraw = 0;
  Display_Clear(display);
  OledView_RenderPinEntry(display, service->pin.digits, service->pin.digitIndex, OLEDPIN_DIGITS,
                          service->dialPosition, &service->viewContext);
  Display_Update(display, 0);
}

static void _OledService_RenderScreen(OledService* service, Display* display, uint64_t nowMS)
{
  if (nowMS < service->nextRenderMS && service->nav.redraw == 0)
    return;
  service->nextRenderMS = nowMS + OLEDSERVICE_RENDER_MS;
  service->nav.redraw = 0;
  Display_Clear(display);
  if (service->nav.depth > 0)
  {
    OledService_Page* page = OledService_FindPageById(OledNav_CurrentPageId(&service->nav));
    if (page == nullptr)
    {
      OledNav_PopToHome(&service->nav);
      service->nav.redraw = 1;
      return;
    }
    OledView_RenderPage(display, page->document, service->nav.scrollOffset, service->nav.focusedIndex,
                        &service->viewContext);
  }
  else
  {
    OledService_Page** pinned = nullptr;
    int32_t count = OledService_CollectPinned(&pinned);
    if (count < 0)
      count = 0;
    if (service->nav.homeIndex >= count)
      service->nav.homeIndex = count > 0 ? count - 1 : 0;
    if (service->nav.homeIndex < 0)
      service->nav.homeIndex = 0;
    service->nav.homeIndexCopy = service->nav.homeIndex;
    const json_t** documents = nullptr;
    if (count > 0)
      documents = (const json_t**)WAllocator_Calloc(sizeof(json_t*) * count);
    if (documents == nullptr)
      count = 0;
    for (int32_t i = 0; i < count; i++)
      documents[i] = pinned[i]->document;
    OledView_RenderHomepage(display, documents, count, service->nav.homeIndex, &service->viewContext);
    WAllocator_Free(documents);
    WAllocator_Free(pinned);
  }
  Display_Update(display, 0);
}

void OledService_RenderTick(Display* display, void* unused, uint64_t nowMS)
{
  (void)unused;
  OledService* service = g_OledService;
  if (service == nullptr || display == nullptr)
    return;

  if (service->input || service->lastInputMS == 0)
  {
    service->input = 0;
    service->lastInputMS = nowMS;
  }
  if (nowMS >= service->lastInputMS && nowMS - service->lastInputMS >= OLEDSERVICE_IDLE_MS)
  {
    if (!service->asleep)
    {
      if (display->userData != nullptr)
        SH1106_DisplayOff(_OledService_Oled(display));
      service->asleep = 1;
    }
    return;
  }
  if (service->asleep)
  {
    if (display->userData != nullptr)
      SH1106_DisplayOn(_OledService_Oled(display));
    service->asleep = 0;
    Display_Invalidate(display);
    service->nextRenderMS = 0;
    service->nav.redraw = 1;
  }

  if (service->pinMode)
  {
    OledPin_OnButtonTick(&service->pin, nowMS);
    int32_t status = OledPin_Status(&service->pin);
    if (status == OLEDPIN_STATUS_DONE)
    {
      service->pinMode = 0;
      service->nav.redraw = 1;
    }
    else if (status == OLEDPIN_STATUS_CANCELLED)
    {
      VLOG_INF(s_Tag, "PIN entry cancelled");
      service->pinMode = 0;
      service->nav.redraw = 1;
    }
  }
  else
  {
    OledNav_OnButtonTick(&service->nav, nowMS);
    // Only a press that began on the home screen opens the PIN entry: one held on a page steps
    // back to the home screen at 600 ms and would otherwise land in the PIN entry at once.
    if (service->nav.depth == 0 && service->nav.pressState > 0 && service->pressFromHome)
      _OledService_OpenPin(service);
  }

  if (service->pinMode)
    _OledService_RenderPin(service, display, nowMS);
  else
    _OledService_RenderScreen(service, display, nowMS);
}

/* ------------------------------------------------------------ construction */

int32_t OledService_Start(void* context)
{
  (void)context;
  return 0;
}

int32_t OledService_Stop(void* context)
{
  (void)context;
  OledService* service = g_OledService;
  if (service == nullptr)
    return -1;
  while (OledService_Page* page = (OledService_Page*)LinkedList_RemoveFirst(&service->pages))
    _OledService_FreePage(page);
  while (OledService_Font* font = (OledService_Font*)LinkedList_RemoveFirst(&service->fonts))
    _OledService_FreeFont(font);
  OledNav_PopToHome(&service->nav);
  return 0;
}

int32_t OledService_Initialize(void)
{
  if (g_OledService != nullptr)
    return 0;
  OledService* service = (OledService*)WAllocator_Calloc(sizeof(OledService));
  if (service == nullptr)
    return -1;
  LinkedList_Initialize(&service->pages);
  LinkedList_Initialize(&service->fonts);
  service->viewContext.fontResolver = OledService_FontResolver;
  service->viewContext.pointResolver = OledService_PointResolver;
  service->viewContext.userData = service;
  OledNavPort port = {service,
                      OledNavPort_PageExists,
                      OledNavPort_FocusableCount,
                      OledNavPort_ContentHeight,
                      OledNavPort_ElementBounds,
                      OledNavPort_FocusedLink,
                      OledNavPort_HomepageCount,
                      OledNavPort_HomepagePageIdAt};
  OledNav_Initialize(&service->nav, &port);
  int32_t rc = Services_Register(g_OledService_ID, "Oled", "3132438", 1, &service->service);
  if (rc != 0 || service->service == nullptr)
  {
    VLOG_ERR(s_Tag, "Services_Register: Failed to initialize Service for %s. Errorcode: %i", "Oled", rc);
    WAllocator_Free(service);
    return -2;
  }
  service->service->callbacks.start = OledService_Start;
  service->service->callbacks.stop = OledService_Stop;
  g_OledService = service;
  VLOG_INF(s_Tag, "OledService initialized");
  return 0;
}

void OledService_Dispose(void)
{
  OledService* service = g_OledService;
  if (service == nullptr)
    return;
  // The registry runs the stop callback while the global still names the record.
  if (service->service != nullptr)
    Services_Unregister(service->service);
  service->service = nullptr;
  OledService_Stop(service);
  LinkedList_Dispose(&service->pages);
  LinkedList_Dispose(&service->fonts);
  g_OledService = nullptr;
  WAllocator_Free(service);
}
