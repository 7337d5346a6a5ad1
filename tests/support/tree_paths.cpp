/*
 * Hands out three paths that come from macros expanded here, so they are fixed at compile time.
 */
#include "tests/support/tree_paths.h"

namespace testsupport::tree {

const char* sourceDir() { return VEXA_TREE_SOURCE_DIR; }
const char* binaryDir() { return VEXA_TREE_BINARY_DIR; }
const char* fixturesDir() { return VEXA_TREE_FIXTURES_DIR; }

}  // namespace testsupport::tree
