// The folders of the checkout and build the tests run from (tests/CMakeLists.txt generates the
// definitions). Included into every test program, so a test names them as before.
#pragma once

namespace test_support::build_paths {
const char* source_dir();     // the checkout's tests/ folder
const char* plorin_binary();  // <build>/bin/plorin
const char* stand_in();       // <build>/tests/plorin-stand-in
}  // namespace test_support::build_paths

#define PLORIN_TEST_SOURCE_DIR (::test_support::build_paths::source_dir())
#define PLORIN_BINARY (::test_support::build_paths::plorin_binary())
#define PLORIN_STAND_IN (::test_support::build_paths::stand_in())
