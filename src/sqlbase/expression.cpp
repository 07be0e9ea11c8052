/*
 * Supplies the raising defaults of the expression base class and one process-wide slot through
 * which a parser plugs in its factory. A factory must be registered before CreateExpression can
 * succeed; HasExpressionFactory lets a caller test for that without raising. The slot is shared by
 * all threads and touched only under its mutex.
 */
#include "sqlbase/expression.h"

#include <mutex>

#include "sqlbase/excepts.h"

namespace nelvo::sql {

namespace {
std::mutex g_factory_lock;
TVFSExpressionFactory g_factory;  // guarded by g_factory_lock
}  // namespace

void TVFSExpression::GetValue(TVFSVariant& /*result*/) {
  RaiseFmt(30339, "The method '%s' not overrided in class '%s'", "GetValue", "TVFSExpression");
}

bool TVFSExpression::GetBooleanValue() {
  RaiseFmt(30339, "The method '%s' not overrided in class '%s'", "GetBooleanValue", "TVFSExpression");
}

void TVFSExpression::SetRecordBuffer(const void* /*buffer*/, std::int32_t /*kind*/) {
  RaiseFmt(30339, "The method '%s' not overrided in class '%s'", "SetRecordBuffer", "TVFSExpression");
}

void TVFSExpression::BuildLocateCondition(TVFSCursor& /*cursor*/, const std::string& /*field_names*/,
                                          bool /*case_insensitive*/, bool /*partial*/,
                                          const std::vector<const TVFSVariant*>& /*values*/) {
  RaiseFmt(30339, "The method '%s' not overrided in class '%s'", "BuildLocateCondition", "TVFSExpression");
}

void TVFSExpression::BuildFieldComparison(TVFSCursor& /*cursor*/, const std::string& /*field_name*/,
                                          const TVFSVariant& /*value*/, const std::string& /*op*/) {
  RaiseFmt(30339, "The method '%s' not overrided in class '%s'", "BuildFieldComparison", "TVFSExpression");
}

// A later registration replaces the earlier one, and an empty factory turns expressions off again.
// Objects already created are not touched.
void RegisterExpressionFactory(TVFSExpressionFactory factory) {
  std::lock_guard lock(g_factory_lock);
  g_factory = std::move(factory);
}

bool HasExpressionFactory() {
  std::lock_guard lock(g_factory_lock);
  return static_cast<bool>(g_factory);
}

std::unique_ptr<TVFSExpression> CreateExpression() {
  TVFSExpressionFactory factory;
  {
    std::lock_guard lock(g_factory_lock);
    // Copied under the lock but called after its release: the mutex is not recursive, so a factory
    // that used these functions itself would otherwise deadlock. A registration made meanwhile
    // affects only later calls.
    factory = g_factory;
  }
  if (!factory) Raise(30339, "Expressions are not available: no expression parser is registered");
  return factory();
}

}  // namespace nelvo::sql
