# libFuzzer targets of tests/fuzz: a clang build of their own (scripts/fuzz.sh).
option(FENLOWE_FUZZ "Build the libFuzzer targets in tests/fuzz (needs clang and FENLOWE_SANITIZE)" OFF)
if(FENLOWE_FUZZ)
  add_subdirectory(fuzz)
endif()
