/*
 * Keeps one process-wide factory, under a mutex, through which expressions are created; a factory
 * must be registered before CreateExpression is called, which raises otherwise.
 */
#include "sql/base/expression.h"

#include <mutex>

#include "sql/base/excepts.h"

namespace nelvo::sql {

namespace {
std::mutex g_factory_lock;
TVFSExpressionFactory g_factory;  // guarded by g_factory_lock
}  // namespace

void TVFSExpression::GetValue(TVFSVariant& /*result*/) {
  RaiseFmt(30339, "The method '%s' not overrided in class '%s'", "GetValue", "TVFSExpression");
}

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
    // The factory is copied under the lock and called outside it, so it may itself use these
    // functions without deadlock.
    factory = g_factory;
  }
  if (!factory) Raise(30339, "Expressions are not available: no expression parser is registered");
  return factory();
}

}  // namespace nelvo::sql
