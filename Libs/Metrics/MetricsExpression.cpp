// Metric expressions: a recursive-descent parser over the text itself (one character of look-ahead,
// no token list) and the walks over the tree it builds.
#include "Libs/Metrics/MetricsExpression.h"

#include "Libs/Metrics/MetricsAggregate.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstdlib>
#include <cstring>

// Turns a formula such as "delta(a) / 1000" into a tree and later computes it from the aggregates
// of one slot. Parsing descends from sums to products to factors, and the first failure sets
// parser->error, frees what was built and returns null up the chain. Source names become indexes
// at parse time, so the aggregates must be passed in the order the sources had then. CanEvaluate
// should be asked before Evaluate, which answers 0 where something is missing and so cannot tell a
// gap from a real zero.
static const char* const s_Tag = "MetricsExpression";

struct _MetricsExpression_Function
{
  const char* name;
  int32_t code;
};

// Names are compared exactly, including case, and "mean" is a second name for avg.
static const _MetricsExpression_Function s_Functions[] = {
  {"delta", MetricsExpression_Function_Delta}, {"last", MetricsExpression_Function_Last},
  {"first", MetricsExpression_Function_First}, {"avg", MetricsExpression_Function_Avg},
  {"mean", MetricsExpression_Function_Avg},    {"min", MetricsExpression_Function_Min},
  {"max", MetricsExpression_Function_Max},     {"sum", MetricsExpression_Function_Sum},
  {"count", MetricsExpression_Function_Count},
};

/* ------------------------------------------------------------------ nodes */

static MetricsExpressionNode* _MetricsExpression_NewNode(int32_t kind)
{
  // The zeroed payload gives null children, so a node can be disposed before it is filled. A leaf
  // has height 1, which Combine builds on.
  MetricsExpressionNode* node = (MetricsExpressionNode*)WAllocator_Calloc(sizeof(MetricsExpressionNode));
  if (node != nullptr)
  {
    node->kind = kind;
    node->height = 1;
  }
  return node;
}

// Frees the children first, since their pointers live in the node. A null tree is accepted, and
// the recursion is bounded by the height limit in Combine.
void MetricsExpression_Dispose(MetricsExpressionNode* tree)
{
  if (tree == nullptr)
    return;
  if (tree->kind == MetricsExpression_Kind_Binary)
  {
    MetricsExpression_Dispose(tree->payload.binary.left);
    MetricsExpression_Dispose(tree->payload.binary.right);
  }
  else if (tree->kind == MetricsExpression_Kind_Unary)
    MetricsExpression_Dispose(tree->payload.unary.child);
  WAllocator_Free(tree);
}

/* ------------------------------------------------------------------ parser */

static char _MetricsExpression_Peek(const MetricsExpressionParser* parser)
{
  // The end of the text reads as '\0', which is no digit, letter or operator, so the callers stop
  // there without a length check of their own.
  return parser->position < parser->length ? parser->text[parser->position] : '\0';
}

static void _MetricsExpression_SkipSpace(MetricsExpressionParser* parser)
{
  for (;;)
  {
    char c = _MetricsExpression_Peek(parser);
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
      return;
    parser->position++;
  }
}

static bool _MetricsExpression_IsDigit(char c)
{
  return c >= '0' && c <= '9';
}

