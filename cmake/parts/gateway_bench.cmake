# The gateway benchmarks (bench/run_gateway_bench, bench/run_body_bench, bench/run_state_bench
# and bench/run_outside_checks build what they need and run them).
if(HEMLAT_BENCH)
  # What they share: bounded HTTP exchanges, /healthz polling, held connections, the large
  # request bodies, the burst, the rounds of large parses and the gateway's process figures.
  add_library(hemlat_gateway_bench_kit STATIC
    bench/burst.cc
    bench/gateway_requests.cc
    bench/health_poller.cc
    bench/held_connections.cc
    bench/http_client.cc
    bench/parse_rounds.cc
    bench/process_stats.cc)
  target_include_directories(hemlat_gateway_bench_kit PUBLIC bench)
  target_link_libraries(hemlat_gateway_bench_kit PUBLIC Boost::headers Threads::Threads)

  add_executable(hemlat-gateway-bench bench/gateway_bench.cc)
  target_link_libraries(hemlat-gateway-bench PRIVATE Boost::headers Threads::Threads)
  add_executable(hemlat-body-bench bench/body_bench.cc)
  target_link_libraries(hemlat-body-bench PRIVATE hemlat_gateway_bench_kit)
  add_executable(hemlat-outside-checks bench/outside_checks.cc)
  target_link_libraries(hemlat-outside-checks PRIVATE hemlat_gateway_bench_kit)
  add_executable(hemlat-state-bench bench/state_bench.cc bench/state_requests.cc)
  target_link_libraries(hemlat-state-bench PRIVATE hemlat_gateway_bench_kit)
endif()
