# hemlat-hub-fetch: fetches one model-hub file through the library (tests and diagnosis).
add_executable(hemlat-hub-fetch "${CMAKE_SOURCE_DIR}/tools/hemlat_hub_fetch.cc")
target_link_libraries(hemlat-hub-fetch PRIVATE hemlat_lib)
add_dependencies(hemlat_tests hemlat-hub-fetch)
target_compile_definitions(hemlat_tests PRIVATE
  HEMLAT_HUB_FETCH_BINARY="$<TARGET_FILE:hemlat-hub-fetch>")
