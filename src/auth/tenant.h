// The identity of an API caller: a tenant id, which is the namespace of every
// volume the caller touches, and the caller's token.
#pragma once

#include <string>
#include <utility>

namespace auth {

class Tenant {
 public:
  Tenant() = default;
  Tenant(std::string tenant_id, std::string token) : tenantID_(std::move(tenant_id)), token_(std::move(token)) {}

  const std::string& Namespace() const { return tenantID_; }
  const std::string& TenantID() const { return tenantID_; }
  const std::string& Token() const { return token_; }
  void SetNamespace(std::string ns) { tenantID_ = std::move(ns); }

 private:
  std::string tenantID_;
  std::string token_;
};

}  // namespace auth
