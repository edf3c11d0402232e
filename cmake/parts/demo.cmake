# The demo command's smoke check: the built gateway on a demo model cache of this build tree,
# asked over HTTP. --binary keeps the script from building anything while the tests run.
add_test(NAME demo.check
  COMMAND "${CMAKE_SOURCE_DIR}/scripts/demo" --check --binary "$<TARGET_FILE:hemlat>"
          --cache-dir "${CMAKE_BINARY_DIR}/demo-cache")
set_tests_properties(demo.check PROPERTIES TIMEOUT 300)

# Without the downloads the demo stops before it builds or writes anything, with one line that
# names what is missing. Both runs point HEMLAT_DEPS_DIR at a folder that does not exist; the
# second (no --binary) would otherwise build the source tree's release preset.
set(HEMLAT_DEMO_NO_DEPS "${CMAKE_BINARY_DIR}/demo-no-deps")
add_test(NAME demo.missing_downloads_with_binary
  COMMAND ${CMAKE_COMMAND} -E env "HEMLAT_DEPS_DIR=${HEMLAT_DEMO_NO_DEPS}"
          "${CMAKE_SOURCE_DIR}/scripts/demo" --check --binary "$<TARGET_FILE:hemlat>"
          --cache-dir "${HEMLAT_DEMO_NO_DEPS}/cache")
add_test(NAME demo.missing_downloads_before_build
  COMMAND ${CMAKE_COMMAND} -E env "HEMLAT_DEPS_DIR=${HEMLAT_DEMO_NO_DEPS}"
          "${CMAKE_SOURCE_DIR}/scripts/demo" --check --cache-dir "${HEMLAT_DEMO_NO_DEPS}/cache")
set_tests_properties(demo.missing_downloads_with_binary PROPERTIES
  PASS_REGULAR_EXPRESSION "^demo: missing the Qwen3 tokenizer \\([^\n]*\\): run scripts/bootstrap\n$")
set_tests_properties(demo.missing_downloads_before_build PROPERTIES
  PASS_REGULAR_EXPRESSION "^demo: missing ONNX Runtime \\([^\n]*\\), the Qwen3 tokenizer \\([^\n]*\\): run scripts/bootstrap\n$")
