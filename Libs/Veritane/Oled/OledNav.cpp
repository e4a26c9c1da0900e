#include "Libs/Veritane/Oled/OledNav.h"

#include <cstring>

static int32_t _OledNav_Clamp(int64_t value, int32_t low, int32_t high)
{
  if (value < low)
    return low;
  if (value > high)
    return high;
  return (int32_t)value;
}

static int32_t _OledNav_FocusableCount(const OledNav* nav, const char* pageId)
{
  if (nav->port.FocusableCount == nullptr || pageId == nullptr)
    return 0;
  return nav->port.FocusableCount(nav->port.context, pageId);
}

static int32_t _OledNav_MaxScroll(const OledNav* nav, const char* pageId)
{
  int32_t height = OLEDNAV_VIEWPORT_HEIGHT;
  if (nav->port.ContentHeight != nullptr)
    height = nav->port.ContentHeight(nav->port.context, pageId);
  return height > OLEDNAV_VIEWPORT_HEIGHT ? height - OLEDNAV_VIEWPORT_HEIGHT : 0;
}

void OledNav_Initialize(OledNav* nav, const OledNavPort* port)
{
  if (nav == nullptr)
    return;
  memset(nav, 0, sizeof(*nav));
  nav->focusedIndex = -1;
  nav->redraw = 1;
  if (port != nullptr)
    nav->port = *port;
}

void OledNav_Push(OledNav* nav, const char* pageId)
{
  if (nav == nullptr || pageId == nullptr || pageId[0] == '\0')
    return;
  if (nav->port.PageExists != nullptr && nav->port.PageExists(nav->port.context, pageId) == 0)
    return;
  if (nav->depth >= OLEDNAV_STACK_DEPTH)
    return;
  char* entry = nav->stack[nav->depth];
  strncpy(entry, pageId, OLEDNAV_PAGE_ID_MAX);
  entry[OLEDNAV_PAGE_ID_MAX] = '\0';
  nav->depth++;
  nav->focusedIndex = _OledNav_FocusableCount(nav, entry) > 0 ? 0 : -1;
  nav->scrollOffset = 0;
  nav->redraw = 1;
}

void OledNav_RestoreViewForCurrent(OledNav* nav)
{
  if (nav == nullptr)
    return;
  nav->scrollOffset = 0;
  const char* current = OledNav_CurrentPageId(nav);
  nav->focusedIndex = (current != nullptr && _OledNav_FocusableCount(nav, current) > 0) ? 0 : -1;
}

void OledNav_Pop(OledNav* nav)
{
  if (nav == nullptr)
    return;
  if (nav->depth > 0)
    nav->depth--;
  OledNav_RestoreViewForCurrent(nav);
  nav->redraw = 1;
}

void OledNav_PopToHome(OledNav* nav)
{
  if (nav == nullptr)
    return;
  nav->depth = 0;
  OledNav_RestoreViewForCurrent(nav);
  nav->redraw = 1;
}

const char* OledNav_CurrentPageId(const OledNav* nav)
{
  if (nav == nullptr || nav->depth <= 0 || nav->depth > OLEDNAV_STACK_DEPTH)
    return nullptr;
  return nav->stack[nav->depth - 1];
}

void OledNav_ReconcileAfterRemoval(OledNav* nav, const char* pageId)
{
  if (nav == nullptr)
    return;
  if (pageId != nullptr)
  {
    for (int32_t k = nav->depth - 1; k >= 0; k--)
    {
      if (strcmp(nav->stack[k], pageId) == 0)
      {
        nav->depth = k;
        break;
      }
    }
  }
  while (nav->depth > 0 &&
         (nav->port.PageExists == nullptr || nav->port.PageExists(nav->port.context, nav->stack[nav->depth - 1]) == 0))
    nav->depth--;
  OledNav_RestoreViewForCurrent(nav);
  nav->redraw = 1;
}

