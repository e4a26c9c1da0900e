// The one formula language of the automation services: a metric's value per slot and a report's
// cell per row and column, e.g. "delta(energy) * 1000". A definition parses its text once against its
// named sources into a tree, then evaluates the tree over each span's aggregates (MetricsAggregate.h)
// many times. Texts come from sessions, so the parser bounds how deep a tree may grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct MetricsAggregate;

enum
{
  MetricsExpression_Kind_Constant = 0,
  MetricsExpression_Kind_Source = 1,
  MetricsExpression_Kind_Binary = 2,
  MetricsExpression_Kind_Unary = 3,
};

// Function codes of a source node, in the order of the aggregate fields they read.
enum
{
  MetricsExpression_Function_Delta = 0,
  MetricsExpression_Function_Last = 1,
  MetricsExpression_Function_First = 2,
  MetricsExpression_Function_Avg = 3, // "avg" or "mean"
  MetricsExpression_Function_Min = 4,
  MetricsExpression_Function_Max = 5,
  MetricsExpression_Function_Sum = 6,
  MetricsExpression_Function_Count = 7,
};

// Numbers and identifiers are read up to this many characters.
constexpr int32_t MetricsExpression_TokenMax = 63;
// Groups and unary minus nest at most this deep: each level is a recursion of the parser.
constexpr int32_t MetricsExpression_MaxNesting = 64;
// A tree is at most this high (a chain of n terms is n high): evaluation and disposal recurse.
constexpr int32_t MetricsExpression_MaxHeight = 256;

struct MetricsExpressionNode
{
  int32_t kind;
  union
  {
    float constant;
    struct
    {
      int32_t function;
      int32_t source; // index into the definition's sources and the aggregate array
    } aggregate;
    struct
    {
      char op; // '+', '-', '*' or '/'
      MetricsExpressionNode* left;
      MetricsExpressionNode* right;
    } binary;
    struct
    {
      char op; // '-'
      MetricsExpressionNode* child;
    } unary;
  } payload;
  int32_t height; // 1 for a leaf
};

struct MetricsExpressionParser
{
  const char* text;
  int32_t position;
  int32_t length;
  const void* sources; // records whose first member is the id text
  int32_t sourceCount;
  size_t sourceStride;
  uint8_t error;
  int32_t nesting;
};

// Construction.
// The tree of text, or null (every failure logs; no text logs nothing). sources is an array of
// sourceCount records of sourceStride bytes each whose first member is the source's id text (a char
// pointer, may be null); identifiers match it exactly, the first equal one wins.
MetricsExpressionNode* MetricsExpression_Parse(const char* text, const void* sources, int32_t sourceCount,
                                               size_t sourceStride);
// A definition's own source records (MetricsSource, ReportSource): their first member must be "id".
template <typename Source>
inline MetricsExpressionNode* MetricsExpression_Parse(const char* text, const Source* sources, int32_t sourceCount)
{
  static_assert(std::is_standard_layout_v<Source> && offsetof(Source, id) == 0,
                "the parser reads a source's id as its first member");
  static_assert(std::is_convertible_v<decltype(Source::id), const char*>, "a source's id is its text");
  return MetricsExpression_Parse(text, (const void*)sources, sourceCount, sizeof(Source));
}
// Frees the whole tree; null is allowed.
void MetricsExpression_Dispose(MetricsExpressionNode* tree);

// Evaluation over aggregates[0..count-1], in the order of the sources the tree was parsed against.
// 1 when every aggregate the tree reads is available; 0 otherwise, and for no tree or no array.
int32_t MetricsExpression_CanEvaluate(const MetricsExpressionNode* tree, const MetricsAggregate* aggregates,
                                      int32_t count);
// The value in float arithmetic (may be infinite or NaN; x / 0 is 0); 0 for no tree or no array.
// Availability is not checked: call CanEvaluate first.
float MetricsExpression_Evaluate(const MetricsExpressionNode* tree, const MetricsAggregate* aggregates,
                                 int32_t count);
// Sets flags[i] = 1 for every source index i < count the tree reads; other flags stay as they are.
void MetricsExpression_CollectSources(const MetricsExpressionNode* tree, uint8_t* flags, int32_t count);
// The same for the sources the tree reads a meter delta of: the only ones worth interpolating.
void MetricsExpression_CollectDeltaSources(const MetricsExpressionNode* tree, uint8_t* flags, int32_t count);
