# The gateway benchmarks (bench/run_gateway_bench and bench/run_body_bench build what they need
# and run them).
if(HEMLAT_BENCH)
  add_executable(hemlat-gateway-bench bench/gateway_bench.cc)
  target_link_libraries(hemlat-gateway-bench PRIVATE Boost::headers Threads::Threads)
  add_executable(hemlat-body-bench bench/body_bench.cc)
  target_link_libraries(hemlat-body-bench PRIVATE Boost::headers Threads::Threads)
endif()
