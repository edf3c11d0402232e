# Peak memory of model runs (bench/run_memory_bench runs it on a generated encoder and on the
# dorra test graph).
if(HEMLAT_BENCH)
  add_executable(hemlat-memory-bench bench/memory_bench.cc)
  target_link_libraries(hemlat-memory-bench PRIVATE hemlat_lib)
endif()