void OledNav_OnRotary(OledNav* nav, int32_t steps)
{
  if (nav == nullptr || steps == 0)
    return;
  const char* current = OledNav_CurrentPageId(nav);
  if (current == nullptr)
  {
    int32_t count = nav->port.HomepageCount != nullptr ? nav->port.HomepageCount(nav->port.context) : 0;
    if (count < 1)
    {
      nav->homeIndex = 0;
      nav->homeIndexCopy = 0;
      return;
    }
    nav->homeIndex = _OledNav_Clamp((int64_t)nav->homeIndex + steps, 0, count - 1);
    nav->homeIndexCopy = nav->homeIndex;
    nav->redraw = 1;
    return;
  }

  int32_t focusable = _OledNav_FocusableCount(nav, current);
  if (focusable > 0)
  {
    nav->focusedIndex = _OledNav_Clamp((int64_t)nav->focusedIndex + steps, 0, focusable - 1);
    int32_t x = 0, y = 0, width = 0, height = 0;
    if (nav->port.ElementBounds != nullptr &&
        nav->port.ElementBounds(nav->port.context, current, nav->focusedIndex, &x, &y, &width, &height) == 1)
    {
      int64_t bottom = (int64_t)y + height;
      if (y < nav->scrollOffset)
        nav->scrollOffset = y;
      else if (bottom > (int64_t)nav->scrollOffset + OLEDNAV_VIEWPORT_HEIGHT)
        nav->scrollOffset = _OledNav_Clamp(bottom - OLEDNAV_VIEWPORT_HEIGHT, INT32_MIN, INT32_MAX);
    }
    int32_t maxScroll = nav->port.ContentHeight != nullptr ? _OledNav_MaxScroll(nav, current) : 0;
    nav->scrollOffset = _OledNav_Clamp(nav->scrollOffset, 0, maxScroll);
  }
  else
  {
    int64_t moved = (int64_t)nav->scrollOffset + (int64_t)steps * 8;
    nav->scrollOffset = _OledNav_Clamp(moved, 0, _OledNav_MaxScroll(nav, current));
  }
  nav->redraw = 1;
}

void OledNav_OnButtonDown(OledNav* nav, uint64_t nowMS)
{
  if (nav == nullptr)
    return;
  nav->buttonDownMS = nowMS;
  nav->pressState = 0;
}

void OledNav_OnButtonTick(OledNav* nav, uint64_t nowMS)
{
  if (nav == nullptr || nav->buttonDownMS == 0 || nav->pressState >= 2)
    return;
  uint64_t held = nowMS >= nav->buttonDownMS ? nowMS - nav->buttonDownMS : 0;
  if (held >= OLEDNAV_VERY_LONG_PRESS_MS)
  {
    OledNav_PopToHome(nav);
    nav->pressState = 2;
  }
  else if (held >= OLEDNAV_LONG_PRESS_MS && nav->pressState != 1)
  {
    OledNav_Pop(nav);
    nav->pressState = 1;
  }
}

void OledNav_OnButtonUp(OledNav* nav, uint64_t nowMS)
{
  if (nav == nullptr)
    return;
  // A release without its press (the press went to the PIN entry, or its report was lost) must
  // not count as a press held since time 0.
  if (nav->buttonDownMS == 0)
  {
    nav->pressState = 0;
    return;
  }
  uint64_t held = nowMS >= nav->buttonDownMS ? nowMS - nav->buttonDownMS : 0;
  int32_t state = nav->pressState;
  nav->buttonDownMS = 0;
  nav->pressState = 0;
  if (state == 0)
    OledNav_OnButton(nav, OledNav_ClassifyPress(0, held));
}

void OledNav_OnButton(OledNav* nav, int32_t pressClass)
{
  if (nav == nullptr)
    return;
  if (pressClass == OLEDNAV_PRESS_LONG)
    OledNav_Pop(nav);
  else if (pressClass == OLEDNAV_PRESS_VERY_LONG)
    OledNav_PopToHome(nav);
  else if (pressClass == OLEDNAV_PRESS_SHORT)
  {
    const char* current = OledNav_CurrentPageId(nav);
    const char* target = nullptr;
    if (current != nullptr)
    {
      if (nav->port.FocusedLink != nullptr && nav->focusedIndex >= 0)
        target = nav->port.FocusedLink(nav->port.context, current, nav->focusedIndex);
    }
    else if (nav->port.HomepagePageIdAt != nullptr)
      target = nav->port.HomepagePageIdAt(nav->port.context, nav->homeIndex);
    if (target != nullptr && target[0] != '\0')
    {
      // The port's text may live only until its next call; Push asks the port again.
      char id[OLEDNAV_PAGE_ID_MAX + 2];
      strncpy(id, target, sizeof(id) - 1);
      id[sizeof(id) - 1] = '\0';
      OledNav_Push(nav, id);
    }
  }
  nav->redraw = 1;
}

int32_t OledNav_ClassifyPress(uint8_t veryLong, uint64_t heldMS)
{
  if (veryLong != 0 || heldMS >= OLEDNAV_VERY_LONG_PRESS_MS)
    return OLEDNAV_PRESS_VERY_LONG;
  if (heldMS >= OLEDNAV_LONG_PRESS_MS)
    return OLEDNAV_PRESS_LONG;
  return OLEDNAV_PRESS_SHORT;
}