static bool _MetricsExpression_IsIdentifierStart(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

static bool _MetricsExpression_IsIdentifierChar(char c)
{
  return _MetricsExpression_IsIdentifierStart(c) || _MetricsExpression_IsDigit(c);
}

// Reads at most MetricsExpression_TokenMax characters into out (terminated); returns the length.
static int32_t _MetricsExpression_ReadIdentifier(MetricsExpressionParser* parser, char* out)
{
  // out needs room for MetricsExpression_TokenMax + 1 characters. The rest of a longer name stays
  // in the text, so ParseCall then misses its bracket and fails instead of matching a shortened
  // name.
  int32_t n = 0;
  while (n < MetricsExpression_TokenMax && _MetricsExpression_IsIdentifierChar(_MetricsExpression_Peek(parser)))
    out[n++] = parser->text[parser->position++];
  out[n] = '\0';
  return n;
}

// The parser does not know the record type: each record must begin with its id pointer, and the
// stride is the record size. With a stride of 24, the id of index 2 is read at byte 48.
static const char* _MetricsExpression_SourceId(const MetricsExpressionParser* parser, int32_t index)
{
  const char* record = (const char*)parser->sources + (size_t)index * parser->sourceStride;
  const char* id;
  memcpy(&id, record, sizeof id);
  return id;
}

// A binary or unary node over its children, refused when the tree would grow past the height the
// walks may recurse to; the children are freed on any failure.
static MetricsExpressionNode* _MetricsExpression_Combine(MetricsExpressionParser* parser, char op,
                                                        MetricsExpressionNode* left, MetricsExpressionNode* right)
{
  // Heights 3 and 5 give 6, and a unary node over height 3 gives 4. A null right is never read
  // here: every node has at least height 1, so left wins against the 0 that stands in for it.
  int32_t height = 1 + (left->height > (right != nullptr ? right->height : 0) ? left->height : right->height);
  if (height > MetricsExpression_MaxHeight)
  {
    VLOG_ERR(s_Tag, "MetricsExpression: Expression deeper than %i levels at position %i",
             MetricsExpression_MaxHeight, parser->position);
    parser->error = 1;
    MetricsExpression_Dispose(left);
    MetricsExpression_Dispose(right);
    return nullptr;
  }
  MetricsExpressionNode* node =
    _MetricsExpression_NewNode(right != nullptr ? MetricsExpression_Kind_Binary : MetricsExpression_Kind_Unary);
  if (node == nullptr)
  {
    parser->error = 1;
    MetricsExpression_Dispose(left);
    MetricsExpression_Dispose(right);
    return nullptr;
  }
  node->height = height;
  if (right != nullptr)
  {
    node->payload.binary.op = op;
    node->payload.binary.left = left;
    node->payload.binary.right = right;
  }
  else
  {
    node->payload.unary.op = op;
    node->payload.unary.child = left;
  }
  return node;
}

// Declared ahead because a group in ParseFactor leads back to the top level.
static MetricsExpressionNode* _MetricsExpression_ParseExpression(MetricsExpressionParser* parser);

static MetricsExpressionNode* _MetricsExpression_ParseNumber(MetricsExpressionParser* parser)
{
  char digits[MetricsExpression_TokenMax + 1];
  int32_t n = 0;
  // Takes digits and dots alone, with no sign or exponent. "1e5" therefore yields 1 and leaves
  // "e5" in the text, which Parse rejects as a leftover.
  while (n < MetricsExpression_TokenMax)
  {
    char c = _MetricsExpression_Peek(parser);
    if (!_MetricsExpression_IsDigit(c) && c != '.')
      break;
    digits[n++] = c;
    parser->position++;
  }
  digits[n] = '\0';
  MetricsExpressionNode* node = _MetricsExpression_NewNode(MetricsExpression_Kind_Constant);
  if (node == nullptr)
  {
    parser->error = 1;
    return nullptr;
  }
  node->payload.constant = (float)atof(digits);
  return node;
}

// Reads function(source), with blanks allowed around the names. The node is allocated last, after
// both names are resolved, so the error returns before it have nothing to free.
static MetricsExpressionNode* _MetricsExpression_ParseCall(MetricsExpressionParser* parser)
{
  char name[MetricsExpression_TokenMax + 1];
  _MetricsExpression_ReadIdentifier(parser, name);
  _MetricsExpression_SkipSpace(parser);
  if (_MetricsExpression_Peek(parser) != '(')
  {
    VLOG_ERR(s_Tag, "Expected '(' after identifier '%s' at pos %i", name, parser->position);
    parser->error = 1;
    return nullptr;
  }
  parser->position++;
  int32_t function = -1;
  for (const _MetricsExpression_Function& entry : s_Functions)
    if (strcmp(entry.name, name) == 0)
    {
      function = entry.code;
      break;
    }
  if (function < 0)
  {
    VLOG_ERR(s_Tag, "MetricsExpression: Unknown function '%s'", name);
    parser->error = 1;
    return nullptr;
  }
  _MetricsExpression_SkipSpace(parser);
  char source[MetricsExpression_TokenMax + 1];
  // A source name may begin with a digit, unlike a function name, because just the function name
  // has passed the test for an identifier start.
  if (_MetricsExpression_ReadIdentifier(parser, source) == 0)
  {
    VLOG_DBG(s_Tag, "MetricsExpression: Expected source identifier in %s(...)", name);
    parser->error = 1;
    return nullptr;
  }
  _MetricsExpression_SkipSpace(parser);
  if (_MetricsExpression_Peek(parser) != ')')
  {
    VLOG_DBG(s_Tag, "MetricsExpression: Expected ')' after %s(%s", name, source);
    parser->error = 1;
    return nullptr;
  }
  parser->position++;
  int32_t index = -1;
  // The first source with a matching id wins, and sources with a null id are skipped.
  for (int32_t i = 0; i < parser->sourceCount; i++)
  {
    const char* id = _MetricsExpression_SourceId(parser, i);
    if (id != nullptr && strcmp(id, source) == 0)
    {
      index = i;
      break;
    }
  }
  if (index < 0)
  {
    VLOG_ERR(s_Tag, "MetricsExpression: Unknown source '%s'", source);
    parser->error = 1;
    return nullptr;
  }
  MetricsExpressionNode* node = _MetricsExpression_NewNode(MetricsExpression_Kind_Source);
  if (node == nullptr)
  {
    parser->error = 1;
    return nullptr;
  }
  node->payload.aggregate.function = function;
  node->payload.aggregate.source = index;
  return node;
}

// A unary minus takes one factor and so binds tighter than the operators: "-a(x)*2" has the shape
// (-a(x))*2, and "2*-3" is accepted.
static MetricsExpressionNode* _MetricsExpression_ParseFactor(MetricsExpressionParser* parser)
{
  _MetricsExpression_SkipSpace(parser);
  char c = _MetricsExpression_Peek(parser);
  if (c == '(' || c == '-')
  {
    // Groups and unary minus are the only ways the parser recurses: bounded, so that a text from a
    // session cannot run the stack out.
    if (parser->nesting >= MetricsExpression_MaxNesting)
    {
      VLOG_ERR(s_Tag, "MetricsExpression: Nesting deeper than %i levels at position %i",
               MetricsExpression_MaxNesting, parser->position);
      parser->error = 1;
      return nullptr;
    }
    parser->position++;
    parser->nesting++;
    MetricsExpressionNode* node = nullptr;
    if (c == '(')
    {
      node = _MetricsExpression_ParseExpression(parser);
      if (node != nullptr)
      {
        _MetricsExpression_SkipSpace(parser);
        if (_MetricsExpression_Peek(parser) == ')')
          parser->position++;
        else
        {
          // The group was built but stays unclosed, so it is freed here; the caller just sees
          // null.
          VLOG_DBG(s_Tag, "MetricsExpression: Expected ')' at position %i", parser->position);
          parser->error = 1;
          MetricsExpression_Dispose(node);
          node = nullptr;
        }
      }
    }
    else
    {
      MetricsExpressionNode* child = _MetricsExpression_ParseFactor(parser);
      if (child != nullptr)
        node = _MetricsExpression_Combine(parser, '-', child, nullptr);
    }
    // nesting counts the present depth and not the total, so "(1)+(2)" never goes beyond 1.
    parser->nesting--;
    return node;
  }
  if (_MetricsExpression_IsDigit(c) || c == '.')
    return _MetricsExpression_ParseNumber(parser);
  if (_MetricsExpression_IsIdentifierStart(c))
    return _MetricsExpression_ParseCall(parser);
  VLOG_WRN(s_Tag, "MetricsExpression: Unexpected character '%c' at position %i", c, parser->position);
  parser->error = 1;
  return nullptr;
}

// One level of left-to-right operators: operands of the next level joined by the operators in ops.
static MetricsExpressionNode* _MetricsExpression_ParseChain(MetricsExpressionParser* parser, const char* ops,
                                                           MetricsExpressionNode* (*operand)(MetricsExpressionParser*))
{
  // Each result becomes the left operand of the next operator, so "8-3-2" is (8-3)-2 = 3. A chain
  // without brackets adds a level per operator, and for that reason Combine checks the height
  // apart from the nesting.
  MetricsExpressionNode* left = operand(parser);
  while (left != nullptr && !parser->error)
  {
    _MetricsExpression_SkipSpace(parser);
    char op = _MetricsExpression_Peek(parser);
    // strchr also finds the terminator of ops, so the end of the text has to be tested first.
    if (op == '\0' || strchr(ops, op) == nullptr)
      break;
    parser->position++;
    MetricsExpressionNode* right = operand(parser);
    if (right == nullptr)
    {
      // The failed operand has cleaned up after itself; the left side still belongs to this
      // function. When Combine fails it has freed both sides, and the null ends the loop.
      MetricsExpression_Dispose(left);
      return nullptr;
    }
    left = _MetricsExpression_Combine(parser, op, left, right);
  }
  return left;
}

static MetricsExpressionNode* _MetricsExpression_ParseTerm(MetricsExpressionParser* parser)
{
  return _MetricsExpression_ParseChain(parser, "*/", _MetricsExpression_ParseFactor);
}

// Sums join whole terms, which gives products precedence: "2+3*4" is 14.
static MetricsExpressionNode* _MetricsExpression_ParseExpression(MetricsExpressionParser* parser)
{
  return _MetricsExpression_ParseChain(parser, "+-", _MetricsExpression_ParseTerm);
}

// Returns null on any error; otherwise the caller owns the tree and frees it with
// MetricsExpression_Dispose. The tree keeps no pointer to the text or the sources.
MetricsExpressionNode* MetricsExpression_Parse(const char* text, const void* sources, int32_t sourceCount,
                                               size_t sourceStride)
{
  if (text == nullptr)
    return nullptr;
  MetricsExpressionParser parser;
  memset(&parser, 0, sizeof parser);
  parser.text = text;
  size_t length = strlen(text);
  parser.length = length > INT32_MAX ? INT32_MAX : (int32_t)length;
  parser.sources = sources;
  // Without a usable source table the count is 0: constants still parse, while every source name
  // is unknown.
  parser.sourceCount = sources != nullptr && sourceCount > 0 && sourceStride >= sizeof(const char*) ? sourceCount : 0;
  parser.sourceStride = sourceStride;
  MetricsExpressionNode* tree = _MetricsExpression_ParseExpression(&parser);
  _MetricsExpression_SkipSpace(&parser);
  // The whole text must be used up. "1 2" parses as 1, stops at the 2 and is refused.
  if (tree == nullptr || parser.error || parser.position != parser.length)
  {
    VLOG_ERR(s_Tag, "Parse error in \"%s\" at position %i", text, parser.position);
    MetricsExpression_Dispose(tree);
    return nullptr;
  }
  return tree;
}

/* ------------------------------------------------------------------ walks */

static float _MetricsExpression_Read(const MetricsAggregate* aggregate, int32_t function)
{
  // Reads the field without asking whether it was filled; CanEvaluate looks at hasDelta and
  // hasData for that.
  switch (function)
  {
  case MetricsExpression_Function_Delta:
    return aggregate->delta;
  case MetricsExpression_Function_Last:
    return aggregate->last;
  case MetricsExpression_Function_First:
    return aggregate->first;
  case MetricsExpression_Function_Avg:
    return aggregate->avg;
  case MetricsExpression_Function_Min:
    return aggregate->min;
  case MetricsExpression_Function_Max:
    return aggregate->max;
  case MetricsExpression_Function_Sum:
    return aggregate->sum;
  case MetricsExpression_Function_Count:
    return (float)aggregate->count;
  default:
    return 0.0f;
  }
}

// Flips the top bit of a 32-bit IEEE 754 float: 1.5 is 0x3FC00000 and becomes 0xBFC00000, which is
// -1.5. Zero becomes negative zero, which still equals 0.0f in the division test.
static float _MetricsExpression_FlipSign(float value)
{
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  bits ^= 0x80000000u;
  memcpy(&value, &bits, sizeof bits);
  return value;
}

static float _MetricsExpression_Evaluate(const MetricsExpressionNode* node, const MetricsAggregate* aggregates,
                                         int32_t count)
{
  if (node == nullptr)
    return 0.0f;
  switch (node->kind)
  {
  case MetricsExpression_Kind_Constant:
    return node->payload.constant;
  case MetricsExpression_Kind_Source:
  {
    int32_t index = node->payload.aggregate.source;
    // Guards against an aggregate array shorter than the source list the tree was parsed with.
    if (index < 0 || index >= count)
      return 0.0f;
    return _MetricsExpression_Read(&aggregates[index], node->payload.aggregate.function);
  }
  case MetricsExpression_Kind_Binary:
  {
    float left = _MetricsExpression_Evaluate(node->payload.binary.left, aggregates, count);
    float right = _MetricsExpression_Evaluate(node->payload.binary.right, aggregates, count);
    switch (node->payload.binary.op)
    {
    case '+':
      return left + right;
    case '-':
      return left - right;
    case '*':
      return left * right;
    case '/':
      // A zero divisor gives 0 for this part alone and the rest goes on: 5 + 1/0 is 5. Products
      // and quotients can still overflow, which the callers in the slot work catch with isfinite.
      if (right == 0.0f)
      {
        VLOG_DBG(s_Tag, "MetricsExpression: Division by zero");
        return 0.0f;
      }
      return left / right;
    default:
      return 0.0f;
    }
  }
  case MetricsExpression_Kind_Unary:
    return _MetricsExpression_FlipSign(_MetricsExpression_Evaluate(node->payload.unary.child, aggregates, count));
  default:
    return 0.0f;
  }
}

float MetricsExpression_Evaluate(const MetricsExpressionNode* tree, const MetricsAggregate* aggregates, int32_t count)
{
  if (tree == nullptr || aggregates == nullptr)
    return 0.0f;
  return _MetricsExpression_Evaluate(tree, aggregates, count);
}

// Every part must be computable, so one source without data blocks the whole formula, even where
// it would be multiplied by 0.
static int32_t _MetricsExpression_CanEvaluate(const MetricsExpressionNode* node, const MetricsAggregate* aggregates,
                                              int32_t count)
{
  if (node == nullptr)
    return 0;
  switch (node->kind)
  {
  case MetricsExpression_Kind_Constant:
    return 1;
  case MetricsExpression_Kind_Source:
  {
    int32_t index = node->payload.aggregate.source;
    if (index < 0 || index >= count)
      return 0;
    // Sum and count are accepted for an empty slot too, delta has a flag of its own, and the rest
    // need data. So "count(a)" can be computed without samples, but "count(a)+last(a)" cannot.
    switch (node->payload.aggregate.function)
    {
    case MetricsExpression_Function_Delta:
      return aggregates[index].hasDelta ? 1 : 0;
    case MetricsExpression_Function_Sum:
    case MetricsExpression_Function_Count:
      return 1;
    default:
      return aggregates[index].hasData ? 1 : 0;
    }
  }
  case MetricsExpression_Kind_Binary:
    return _MetricsExpression_CanEvaluate(node->payload.binary.left, aggregates, count) &&
           _MetricsExpression_CanEvaluate(node->payload.binary.right, aggregates, count);
  case MetricsExpression_Kind_Unary:
    return _MetricsExpression_CanEvaluate(node->payload.unary.child, aggregates, count);
  default:
    return 0;
  }
}

int32_t MetricsExpression_CanEvaluate(const MetricsExpressionNode* tree, const MetricsAggregate* aggregates,
                                      int32_t count)
{
  if (tree == nullptr || aggregates == nullptr)
    return 0;
  return _MetricsExpression_CanEvaluate(tree, aggregates, count);
}

// Marks the sources the tree reads through function (any function for -1).
static void _MetricsExpression_Collect(const MetricsExpressionNode* tree, int32_t function, uint8_t* flags,
                                       int32_t count)
{
  if (tree == nullptr || flags == nullptr)
    return;
  switch (tree->kind)
  {
  case MetricsExpression_Kind_Source:
    // Flags are set and never cleared, so the caller zeroes them first. count is the length of
    // flags, and indexes outside it are passed over.
    if (tree->payload.aggregate.source >= 0 && tree->payload.aggregate.source < count &&
        (function < 0 || tree->payload.aggregate.function == function))
      flags[tree->payload.aggregate.source] = 1;
    break;
  case MetricsExpression_Kind_Binary:
    _MetricsExpression_Collect(tree->payload.binary.left, function, flags, count);
    _MetricsExpression_Collect(tree->payload.binary.right, function, flags, count);
    break;
  case MetricsExpression_Kind_Unary:
    _MetricsExpression_Collect(tree->payload.unary.child, function, flags, count);
    break;
  default:
    break;
  }
}

// Marks a source whatever function reads it, as -1 matches all of them.
void MetricsExpression_CollectSources(const MetricsExpressionNode* tree, uint8_t* flags, int32_t count)
{
  _MetricsExpression_Collect(tree, -1, flags, count);
}

// For "delta(a)/avg(b)" this marks a and leaves b at 0. AggregateSlot hands the flags on to
// MetricsAggregate_Slot.
void MetricsExpression_CollectDeltaSources(const MetricsExpressionNode* tree, uint8_t* flags, int32_t count)
{
  _MetricsExpression_Collect(tree, MetricsExpression_Function_Delta, flags, count);
}
