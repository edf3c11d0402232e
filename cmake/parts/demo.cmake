# The demo command's smoke check: the built gateway on a demo model cache of this build tree,
# asked over HTTP. --binary keeps the script from building anything while the tests run.
add_test(NAME demo.check
  COMMAND "${CMAKE_SOURCE_DIR}/scripts/demo" --check --binary "$<TARGET_FILE:hemlat>"
          --cache-dir "${CMAKE_BINARY_DIR}/demo-cache")
set_tests_properties(demo.check PROPERTIES TIMEOUT 300)
