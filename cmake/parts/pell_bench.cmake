# The pell decision benchmark (bench/run_pell_bench generates its encoders and runs it).
if(HEMLAT_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(hemlat-pell-bench bench/pell_bench.cc)
  target_link_libraries(hemlat-pell-bench PRIVATE hemlat_lib benchmark::benchmark)
endif()
