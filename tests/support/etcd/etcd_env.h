// One etcd server per test binary, as a GoogleTest environment.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "etcd_server.h"

namespace etcdtest {

// GoogleTest calls SetUp before the first test and TearDown after the last. server() dereferences
// current_ unchecked, so it may be used only between the two, and only once SetUp has succeeded.
class EtcdEnvironment : public ::testing::Environment {
 public:
  explicit EtcdEnvironment(ServerOptions opts = {}) : opts_(opts) {}
  void SetUp() override {
    auto s = EtcdServer::Start(opts_);
    ASSERT_TRUE(s.ok()) << s.err().message();
    server_ = std::move(*s);
    current_ = this;
  }
  void TearDown() override {
    server_.reset();
    current_ = nullptr;
  }
  static EtcdServer& server() { return *current_->server_; }

 private:
  ServerOptions opts_;
  std::unique_ptr<EtcdServer> server_;
  static inline EtcdEnvironment* current_ = nullptr;
};

}  // namespace etcdtest
