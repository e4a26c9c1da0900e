// Metric and report formulas arrive as text through the services' sessions: any bytes must parse
// to a tree or to nothing, never recurse past the bounds, and a tree that parses must evaluate,
// report its availability and name only the sources it was given.
#include "Libs/Metrics/MetricsAggregate.h"
#include "Libs/Metrics/MetricsExpression.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

struct FuzzSource
{
  const char* id;
};

const FuzzSource s_Sources[] = {{"a"}, {"b"}, {nullptr}, {"energy"}};
const int32_t s_Count = 4;

int32_t Height(const MetricsExpressionNode* node)
{
  switch (node->kind)
  {
  case MetricsExpression_Kind_Binary:
  {
    int32_t left = Height(node->payload.binary.left);
    int32_t right = Height(node->payload.binary.right);
    return 1 + (left > right ? left : right);
  }
  case MetricsExpression_Kind_Unary:
    return 1 + Height(node->payload.unary.child);
  default:
    return 1;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > 1 << 16)
    return 0;
  // The first byte picks which aggregates are available; the rest is the text.
  uint8_t availability = size > 0 ? data[0] : 0;
  std::string text(size > 0 ? (const char*)data + 1 : "", size > 0 ? size - 1 : 0);
  MetricsExpressionNode* tree = MetricsExpression_Parse(text.c_str(), s_Sources, s_Count);
  if (tree == nullptr)
    return 0;
  if (Height(tree) > MetricsExpression_MaxHeight || tree->height != Height(tree))
    abort();

  MetricsAggregate aggregates[s_Count];
  memset(aggregates, 0, sizeof aggregates);
  for (int32_t i = 0; i < s_Count; i++)
  {
    aggregates[i].hasData = (availability >> i) & 1;
    aggregates[i].hasDelta = (availability >> (i + 4)) & 1;
    aggregates[i].sum = (float)(i + 1) * 1.5f;
    aggregates[i].count = i;
  }
  int32_t can = MetricsExpression_CanEvaluate(tree, aggregates, s_Count);
  if (can != 0 && can != 1)
    abort();
  (void)MetricsExpression_Evaluate(tree, aggregates, s_Count);
  // Fewer aggregates than sources must read nothing past the array.
  (void)MetricsExpression_Evaluate(tree, aggregates, 1);
  if (MetricsExpression_CanEvaluate(tree, aggregates, 0) != 0)
  {
    // Only constants are available without aggregates.
    uint8_t flags[s_Count] = {0, 0, 0, 0};
    MetricsExpression_CollectSources(tree, flags, s_Count);
    for (uint8_t flag : flags)
      if (flag != 0)
        abort();
  }
  uint8_t flags[s_Count + 1];
  memset(flags, 9, sizeof flags);
  MetricsExpression_CollectSources(tree, flags, s_Count);
  // The id-less source can never be referenced, and nothing past the count is touched.
  if (flags[2] != 9 || flags[s_Count] != 9)
    abort();
  for (int32_t i = 0; i < s_Count; i++)
    if (flags[i] != 9 && flags[i] != 1)
      abort();
  MetricsExpression_Dispose(tree);
  return 0;
}
