// Splits a URL into scheme, credentials, host, port, path, query and fragment for the HTTP client
// and the file-transfer client. The record owns a copy of the URL text and the parts point into
// that copy, so they live until yuarel_dispose.
#pragma once

#include <cstdint>

struct yuarel
{
  char* scheme;
  char* username;
  char* password;
  char* host;
  int32_t port;
  char* path; // behind the "/" after the host, without it
  char* query;
  char* fragment;
  char* copy; // owned
};

struct yuarel_param
{
  char* key;
  char* val; // null for a pair without "="
};

// 0; -1 null text; -2 shorter than 9 characters; -3 no memory; -4 malformed. Without a port the
// port is 443 for "https", else 80. On failure nothing stays allocated.
int32_t yuarel_init(yuarel* url, const char* text);
// Cuts text in place; 0, -1 malformed (including a port that is not a number from 1 to 65535).
int32_t yuarel_parse(yuarel* url, char* text);
void yuarel_dispose(yuarel* url);

// Terminates text at the first c and returns what follows; null when c does not occur.
char* find_and_terminate(char* text, char c);
// In place, empty segments skipped, at most capacity parts: the count; -1 for a null or empty path.
int32_t yuarel_split_path(char* path, char** parts, int32_t capacity);
// In place, at most capacity pairs: the count; -1 for a null or empty query.
int32_t yuarel_parse_query(char* query, char delimiter, yuarel_param* params, int32_t capacity);
