# The fake HTTP server of the tests compresses replies with zlib.
find_package(ZLIB REQUIRED)
target_link_libraries(hemlat_tests PRIVATE ZLIB::ZLIB)
