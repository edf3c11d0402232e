# Model-hub downloads decode gzip bodies themselves, with zlib.
find_package(ZLIB REQUIRED)
target_link_libraries(hemlat_lib PUBLIC ZLIB::ZLIB)
