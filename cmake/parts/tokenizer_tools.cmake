# hemlat-tokenize (a development tool that encodes JSON lines with a tokenizer definition), the
# golden tests that compare our encodings with the reference library's, and the tokenizer
# benchmark.
add_library(hemlat_tokenize_core STATIC "${CMAKE_SOURCE_DIR}/tools/tokenize_request.cc")
target_include_directories(hemlat_tokenize_core PUBLIC "${CMAKE_SOURCE_DIR}/tools")
target_link_libraries(hemlat_tokenize_core PUBLIC hemlat_lib)

add_executable(hemlat-tokenize "${CMAKE_SOURCE_DIR}/tools/hemlat_tokenize.cc")
target_link_libraries(hemlat-tokenize PRIVATE hemlat_tokenize_core)

target_link_libraries(hemlat_tests PRIVATE hemlat_tokenize_core)
target_compile_definitions(hemlat_tests PRIVATE HEMLAT_TOKENIZE_BINARY="$<TARGET_FILE:hemlat-tokenize>")
add_dependencies(hemlat_tests hemlat-tokenize)

if(HEMLAT_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(hemlat_tokenizer_bench "${CMAKE_SOURCE_DIR}/bench/tokenizer_bench.cc")
  target_link_libraries(hemlat_tokenizer_bench PRIVATE hemlat_lib benchmark::benchmark)
  target_compile_definitions(hemlat_tokenizer_bench PRIVATE
    HEMLAT_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    HEMLAT_DEPS_DIR="${HEMLAT_DEPS_DIR}")
endif()
