# The gateway load benchmark (bench/run_gateway_bench builds what it needs and runs it).
if(HEMLAT_BENCH)
  add_executable(hemlat-gateway-bench bench/gateway_bench.cc)
  target_link_libraries(hemlat-gateway-bench PRIVATE Boost::headers Threads::Threads)
endif()
