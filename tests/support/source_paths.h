// Where a test finds the source tree (fixtures, corpora, scripts) and the
// build's tools. The two folders are compiled into one generated source of
// the test support, so no other test object carries an absolute path: a
// clone in another folder then hits the compiler cache.
#pragma once

#include <filesystem>

namespace nelvo::testing {

const std::filesystem::path& source_dir();
const std::filesystem::path& tools_dir();

}  // namespace nelvo::testing
