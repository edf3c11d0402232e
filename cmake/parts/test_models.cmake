# Tiny ONNX graphs for the tests, generated into the build tree by tools/make_test_models.py.
# Debian's python3-onnx lives with the system interpreter, which may not be the first python3
# on PATH, so prefer /usr/bin/python3.
find_program(HEMLAT_MODELS_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT HEMLAT_MODELS_PYTHON)
  set(HEMLAT_MODELS_PYTHON "${Python3_EXECUTABLE}")
endif()

set(HEMLAT_TEST_MODELS_DIR "${HEMLAT_TEST_DATA_DIR}/models")
set(HEMLAT_TEST_MODEL_FILES)
foreach(model smoke unused_initializer outputs pell pell_narrow pell_nan dorra dorra_columns dorra_one_row dorra_echo dorra_narrow nubo not_a_model)
  list(APPEND HEMLAT_TEST_MODEL_FILES "${HEMLAT_TEST_MODELS_DIR}/${model}.onnx")
endforeach()

add_custom_command(
  OUTPUT ${HEMLAT_TEST_MODEL_FILES}
  COMMAND "${HEMLAT_MODELS_PYTHON}" "${CMAKE_SOURCE_DIR}/tools/make_test_models.py" "${HEMLAT_TEST_MODELS_DIR}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/make_test_models.py"
  COMMENT "Generating test ONNX models"
  VERBATIM)
add_custom_target(hemlat_test_models ALL DEPENDS ${HEMLAT_TEST_MODEL_FILES})
add_dependencies(hemlat_tests hemlat_test_models)
