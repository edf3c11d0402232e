// Clients that connect to the gateway, send the first part of a request (or nothing) and then
// hold their connections open without another byte, as stalled or idle clients do.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

namespace hemlat::bench {

class HeldConnections {
 public:
  // Starts `count` clients on a thread of their own. Each connects to 127.0.0.1:`port`, giving
  // up once `connect_limit` has passed, then sends `head` and `body_part` (none when both are
  // empty; the send is never given up, as a stalled client's bytes stay in flight) and holds the
  // connection until the gateway closes it or this object goes. `head` and `body_part` must
  // outlive this object.
  HeldConnections(std::uint16_t port, int count, std::string_view head, std::string_view body_part,
                  std::chrono::milliseconds connect_limit);
  // Closes every connection and joins the thread.
  ~HeldConnections();
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  // Waits until every client has connected and sent its part or given up, or `limit` passes.
  void wait_until_settled(std::chrono::milliseconds limit) const;

  int connected() const { return connected_.load(); }
  int sent() const { return sent_.load(); }  // clients whose part has been sent whole
  int closed_by_gateway() const { return closed_.load(); }

 private:
  const int count_;
  std::atomic<int> connected_ = 0;
  std::atomic<int> sent_ = 0;
  std::atomic<int> failed_ = 0;  // connects given up or failed, sends failed
  std::atomic<int> closed_ = 0;
  boost::asio::io_context io_;
  std::thread thread_;  // last: started once the members above are set
};

}  // namespace hemlat::bench
