# libFuzzer targets for the code that reads network input (fuzz/*_fuzz.cc), built by the "fuzz"
# preset with clang. The custom target hemlat_fuzz builds them and nothing else.
if(HEMLAT_FUZZ)
  set(HEMLAT_FUZZ_TARGETS)
  foreach(name json decision_request tokenizer tokenizer_window tokenizer_loader gateway body_decoder remote_reply model_config)
    set(target "hemlat_fuzz_${name}")
    add_executable(${target} "${CMAKE_SOURCE_DIR}/fuzz/${name}_fuzz.cc")
    target_link_libraries(${target} PRIVATE hemlat_app)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_compile_definitions(${target} PRIVATE
      HEMLAT_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      HEMLAT_TEST_DATA_DIR="${HEMLAT_TEST_DATA_DIR}"
      HEMLAT_DEPS_DIR="${HEMLAT_DEPS_DIR}")
    list(APPEND HEMLAT_FUZZ_TARGETS ${target})
  endforeach()
  # The gateway target serves the generated test graphs from a model cache in a temporary folder.
  target_sources(hemlat_fuzz_gateway PRIVATE "${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cc")
  target_include_directories(hemlat_fuzz_gateway PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  add_dependencies(hemlat_fuzz_gateway hemlat_test_models)
  # The windowed tokenizer target reads its text through a test source.
  target_include_directories(hemlat_fuzz_tokenizer_window PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  add_custom_target(hemlat_fuzz DEPENDS ${HEMLAT_FUZZ_TARGETS})
endif()
