#pragma once
// Where this build's tree is, for tests: every test target sees VEXA_SOURCE_DIR,
// VEXA_BINARY_DIR and VEXA_FIXTURES_DIR as calls of these functions (a `const char*`), and
// only tree_paths.cpp holds the paths themselves. A test object then does not depend on
// where the tree was checked out, so a compiler cache serves it to every checkout.

namespace testsupport::tree {

const char* sourceDir();
const char* binaryDir();
const char* fixturesDir();

}  // namespace testsupport::tree
