// The foreground loop's keyboard: tells, without blocking, whether a key waits on standard input.
#pragma once

// 1 when a character is waiting on standard input (it stays unread), else 0. Works when standard
// input is not a terminal or has been closed.
int kbhit(void);
