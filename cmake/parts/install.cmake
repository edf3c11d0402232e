# `cmake --install` puts hemlat in <prefix>/bin and ONNX Runtime in <prefix>/lib/hemlat, where the
# installed binary's run path finds it from any working directory.
install(TARGETS hemlat RUNTIME DESTINATION bin)
install(FILES "${ORT_ROOT}/lib/libonnxruntime.so" DESTINATION lib/hemlat RENAME libonnxruntime.so.1)
set_target_properties(hemlat PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/hemlat")

add_test(NAME install.models
  COMMAND "${CMAKE_SOURCE_DIR}/tests/install/installed_models.sh" "${CMAKE_COMMAND}" "${CMAKE_BINARY_DIR}"
          "$<TARGET_FILE:hemlat>")
