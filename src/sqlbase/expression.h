// The expression side the value core needs, as an abstract interface: the
// SQL library implements it and registers its factory at start-up. Until one
// is registered, asking for an expression (a filter text, a Locate, a key
// search) raises a clear engine error, and defaults stay plain values.
//
// Threads and locks: the factory is registered once at start-up and may be
// asked for from any thread; one mutex guards it, held only to copy it, so
// an expression is made outside the lock. An expression object belongs to
// the cursor or statement that made it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/types.h"

namespace nelvo::sql {

class TVFSIndexDef;
class TVFSIndexDefs;
class TVFSScanSearchCondition;
class TVFSScanSearchConditionArray;
class TVFSCursor;
class TVFSVariant;

// A node of a parsed tree; its kinds belong to the expression side.
class TVFSExpressionNode {
 public:
  virtual ~TVFSExpressionNode() = default;
};

class TVFSExpression {
 public:
  virtual ~TVFSExpression() = default;

  virtual TVFSExpressionNode* Root() const = 0;
  virtual void SetRoot(TVFSExpressionNode* root) = 0;
  // The operand list of an AND node, nil for every other node.
  virtual std::vector<TVFSExpressionNode*>* AndOperands(TVFSExpressionNode* node) = 0;

  // Index scan conditions. The walk visits every comparison and IS [NOT]
  // NULL node reachable from the root through AND nodes only, asking each to
  // add conditions for the indexes (recording expression and node in the
  // condition's two lists).
  virtual void AddIndexConditions(TVFSScanSearchConditionArray& conditions, const TVFSIndexDefs& index_defs,
                                  std::int32_t session_id) = 0;
  // The same walk offering an index condition the next index column; true
  // when a node extended it.
  virtual bool ExtendIndexCondition(TVFSScanSearchCondition& condition, const TVFSIndexDef& index_def,
                                    std::int32_t session_id) = 0;

  // Parses a default value's text; true when it is an expression default: one
  // complete expression, no field reference at the root or among its direct
  // operands, yielding a value whose text differs from the default's text.
  virtual bool ParseDefault(const ByteString& text) = 0;
  // Filters and Locate of a cursor.
  virtual void ParseFilter(TVFSCursor& cursor, const ByteString& text, bool case_insensitive, bool partial) = 0;
  // Evaluates the tree into result (a default value's expression when a new
  // record is made). The base raises 30339: an expression side that keeps
  // expression defaults implements it.
  virtual void GetValue(TVFSVariant& result);

  // Condition evaluation for filters and scans (the storage engine's
  // filtered navigation). The base raises 30339 for all but IsEmpty.
  // Evaluates the tree as a condition; 30110 when it yields NULL itself.
  virtual bool GetBooleanValue();
  // Every field read goes to this record buffer (the cursor's record layout)
  // from now on; kind is the caller's tag for the buffer.
  virtual void SetRecordBuffer(const void* buffer, std::int32_t kind);
  // No tree, or a root that is a Boolean node without operands.
  virtual bool IsEmpty() const { return Root() == nullptr; }
  // An AND of field = value comparisons over the fields named in
  // field_names (separated by ";"), one value per field.
  virtual void BuildLocateCondition(TVFSCursor& cursor, const std::string& field_names, bool case_insensitive,
                                    bool partial, const std::vector<const TVFSVariant*>& values);
  // Puts new values into the condition the last BuildLocateCondition made,
  // for the same cursor, whose fields have not changed since, and values of
  // the same types and NULL-ness as then: the tree is then exactly the one a
  // new build would make. False (nothing changed that a build would not
  // make again) when this expression cannot; the caller then builds.
  virtual bool RebindLocateValues(TVFSCursor& /*cursor*/, const std::vector<const TVFSVariant*>& /*values*/) {
    return false;
  }
  // One comparison of a field with a value; op is "=", "<>", "<", ">", "<="
  // or ">=".
  virtual void BuildFieldComparison(TVFSCursor& cursor, const std::string& field_name, const TVFSVariant& value,
                                    const std::string& op);
};

using TVFSExpressionFactory = std::function<std::unique_ptr<TVFSExpression>()>;
void RegisterExpressionFactory(TVFSExpressionFactory factory);  // an empty factory unregisters
bool HasExpressionFactory();
// 30119-family engine error when no expression side is registered.
std::unique_ptr<TVFSExpression> CreateExpression();

}  // namespace nelvo::sql
